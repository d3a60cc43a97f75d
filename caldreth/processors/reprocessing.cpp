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
#include "caldreth/processors/withdrawal_request_account.hpp"
#include "caldreth/repository.hpp"
#include "caldreth/slack_alerter.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "platform/log.hpp"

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

// The old row becomes REPROCESSED with its link; two attempts, then the critical line and alert.
asio::awaitable<void> mark_old_row(const MonitorServices& services, const Replacement& r) {
  for (std::uint32_t attempt = 1; attempt <= kReprocessWriteAttempts; ++attempt) {
    auto marked = co_await services.repository->mark_as_reprocessed(r.old_pda, r.new_pda, r.signature);
    if (marked) co_return;
    LOG_WARN(kTarget, "Failed to mark {} as reprocessed (attempt {}/{}): {}", r.old_pda, attempt,
             kReprocessWriteAttempts, marked.error().message());
    if (attempt < kReprocessWriteAttempts) co_await pause(kReprocessWritePause);
  }
  LOG_ERROR(kTarget,
            "CRITICAL: Failed to mark old PDA {} as reprocessed after {} retries. New withdrawal exists (PDA: {}, tx: "
            "{}) but old record will be retried, creating duplicate on-chain withdrawals.",
            r.old_pda, kReprocessWriteAttempts, r.new_pda, r.signature);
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
      kReprocessWriteAttempts, r.old_pda);
  co_await services.slack_alerter->alert_critical_error("Mark Reprocessed Failed", context, error, services.network);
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

