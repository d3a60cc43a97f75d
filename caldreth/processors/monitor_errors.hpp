#pragma once

// The typed errors that change the withdrawal monitor's course, and the deferral age estimate.
//
// A typed error travels as a link of a platform::Error (`into_error()`), so that context added on
// the way up keeps it findable by type. One that was turned into text on the way is not found.

#include "ledger/debug_form.hpp"
#include "platform/error.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace caldreth::processors {

// A request that cannot be replaced yet because the receiver's token account holds nothing.
struct ZeroBalanceDeferralError {
  std::string receiver_ata;    // base58 address of the empty token account
  std::string onchain_status;  // the stored status text the on-chain request maps to

  // "Receiver ATA {receiver_ata} has zero balance, deferring withdrawal (on-chain status:
  // {onchain_status})"
  [[nodiscard]] std::string message() const;
  // An error whose message is `message()`, carrying this value.
  [[nodiscard]] platform::Error into_error() &&;

  void append_display(std::string& out) const;
  // ZeroBalanceDeferralError { receiver_ata: "...", onchain_status: "..." }
  void append_debug(std::string& out) const;

  bool operator==(const ZeroBalanceDeferralError&) const = default;
};

// A claim whose attempts at the Claim API all failed.
struct ClaimApiMaxRetriesError {
  std::string pda;  // the request address as the caller gave it
  std::uint32_t retries = 0;
  std::string last_error;  // the message of the last attempt's error

  // "Claim API failed after {retries} retries for {pda}: {last_error}"
  [[nodiscard]] std::string message() const;
  [[nodiscard]] platform::Error into_error() &&;

  void append_display(std::string& out) const;
  // ClaimApiMaxRetriesError { pda: "...", retries: 2, last_error: "..." }
  void append_debug(std::string& out) const;

  bool operator==(const ClaimApiMaxRetriesError&) const = default;
};

// How long a request has been deferred for a zero balance, estimated from its attempt count
// alone: the sum of the backoff delays 30 s x 2^(k-1), each capped at 300 s, for the first
// min(max(attempts, 0), 20) attempts, the sum stopping as soon as it reaches 3600 s. So 30, 90,
// 210, 450, 750, ... and 3750 from 15 attempts on.
[[nodiscard]] std::uint64_t zero_balance_elapsed_secs(std::int32_t attempts);

// The first ZeroBalanceDeferralError in the error's chain, outermost first; it lives as long as
// the error. Null when there is none.
[[nodiscard]] const ZeroBalanceDeferralError* extract_zero_balance_error(const platform::Error& error);

// Whether the error's chain holds a ClaimApiMaxRetriesError.
[[nodiscard]] bool is_claim_max_retries_error(const platform::Error& error);

}  // namespace caldreth::processors

template <>
struct fmt::formatter<caldreth::processors::ZeroBalanceDeferralError>
    : ledger::DisplayDebugFormatter<caldreth::processors::ZeroBalanceDeferralError> {};
template <>
struct fmt::formatter<caldreth::processors::ClaimApiMaxRetriesError>
    : ledger::DisplayDebugFormatter<caldreth::processors::ClaimApiMaxRetriesError> {};
