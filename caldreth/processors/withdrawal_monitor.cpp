#include "caldreth/processors/withdrawal_monitor.hpp"

// Placeholder until the monitor is built: it returns at once.

namespace caldreth {

boost::asio::awaitable<void> run_withdrawal_monitor(std::shared_ptr<const MultichainReceiverRepository>,
                                                    std::shared_ptr<const common::quorix_rpc_pool::QuorixRpcPool>,
                                                    std::string, std::shared_ptr<const common::AmqpPublisher>,
                                                    std::shared_ptr<const SlackAlerter>, std::string,
                                                    std::shared_ptr<const ClickHouseMetrics>) {
  co_return;
}

}  // namespace caldreth
