#pragma once

// What a forwarded withdrawal needs besides its receiver: the deposited token's origin (read from
// the mint's token metadata), its request id, and the record from which the pool crafts the
// deposit-forwarder withdraw. Used by the deposit road and by the monitor's reprocessing alike;
// nothing here sends a transaction or writes anything: ledger reads and log lines only.

#include "common/quorix_rpc_pool/multichain_withdraw_params.hpp"
#include "ledger/pubkey.hpp"
#include "platform/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace common::quorix_rpc_pool {
class QuorixRpcPool;
}

namespace caldreth {

// Where the deposited token comes from and how the destination chain knows it.
struct MintOrigin {
  // The metadata's origin token address, cut to its first 64 bytes (an incomplete UTF-8 character
  // at the cut becomes U+FFFD).
  std::string external_token_address;
  // The chain recorded under the metadata key "derived_from".
  std::uint32_t mint_origin_chain_id = 0;
  // SHA-256 of the exact bytes of the metadata value keyed by the destination chain id in decimal.
  std::array<std::uint8_t, 32> target_token_address_hash{};
  // The unified mint map of the destination chain and that hash.
  ledger::Pubkey unified_mint_map;

  bool operator==(const MintOrigin&) const = default;
};

// The typed failure of this module, carried by the platform::Error that the operations return
// (`error.find<WithdrawalBuilderError>()`); the error's message is `display()`.
struct WithdrawalBuilderError {
  enum class Kind : std::uint8_t { MintResolutionFailed, BalanceFetchFailed };
  Kind kind = Kind::MintResolutionFailed;
  // The mint (MintResolutionFailed) or the receiver's token account (BalanceFetchFailed), base58.
  std::string account;
  std::string reason;

  // "Mint origin resolution failed for {mint}: {reason}" or "Failed to fetch token balance for
  // {ata}: {reason}".
  [[nodiscard]] std::string display() const;
  // `MintResolutionFailed { mint: "..", reason: ".." }`, `BalanceFetchFailed { ata: "..", reason: ".." }`.
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] platform::Error to_error() const;

  bool operator==(const WithdrawalBuilderError&) const = default;
};

// Request ids are derived from what the withdrawal forwards, so that every run that forwards the
// same thing (a requeued delivery, a rerun after a crash, a second instance) derives the same
// withdrawal-request address: the ledger opens that account once only, and a run finds there
// what an earlier one did. An id is SHA-256 of a domain text and the inputs, its first 16 bytes
// given the version (4) and variant bits of a UUID and written as 32 lowercase hexadecimal
// characters, the form every reader of the id knows. Its 32 ASCII bytes are the on-chain request
// id.

// The id of the withdrawal that forwards the deposit `quorix_tx_id` out of `receiver`.
[[nodiscard]] std::string deposit_request_id(std::string_view quorix_tx_id, const ledger::Pubkey& receiver);
// The id of the withdrawal that replaces the request at `old_request`.
[[nodiscard]] std::string reprocessing_request_id(const ledger::Pubkey& old_request);

// Reads the mint and its token metadata and resolves the token's origin for `target_chain_id`.
// Errors: WithdrawalBuilderError MintResolutionFailed (the mint account cannot be read, or its
// metadata does not decode), or the plain "Chain's USDC token address not found in metadata for
// chain id: {}" when no metadata entry is keyed by the destination chain. The pool must outlive
// the returned awaitable.
boost::asio::awaitable<std::expected<MintOrigin, platform::Error>> resolve_mint_origin(
    const common::quorix_rpc_pool::QuorixRpcPool& pool, ledger::Pubkey mint, std::uint32_t target_chain_id);

// The withdraw record of one withdrawal: `resolve_mint_origin`, then the receiver's token balance
// for the log (an empty or absent account only warns). Errors: those of `resolve_mint_origin`,
// unchanged, and WithdrawalBuilderError BalanceFetchFailed when the receiver's token account
// exists but cannot be read as one. `request_id` must be a 32-character id (`deposit_request_id`,
// `reprocessing_request_id`); its bytes become the record's request id. The pool must outlive the
// returned awaitable.
boost::asio::awaitable<std::expected<common::quorix_rpc_pool::MultichainWithdrawParams, platform::Error>>
build_withdraw_params(const common::quorix_rpc_pool::QuorixRpcPool& pool, ledger::Pubkey receiver,
                      std::string destination_address, ledger::Pubkey mint, std::uint32_t chain_id,
                      std::string request_id, double float_param);

}  // namespace caldreth
