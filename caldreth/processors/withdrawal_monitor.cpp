#include "caldreth/processors/withdrawal_monitor.hpp"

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
    std::int64_t, std::optional<RequestPageKey>) const;

// Pages through every row of one status query, `kMonitorPollBatchSize` at a time, handing each
// page's rows to `handle`, which may end the batch with an error. A row that an earlier page of
// this cycle already handed over is left out (a row updated meanwhile moves to the end of an
// updated_at order and would come again). A failed query ends the batch with its error.
template <class Handle>
Step for_each_page(const MonitorServices& services, PageQuery query, const Handle& handle) {
  std::unordered_set<std::string> seen;
  std::optional<RequestPageKey> after;
  for (;;) {
    auto page = co_await ((*services.repository).*query)(kMonitorPollBatchSize, after);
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
    if (!page->next) co_return std::expected<void, platform::Error>();
    after = std::move(page->next);
  }
}

Step process_retry_batch(const MonitorServices& services, WithdrawalRequestStatus status) {
  const PageQuery query = status == WithdrawalRequestStatus::Expired  ? &MultichainReceiverRepository::get_expired_requests_page
                          : status == WithdrawalRequestStatus::Failed ? &MultichainReceiverRepository::get_failed_requests_page
                                                                      : &MultichainReceiverRepository::get_claimed_requests_page;
  // Named before the await: g++ 12 may copy a lambda temporary inside a co_await byte by byte.
  const auto handle = [&services, status](std::vector<WithdrawalRequestRecord> rows) -> Step {
    co_await process_requests_concurrent(std::move(rows), services, status);
    co_return std::expected<void, platform::Error>();
  };
  co_return co_await for_each_page(services, query, handle);
}

// Runs one batch; its error, or an exception that escaped it, becomes the batch's WARN line.
asio::awaitable<void> run_step(std::string_view name, Step step) {
  std::optional<std::string> failure;
  try {
    auto done = co_await std::move(step);
    if (!done) failure = done.error().message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) LOG_WARN(kTarget, "Withdrawal monitor {} processing failed: {}", name, *failure);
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

// The rows of one PENDING page, one after the other; a failed status update ends the batch.
Step process_pending_rows(const MonitorServices& services, std::vector<WithdrawalRequestRecord> rows) {
  for (const WithdrawalRequestRecord& record : rows) {
    const std::string& pda = record.withdrawal_request_pda;
    auto account = co_await read_request(services, record, "");
    if (!account) continue;
    const WithdrawalRequestStatus mapped =
        mapped_request_status(account->status(), account->valid_till(), record.valid_till, unix_now_secs());
    if (mapped == WithdrawalRequestStatus::Pending) continue;
    auto updated = co_await services.repository->update_request_status_and_error(pda, std::string(to_string(mapped)),
                                                                                 std::nullopt);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    record_status_change(services.clickhouse_metrics, record, "PENDING", to_string(mapped), services.network);
    LOG_INFO(kTarget, "Withdrawal request {} status updated to {}", pda, mapped);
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
  const auto handle = [&services](std::vector<WithdrawalRequestRecord> rows) {
    return process_pending_rows(services, std::move(rows));
  };
  co_return co_await for_each_page(services, &MultichainReceiverRepository::get_pending_requests_page, handle);
}

Step process_claim_failed(const MonitorServices& services) {
  const auto handle = [&services](std::vector<WithdrawalRequestRecord> rows) {
    return process_claim_failed_rows(services, std::move(rows));
  };
  co_return co_await for_each_page(services, &MultichainReceiverRepository::get_claim_failed_requests_page, handle);
}

boost::asio::awaitable<void> run_monitor_cycle(const MonitorServices& services) {
  co_await run_step("pending", process_pending(services));
  co_await run_step("expired", process_retry_batch(services, WithdrawalRequestStatus::Expired));
  co_await run_step("failed", process_retry_batch(services, WithdrawalRequestStatus::Failed));
  co_await run_step("claimed", process_retry_batch(services, WithdrawalRequestStatus::Claimed));
  co_await run_step("claim_failed", process_claim_failed(services));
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
  for (;;) {
    try {
      co_await run_monitor_cycle(services);
    } catch (const std::exception& e) {
      LOG_ERROR(kTarget, "Withdrawal monitor cycle failed: {}", e.what());
    }
    timer.expires_after(kMonitorPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace caldreth
