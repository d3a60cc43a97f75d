/*
 * Turns the fields of a withdrawal-request account into its fixed-size byte image. The encoder
 * starts from a zeroed array, and each helper overwrites one stretch of it at an offset taken from
 * the shared layout, so a field's place never depends on the order of the calls.
 */
#include "testing/withdrawal_request_account.hpp"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

namespace testing {
namespace {

namespace layout = common::withdrawal_request_layout;
using Account = std::array<std::uint8_t, layout::kSize>;

// Writes the lowest byte first whatever the host's byte order: a 32-bit 8453 (0x2105) becomes 05
// 21 00 00. Negative values keep their two's-complement bits, so a 64-bit -1 becomes eight FF
// bytes.
template <class T>
void put_le(Account& out, std::size_t offset, T value) {
  using U = std::make_unsigned_t<T>;
  auto bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[offset + i] = static_cast<std::uint8_t>(bits & 0xFF);
    bits = static_cast<U>(bits >> 8);
  }
}

void put_text(Account& out, std::size_t offset, std::size_t width, const std::string& text, const char* name) {
  // A text of exactly `width` bytes passes and leaves no NUL after it.
  if (text.size() > width) throw std::invalid_argument(std::string(name) + " is longer than its field");
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Has no width check: the span's length alone decides how much is written.
void put_bytes(Account& out, std::size_t offset, std::span<const std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

Account WithdrawalRequestAccount::encode() const {
  // The braces zero the array; shorter texts rely on that for their padding.
  Account out{};
  out[layout::kKind] = kind;
  out[layout::kStatus] = status;
  put_bytes(out, layout::kUser, user.bytes());
  put_le(out, layout::kExternalChainId, external_chain_id);
  put_text(out, layout::kExtChainWithdrawOrClaimTxHash, layout::kLongTextWidth, ext_chain_withdraw_or_claim_tx_hash,
           "ext_chain_withdraw_or_claim_tx_hash");
  put_le(out, layout::kValidTill, valid_till);
  put_le(out, layout::kCreatedAt, created_at);
  put_text(out, layout::kRequestId, layout::kRequestIdWidth, request_id, "request_id");
  put_bytes(out, layout::kPayer, payer.bytes());
  put_bytes(out, layout::kUnifiedMintMap, unified_mint_map.bytes());
  put_bytes(out, layout::kMint, mint.bytes());
  put_text(out, layout::kExternalTokenAddress, layout::kLongTextWidth, external_token_address,
           "external_token_address");
  put_text(out, layout::kDestinationAddress, layout::kLongTextWidth, destination_address, "destination_address");
  // These amounts arrive as little-endian bytes already, so they are copied without put_le.
  put_bytes(out, layout::kAmount, amount.to_le_bytes());
  put_bytes(out, layout::kFee, fee.to_le_bytes());
  put_bytes(out, layout::kNettAmount, nett_amount.to_le_bytes());
  return out;
}

}  // namespace testing
