#include "caldreth/processors/reprocessing.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "caldreth/processors/claim_service.hpp"
#include "caldreth/processors/monitor_errors.hpp"
#include "caldreth/processors/withdraw_executor.hpp"
#include "caldreth/processors/withdrawal_builder.hpp"
#include "caldreth/processors/withdrawal_intent.hpp"
#include "ledger/bridge.hpp"
#include "caldreth/processors/withdrawal_request_account.hpp"
#include "caldreth/repository.hpp"
#include "caldreth/slack_alerter.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "platform/log/log.hpp"

namespace caldreth {
namespace {

namespace asio = boost::asio;
using common::quorix_rpc_pool::QuorixRpcPool;

constexpr std::string_view kTarget = "caldreth::processors::withdrawal_monitor";
constexpr double kFloatParam = 1.0;

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// What the steps after the withdraw name in their lines and alerts.
struct Replacement {
  std::string old_pda;
  std::string new_pda;
  std::string signature;
  std::string receiver;
  std::uint32_t chain_id = 0;
  std::string destination;
};

std::string untracked_context(const Replacement& r) {
  return fmt::format(
      "new_withdrawal_request_pda: {}\nold_withdrawal_request_pda: {}\nquorix_tx_signature: "
      "{}\nmultichain_receiver_pda: "
      "{}\nchain_id: {}\ndestination: {}",
      r.new_pda, r.old_pda, r.signature, r.receiver, r.chain_id, r.destination);
}

// How many attempts keep_writing makes in all.
std::size_t write_attempts(const MonitorServices& services) {
  return kReprocessWriteAttempts * (services.write_retry_delays.size() + 1);
}

// Runs `write` (a database write after the confirmed withdraw) in rounds of two attempts 250 ms
// apart, the rounds separated by the services' retry pauses, until it succeeds; `warn(attempt,
// error)` is told of every failed attempt. Its last error when every round failed, or at once an
// error that says the cycle's lock is gone (not warned of).
template <class Write, class Warn>
asio::awaitable<std::expected<void, platform::Error>> keep_writing(const MonitorServices& services,
                                                                   const Write& write, const Warn& warn) {
  const std::size_t rounds = services.write_retry_delays.size() + 1;
  std::optional<platform::Error> last;
  for (std::size_t round = 0; round < rounds; ++round) {
    if (round > 0) co_await pause(services.write_retry_delays[round - 1]);
    for (std::uint32_t attempt = 1; attempt <= kReprocessWriteAttempts; ++attempt) {
      auto done = co_await write();
      if (done) co_return std::expected<void, platform::Error>();
      // A cycle whose lock is gone writes nothing more: the instance that monitors now does.
      if (is_lock_lost(done.error())) co_return std::unexpected(std::move(done.error()));
      warn(attempt, done.error());
      last = std::move(done.error());
      if (attempt < kReprocessWriteAttempts) co_await pause(kReprocessWritePause);
    }
  }
  co_return std::unexpected(std::move(*last));
}

// The old row becomes REPROCESSED with its link; when that cannot be written, the critical line
// and alert. Whether it was marked; an error (MonitorLockLost) when the cycle's lock is gone.
asio::awaitable<std::expected<bool, platform::Error>> mark_old_row(const MonitorServices& services,
                                                                   const Replacement& r) {
  const auto write = [&]() -> asio::awaitable<std::expected<void, platform::Error>> {
    if (auto held = co_await ensure_lock_held(services); !held) co_return held;
    co_return co_await services.repository->mark_as_reprocessed(r.old_pda, r.new_pda, r.signature);
  };
  const auto warn = [&](std::uint32_t attempt, const platform::Error& error) {
    LOG_WARN(kTarget, "Failed to mark {} as reprocessed (attempt {}/{}): {}", r.old_pda, attempt,
             kReprocessWriteAttempts, error.message());
  };
  auto marked = co_await keep_writing(services, write, warn);
  if (marked) co_return true;
  if (is_lock_lost(marked.error())) co_return std::unexpected(std::move(marked.error()));
  const std::size_t tries = write_attempts(services);
  LOG_ERROR(kTarget,
            "CRITICAL: Failed to mark old PDA {} as reprocessed after {} retries. New withdrawal exists (PDA: {}, tx: "
            "{}) but old record will be retried, creating duplicate on-chain withdrawals.",
            r.old_pda, tries, r.new_pda, r.signature);
  const std::string context = fmt::format(
      "old_withdrawal_request_pda: {}\nnew_withdrawal_request_pda: {}\nquorix_tx_signature: "
      "{}\nmultichain_receiver_pda: "
      "{}\nchain_id: {}\ndestination: {}",
      r.old_pda, r.new_pda, r.signature, r.receiver, r.chain_id, r.destination);
  // The status as it is stored, so that the statement can be run as it stands.
  const std::string error = fmt::format(
      "Failed to mark old withdrawal as reprocessed after {} retries. Old record will be retried on next poll, "
      "creating "
      "duplicate on-chain withdrawals. Manual DB update required: SET status='REPROCESSED' WHERE "
      "withdrawal_request_pda='{}'",
      tries, r.old_pda);
  co_await services.slack_alerter->alert_critical_error("Mark Reprocessed Failed", context, error, services.network);
  co_return false;
}

asio::awaitable<std::expected<processors::WithdrawalRequestWithData, platform::Error>> read_new_request(
    const QuorixRpcPool& pool, ledger::Pubkey address) {
  std::expected<processors::WithdrawalRequestWithData, platform::Error> read =
      std::unexpected(platform::Error("no attempt"));
  for (std::uint32_t attempt = 1; attempt <= kNewRequestReadAttempts; ++attempt) {
    read = co_await processors::fetch_withdrawal_request_with_data(pool, address);
    if (read) co_return read;
    LOG_WARN(kTarget, "Failed to read new withdrawal request {} (attempt {}/{}): {}", address, attempt,
             kNewRequestReadAttempts, read.error().message());
    if (attempt < kNewRequestReadAttempts) co_await pause(kNewRequestReadPause);
  }
  co_return read;
}

// The new request's intent, published after its row is written, then the row's mark cleared. An
// error (MonitorLockLost) only when the cycle's lock is gone: nothing is published then.
asio::awaitable<std::expected<void, platform::Error>> announce(const MonitorServices& services, const Replacement& r,
                                                               processors::WithdrawalRequestWithData new_account) {
  if (auto held = co_await ensure_lock_held(services); !held) co_return held;
  auto published = co_await publish_withdrawal_intent(std::move(new_account).take_data(), *services.publisher,
                                                      r.new_pda, r.signature, r.chain_id);
  if (!published) {
    LOG_ERROR(kTarget, "CRITICAL: Failed to publish intent for new PDA {}: {}", r.new_pda, published.error().message());
    const std::string context = fmt::format(
        "new_withdrawal_request_pda: {}\nold_withdrawal_request_pda: {}\nquorix_tx_signature: {}\nchain_id: "
        "{}\ndestination: {}",
        r.new_pda, r.old_pda, r.signature, r.chain_id, r.destination);
    co_await services.slack_alerter->alert_critical_error(
        "Intent Publish Failed (Reprocessed)", context,
        "Reprocessed withdrawal exists on-chain and in DB, but intent was not published. Withdrawal will remain idle "
        "until it expires and is reprocessed again.",
        services.network);
    co_return std::expected<void, platform::Error>();
  }
  auto cleared = co_await services.repository->clear_error_message(r.new_pda, std::string(kIntentNotPublished));
  if (!cleared) {
    LOG_WARN(kTarget, "Failed to clear the mark of the published intent", field("withdrawal_request_pda", r.new_pda),
             field("error", cleared.error().message()));
  }
  co_return std::expected<void, platform::Error>();
}

// After the replacement withdraw has landed (now, or in an earlier attempt): its row written
// (unless it is there already) before its intent is published, then the old row marked, whatever
// became of the rest. An error only when it cannot be told whether the row is there.
asio::awaitable<std::expected<ReprocessOutcome, platform::Error>> record_replacement(
    const MonitorServices& services, const WithdrawalRequestRecord& old_record, const Replacement& r,
    processors::WithdrawalRequestWithData new_account, bool needed_claim) {
  const bool pending = new_account.status() == ledger::RequestStatus::Pending;
  // A look-up that fails says nothing of whether an earlier attempt wrote the row: it is tried
  // again like the writes, and a row never seen is neither written a second time nor reported
  // missing. The old row then stays unmarked and the next attempt, finding the replacement on the
  // ledger, records what is missing.
  std::optional<WithdrawalRequestRecord> existing;
  const auto look = [&]() -> asio::awaitable<std::expected<void, platform::Error>> {
    auto found = co_await services.repository->get_withdrawal_request(r.new_pda);
    if (!found) co_return std::unexpected(std::move(found.error()));
    existing = std::move(*found);
    co_return std::expected<void, platform::Error>();
  };
  const auto warn_look = [&](std::uint32_t attempt, const platform::Error& error) {
    LOG_WARN(kTarget, "Failed to look up new withdrawal request for PDA {} (attempt {}/{}): {}", r.new_pda, attempt,
             kReprocessWriteAttempts, error.message());
  };
  if (auto looked = co_await keep_writing(services, look, warn_look); !looked) {
    co_return std::unexpected(platform::Error(
        fmt::format("New request row look-up failed for {}: {}", r.new_pda, looked.error().message())));
  }
  bool announce_now = false;
  bool recorded = true;
  if (existing) {
    // Written by an earlier attempt; its intent is due only when it was never published.
    announce_now = pending && existing->error_message == kIntentNotPublished;
  } else {
    WithdrawalRequestRecord new_row =
        replacement_record(old_record, r.new_pda, r.signature, r.chain_id, new_account.valid_till());
    if (pending) new_row.error_message = std::string(kIntentNotPublished);
    const auto write = [&]() -> asio::awaitable<std::expected<void, platform::Error>> {
      if (auto held = co_await ensure_lock_held(services); !held) co_return held;
      co_return co_await services.repository->insert_withdrawal_request(new_row);
    };
    const auto warn = [&](std::uint32_t attempt, const platform::Error& error) {
      LOG_WARN(kTarget, "Failed to insert new withdrawal request for PDA {} (attempt {}/{}): {}", r.new_pda, attempt,
               kReprocessWriteAttempts, error.message());
    };
    auto inserted = co_await keep_writing(services, write, warn);
    if (!inserted && is_lock_lost(inserted.error())) co_return std::unexpected(std::move(inserted.error()));
    if (inserted) {
      announce_now = pending;
    } else {
      recorded = false;
      const std::size_t tries = write_attempts(services);
      LOG_ERROR(kTarget,
                "CRITICAL: Failed to insert reprocessed withdrawal request after {} retries for PDA {}. On-chain "
                "withdrawal exists (tx: {}) but will NOT be tracked by withdrawal_monitor.",
                tries, r.new_pda, r.signature);
      const std::string error = fmt::format(
          "Failed to insert reprocessed withdrawal request after {} retries. On-chain withdrawal exists but is not "
          "tracked. Manual DB insertion required.",
          tries);
      co_await services.slack_alerter->alert_critical_error("DB Insert Failed (Reprocessed Withdrawal)",
                                                            untracked_context(r), error, services.network);
    }
  }
  if (announce_now) {
    auto announced = co_await announce(services, r, std::move(new_account));
    if (!announced) co_return std::unexpected(std::move(announced.error()));
  }

  auto marking = co_await mark_old_row(services, r);
  if (!marking) co_return std::unexpected(std::move(marking.error()));
  const bool marked = *marking;
  LOG_INFO(kTarget, "Created new withdrawal request", field("old_pda", r.old_pda), field("new_pda", r.new_pda),
           field("new_tx", r.signature), field("needed_claim", needed_claim));
  // An old row left unmarked is tried again (and marked then); a closed one whose replacement has
  // no row is a person's to see to.
  if (!marked) co_return ReprocessOutcome::old_row_unmarked;
  co_return recorded ? ReprocessOutcome::replaced : ReprocessOutcome::replaced_unrecorded;
}

// The zero-balance path: the old row closed as COMPLETED, or the deferral error.
asio::awaitable<std::expected<ReprocessOutcome, platform::Error>> empty_receiver(const MonitorServices& services,
                                                                     const WithdrawalRequestRecord& old_record,
                                                                     ledger::Pubkey old_address,
                                                                     ledger::Pubkey receiver,
                                                                     ledger::Pubkey receiver_ata) {
  auto fresh = co_await processors::fetch_withdrawal_request_with_data(*services.pool, old_address);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  const WithdrawalRequestStatus mapped =
      mapped_request_status(fresh->status(), fresh->valid_till(), old_record.valid_till, unix_now_secs());
  if (mapped == WithdrawalRequestStatus::Completed) {
    if (auto held = co_await ensure_lock_held(services); !held) co_return std::unexpected(std::move(held.error()));
    LOG_INFO(kTarget, "Zero balance but withdrawal already completed on-chain, marking as completed",
             field("withdrawal_request_pda", old_record.withdrawal_request_pda));
    auto updated = co_await services.repository->update_request_status_and_error(old_record.withdrawal_request_pda,
                                                                                 "COMPLETED", std::nullopt);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    co_return ReprocessOutcome::completed;
  }
  const std::string ata = receiver_ata.to_string();
  LOG_WARN(kTarget, "Zero balance and withdrawal not yet completed — deferring retry",
           field("withdrawal_request_pda", old_record.withdrawal_request_pda), field("receiver", receiver),
           field("receiver_ata", ata), field("onchain_status", mapped));
  processors::ZeroBalanceDeferralError deferral{ata, std::string(to_string(mapped))};
  co_return std::unexpected(std::move(deferral).into_error());
}

}  // namespace

WithdrawalRequestRecord replacement_record(const WithdrawalRequestRecord& old_record, std::string new_request_pda,
                                           std::string tx_signature, std::uint32_t chain_id, std::int64_t valid_till) {
  WithdrawalRequestRecord r;
  r.withdrawal_request_pda = std::move(new_request_pda);
  r.multichain_receiver_pda = old_record.multichain_receiver_pda;
  r.quorix_tx_signature = std::move(tx_signature);
  r.chain_id = static_cast<std::int32_t>(chain_id);
  r.status = std::string(to_string(WithdrawalRequestStatus::Pending));
  r.valid_till = valid_till;
  return r;
}

boost::asio::awaitable<std::expected<ReprocessOutcome, platform::Error>> create_new_withdrawal(
    const MonitorServices& services, const WithdrawalRequestRecord& old_record,
    const processors::WithdrawalRequestWithData& old_account, ledger::Pubkey old_address, ledger::Pubkey receiver,
    bool needed_claim) {
  const QuorixRpcPool& pool = *services.pool;
  const std::string destination = processors::fixed_utf8_bytes_to_string(old_account.destination_address());
  const std::uint32_t chain_id = old_account.external_chain_id();
  const ledger::Pubkey mint = old_account.mint();
  const ledger::Pubkey receiver_ata = QuorixRpcPool::get_associated_token_address(receiver, mint);

  // The replacement's address follows from the old request's: look there first. An earlier
  // attempt may have replaced the request already (and been cut short before it recorded it):
  // then nothing is claimed or sent again, and what is missing is recorded.
  const std::string request_id = reprocessing_request_id(old_address);
  const std::vector<std::uint8_t> request_id_bytes(request_id.begin(), request_id.end());
  const ledger::Pubkey new_address = QuorixRpcPool::get_withdrawal_request_pda(receiver, request_id_bytes);
  auto earlier = co_await look_up_withdrawal_request(pool, new_address, receiver, request_id_bytes);
  if (!earlier) {
    co_return std::unexpected(std::move(earlier.error()).context("Failed to look for an earlier replacement"));
  }
  std::optional<ledger::Signature> signature;
  // The replacement's account as the look-up found it: nothing to read again.
  std::optional<processors::WithdrawalRequestWithData> in_hand;
  if (*earlier) {
    auto held = processors::WithdrawalRequestWithData::from_data(std::move(**earlier));
    if (held) in_hand = std::move(*held);
    LOG_INFO(kTarget, "Replacement of this request is already open on the ledger: claiming and sending nothing",
             field("old_pda", old_record.withdrawal_request_pda), field("new_pda", new_address));
  } else {
    if (needed_claim) {
      if (auto held = co_await ensure_lock_held(services); !held) co_return std::unexpected(std::move(held.error()));
      auto claim = co_await services.claim_service->call_claim_api(services.withdrawal_claim_api_url,
                                                                   old_record.withdrawal_request_pda);
      if (!claim) co_return std::unexpected(std::move(claim.error()));
      if (*claim) {
        auto confirmed =
            co_await services.claim_service->wait_for_claim_confirmation(pool, old_address, (*claim)->sse_trace_url);
        if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
      }
    }

    // A balance that could not be read says nothing about the funds: it is an ordinary failure,
    // retried, and never starts (or advances) a zero-balance deferral.
    auto balance = co_await pool.get_token_account_balance(receiver_ata);
    if (!balance) {
      co_return std::unexpected(platform::Error(
          fmt::format("Receiver balance read failed for {}: {}", receiver_ata, balance.error().message())));
    }
    if (balance->is_zero()) {
      co_return co_await empty_receiver(services, old_record, old_address, receiver, receiver_ata);
    }

    LOG_INFO(kTarget, "Building new withdrawal params", field("old_pda", old_record.withdrawal_request_pda),
             field("multichain_receiver", receiver), field("destination", destination), field("chain_id", chain_id),
             field("mint", mint), field("request_id", request_id));

    auto params = co_await build_withdraw_params(pool, receiver, destination, mint, chain_id, request_id, kFloatParam);
    if (!params) {
      co_return std::unexpected(std::move(params.error())
                                    .context(fmt::format("Param build failed (dest={}, chain={}, mint={}, request_id={})",
                                                         destination, chain_id, mint, request_id)));
    }

    if (auto held = co_await ensure_lock_held(services); !held) co_return std::unexpected(std::move(held.error()));
    auto withdraw =
        co_await execute_multichain_withdraw(pool, *params, kReprocessWithdrawAttempts, nullptr, std::nullopt);
    if (!withdraw) {
      co_return std::unexpected(
          platform::Error(fmt::format("Withdraw tx failed: {} (dest={}, chain={}, mint={}, receiver={})",
                                      withdraw.error(), destination, chain_id, mint, receiver)));
    }
    signature = withdraw->signature;
  }

  // The replacement has landed: the old row is never to be withdrawn again, whatever fails now.
  if (!signature) {
    auto opening = co_await find_opening_transaction(pool, new_address);
    if (!opening) co_return std::unexpected(std::move(opening.error()));
    if (!*opening) {
      co_return std::unexpected(platform::Error(fmt::format(
          "New withdrawal request {} is open on the ledger, but no endpoint lists the transaction that opened it yet",
          new_address)));
    }
    signature = **opening;
  }

  Replacement r;
  r.old_pda = old_record.withdrawal_request_pda;
  r.new_pda = new_address.to_string();
  r.signature = signature->to_string();
  r.receiver = receiver.to_string();
  r.chain_id = chain_id;
  r.destination = destination;

  std::expected<processors::WithdrawalRequestWithData, platform::Error> new_account;
  if (in_hand) {
    new_account = std::move(*in_hand);
  } else {
    new_account = co_await read_new_request(pool, new_address);
  }
  if (!new_account) {
    // The next holder finds the replacement by its address and reads it again.
    if (auto held = co_await ensure_lock_held(services); !held) co_return std::unexpected(std::move(held.error()));
    LOG_ERROR(
        kTarget,
        "CRITICAL: Failed to read new withdrawal request {} after {} attempts. On-chain withdrawal exists (tx: {}) "
        "but will NOT be tracked by withdrawal_monitor: {}",
        r.new_pda, kNewRequestReadAttempts, r.signature, new_account.error().message());
    const std::string error = fmt::format(
        "Failed to read the new withdrawal request account after {} attempts: {}. On-chain withdrawal exists but is "
        "not tracked and its intent was not published; the old record is marked REPROCESSED and will not be "
        "withdrawn again. Manual DB insertion of the new withdrawal request and intent publish required.",
        kNewRequestReadAttempts, new_account.error().message());
    co_await services.slack_alerter->alert_critical_error("New Request Read Failed (Reprocessed Withdrawal)",
                                                          untracked_context(r), error, services.network);
    auto marked = co_await mark_old_row(services, r);
    if (!marked) co_return std::unexpected(std::move(marked.error()));
    LOG_INFO(kTarget, "Created new withdrawal request", field("old_pda", r.old_pda), field("new_pda", r.new_pda),
             field("new_tx", r.signature), field("needed_claim", needed_claim));
    co_return *marked ? ReprocessOutcome::replaced_unrecorded : ReprocessOutcome::old_row_unmarked;
  }
  co_return co_await record_replacement(services, old_record, r, std::move(*new_account), needed_claim);
}

}  // namespace caldreth
