/*
 * Keeps a failure count per key: increment creates or raises an entry, find reads it and erase
 * removes it, after which the next increment starts again at 1.
 */
#include "common/amqp/retry_manager.hpp"

#include <limits>

namespace common {

std::uint32_t RetryAttempts::increment(std::string_view key) {
  Shard& s = shard(key);
  std::lock_guard lock(s.mutex);
  auto it = s.counts.find(key);
  if (it == s.counts.end()) {
    s.counts.emplace(std::string(key), 1u);
    return 1;
  }
  // Saturates rather than wrapping round to a count that would requeue again.
  if (it->second < std::numeric_limits<std::uint32_t>::max()) ++it->second;
  return it->second;
}

void RetryAttempts::erase(std::string_view key) {
  Shard& s = shard(key);
  std::lock_guard lock(s.mutex);
  if (auto it = s.counts.find(key); it != s.counts.end()) s.counts.erase(it);
}

std::optional<std::uint32_t> RetryAttempts::find(std::string_view key) const {
  const Shard& s = shard(key);
  std::lock_guard lock(s.mutex);
  auto it = s.counts.find(key);
  if (it == s.counts.end()) return std::nullopt;
  // Returned as a copy made under the lock; a reference could dangle once another handler erases
  // the key.
  return it->second;
}

}  // namespace common