// The zero-balance path: the old row closed as COMPLETED (true), or the deferral error.
asio::awaitable<std::expected<bool, platform::Error>> empty_receiver(const MonitorServices& services,
                                                                     const WithdrawalRequestRecord& old_record,
                                                                     ledger::Pubkey old_address,
                                                                     ledger::Pubkey receiver,
                                                                     ledger::Pubkey receiver_ata) {
  auto fresh = co_await processors::fetch_withdrawal_request_with_data(*services.pool, old_address);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  const WithdrawalRequestStatus mapped =
      mapped_request_status(fresh->status(), fresh->valid_till(), old_record.valid_till, unix_now_secs());
  if (mapped == WithdrawalRequestStatus::Completed) {
    LOG_INFO(kTarget, "Zero balance but withdrawal already completed on-chain, marking as completed",
             field("withdrawal_request_pda", old_record.withdrawal_request_pda));
    auto updated = co_await services.repository->update_request_status_and_error(old_record.withdrawal_request_pda,
                                                                                 "COMPLETED", std::nullopt);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    co_return true;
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

boost::asio::awaitable<std::expected<bool, platform::Error>> create_new_withdrawal(
    const MonitorServices& services, const WithdrawalRequestRecord& old_record,
    const processors::WithdrawalRequestWithData& old_account, ledger::Pubkey old_address, ledger::Pubkey receiver,
    bool needed_claim) {
  const QuorixRpcPool& pool = *services.pool;

  if (needed_claim) {
    auto claim = co_await services.claim_service->call_claim_api(services.withdrawal_claim_api_url,
                                                                 old_record.withdrawal_request_pda);
    if (!claim) co_return std::unexpected(std::move(claim.error()));
    if (*claim) {
      auto confirmed =
          co_await services.claim_service->wait_for_claim_confirmation(pool, old_address, (*claim)->sse_trace_url);
      if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
    }
  }

  const std::string destination = processors::fixed_utf8_bytes_to_string(old_account.destination_address());
  const std::uint32_t chain_id = old_account.external_chain_id();
  const ledger::Pubkey mint = old_account.mint();
  const ledger::Pubkey receiver_ata = QuorixRpcPool::get_associated_token_address(receiver, mint);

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

  const std::string request_id = reprocessing_request_id(old_address);
  LOG_INFO(kTarget, "Building new withdrawal params", field("old_pda", old_record.withdrawal_request_pda),
           field("multichain_receiver", receiver), field("destination", destination), field("chain_id", chain_id),
           field("mint", mint), field("request_id", request_id));

  auto params = co_await build_withdraw_params(pool, receiver, destination, mint, chain_id, request_id, kFloatParam);
  if (!params) {
    co_return std::unexpected(std::move(params.error())
                                  .context(fmt::format("Param build failed (dest={}, chain={}, mint={}, request_id={})",
                                                       destination, chain_id, mint, request_id)));
  }

  auto withdraw =
      co_await execute_multichain_withdraw(pool, *params, kReprocessWithdrawAttempts, nullptr, std::nullopt);
  if (!withdraw) {
    co_return std::unexpected(
        platform::Error(fmt::format("Withdraw tx failed: {} (dest={}, chain={}, mint={}, receiver={})",
                                    withdraw.error(), destination, chain_id, mint, receiver)));
  }
  const ledger::Pubkey new_address = withdraw->request_address;

  Replacement r;
  r.old_pda = old_record.withdrawal_request_pda;
  r.new_pda = new_address.to_string();
  r.signature = withdraw->signature.to_string();
  r.receiver = receiver.to_string();
  r.chain_id = chain_id;
  r.destination = destination;

  // The withdraw is confirmed: from here on the old row must never be sent again, whatever fails.
  auto new_account = co_await read_new_request(pool, new_address);
  if (!new_account) {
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
    co_await mark_old_row(services, r);
    LOG_INFO(kTarget, "Created new withdrawal request", field("old_pda", r.old_pda), field("new_pda", r.new_pda),
             field("new_tx", r.signature), field("needed_claim", needed_claim));
    co_return false;
  }

  const WithdrawalRequestRecord new_row =
      replacement_record(old_record, r.new_pda, r.signature, chain_id, new_account->valid_till());
  bool inserted = false;
  for (std::uint32_t attempt = 1; attempt <= kReprocessWriteAttempts; ++attempt) {
    auto insert = co_await services.repository->insert_withdrawal_request(new_row);
    if (insert) {
      inserted = true;
      break;
    }
    LOG_WARN(kTarget, "Failed to insert new withdrawal request for PDA {} (attempt {}/{}): {}", r.new_pda, attempt,
             kReprocessWriteAttempts, insert.error().message());
    if (attempt < kReprocessWriteAttempts) co_await pause(kReprocessWritePause);
  }
  if (!inserted) {
    LOG_ERROR(kTarget,
              "CRITICAL: Failed to insert reprocessed withdrawal request after {} retries for PDA {}. On-chain "
              "withdrawal exists (tx: {}) but will NOT be tracked by withdrawal_monitor.",
              kReprocessWriteAttempts, r.new_pda, r.signature);
    const std::string error = fmt::format(
        "Failed to insert reprocessed withdrawal request after {} retries. On-chain withdrawal exists but is not "
        "tracked. Manual DB insertion required.",
        kReprocessWriteAttempts);
    co_await services.slack_alerter->alert_critical_error("DB Insert Failed (Reprocessed Withdrawal)",
                                                          untracked_context(r), error, services.network);
    co_return false;
  }

  auto published = co_await publish_withdrawal_intent(std::move(*new_account).take_data(), *services.publisher,
                                                      r.new_pda, r.signature, chain_id);
  if (!published) {
    LOG_ERROR(kTarget, "Failed to publish intent for new PDA {}: {}", r.new_pda, published.error().message());
    const std::string context = fmt::format(
        "new_withdrawal_request_pda: {}\nold_withdrawal_request_pda: {}\nquorix_tx_signature: {}\nchain_id: "
        "{}\ndestination: {}",
        r.new_pda, r.old_pda, r.signature, r.chain_id, r.destination);
    co_await services.slack_alerter->alert_critical_error(
        "Intent Publish Failed (Reprocessed)", context,
        "Reprocessed withdrawal exists on-chain and in DB, but intent was not published. Withdrawal will remain idle "
        "until it expires and is reprocessed again.",
        services.network);
  }

  co_await mark_old_row(services, r);
  LOG_INFO(kTarget, "Created new withdrawal request", field("old_pda", r.old_pda), field("new_pda", r.new_pda),
           field("new_tx", r.signature), field("needed_claim", needed_claim));
  co_return false;
}

}  // namespace caldreth
