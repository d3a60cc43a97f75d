/*
 * Keeps a mutex-guarded set of ids: a successful claim inserts one, and destroying its guard
 * erases it.
 */
#include "caldreth/in_flight_deposits.hpp"

namespace caldreth {

std::optional<InFlightDeposits::Guard> InFlightDeposits::try_claim(std::string id) {
  {
    const std::lock_guard lock(mutex_);
    // Inserts a copy, because the guard built below takes the original and later erases by it.
    if (!ids_.insert(id).second) return std::nullopt;
  }
  return Guard(*this, std::move(id));
}

bool InFlightDeposits::contains(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  return ids_.contains(std::string(id));
}

std::size_t InFlightDeposits::size() const {
  const std::lock_guard lock(mutex_);
  return ids_.size();
}

void InFlightDeposits::erase(const std::string& id) {
  const std::lock_guard lock(mutex_);
  ids_.erase(id);
}

}  // namespace caldreth
