/*
 * Decides what becomes of withdrawal requests whose stored status calls for another attempt, and
 * records the result. A batch runs in chunks: within a chunk each row gets its own coroutine,
 * which reads the ledger account, reconciles the status and then republishes or replaces, ending
 * in one variant outcome. Only after the whole chunk has ended are those outcomes turned into
 * retry schedules, final statuses, metrics and alerts, one row at a time. The monitor's lock ties
 * the steps together: it is asked for again before writes and publishes, since it can be lost
 * during any await. The row held in memory is not updated on the way, so both phases calculate
 * from the same retry count.
 */
#include "caldreth/processors/request_processor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <limits>

#include "caldreth/clickhouse_metrics.hpp"
#include "caldreth/processors/monitor_errors.hpp"
#include "caldreth/processors/reprocessing.hpp"
#include "caldreth/processors/withdrawal_intent.hpp"
#include "caldreth/processors/withdrawal_request_account.hpp"
#include "caldreth/processors/zero_balance_deferral.hpp"
#include "caldreth/repository.hpp"
#include "caldreth/slack_alerter.hpp"
#include "common/clients/amqp_publisher.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "platform/async/when_all.hpp"
#include "platform/log/log.hpp"

namespace caldreth {
namespace {

namespace asio = boost::asio;

// The log target shared by the log lines here. It names the withdrawal monitor, not this source
// file, so log filters must use this text.
constexpr std::string_view kTarget = "caldreth::processors::withdrawal_monitor";

// Turns a relative delay into an absolute Unix time. The delay is capped at the largest 32-bit
// signed value while still unsigned, so the cast cannot turn a huge delay negative: 30 gives now +
// 30, and 5,000,000,000 gives now + 2,147,483,647.
std::int64_t due_at(std::uint64_t delay_secs) {
  const auto delay =
      static_cast<std::int64_t>(std::min<std::uint64_t>(delay_secs, std::numeric_limits<std::int32_t>::max()));
  return unix_now_secs() + delay;
}

// The retry count after one more attempt; the largest count stays where it is.
std::int32_t next_retry_count(std::int32_t retry_count) {
  // Adding one to the largest value would be signed overflow, which is undefined behaviour, hence
  // the test before the addition.
  return retry_count == std::numeric_limits<std::int32_t>::max() ? retry_count : retry_count + 1;
}

// An exception_ptr gives no direct access to its exception, so it is rethrown and caught here. The
// pointer must not be null. The text is copied into the returned string before the exception goes
// out of scope.
std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// What an error of the republish or the reprocessing makes of the row.
asio::awaitable<ProcessRequestResult::Outcome> classify_failure(const WithdrawalRequestRecord& record,
                                                                const platform::Error& error,
                                                                const MonitorServices& services) {
  // Tested first, because the other branches lead to writes, and a cycle without its lock must
  // leave the row to whichever instance holds it now.
  if (is_lock_lost(error)) co_return ProcessRequestResult::LockLost{};
  if (processors::is_claim_max_retries_error(error)) {
    LOG_ERROR(kTarget, "CRITICAL: Claim failed after max retries", field("pda", record.withdrawal_request_pda),
              field("error", error.message()));
    // Nothing is written here: apply_request_outcome checks the lock, raises the alert and stores
    // CLAIM_FAILED. The error text travels in the outcome because the error object ends with the
    // caller.
    co_return ProcessRequestResult::ClaimFailed{error.message()};
  }
  // The deferral is looked up inside the error and stays owned by it. The caller's coroutine frame
  // keeps that error alive across the awaits below, so the pointer remains valid.
  if (const auto* deferral = processors::extract_zero_balance_error(error)) {
    // The decision is handed the repository and the alerter, so the lock is confirmed before it
    // starts.
    if (auto held = co_await ensure_lock_held(services); !held) co_return ProcessRequestResult::LockLost{};
    co_return co_await decide_zero_balance_deferral(record, deferral->receiver_ata, deferral->onchain_status,
                                                    *services.repository, *services.slack_alerter, services.network);
  }
  const std::string& text = error.message();
  if (auto held = co_await ensure_lock_held(services); !held) co_return ProcessRequestResult::LockLost{};
  LOG_WARN(kTarget, "Processing failed, scheduling retry", field("pda", record.withdrawal_request_pda),
           field("error", text), field("retry_count", record.retry_count));
  // The row's own status is passed back unchanged, so this call stores just the error text. A
  // failed save is logged and does not stop the retry, because the schedule is written separately
  // when the outcome is applied.
  auto saved =
      co_await services.repository->update_request_status_and_error(record.withdrawal_request_pda, record.status, text);
  if (!saved) {
    LOG_ERROR(kTarget, "Failed to save error message to DB",
              field("withdrawal_request_pda", record.withdrawal_request_pda), field("error", saved.error().message()));
  }
  co_return ProcessRequestResult::Retry{kRetryDelaySecs};
}

// The state machine after the account read; `record` and `services` belong to the caller.
asio::awaitable<ProcessRequestResult::Outcome> process_request(const WithdrawalRequestRecord& record,
                                                               const MonitorServices& services,
                                                               WithdrawalRequestStatus batch_status) {
  // Both addresses must parse before anything else is tried. A malformed one would fail the same
  // way at each attempt, so the row gets a reported outcome and not a Retry.
  auto pdas = processors::parse_record_pdas(record);
  if (!pdas) {
    LOG_WARN(kTarget, "Invalid PDA, removing from retry tracking",
             field("withdrawal_request_pda", record.withdrawal_request_pda), field("error", pdas.error().message()));
    co_return ProcessRequestResult::StatusChanged{"INVALID_PDA"};
  }
  const auto [address, receiver] = *pdas;

  auto account = co_await processors::fetch_withdrawal_request_with_data(*services.pool, address);
  if (!account) {
    LOG_WARN(kTarget, "Failed to fetch withdrawal request, will retry later",
             field("withdrawal_request_pda", record.withdrawal_request_pda), field("error", account.error().message()));
    // An unreadable account says nothing about the request's state, so the stored status is not
    // touched. The Retry raises the retry count and moves the next attempt once it is applied.
    co_return ProcessRequestResult::Retry{kRetryDelaySecs};
  }

  // The ledger has no expired state of its own, so the comparison uses the mapped status. A
  // Pending account past its deadline maps to Expired and passes for an EXPIRED row, while one
  // still within both deadlines maps to Pending and sends that row back to PENDING.
  const WithdrawalRequestStatus mapped =
      mapped_request_status(account->status(), account->valid_till(), record.valid_till, unix_now_secs());
  // A mismatch ends this attempt with a status correction only. The actions further down therefore
  // run just when the ledger agrees with the batch, which keeps a request completed in the
  // meantime from being republished or replaced.
  if (mapped != batch_status) {
    if (auto held = co_await ensure_lock_held(services); !held) co_return ProcessRequestResult::LockLost{};
    auto updated = co_await services.repository->update_request_status_and_error(
        record.withdrawal_request_pda, std::string(to_string(mapped)), std::nullopt);
    if (!updated) {
      LOG_ERROR(kTarget, "Failed to update request status in DB",
                field("withdrawal_request_pda", record.withdrawal_request_pda),
                field("error", updated.error().message()));
    } else {
      LOG_INFO(kTarget, "Request on-chain status changed, updated DB",
               field("withdrawal_request_pda", record.withdrawal_request_pda), field("expected", batch_status),
               field("actual", mapped));
    }
    co_return ProcessRequestResult::StatusChanged{std::string(to_string(mapped))};
  }

  LOG_INFO(kTarget, "Processing request", field("withdrawal_request_pda", record.withdrawal_request_pda),
           field("retry_count", record.retry_count), field("status", batch_status));

  switch (batch_status) {
    case WithdrawalRequestStatus::Failed: {
      // The schedule is written before the publish: a row whose next attempt could not be put off
      // would be republished at every cycle.
      if (auto held = co_await ensure_lock_held(services); !held) co_return ProcessRequestResult::LockLost{};
      // The record keeps its old count after this write. If the attempt later ends in Retry,
      // apply_request_outcome computes the same number again: a count of 4 is written as 5 both
      // times, not as 6.
      const std::int32_t new_count = next_retry_count(record.retry_count);
      const std::int64_t next = due_at(kRetryDelaySecs);
      auto scheduled =
          co_await services.repository->increment_retry_count(record.withdrawal_request_pda, new_count, next);
      if (!scheduled) {
        LOG_ERROR(kTarget, "Failed to increment retry count, skipping republish to prevent duplicate messages",
                  field("withdrawal_request_pda", record.withdrawal_request_pda),
                  field("error", scheduled.error().message()));
        // Without a stored schedule nothing is published. The Retry gives the schedule write a
        // second chance when the outcome is applied.
        co_return ProcessRequestResult::Retry{kRetryDelaySecs};
      }
      LOG_INFO(kTarget, "Incremented retry count, proceeding with republish",
               field("withdrawal_request_pda", record.withdrawal_request_pda), field("new_retry_count", new_count),
               field("next_retry_at", next));
      // Asked again because the schedule write was an await during which the lock may have been
      // lost, and a publish cannot be taken back.
      if (auto held = co_await ensure_lock_held(services); !held) co_return ProcessRequestResult::LockLost{};
      auto republished = co_await republish_existing_intent(*services.pool, *services.publisher, record, address);
      switch (republished.kind) {
        case RepublishOutcome::Kind::read_failed:
          // Nothing was published, and this kind carries no error object, so classify_failure is
          // bypassed and no error text is saved on the row.
          co_return ProcessRequestResult::Retry{kRetryDelaySecs};
        case RepublishOutcome::Kind::publish_failed:
          // Only this kind fills in the error, so dereferencing it is valid in this branch. The
          // republished object lives in this frame until the classification ends.
          co_return co_await classify_failure(record, *republished.error, services);
        case RepublishOutcome::Kind::published:
          break;
      }
      LOG_INFO(kTarget, "Republished intent for existing withdrawal request",
               field("withdrawal_request_pda", record.withdrawal_request_pda), field("chain_id", record.chain_id));
      // The row stays FAILED with the next attempt already scheduled. A later cycle sees from the
      // ledger whether the request moved on, and republishes if it is still Failed.
      co_return ProcessRequestResult::Success{};
    }
    case WithdrawalRequestStatus::Expired:
    case WithdrawalRequestStatus::Claimed: {
      // An expired request has not been claimed yet, so its replacement begins with a claim. A
      // CLAIMED row skips that step and goes straight to the receiver's balance.
      const bool needed_claim = batch_status == WithdrawalRequestStatus::Expired;
      auto replaced = co_await create_new_withdrawal(services, record, *account, address, receiver, needed_claim);
      // Covers lock loss, exhausted claim attempts, zero balance and ordinary errors alike;
      // classify_failure tells them apart by the values carried in the error.
      if (!replaced) co_return co_await classify_failure(record, replaced.error(), services);
      switch (*replaced) {
        case ReprocessOutcome::replaced:
          co_return ProcessRequestResult::Success{};
        case ReprocessOutcome::completed:
          co_return ProcessRequestResult::StatusChanged{"COMPLETED"};
        case ReprocessOutcome::replaced_unrecorded:
          // The old row is closed, but the new one is not written: not a success.
          co_return ProcessRequestResult::StatusChanged{"REPROCESSED"};
        case ReprocessOutcome::old_row_unmarked:
          // The next attempt finds the replacement on the ledger and closes the old row.
          co_return ProcessRequestResult::Retry{kRetryDelaySecs};
      }
      // Reached only by a value outside the four enumerators, since each case above returns. It is
      // treated as an ordinary retry.
      co_return ProcessRequestResult::Retry{kRetryDelaySecs};
    }
    // Pending and Completed batches end here when the ledger agrees with them: there is nothing to
    // republish or replace, so the status is reported and nothing is written.
    default:
      LOG_WARN(kTarget, "Unexpected status for retry processing",
               field("withdrawal_request_pda", record.withdrawal_request_pda), field("status", batch_status));
      co_return ProcessRequestResult::StatusChanged{std::string(to_string(batch_status))};
  }
}

}  // namespace

boost::asio::awaitable<std::expected<void, platform::Error>> ensure_lock_held(const MonitorServices& services) {
  // Running without a lock counts as holding it, so callers need no separate path for an unlocked
  // run.
  if (!services.lock) co_return std::expected<void, platform::Error>();
  auto held = co_await services.lock->check();
  if (!held) {
    // The original cause is kept and wrapped. The attached MonitorLockLost value is what
    // is_lock_lost searches for, so the wording can change without affecting how the error is
    // classified.
    co_return std::unexpected(
        std::move(held.error()).context("the withdrawal monitor's lock is gone").with_value(MonitorLockLost{}));
  }
  co_return std::expected<void, platform::Error>();
}

// Reads only what earlier checks have found, so false does not prove that the lock is still held.
// Use ensure_lock_held before a side effect.
bool lock_known_lost(const MonitorServices& services) { return services.lock && services.lock->lost(); }

// Looks for the attached value, not the message, so further context added on the way up does not
// hide a lost lock.
bool is_lock_lost(const platform::Error& error) { return error.find<MonitorLockLost>() != nullptr; }

std::int64_t unix_now_secs() {
  // The fraction of a second is dropped. With a deadline of 1000 and the strict comparison in
  // mapped_request_status, a request counts as expired from second 1001 on.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

WithdrawalRequestStatus mapped_request_status(ledger::RequestStatus onchain, std::int64_t account_valid_till,
                                              std::int64_t row_valid_till, std::int64_t now) {
  switch (onchain) {
    case ledger::RequestStatus::Pending:
      // The earlier of the two deadlines decides. With 1000 on the account, 900 on the row and now
      // at 950, the result is Expired; at exactly 900 it is still Pending. The deadlines matter
      // only for a Pending account.
      return now > account_valid_till || now > row_valid_till ? WithdrawalRequestStatus::Expired
                                                              : WithdrawalRequestStatus::Pending;
    case ledger::RequestStatus::Completed:
      return WithdrawalRequestStatus::Completed;
    case ledger::RequestStatus::Claimed:
      return WithdrawalRequestStatus::Claimed;
    case ledger::RequestStatus::Failed:
      return WithdrawalRequestStatus::Failed;
  }
  // All known ledger states return above. A value outside the enumeration is taken as Pending, so
  // it triggers neither a republish nor a replacement.
  return WithdrawalRequestStatus::Pending;
}

std::string critical_alert_context(const WithdrawalRequestRecord& record) {
  return fmt::format(
      "withdrawal_request_pda: {}\nmultichain_receiver_pda: {}\nquorix_tx_signature: {}\nchain_id: {}\nstatus: "
      "{}\nretry_count: {}\ndeposit_tx_signature: {}",
      record.withdrawal_request_pda, record.multichain_receiver_pda, record.quorix_tx_signature, record.chain_id,
      record.status, record.retry_count, record.deposit_tx_signature.value_or("N/A"));
}

boost::asio::awaitable<RepublishOutcome> republish_existing_intent(const common::quorix_rpc_pool::QuorixRpcPool& pool,
                                                                   const common::AmqpPublisher& publisher,
                                                                   const WithdrawalRequestRecord& record,
                                                                   ledger::Pubkey address) {
  // The account is read again and not taken from the caller, so the published data dates from
  // after the schedule write and the lock check.
  auto fresh = co_await processors::fetch_withdrawal_request_with_data(pool, address);
  if (!fresh) co_return RepublishOutcome{RepublishOutcome::Kind::read_failed, std::nullopt};
  auto published =
      co_await publish_withdrawal_intent(std::move(*fresh).take_data(), publisher, record.withdrawal_request_pda,
                                         record.quorix_tx_signature, static_cast<std::uint32_t>(record.chain_id));
  if (!published) co_return RepublishOutcome{RepublishOutcome::Kind::publish_failed, std::move(published.error())};
  co_return RepublishOutcome{RepublishOutcome::Kind::published, std::nullopt};
}

// The row and services are taken by value so that they live in this coroutine's frame.
// process_request holds references to both and may be suspended many times.
boost::asio::awaitable<ProcessRequestResult> process_single_request(WithdrawalRequestRecord record,
                                                                    MonitorServices services,
                                                                    WithdrawalRequestStatus batch_status) {
  // The outcome must be complete before the row is moved into the result. Putting this await
  // inside the braces below would move the row first and leave process_request reading an emptied
  // one.
  auto outcome = co_await process_request(record, services, batch_status);
  co_return ProcessRequestResult{std::move(record), std::move(outcome)};
}

boost::asio::awaitable<void> apply_request_outcome(const ProcessRequestResult& result, const MonitorServices& services,
                                                   WithdrawalRequestStatus batch_status) {
  const WithdrawalRequestRecord& record = result.record;
  const std::string_view batch = to_string(batch_status);
  const std::string& pda = record.withdrawal_request_pda;
  auto record_change = [&](std::string_view new_status) {
    record_status_change(services.clickhouse_metrics, record, batch, new_status, services.network);
  };
  // Returns before any metric, log line or write, so a row whose task lost the lock leaves no
  // trace here.
  if (std::holds_alternative<ProcessRequestResult::LockLost>(result.outcome)) co_return;
  // What a task did is reported whatever became of the lock; what is still to be written waits
  // for the instance that holds it.
  const bool writes = std::holds_alternative<ProcessRequestResult::Retry>(result.outcome) ||
                      std::holds_alternative<ProcessRequestResult::ClaimFailed>(result.outcome) ||
                      std::holds_alternative<ProcessRequestResult::ZeroBalanceExhausted>(result.outcome);
  // A lock lost at this point also suppresses the metric and the alert of these three outcomes,
  // not just their database write. The instance that takes over will report its own attempt.
  if (writes) {
    auto held = co_await ensure_lock_held(services);
    if (!held) co_return;
  }

  if (std::holds_alternative<ProcessRequestResult::Success>(result.outcome)) {
    LOG_INFO(kTarget, "Request processed successfully", field("withdrawal_request_pda", pda));
    // Success has two meanings, told apart by the batch: a FAILED row was republished, while an
    // EXPIRED or CLAIMED one was replaced.
    record_change(batch_status == WithdrawalRequestStatus::Failed ? "REPUBLISHED" : "REPROCESSED");
  } else if (const auto* retry = std::get_if<ProcessRequestResult::Retry>(&result.outcome)) {
    // Counted from the row as it was loaded. For a FAILED row this repeats the value its task may
    // already have stored, and only the due time moves forward.
    const std::int32_t new_count = next_retry_count(record.retry_count);
    const std::int64_t next = due_at(retry->delay_secs);
    auto scheduled = co_await services.repository->increment_retry_count(pda, new_count, next);
    if (scheduled) {
      LOG_INFO(kTarget, "Incremented retry count, scheduled next retry", field("withdrawal_request_pda", pda),
               field("new_retry_count", new_count), field("next_retry_at", next),
               field("retry_delay_secs", retry->delay_secs));
    } else {
      LOG_ERROR(kTarget, "Failed to increment retry count in DB", field("withdrawal_request_pda", pda),
                field("error", scheduled.error().message()));
    }
    record_change("RETRY");
  } else if (const auto* changed = std::get_if<ProcessRequestResult::StatusChanged>(&result.outcome)) {
    LOG_INFO(kTarget, "Request status changed", field("withdrawal_request_pda", pda),
             field("new_status", changed->status));
    record_change(changed->status);
  } else if (const auto* claim = std::get_if<ProcessRequestResult::ClaimFailed>(&result.outcome)) {
    LOG_ERROR(kTarget, "CRITICAL: Marking as ClaimFailed - requires manual intervention", field("pda", pda),
              field("error", claim->error));
    record_change("CLAIM_FAILED");
    // The alert goes out before the status is stored, so operators hear of the failure even when
    // the database write below fails.
    co_await services.slack_alerter->alert_critical_error("Claim Failed", critical_alert_context(record), claim->error,
                                                          services.network);
    auto marked = co_await services.repository->update_request_status_and_error(pda, "CLAIM_FAILED", claim->error);
    if (!marked) {
      LOG_ERROR(kTarget, "Failed to mark as ClaimFailed", field("pda", pda), field("error", marked.error().message()));
    }
  } else if (const auto* exhausted = std::get_if<ProcessRequestResult::ZeroBalanceExhausted>(&result.outcome)) {
    LOG_ERROR(kTarget, "CRITICAL: Marking as ZeroBalanceExhausted - requires manual intervention", field("pda", pda),
              field("error", exhausted->error));
    record_change("ZERO_BALANCE_EXHAUSTED");
    // Same order as for a failed claim: metric, alert, then the status that closes the row. The
    // stored error text is the one sent in the alert.
    co_await services.slack_alerter->alert_critical_error("Zero Balance Exhausted", critical_alert_context(record),
                                                          exhausted->error, services.network);
    auto marked =
        co_await services.repository->update_request_status_and_error(pda, "ZERO_BALANCE_EXHAUSTED", exhausted->error);
    if (!marked) {
      LOG_ERROR(kTarget, "Failed to mark as ZeroBalanceExhausted", field("pda", pda),
                field("error", marked.error().message()));
    }
  }
}

boost::asio::awaitable<void> process_requests_concurrent(std::vector<WithdrawalRequestRecord> records,
                                                         const MonitorServices& services,
                                                         WithdrawalRequestStatus batch_status) {
  if (records.empty()) co_return;
  LOG_INFO(kTarget, "Processing requests concurrently", field("total_requests", records.size()),
           field("max_concurrent", kMaxConcurrentRequests), field("status", batch_status));

  // Chunks run strictly one after another, so one slow request delays the start of the next chunk.
  // With 23 rows the ranges are 0 to 9, 10 to 19 and 20 to 22.
  for (std::size_t begin = 0; begin < records.size(); begin += kMaxConcurrentRequests) {
    // A cycle whose lock is gone starts no further row.
    if (lock_known_lost(services)) co_return;
    const std::size_t end = std::min(begin + kMaxConcurrentRequests, records.size());
    std::vector<boost::asio::awaitable<ProcessRequestResult>> tasks;
    tasks.reserve(end - begin);
    // Each task receives its own copy of the row and of the services, so tasks on different
    // strands share no mutable row, and the list stays intact for the log line below.
    for (std::size_t i = begin; i < end; ++i) tasks.push_back(process_single_request(records[i], services, batch_status));
    // Each request on a strand of its own: the chunk's requests may run in parallel.
    auto outcomes = co_await platform::async::when_all(std::move(tasks), platform::async::Placement::own_strands);
    // Results are matched to rows by position: result 3 of the chunk starting at 10 belongs to row
    // 13.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i]) {
        LOG_ERROR(kTarget, "Task panicked: task of withdrawal request {} ended by an exception: {}",
                  records[begin + i].withdrawal_request_pda, exception_text(outcomes[i].error()));
        // An exception yields no outcome, so no retry is scheduled for this row here; it keeps
        // whatever its task had already written. The other rows of the chunk are still applied.
        continue;
      }
      co_await apply_request_outcome(*outcomes[i], services, batch_status);
    }
  }
}

}  // namespace caldreth
