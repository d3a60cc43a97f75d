#pragma once

// The bridge program's chain-configuration accounts, kept in memory by chain id: filled once at
// start-up and then every 30 s by a detached task; read by every deposit for the chain's
// withdrawal fee. Threads: the map is split in shards, each behind a reader-writer lock held only
// to copy an entry in or out; any thread may read while the sync task writes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "ledger/pubkey.hpp"
#include "platform/http/engine.hpp"
#include "rpc/client_error.hpp"

namespace rpc {
class RpcClient;
}

namespace caldreth {

// A verbatim copy of one chain-configuration account's 112 bytes.
struct ChainConfig {
  static constexpr std::size_t kSize = 112;
  std::array<std::uint8_t, kSize> bytes{};

  [[nodiscard]] std::uint32_t chain_id() const noexcept;
  [[nodiscard]] std::uint16_t withdrawal_fee_cents() const noexcept;
};

class ChainConfigCache {
 public:
  // Keeps the URL; touches no network. The engine must outlive the cache.
  ChainConfigCache(platform::http::Engine& engine, std::string rpc_url);

  [[nodiscard]] const std::string& rpc_url() const noexcept { return rpc_url_; }

  // One fetch on a client of its own; logs the count (and a warning for none) on success and
  // returns a failure unchanged, unlogged.
  boost::asio::awaitable<std::expected<void, rpc::client_error::Error>> initial_sync() const;

  // Starts the 30-second sync loop as a detached task on a strand of its own over `executor` and
  // returns at once.
  static void start_sync_task(std::shared_ptr<const ChainConfigCache> cache, boost::asio::any_io_executor executor);
  boost::asio::awaitable<void> run_sync_loop() const;

  // Reads every chain-configuration account of `program_id` into the map; the count of entries
  // stored (a chain id seen twice counts twice). A failed request stores nothing.
  boost::asio::awaitable<std::expected<std::size_t, rpc::client_error::Error>> fetch_chain_configs(
      const rpc::RpcClient& client, const ledger::Pubkey& program_id) const;

  // The subsidy of one deposit to `chain_id` in USDC base units: min(percentage, 100) x the fee in
  // cents x 100; none for a chain that is not cached.
  [[nodiscard]] std::optional<std::uint64_t> calculate_subsidy_amount(std::uint32_t chain_id,
                                                                      std::uint8_t subsidy_percentage) const;

  // A copy of one chain's entry.
  [[nodiscard]] std::optional<ChainConfig> get(std::uint32_t chain_id) const;
  // Stores one account's bytes if they are a chain configuration; whether they were.
  bool store(const std::vector<std::uint8_t>& data) const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<std::uint32_t, ChainConfig> entries;
  };
  [[nodiscard]] Shard& shard_for(std::uint32_t chain_id) const noexcept { return (*shards_)[chain_id % kShards]; }

  platform::http::Engine* engine_;
  std::string rpc_url_;
  std::unique_ptr<std::array<Shard, kShards>> shards_;
};

}  // namespace caldreth
