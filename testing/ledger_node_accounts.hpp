#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ledger/pubkey.hpp"
#include "ledger/token_metadata.hpp"
#include "ledger/token_state.hpp"
#include "ledger/u256.hpp"

// Accounts of the ledger node double and the byte layouts of the program accounts tests preload.

namespace testing {

// One account as the node holds it and reports it.
struct LedgerAccount {
  std::uint64_t lamports = 0;
  std::vector<std::uint8_t> data;
  ledger::Pubkey owner;  // the system program unless set
  bool executable = false;
  std::uint64_t rent_epoch = std::numeric_limits<std::uint64_t>::max();

  bool operator==(const LedgerAccount&) const = default;
};

// An account of `owner` holding `data`.
LedgerAccount program_account(const ledger::Pubkey& owner, std::vector<std::uint8_t> data, std::uint64_t lamports = 0);

// A mint of the token program, optionally with its token metadata.
struct MintSpec {
  std::optional<ledger::Pubkey> mint_authority;
  ledger::U256 supply;
  std::uint8_t decimals = 6;
  std::optional<ledger::Pubkey> freeze_authority;
  // Written into the extension area after a metadata-pointer entry that points at the mint
  // itself; the record's `mint` member is written as given.
  std::optional<ledger::TokenMetadata> metadata;
};

// The extension entry types the node writes.
inline constexpr std::uint16_t kMetadataPointerExtension = 18;
inline constexpr std::uint16_t kTokenMetadataExtension = 19;

// The mint's data: the 106-byte base alone without metadata; with metadata the extended form
// (base, zeros up to byte 212, account type 1 at 213, then the metadata pointer and the metadata).
std::vector<std::uint8_t> mint_data(const ledger::Pubkey& mint, const MintSpec& spec);

// A 213-byte token account of `owner` for `mint` holding `amount`.
std::vector<std::uint8_t> token_account_data(const ledger::Pubkey& mint, const ledger::Pubkey& owner,
                                             const ledger::U256& amount,
                                             ledger::AccountState state = ledger::AccountState::Initialized);

// Offset of the 32-byte amount in a token account.
inline constexpr std::size_t kTokenAmountOffset = 64;

// The 112 bytes of a chain-configuration account: tag 3, the one-byte enumeration at 8, the chain
// id at 12 and the withdrawal fee in US cents at 84; every other byte zero.
inline constexpr std::size_t kChainConfigSize = 112;
std::vector<std::uint8_t> chain_config_data(std::uint32_t chain_id, std::uint16_t withdrawal_fee_cents,
                                            std::uint8_t kind = 0);

// Where the node keeps the chain configuration of `chain_id` when a test names no address: a
// program address of the bridge (the service finds these accounts by listing, never by address).
ledger::Pubkey chain_config_address(std::uint32_t chain_id);

// The bridge's operator address of a chain: seeds "operator" and the chain id (little-endian).
ledger::Pubkey operator_address(std::uint32_t chain_id);

// The bridge's withdrawal-request address: seeds "withdrawal_request", the receiver and the request
// id bytes.
ledger::Pubkey withdrawal_request_address(const ledger::Pubkey& receiver, std::span<const std::uint8_t> request_id);

// `wallet`'s associated token account for `mint` under the token program.
ledger::Pubkey associated_token_address(const ledger::Pubkey& wallet, const ledger::Pubkey& mint);

}  // namespace testing
