#pragma once

#include "platform/error.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace common {

// The bridge's withdrawal-request account: 672 bytes, integers little-endian. Offsets of the
// fields this service reads; the bytes between them are not interpreted.
namespace withdrawal_request_layout {
inline constexpr std::size_t kSize = 672;
inline constexpr std::uint8_t kAccountKind = 2;  // byte 0 of a withdrawal-request account

inline constexpr std::size_t kKind = 0;
inline constexpr std::size_t kStatus = 8;                            // u8, RequestStatus
inline constexpr std::size_t kUser = 12;                             // 32-byte address
inline constexpr std::size_t kExternalChainId = 44;                  // u32
inline constexpr std::size_t kExtChainWithdrawOrClaimTxHash = 48;    // 128-byte padded text
inline constexpr std::size_t kValidTill = 176;                       // i64, Unix seconds
inline constexpr std::size_t kCreatedAt = 184;                       // i64
inline constexpr std::size_t kRequestId = 192;                       // 32-byte padded text
inline constexpr std::size_t kPayer = 224;                           // 32-byte address
inline constexpr std::size_t kUnifiedMintMap = 256;                  // 32-byte address
inline constexpr std::size_t kMint = 288;                            // 32-byte address
inline constexpr std::size_t kExternalTokenAddress = 320;            // 128-byte padded text
inline constexpr std::size_t kDestinationAddress = 448;              // 128-byte padded text
inline constexpr std::size_t kAmount = 576;                          // u256, least significant byte first
inline constexpr std::size_t kFee = 608;                             // u256
inline constexpr std::size_t kNettAmount = 640;                      // u256

inline constexpr std::size_t kAddressWidth = 32;
inline constexpr std::size_t kLongTextWidth = 128;
inline constexpr std::size_t kRequestIdWidth = 32;
inline constexpr std::size_t kAmountWidth = 32;
}  // namespace withdrawal_request_layout

using WithdrawalRequestAccountBytes = std::span<const std::uint8_t, withdrawal_request_layout::kSize>;

// A withdrawal-request account decoded into texts and numbers; owns its texts. The members are in
// the order of its JSON form.
struct BridgeWithdrawalRequestPda {
  std::string status;  // "Pending", "Completed", "Claimed" or "Failed"
  std::string user;    // base58
  std::uint32_t external_chain_id = 0;
  std::string ext_chain_withdraw_or_claim_tx_hash;
  std::int64_t valid_till = 0;
  std::int64_t created_at = 0;
  std::string request_id;
  std::string payer;             // base58
  std::string unified_mint_map;  // base58
  std::string mint;              // base58
  std::string external_token_address;
  std::string destination_address;
  std::string amount;       // decimal
  std::string fee;          // decimal
  std::string nett_amount;  // decimal

  // Decodes an account whose length the type guarantees; the caller has checked the kind byte.
  // Fails with "Invalid String" for a padded text that is not UTF-8, and with "Invalid request
  // status byte N" for a status byte the bridge does not define (above 3). No partial record.
  static std::expected<BridgeWithdrawalRequestPda, platform::Error> from_program_account(
      WithdrawalRequestAccountBytes account);

  // A JSON object of the fifteen members in declaration order; the chain id and the two times are
  // numbers, everything else (the amounts too) strings.
  boost::json::value to_value() const;

  bool operator==(const BridgeWithdrawalRequestPda&) const = default;
};

// The text of a NUL-padded field: the whole field must be UTF-8 (padding included), and every NUL
// is then removed wherever it stands. Otherwise "Invalid String".
std::expected<std::string, platform::Error> bytes_to_string_without_padding(std::span<const std::uint8_t> field);

}  // namespace common
