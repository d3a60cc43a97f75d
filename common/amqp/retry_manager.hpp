#pragma once

// In-memory redelivery counters: how often each message (by a key the caller chooses) has failed,
// and how long a failed message waits before it is handed back. Shared by every delivery handler;
// nothing is stored, a restart begins with no counts.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace common {

// A concurrent map from key to count: a few independently locked shards, so handlers of different
// keys rarely wait for each other. Every operation holds one shard's lock for its whole
// read-modify-write and never while anything is awaited.
class RetryAttempts {
 public:
  std::uint32_t increment(std::string_view key);
  void erase(std::string_view key);
  [[nodiscard]] std::optional<std::uint32_t> find(std::string_view key) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> counts;
  };
  Shard& shard(std::string_view key) { return shards_[Hash{}(key) % shards_.size()]; }
  const Shard& shard(std::string_view key) const { return shards_[Hash{}(key) % shards_.size()]; }

  std::array<Shard, 16> shards_;
};

class RetryManager {
 public:
  // A new, empty set of counts; a failed message is requeued at most `max_retries` times, the n-th
  // time after `delays[n - 1]` (the last one for every later time; no pause without delays).
  explicit RetryManager(std::uint32_t max_retries, std::vector<std::chrono::milliseconds> delays = {})
      : attempts_(std::make_shared<RetryAttempts>()), max_retries_(max_retries), delays_(std::move(delays)) {}
  // Counts shared with other managers.
  RetryManager(std::shared_ptr<RetryAttempts> attempts, std::uint32_t max_retries,
               std::vector<std::chrono::milliseconds> delays = {})
      : attempts_(std::move(attempts)), max_retries_(max_retries), delays_(std::move(delays)) {}

  // Counts one more failure of `key` and returns the new count: 1 for a key without an entry,
  // otherwise the stored count plus one. Atomic per key: concurrent failures of one key get
  // distinct, consecutive counts.
  std::uint32_t next_attempt(std::string_view key) const { return attempts_->increment(key); }
  // Forgets `key`'s count; nothing happens for a key without an entry.
  void reset(std::string_view key) const { attempts_->erase(key); }
  // The stored count of `key`, if it has one.
  [[nodiscard]] std::optional<std::uint32_t> attempts(std::string_view key) const { return attempts_->find(key); }

  [[nodiscard]] std::uint32_t max_retries() const { return max_retries_; }
  // How long the `attempt`-th failure (1-based) waits before its message goes back.
  [[nodiscard]] std::chrono::milliseconds delay_before_requeue(std::uint32_t attempt) const {
    if (delays_.empty()) return std::chrono::milliseconds(0);
    const std::size_t index = attempt == 0 ? 0 : std::min<std::size_t>(attempt - 1, delays_.size() - 1);
    return delays_[index];
  }
  [[nodiscard]] const std::shared_ptr<RetryAttempts>& shared_attempts() const { return attempts_; }

 private:
  std::shared_ptr<RetryAttempts> attempts_;
  std::uint32_t max_retries_;
  std::vector<std::chrono::milliseconds> delays_;
};

}  // namespace common
