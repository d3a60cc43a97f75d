#pragma once

// What one deposit's processing is given: the process-wide objects built at start-up (shared, held
// for as long as the processing runs) and the option values it reads.

#include <cstdint>
#include <memory>
#include <string>

#include "caldreth/processors/open_subsidy_attempts.hpp"

namespace common {
class AmqpPublisher;
namespace quorix_rpc_pool {
class QuorixRpcPool;
}
}  // namespace common

namespace caldreth {

class ChainConfigCache;
class ClickHouseMetrics;
class MultichainReceiverRepository;
class SlackAlerter;

struct DepositServices {
  std::shared_ptr<const common::quorix_rpc_pool::QuorixRpcPool> pool;
  std::shared_ptr<const MultichainReceiverRepository> repository;
  std::shared_ptr<const ChainConfigCache> chain_config_cache;
  std::shared_ptr<const SlackAlerter> slack_alerter;
  std::shared_ptr<const common::AmqpPublisher> publisher;
  // Null when ClickHouse is not configured.
  std::shared_ptr<const ClickHouseMetrics> clickhouse_metrics;
  // The subsidy transfers whose fate is open, kept across deliveries of the same deposit; one per
  // process (copies of the services share it). Never null.
  std::shared_ptr<OpenSubsidyAttempts> subsidy_attempts = std::make_shared<OpenSubsidyAttempts>();
};

// Where a deposit was going, carried by the error of a processing that failed once its receiver's
// mapping was known (`error.find<DepositRoute>()`), so that a deposit given up names it.
struct DepositRoute {
  std::string multichain_receiver_pda;
  std::uint32_t chain_id = 0;
};

struct DepositSettings {
  std::string network;
  double native_balance_alert_threshold = 10.0;
  std::uint64_t subsidy_balance_alert_threshold = 15000;
  // Already limited to 100.
  std::uint8_t subsidy_percentage = 100;
  bool replay_mode = false;
};

}  // namespace caldreth
