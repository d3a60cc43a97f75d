#pragma once

// The deposits whose processing has started in this process and not yet returned, by their ledger
// transaction id (`quorix_tx_id`). Two deliveries of one deposit in progress at once would pay and
// withdraw twice; the set lets the later one be recognised and skipped. It only guards this
// process: a delivery handled by another instance is not seen here.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace caldreth {

class InFlightDeposits {
 public:
  // Owns one entry of the set and removes it when destroyed, on every way out of a deposit's
  // handling (success, error, exception, cancellation). Move-only.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : set_(other.set_), id_(std::move(other.id_)) { other.set_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (set_ != nullptr) set_->erase(id_);
    }

    [[nodiscard]] const std::string& id() const noexcept { return id_; }

   private:
    friend class InFlightDeposits;
    Guard(InFlightDeposits& set, std::string id) : set_(&set), id_(std::move(id)) {}
    InFlightDeposits* set_;
    std::string id_;
  };

  InFlightDeposits() = default;
  InFlightDeposits(const InFlightDeposits&) = delete;
  InFlightDeposits& operator=(const InFlightDeposits&) = delete;

  // Adds `id` and hands back the guard of its entry, or nothing when `id` is already in the set
  // (its entry then stays with the handler that added it). Test and insertion are one atomic step:
  // of two concurrent callers with the same id exactly one gets a guard. The set must outlive the
  // guard.
  [[nodiscard]] std::optional<Guard> try_claim(std::string id);

  [[nodiscard]] bool contains(std::string_view id) const;
  [[nodiscard]] std::size_t size() const;

 private:
  void erase(const std::string& id);

  mutable std::mutex mutex_;  // held for one lookup or change, never across a wait
  std::unordered_set<std::string> ids_;
};

}  // namespace caldreth
