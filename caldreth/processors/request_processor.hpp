#pragma once

// The withdrawal monitor's per-request state machine over the due EXPIRED, FAILED and CLAIMED rows:
// each row is compared with its request account on the ledger and moved on, its intent republished
// (FAILED) or its request replaced by a new withdrawal (EXPIRED, CLAIMED); every failure becomes a
// retry, a claim failure or a zero-balance outcome. Rows run ten at a time; their outcomes are
// written to the database, ClickHouse and Slack one after the other, in row order.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "caldreth/repository_records.hpp"
#include "caldreth/withdrawal_request_status.hpp"
#include "ledger/bridge.hpp"
#include "ledger/pubkey.hpp"
#include "platform/error.hpp"

namespace common {
class AmqpPublisher;
namespace quorix_rpc_pool {
class QuorixRpcPool;
}
}  // namespace common

namespace caldreth {

class ClickHouseMetrics;
class MonitorLock;
class MultichainReceiverRepository;
class SlackAlerter;

namespace processors {
class ClaimService;
class WithdrawalRequestWithData;
}  // namespace processors

// What the monitor and every per-request task work with: shares of the process-wide objects and
// copies of the two option texts. Copying it copies the shares.
struct MonitorServices {
  std::shared_ptr<const MultichainReceiverRepository> repository;
  std::shared_ptr<const common::quorix_rpc_pool::QuorixRpcPool> pool;
  std::shared_ptr<const processors::ClaimService> claim_service;
  std::string withdrawal_claim_api_url;
  std::shared_ptr<const common::AmqpPublisher> publisher;
  std::shared_ptr<const SlackAlerter> slack_alerter;
  std::string network;
  // Null when ClickHouse is not configured. The per-request tasks never use it: rows are recorded
  // when their outcomes are applied.
  std::shared_ptr<const ClickHouseMetrics> clickhouse_metrics;
  // Writes after a confirmed replacement withdraw that fail are tried again after these pauses
  // (the last one for any later), as a deposit's delivery is: the withdraw is not made twice.
  std::vector<std::chrono::milliseconds> write_retry_delays = {
      std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30),
      std::chrono::seconds(60)};
  // The lock of the cycle these services run (shared by its tasks); null outside a locked cycle,
  // where nothing is checked.
  std::shared_ptr<const MonitorLock> lock = nullptr;
};

// The cause carried by the error of a step cut short because its cycle's lock is gone: another
// instance may be monitoring the same rows by now.
struct MonitorLockLost {};

// Before a side effect that must not happen twice (a publish, a claim, a withdraw, a row write):
// success while the cycle still holds its lock, or when it runs without one; else an error
// carrying MonitorLockLost that says why. Checks asked for together share one round trip.
boost::asio::awaitable<std::expected<void, platform::Error>> ensure_lock_held(const MonitorServices& services);
// Whether a check has already found the cycle's lock gone (no statement).
[[nodiscard]] bool lock_known_lost(const MonitorServices& services);
[[nodiscard]] bool is_lock_lost(const platform::Error& error);

inline constexpr std::size_t kMaxConcurrentRequests = 10;
// The delay of an ordinary retry, and of a FAILED row's next republish.
inline constexpr std::uint64_t kRetryDelaySecs = 30;

// The outcome of one row, with the row as its task received it.
struct ProcessRequestResult {
  // The FAILED row's intent was republished, or the row was replaced by a new withdrawal (and
  // already marked REPROCESSED).
  struct Success {
    bool operator==(const Success&) const = default;
  };
  // Try the row again after the delay.
  struct Retry {
    std::uint64_t delay_secs = kRetryDelaySecs;
    bool operator==(const Retry&) const = default;
  };
  // The task already wrote the status (or, for "INVALID_PDA", left the row alone); only reported.
  struct StatusChanged {
    std::string status;
    bool operator==(const StatusChanged&) const = default;
  };
  // The Claim API failed after its attempts: the row is to become CLAIM_FAILED.
  struct ClaimFailed {
    std::string error;
    bool operator==(const ClaimFailed&) const = default;
  };
  // The zero-balance deferral reached its limit: the row is to become ZERO_BALANCE_EXHAUSTED.
  struct ZeroBalanceExhausted {
    std::string error;
    bool operator==(const ZeroBalanceExhausted&) const = default;
  };
  // The cycle's lock was found gone before the row's next side effect: nothing more was done for
  // it, and nothing is applied (the row is left for the instance that monitors now).
  struct LockLost {
    bool operator==(const LockLost&) const = default;
  };
  using Outcome = std::variant<Success, Retry, StatusChanged, ClaimFailed, ZeroBalanceExhausted, LockLost>;

  WithdrawalRequestRecord record;
  Outcome outcome;
};

// The current UTC time in whole Unix seconds.
[[nodiscard]] std::int64_t unix_now_secs();

// The stored status an on-chain request maps to: Pending becomes EXPIRED once now is strictly past
// the account's or the row's valid_till, and stays PENDING otherwise.
[[nodiscard]] WithdrawalRequestStatus mapped_request_status(ledger::RequestStatus onchain,
                                                            std::int64_t account_valid_till,
                                                            std::int64_t row_valid_till, std::int64_t now);

// The context of the "Claim Failed" and "Zero Balance Exhausted" alerts: the row's values one per
// line, "deposit_tx_signature: N/A" without a deposit.
[[nodiscard]] std::string critical_alert_context(const WithdrawalRequestRecord& record);

// Runs the rows in chunks of ten concurrent tasks, each on a strand of its own over the calling
// coroutine's io_context; after each chunk has ended its outcomes are applied one after the other,
// in row order, on the calling coroutine's executor. Never fails; an empty
// list returns at once without a log line. The services must outlive the call.
boost::asio::awaitable<void> process_requests_concurrent(std::vector<WithdrawalRequestRecord> records,
                                                         const MonitorServices& services,
                                                         WithdrawalRequestStatus batch_status);

// One row's state machine. Never fails: every failure is an outcome.
boost::asio::awaitable<ProcessRequestResult> process_single_request(WithdrawalRequestRecord record,
                                                                    MonitorServices services,
                                                                    WithdrawalRequestStatus batch_status);

// Writes one outcome: the retry schedule, CLAIM_FAILED or ZERO_BALANCE_EXHAUSTED, with its log
// line, ClickHouse row and alert.
boost::asio::awaitable<void> apply_request_outcome(const ProcessRequestResult& result, const MonitorServices& services,
                                                   WithdrawalRequestStatus batch_status);

// How the republish of a FAILED row's intent ended.
struct RepublishOutcome {
  enum class Kind : std::uint8_t { published, read_failed, publish_failed };
  Kind kind = Kind::published;
  std::optional<platform::Error> error;  // publish_failed
};

// Reads the request account again and publishes its intent with the row's transaction and chain.
boost::asio::awaitable<RepublishOutcome> republish_existing_intent(const common::quorix_rpc_pool::QuorixRpcPool& pool,
                                                                   const common::AmqpPublisher& publisher,
                                                                   const WithdrawalRequestRecord& record,
                                                                   ledger::Pubkey address);

}  // namespace caldreth
