#pragma once

// The withdrawal monitor: a task that follows every withdrawal-request row until it reaches an end
// state. Started once, detached, at start-up; it never returns.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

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

// `clickhouse_metrics` is null when ClickHouse is not configured.
boost::asio::awaitable<void> run_withdrawal_monitor(
    std::shared_ptr<const MultichainReceiverRepository> repository,
    std::shared_ptr<const common::quorix_rpc_pool::QuorixRpcPool> pool, std::string withdrawal_claim_api_url,
    std::shared_ptr<const common::AmqpPublisher> publisher, std::shared_ptr<const SlackAlerter> slack_alerter,
    std::string network, std::shared_ptr<const ClickHouseMetrics> clickhouse_metrics);

}  // namespace caldreth
