/*
 * Keeps a list of open subsidy transfers for each deposit, in one map behind one mutex. Each
 * public method takes the lock itself and the two private helpers do not, since std::mutex cannot
 * be locked twice by one thread. Writes that leave a deposit with attempts go through entry_for,
 * which makes room and stamps the entry; reads leave the eviction order as it was.
 */
#include "caldreth/processors/open_subsidy_attempts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/log/log.hpp"

namespace caldreth {
namespace {

constexpr std::string_view kTarget = "caldreth::processors::multichain_deposit_processor";

}  // namespace

// A capacity of 0 becomes 1: entry_for evicts before it inserts, and on an empty map there would
// be no oldest entry to erase.
OpenSubsidyAttempts::OpenSubsidyAttempts(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::vector<OpenSubsidyAttempts::Attempt> OpenSubsidyAttempts::of(std::string_view deposit_tx) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::string(deposit_tx));
  if (found == entries_.end()) return {};
  return found->second.attempts;
}

OpenSubsidyAttempts::Entry& OpenSubsidyAttempts::entry_for(const std::string& deposit_tx) {
  auto found = entries_.find(deposit_tx);
  if (found == entries_.end()) {
    if (entries_.size() >= capacity_) {
      // Stamps come from a counter, so no two are equal. With capacity 2, A stamped 1, B 2, then A
      // again 3, a new deposit C pushes out B.
      const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.touched < b.second.touched;
      });
      std::vector<std::string> signatures;
      for (const auto& attempt : oldest->second.attempts) signatures.push_back(attempt.signature.to_string());
      LOG_WARN(kTarget, "Forgetting the open subsidy transactions of a deposit to make room",
               field("deposit_tx", oldest->first), field("signatures", fmt::format("{}", fmt::join(signatures, ","))));
      entries_.erase(oldest);
    }
    found = entries_.emplace(deposit_tx, Entry{}).first;
  }
  found->second.touched = ++clock_;
  return found->second;
}

void OpenSubsidyAttempts::add(const std::string& deposit_tx, const Attempt& attempt) {
  const std::lock_guard lock(mutex_);
  entry_for(deposit_tx).attempts.push_back(attempt);
}

void OpenSubsidyAttempts::keep(const std::string& deposit_tx, std::vector<Attempt> attempts) {
  const std::lock_guard lock(mutex_);
  // Handled before entry_for, which could evict another deposit just to store an empty list.
  if (attempts.empty()) {
    entries_.erase(deposit_tx);
    return;
  }
  entry_for(deposit_tx).attempts = std::move(attempts);
}

void OpenSubsidyAttempts::drop(std::string_view deposit_tx) {
  const std::lock_guard lock(mutex_);
  entries_.erase(std::string(deposit_tx));
}

bool OpenSubsidyAttempts::held_by_another_locked(std::string_view deposit_tx,
                                                 const ledger::Signature& signature) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) {
    // The deposit's own entry is skipped, so it can claim its transfer again.
    return entry.first != deposit_tx &&
           std::any_of(entry.second.attempts.begin(), entry.second.attempts.end(),
                       [&](const Attempt& a) { return a.signature == signature; });
  });
}

bool OpenSubsidyAttempts::held_by_another(std::string_view deposit_tx, const ledger::Signature& signature) const {
  const std::lock_guard lock(mutex_);
  return held_by_another_locked(deposit_tx, signature);
}

bool OpenSubsidyAttempts::claim(const std::string& deposit_tx, const Attempt& attempt) {
  const std::lock_guard lock(mutex_);
  // Check and insertion share one lock; with separate calls, two deliveries could both pass the
  // check.
  if (held_by_another_locked(deposit_tx, attempt.signature)) return false;
  auto& attempts = entry_for(deposit_tx).attempts;
  // A repeated claim adds no duplicate and keeps the stored block height, but still renews the
  // stamp.
  const bool known = std::any_of(attempts.begin(), attempts.end(),
                                 [&](const Attempt& a) { return a.signature == attempt.signature; });
  if (!known) attempts.push_back(attempt);
  return true;
}

std::size_t OpenSubsidyAttempts::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace caldreth
