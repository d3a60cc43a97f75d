#include "caldreth/processors/withdrawal_monitor.hpp"

#include <atomic>
#include <chrono>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <unordered_set>
#include <vector>

#include "caldreth/clickhouse_metrics.hpp"
#include "caldreth/processors/claim_service.hpp"
#include "caldreth/processors/withdrawal_request_account.hpp"
#include "caldreth/repository.hpp"
#include "caldreth/slack_alerter.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "platform/http/engine.hpp"
#include "platform/log/log.hpp"

namespace caldreth {
namespace {

namespace asio = boost::asio;
using Step = asio::awaitable<std::expected<void, platform::Error>>;

constexpr std::string_view kTarget = "caldreth::processors::withdrawal_monitor";

using PageQuery = MultichainReceiverRepository::Awaitable<RequestPage> (MultichainReceiverRepository::*)(
    std::int64_t, std::optional<RequestPageKey>, std::optional<RequestPageBound>) const;
using BoundQuery =
    MultichainReceiverRepository::Awaitable<std::optional<RequestPageBound>> (MultichainReceiverRepository::*)() const;

// One status query: where a pass over it ends, and its pages.
struct StatusQuery {
  BoundQuery bound;
  PageQuery page;
};

// Pages through the rows of one status query that matched it when the pass began,
// `kMonitorPollBatchSize` at a time, handing each page's rows to `handle`, which may end the batch
// with an error. Rows inserted, moved behind the last row of the query's order or made due after
// the start wait for the next cycle, so a pass is bounded however busy the table is. A row that an
// earlier page of this pass already handed over is left out. A failed query ends the batch with its
// error. The cycle's lock is checked before each page and after the last one: once it is gone the
// batch ends at once with an error carrying MonitorLockLost.
template <class Handle>
Step for_each_page(const MonitorServices& services, StatusQuery query, const Handle& handle) {
  if (auto held = co_await ensure_lock_held(services); !held) co_return held;
  auto until = co_await ((*services.repository).*query.bound)();
  if (!until) co_return std::unexpected(std::move(until.error()));
  if (!*until) co_return std::expected<void, platform::Error>();
  std::unordered_set<std::string> seen;
  std::optional<RequestPageKey> after;
  for (bool first = true;; first = false) {
    if (!first) {
      if (auto held = co_await ensure_lock_held(services); !held) co_return held;
    }
    auto page = co_await ((*services.repository).*query.page)(kMonitorPollBatchSize, after, *until);
    if (!page) co_return std::unexpected(std::move(page.error()));
    std::vector<WithdrawalRequestRecord> rows;
    rows.reserve(page->records.size());
    for (auto& record : page->records) {
      if (seen.insert(record.withdrawal_request_pda).second) rows.push_back(std::move(record));
    }
    if (!rows.empty()) {
      auto handled = co_await handle(std::move(rows));
      if (!handled) co_return std::unexpected(std::move(handled.error()));
    }
    if (!page->next) co_return co_await ensure_lock_held(services);
    after = std::move(page->next);
  }
}

Step process_retry_batch(const MonitorServices& services, WithdrawalRequestStatus status) {
  using R = MultichainReceiverRepository;
  const StatusQuery query =
      status == WithdrawalRequestStatus::Expired  ? StatusQuery{&R::get_expired_requests_bound, &R::get_expired_requests_page}
      : status == WithdrawalRequestStatus::Failed ? StatusQuery{&R::get_failed_requests_bound, &R::get_failed_requests_page}
                                                  : StatusQuery{&R::get_claimed_requests_bound, &R::get_claimed_requests_page};
  // Named before the await: g++ 12 may copy a lambda temporary inside a co_await byte by byte.
  const auto handle = [&services, status](std::vector<WithdrawalRequestRecord> rows) -> Step {
    co_await process_requests_concurrent(std::move(rows), services, status);
    co_return std::expected<void, platform::Error>();
  };
  co_return co_await for_each_page(services, query, handle);
}

// Runs one batch; its error, or an exception that escaped it, becomes the batch's WARN line.
// Whether the cycle goes on: not once its lock is gone.
asio::awaitable<bool> run_step(std::string_view name, Step step) {
  std::optional<std::string> failure;
  try {
    auto done = co_await std::move(step);
    if (!done && is_lock_lost(done.error())) {
      LOG_WARN(kTarget, "Withdrawal monitor lost its lock during the {} step, ending the cycle", name,
               field("error", done.error().to_string()));
      co_return false;
    }
    if (!done) failure = done.error().message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) LOG_WARN(kTarget, "Withdrawal monitor {} processing failed: {}", name, *failure);
  co_return true;
}

// The row's request account, or none after the line that says why (the row then waits for the
// next cycle). `batch` names the rows in the fetch failure's line ("claim_failed "), if at all.
asio::awaitable<std::optional<processors::WithdrawalRequestWithData>> read_request(
    const MonitorServices& services, const WithdrawalRequestRecord& record, std::string_view batch) {
  const std::string& pda = record.withdrawal_request_pda;
  auto address = ledger::Pubkey::from_str(pda);
  if (!address) {
    LOG_ERROR(kTarget, "Invalid withdrawal_request_pda {}, skipping: {}", pda, address.error());
    co_return std::nullopt;
  }
  auto account = co_await processors::fetch_withdrawal_request_with_data(*services.pool, *address);
  if (!account) {
    LOG_WARN(kTarget, "Failed to fetch {}withdrawal request {}, will retry later: {}", batch, pda,
             account.error().message());
    co_return std::nullopt;
  }
  co_return std::move(*account);
}

// The on-chain status of one PENDING row against its row: the new status, written, recorded and
// logged, or nothing. A failed status update ends the batch.
Step follow_pending_row(const MonitorServices& services, const WithdrawalRequestRecord& record,
                        const processors::WithdrawalRequestWithData& account) {
  const std::string& pda = record.withdrawal_request_pda;
  const WithdrawalRequestStatus mapped =
      mapped_request_status(account.status(), account.valid_till(), record.valid_till, unix_now_secs());
  if (mapped == WithdrawalRequestStatus::Pending) co_return std::expected<void, platform::Error>();
  auto updated =
      co_await services.repository->update_request_status_and_error(pda, std::string(to_string(mapped)), std::nullopt);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  record_status_change(services.clickhouse_metrics, record, "PENDING", to_string(mapped), services.network);
  LOG_INFO(kTarget, "Withdrawal request {} status updated to {}", pda, mapped);
  co_return std::expected<void, platform::Error>();
}

// The rows of one PENDING page, one read after the other (a node that does not serve reads of
// several accounts at once).
Step process_pending_rows_one_by_one(const MonitorServices& services, const std::vector<WithdrawalRequestRecord>& rows) {
  for (const WithdrawalRequestRecord& record : rows) {
    auto account = co_await read_request(services, record, "");
    if (!account) continue;
    auto followed = co_await follow_pending_row(services, record, *account);
    if (!followed) co_return followed;
  }
  co_return std::expected<void, platform::Error>();
}

// Said once per process: the node refused to read several accounts at once.
std::atomic<bool> one_by_one_announced{false};

// The rows of one PENDING page: their request accounts read together, then each row followed in
// the page's order, with the lines, writes and outcomes of a read of its own. A page that every
// endpoint refused with HTTP 429 after its client's retries waits for the next cycle: a read of
// each row alone would meet the same limit, at a call each. Any other failure of the batched read
// (a node or gateway that refuses a page this size or cuts its answer, a time-out) has the page
// read row by row, so that no row stays behind such a node for good. `batched` turns false for the
// rest of the step when the node refuses the method, which the pool then remembers.
Step process_pending_rows(const MonitorServices& services, std::vector<WithdrawalRequestRecord> rows, bool& batched) {
  if (!batched) co_return co_await process_pending_rows_one_by_one(services, rows);
  std::vector<std::optional<ledger::Pubkey>> addresses;
  addresses.reserve(rows.size());
  std::vector<ledger::Pubkey> valid;
  valid.reserve(rows.size());
  for (const WithdrawalRequestRecord& record : rows) {
    auto address = ledger::Pubkey::from_str(record.withdrawal_request_pda);
    addresses.emplace_back(address ? std::optional<ledger::Pubkey>(*address) : std::nullopt);
    if (address) valid.push_back(*address);
  }
  std::vector<std::expected<std::vector<std::uint8_t>, platform::Error>> reads;
  if (!valid.empty()) {
    auto read = co_await services.pool->get_multiple_accounts_data(std::move(valid));
    if (!read && read.error().find<common::quorix_rpc_pool::MethodNotServed>() != nullptr) {
      batched = false;
      if (!one_by_one_announced.exchange(true)) {
        LOG_WARN(kTarget, "The ledger node does not serve getMultipleAccounts, reading withdrawal requests one at a "
                          "time: {}", read.error().message());
      }
      co_return co_await process_pending_rows_one_by_one(services, rows);
    }
    if (!read && read.error().find<common::quorix_rpc_pool::RateLimited>() != nullptr) {
      LOG_WARN(kTarget, "Failed to fetch the withdrawal requests of {} PENDING rows, will retry later: {}",
               rows.size(), read.error().message());
      co_return std::expected<void, platform::Error>();
    }
    // The pool has said why at WARN.
    if (!read) co_return co_await process_pending_rows_one_by_one(services, rows);
    reads = std::move(*read);
  }
  std::size_t next_read = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const WithdrawalRequestRecord& record = rows[i];
    const std::string& pda = record.withdrawal_request_pda;
    if (!addresses[i]) {
      LOG_ERROR(kTarget, "Invalid withdrawal_request_pda {}, skipping: {}", pda,
                ledger::Pubkey::from_str(pda).error());
      continue;
    }
    auto& data = reads[next_read++];
    auto account = data ? processors::WithdrawalRequestWithData::from_data(std::move(*data))
                        : std::expected<processors::WithdrawalRequestWithData, platform::Error>(
                              std::unexpected(std::move(data.error())));
    if (!account) {
      LOG_WARN(kTarget, "Failed to fetch withdrawal request {}, will retry later: {}", pda, account.error().message());
      continue;
    }
    auto followed = co_await follow_pending_row(services, record, *account);
    if (!followed) co_return followed;
  }
  co_return std::expected<void, platform::Error>();
}

// The rows of one CLAIM_FAILED page, one after the other.
Step process_claim_failed_rows(const MonitorServices& services, std::vector<WithdrawalRequestRecord> rows) {
  for (const WithdrawalRequestRecord& record : rows) {
    const std::string& pda = record.withdrawal_request_pda;
    auto account = co_await read_request(services, record, "claim_failed ");
    if (!account) continue;
    if (account->status() != ledger::RequestStatus::Claimed) continue;

    const std::string external_tx =
        processors::fixed_utf8_bytes_to_string(account->ext_chain_withdraw_or_claim_tx_hash());
    if (auto held = co_await ensure_lock_held(services); !held) co_return held;
    LOG_INFO(kTarget, "CLAIM_FAILED resolved: on-chain status is now Claimed, transitioning to CLAIMED",
             field("withdrawal_request_pda", pda), field("external_tx", external_tx));
    auto updated = co_await services.repository->update_request_status_and_error(pda, "CLAIMED", std::nullopt);
    if (!updated) {
      LOG_ERROR(kTarget, "Failed to update CLAIM_FAILED -> CLAIMED in DB", field("withdrawal_request_pda", pda),
                field("error", updated.error().message()));
      continue;
    }
    // Due at once, with a fresh count: the next CLAIMED batch replaces the request.
    auto reset = co_await services.repository->increment_retry_count(pda, 0, 0);
    if (!reset) {
      LOG_WARN(kTarget, "Failed to reset retry count (non-fatal, will still be picked up)",
               field("withdrawal_request_pda", pda), field("error", reset.error().message()));
    }
    record_status_change(services.clickhouse_metrics, record, "CLAIM_FAILED", "CLAIMED", services.network);
    co_await services.slack_alerter->alert_claim_failed_resolved(pda, record.multichain_receiver_pda,
                                                                 record.quorix_tx_signature, external_tx,
                                                                 record.chain_id, services.network);
  }
  co_return std::expected<void, platform::Error>();
}

}  // namespace

