/*
 * Builds, prints and finds the two typed errors, and estimates a deferral's age. into_error wraps
 * a value together with its display text, and the two lookups at the end find it again by type in
 * the error chain.
 */
#include "caldreth/processors/monitor_errors.hpp"

#include <algorithm>

namespace caldreth::processors {

namespace {

constexpr std::int32_t kMaxCountedAttempts = 20;
constexpr std::uint64_t kBaseDelaySecs = 30;
constexpr std::uint32_t kMaxExponent = 16;
constexpr std::uint64_t kMaxDelaySecs = 300;
constexpr std::uint64_t kStopAfterSecs = 3600;

}  // namespace

std::string ZeroBalanceDeferralError::message() const {
  std::string out;
  append_display(out);
  return out;
}

// The text is made first because the move on the next line empties the strings it is built from.
platform::Error ZeroBalanceDeferralError::into_error() && {
  auto text = message();
  return platform::Error::typed(std::move(*this), std::move(text));
}

void ZeroBalanceDeferralError::append_display(std::string& out) const {
  fmt::format_to(std::back_inserter(out),
                 "Receiver ATA {} has zero balance, deferring withdrawal (on-chain status: {})", receiver_ata,
                 onchain_status);
}

void ZeroBalanceDeferralError::append_debug(std::string& out) const {
  out += "ZeroBalanceDeferralError { receiver_ata: ";
  ledger::append_debug_quoted(out, receiver_ata);
  out += ", onchain_status: ";
  ledger::append_debug_quoted(out, onchain_status);
  out += " }";
}

std::string ClaimApiMaxRetriesError::message() const {
  std::string out;
  append_display(out);
  return out;
}

// Same order as above: message() must read the fields before they are moved into the error.
platform::Error ClaimApiMaxRetriesError::into_error() && {
  auto text = message();
  return platform::Error::typed(std::move(*this), std::move(text));
}

void ClaimApiMaxRetriesError::append_display(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "Claim API failed after {} retries for {}: {}", retries, pda, last_error);
}

void ClaimApiMaxRetriesError::append_debug(std::string& out) const {
  out += "ClaimApiMaxRetriesError { pda: ";
  ledger::append_debug_quoted(out, pda);
  fmt::format_to(std::back_inserter(out), ", retries: {}, last_error: ", retries);
  ledger::append_debug_quoted(out, last_error);
  out += " }";
}

std::uint64_t zero_balance_elapsed_secs(std::int32_t attempts) {
  // Negative counts become 0, which skips the loop and gives 0 seconds.
  const std::int32_t n = std::clamp(attempts, 0, kMaxCountedAttempts);
  std::uint64_t total = 0;
  for (std::int32_t k = 1; k <= n; ++k) {
    const auto exponent = std::min(static_cast<std::uint32_t>(k - 1), kMaxExponent);
    // The fifth delay would be 30 << 4 = 480 s and is cut to 300 s, so seven attempts give 30 + 60
    // + 120 + 240 + 3 x 300 = 1350 s.
    total += std::min(kBaseDelaySecs << exponent, kMaxDelaySecs);
    // Tested after adding, so the result may pass the limit: 14 attempts give 3450 s, and the
    // fifteenth brings 3750 s and ends the sum.
    if (total >= kStopAfterSecs) break;
  }
  return total;
}

// The pointer refers into the error passed in, so do not call this on a temporary and keep the
// result.
const ZeroBalanceDeferralError* extract_zero_balance_error(const platform::Error& error) {
  return error.find<ZeroBalanceDeferralError>();
}

bool is_claim_max_retries_error(const platform::Error& error) {
  return error.find<ClaimApiMaxRetriesError>() != nullptr;
}

}  // namespace caldreth::processors
