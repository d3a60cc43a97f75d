#pragma once

// The withdrawal monitor: a task that follows every withdrawal-request row until it reaches an end
// state. Started once, detached, at start-up; it never returns.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caldreth/processors/request_processor.hpp"
#include "platform/error.hpp"

namespace common {
class AmqpPublisher;
namespace quorix_rpc_pool {
class QuorixRpcPool;
}
}  // namespace common

namespace caldreth {

class ClickHouseMetrics;
class MultichainReceiverRepository;
class SlackAlerter;

inline constexpr std::chrono::milliseconds kMonitorPollInterval{10000};
inline constexpr std::int64_t kMonitorPollBatchSize = 100;

// `clickhouse_metrics` is null when ClickHouse is not configured. `claim_service` makes the Claim
// API calls; when null the monitor builds one over an HTTP engine of its own. `write_retry_delays`
// (MonitorServices) keeps its default when absent.
boost::asio::awaitable<void> run_withdrawal_monitor(
    std::shared_ptr<const MultichainReceiverRepository> repository,
    std::shared_ptr<const common::quorix_rpc_pool::QuorixRpcPool> pool, std::string withdrawal_claim_api_url,
    std::shared_ptr<const common::AmqpPublisher> publisher, std::shared_ptr<const SlackAlerter> slack_alerter,
    std::string network, std::shared_ptr<const ClickHouseMetrics> clickhouse_metrics,
    std::shared_ptr<const processors::ClaimService> claim_service = nullptr,
    std::optional<std::vector<std::chrono::milliseconds>> write_retry_delays = std::nullopt);

// One cycle of the monitor: the PENDING, EXPIRED, FAILED, CLAIMED and CLAIM_FAILED batches in this
// order, each handled before the next is read; a batch that fails is logged and the next one runs.
// The services must outlive the call.
boost::asio::awaitable<void> run_monitor_cycle(const MonitorServices& services);

// One cycle, in the one instance among those over the same withdrawal-request table that holds the
// monitor's lock (MultichainReceiverRepository::try_lock_monitor) for it; true when it ran. An
// instance that finds the lock held says so at DEBUG and runs nothing.
boost::asio::awaitable<bool> run_monitor_cycle_if_alone(const MonitorServices& services);

// The two batches handled row by row inside the monitor task. An error is that of the status query,
// or (PENDING) of a status update, which ends the batch.
boost::asio::awaitable<std::expected<void, platform::Error>> process_pending(const MonitorServices& services);
boost::asio::awaitable<std::expected<void, platform::Error>> process_claim_failed(const MonitorServices& services);

}  // namespace caldreth