Step process_pending(const MonitorServices& services) {
  bool batched = true;
  const auto handle = [&services, &batched](std::vector<WithdrawalRequestRecord> rows) {
    return process_pending_rows(services, std::move(rows), batched);
  };
  const StatusQuery query{&MultichainReceiverRepository::get_pending_requests_bound,
                          &MultichainReceiverRepository::get_pending_requests_page};
  co_return co_await for_each_page(services, query, handle);
}

Step process_claim_failed(const MonitorServices& services) {
  const auto handle = [&services](std::vector<WithdrawalRequestRecord> rows) {
    return process_claim_failed_rows(services, std::move(rows));
  };
  const StatusQuery query{&MultichainReceiverRepository::get_claim_failed_requests_bound,
                          &MultichainReceiverRepository::get_claim_failed_requests_page};
  co_return co_await for_each_page(services, query, handle);
}

boost::asio::awaitable<void> run_monitor_cycle(const MonitorServices& services) {
  // Each result is named before it is tested: g++ 12 miscompiles some awaits inside conditions.
  const bool after_pending = co_await run_step("pending", process_pending(services));
  if (!after_pending) co_return;
  const bool after_expired = co_await run_step("expired", process_retry_batch(services, WithdrawalRequestStatus::Expired));
  if (!after_expired) co_return;
  const bool after_failed = co_await run_step("failed", process_retry_batch(services, WithdrawalRequestStatus::Failed));
  if (!after_failed) co_return;
  const bool after_claimed = co_await run_step("claimed", process_retry_batch(services, WithdrawalRequestStatus::Claimed));
  if (!after_claimed) co_return;
  co_await run_step("claim_failed", process_claim_failed(services));
}

