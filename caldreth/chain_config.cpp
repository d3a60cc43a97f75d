/*
 * Downloads a program's configuration accounts over RPC, checks their bytes and answers fee
 * lookups from memory. initial_sync and run_sync_loop both go through fetch_chain_configs, which
 * hands each returned account to store. The readers, get and calculate_subsidy_amount, lock the
 * one shard of their chain id and do no network work. Entries are replaced but not removed, so a
 * chain keeps its last stored values when a fetch fails or leaves it out.
 */
#include "caldreth/chain_config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>

#include "platform/async/executor.hpp"
#include "ledger/commitment.hpp"
#include "ledger/program_ids.hpp"
#include "platform/log/log.hpp"
#include "rpc/rpc_client.hpp"
#include "rpc/rpc_config.hpp"

namespace caldreth {
namespace {

constexpr std::string_view kTarget = "caldreth::chain_config";
// Used twice: in the filter sent to the node, and again in store, which does not rely on the
// filter having been applied.
constexpr std::uint8_t kChainConfigTag = 3;
constexpr std::chrono::seconds kSyncPeriod{30};

// Builds the value byte by byte, so the host's byte order and alignment do not matter: bytes 0x34
// 0x12 read as a 16-bit value give 0x1234. The offset is not checked; offset + sizeof(T) must stay
// within kSize.
template <class T>
T read_le(const std::array<std::uint8_t, ChainConfig::kSize>& bytes, std::size_t offset) noexcept {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i));
  return value;
}

// Matches the tag at offset 0, so the node leaves out other accounts. Processed commitment gives
// the newest state, which may still be rolled back; a later sync then overwrites the entry.
rpc::RpcProgramAccountsConfig chain_config_filter() {
  rpc::RpcProgramAccountsConfig config;
  config.filters = std::vector<rpc::RpcFilterType>{
      rpc::RpcFilterType{rpc::Memcmp::new_raw_bytes(0, std::vector<std::uint8_t>{kChainConfigTag})}};
  config.account_config.encoding = rpc::UiAccountEncoding::Base64;
  config.account_config.commitment = ledger::CommitmentConfig{ledger::CommitmentLevel::Processed};
  return config;
}

}  // namespace

std::uint32_t ChainConfig::chain_id() const noexcept { return read_le<std::uint32_t>(bytes, 12); }
std::uint16_t ChainConfig::withdrawal_fee_cents() const noexcept { return read_le<std::uint16_t>(bytes, 84); }

// The shards sit behind a pointer, which lets const methods such as store change them.
ChainConfigCache::ChainConfigCache(platform::http::Engine& engine, std::string rpc_url)
    : engine_(&engine), rpc_url_(std::move(rpc_url)), shards_(std::make_unique<std::array<Shard, kShards>>()) {}

bool ChainConfigCache::store(const std::vector<std::uint8_t>& data) const {
  // The size test comes first because the indexed reads and the copy into the fixed array depend
  // on it.
  if (data.size() != ChainConfig::kSize || data[0] != kChainConfigTag || data[8] > 3) return false;
  ChainConfig config;
  std::copy(data.begin(), data.end(), config.bytes.begin());
  Shard& shard = shard_for(config.chain_id());
  const std::unique_lock guard(shard.lock);
  shard.entries.insert_or_assign(config.chain_id(), config);
  return true;
}

std::optional<ChainConfig> ChainConfigCache::get(std::uint32_t chain_id) const {
  Shard& shard = shard_for(chain_id);
  const std::shared_lock guard(shard.lock);
  const auto found = shard.entries.find(chain_id);
  if (found == shard.entries.end()) return std::nullopt;
  // The returned copy is made before the guard is released, so a concurrent store cannot change it
  // halfway.
  return found->second;
}

std::optional<std::uint64_t> ChainConfigCache::calculate_subsidy_amount(std::uint32_t chain_id,
                                                                        std::uint8_t subsidy_percentage) const {
  std::uint64_t fee_cents = 0;
  {
    // Looks the entry up in place instead of calling get, which would copy the whole account for a
    // two-byte fee.
    Shard& shard = shard_for(chain_id);
    const std::shared_lock guard(shard.lock);
    const auto found = shard.entries.find(chain_id);
    if (found == shard.entries.end()) return std::nullopt;
    fee_cents = found->second.withdrawal_fee_cents();
  }
  const std::uint64_t percentage = std::min<std::uint64_t>(subsidy_percentage, 100);
  // One cent is 10,000 base units, so 50 percent of 250 cents is 50 * 250 * 10000 / 100 =
  // 1,250,000, or 1.25 USDC. The largest product, 100 * 65535 * 10000, fits easily in 64 bits.
  return percentage * fee_cents * 10000 / 100;
}

boost::asio::awaitable<std::expected<std::size_t, rpc::client_error::Error>> ChainConfigCache::fetch_chain_configs(
    const rpc::RpcClient& client, const ledger::Pubkey& program_id) const {
  auto accounts = co_await client.get_program_accounts_with_config(program_id, chain_config_filter());
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  std::size_t count = 0;
  for (const auto& [address, account] : *accounts) {
    // Accounts that store refuses are skipped silently, so the count can be smaller than the
    // number of accounts returned.
    if (store(account.data)) ++count;
  }
  co_return count;
}

boost::asio::awaitable<std::expected<void, rpc::client_error::Error>> ChainConfigCache::initial_sync() const {
  const rpc::RpcClient client(*engine_, rpc_url_);
  auto count = co_await fetch_chain_configs(client, ledger::kBridgeProgramId);
  if (!count) co_return std::unexpected(std::move(count.error()));
  LOG_INFO(kTarget, "Initial chain config sync complete: {} configs loaded", *count);
  if (*count == 0) LOG_WARN(kTarget, "No chain configs found - subsidy calculation will fail until configs are synced");
  co_return std::expected<void, rpc::client_error::Error>{};
}

boost::asio::awaitable<void> ChainConfigCache::run_sync_loop() const {
  const rpc::RpcClient client(*engine_, rpc_url_);
  LOG_INFO(kTarget, "Starting chain config sync task");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // The try sits inside the loop, so a round that throws a standard exception costs one sync and
    // does not end the task.
    try {
      auto count = co_await fetch_chain_configs(client, ledger::kBridgeProgramId);
      if (count) {
        LOG_DEBUG(kTarget, "Synced {} chain configs", *count);
      } else {
        LOG_WARN(kTarget, "Failed to sync chain configs: {}", count.error().display());
      }
    } catch (const std::exception& failure) {
      LOG_WARN(kTarget, "Failed to sync chain configs: {}", failure.what());
    }
    // The pause starts when the fetch has finished, so rounds do not overlap and lie 30 s plus the
    // fetch time apart. The first fetch runs without a pause.
    timer.expires_after(kSyncPeriod);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

void ChainConfigCache::start_sync_task(std::shared_ptr<const ChainConfigCache> cache,
                                       boost::asio::any_io_executor executor) {
  // The lambda owns a share of the cache, so the loop does not depend on the caller keeping its
  // own.
  platform::async::spawn_detached(
      executor,
      [cache = std::move(cache)]() -> boost::asio::awaitable<void> { co_await cache->run_sync_loop(); },
      [](const std::exception_ptr& failure) {
        // An empty pointer means the task ended without an exception, and rethrow_exception must
        // not be given one.
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          LOG_ERROR(kTarget, "Chain config sync task ended: {}", e.what());
        }
      });
}

}  // namespace caldreth