namespace {

enum class CycleTry : std::uint8_t { ran, held_elsewhere, not_locked };

// Said once per process: the server refused the keepalives of the lock's session.
std::atomic<bool> keepalives_refusal_announced{false};

asio::awaitable<CycleTry> try_monitor_cycle(const MonitorServices& services) {
  auto lock = co_await services.repository->try_lock_monitor();
  if (!lock) {
    LOG_WARN(kTarget, "Withdrawal monitor could not take its lock, skipping this cycle: {}", lock.error().message());
    co_return CycleTry::not_locked;
  }
  if (!*lock) {
    LOG_DEBUG(kTarget, "Another instance is monitoring withdrawal requests, skipping this cycle");
    co_return CycleTry::held_elsewhere;
  }
  MonitorServices locked = services;
  locked.lock = std::make_shared<const MonitorLock>(std::move(**lock));
  try {
    // So that the server frees the lock soon after this host goes silent, whatever the kernel's
    // keepalive time; without it the cycle still runs.
    auto bounded = co_await locked.lock->bound_session_silence();
    if (!bounded && !keepalives_refusal_announced.exchange(true)) {
      LOG_WARN(kTarget, "Withdrawal monitor could not set the keepalives of its lock's database session: {}",
               bounded.error().message());
    }
    co_await run_monitor_cycle(locked);
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "Withdrawal monitor cycle failed: {}", e.what());
  }
  // A cancelled cycle gives the lock back too: after a cancellation every wait throws, so the
  // release would never run and its connection would go back to the pool still holding the lock.
  // The release takes no cancellation; the caller's next wait still sees it.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto released = co_await locked.lock->unlock();
  co_await asio::this_coro::throw_if_cancelled(true);
  if (!released) LOG_WARN(kTarget, "Withdrawal monitor could not release its lock: {}", released.error().message());
  co_return CycleTry::ran;
}

// The tries in a row that found the lock held elsewhere before a waiting instance says so, and the
// least time between two such lines.
constexpr int kHeldElsewhereTriesBeforeSaying = 3;
constexpr std::chrono::seconds kHeldElsewhereLinePause{60};

}  // namespace

boost::asio::awaitable<bool> run_monitor_cycle_if_alone(const MonitorServices& services) {
  co_return co_await try_monitor_cycle(services) == CycleTry::ran;
}

boost::asio::awaitable<void> run_withdrawal_monitor(std::shared_ptr<const MultichainReceiverRepository> repository,
                                                    std::shared_ptr<const common::quorix_rpc_pool::QuorixRpcPool> pool,
                                                    std::string withdrawal_claim_api_url,
                                                    std::shared_ptr<const common::AmqpPublisher> publisher,
                                                    std::shared_ptr<const SlackAlerter> slack_alerter,
                                                    std::string network,
                                                    std::shared_ptr<const ClickHouseMetrics> clickhouse_metrics,
                                                    std::shared_ptr<const processors::ClaimService> claim_service,
                                                    std::optional<std::vector<std::chrono::milliseconds>>
                                                        write_retry_delays) {
  const auto executor = co_await asio::this_coro::executor;
  // Lives as long as the task, which is as long as the process.
  std::optional<platform::http::Engine> own_engine;
  if (!claim_service) {
    own_engine.emplace(executor);
    claim_service = std::make_shared<const processors::ClaimService>(*own_engine);
  }
  MonitorServices services{
      std::move(repository), std::move(pool),          std::move(claim_service), std::move(withdrawal_claim_api_url),
      std::move(publisher),  std::move(slack_alerter), std::move(network),       std::move(clickhouse_metrics)};
  if (write_retry_delays) services.write_retry_delays = std::move(*write_retry_delays);

  LOG_INFO(kTarget, "Withdrawal monitor started with DB-persisted retry tracking",
           field("poll_interval_ms", kMonitorPollInterval.count()), field("poll_batch_size", kMonitorPollBatchSize),
           field("max_concurrent", kMaxConcurrentRequests));
  asio::steady_timer timer(executor);
  // An instance that waits for another to give the lock back says so now and then, so that it
  // cannot be taken for a monitor that stopped.
  int held_elsewhere = 0;
  std::optional<std::chrono::steady_clock::time_point> said_held_at;
  for (;;) {
    try {
      const CycleTry tried = co_await try_monitor_cycle(services);
      held_elsewhere = tried == CycleTry::held_elsewhere ? held_elsewhere + 1 : 0;
      const auto now = std::chrono::steady_clock::now();
      if (held_elsewhere >= kHeldElsewhereTriesBeforeSaying &&
          (!said_held_at || now - *said_held_at >= kHeldElsewhereLinePause)) {
        LOG_INFO(kTarget, "Withdrawal monitor: another instance holds the lock");
        said_held_at = now;
      }
    } catch (const std::exception& e) {
      LOG_ERROR(kTarget, "Withdrawal monitor cycle failed: {}", e.what());
    }
    timer.expires_after(kMonitorPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace caldreth
