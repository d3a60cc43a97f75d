#include "caldreth/processors/withdraw_executor.hpp"

#include "caldreth/slack_alerter.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/message.hpp"
#include "ledger/transaction.hpp"
#include "platform/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace caldreth {
namespace {

namespace asio = boost::asio;
namespace qrp = common::quorix_rpc_pool;

constexpr std::string_view kTarget = "caldreth::processors::multichain_deposit_processor";
constexpr std::chrono::milliseconds kRetryPause{500};

// Confirmation errors after which another attempt cannot succeed.
constexpr std::array<std::string_view, 3> kFinalErrorTexts = {"InvalidAccountData", "InvalidAccount",
                                                              "InsufficientBalance"};

bool is_final(std::string_view error) {
  for (const std::string_view text : kFinalErrorTexts) {
    if (error.find(text) != std::string_view::npos) return true;
  }
  return false;
}

asio::awaitable<void> wait(const WithdrawRetryPause& pause) {
  if (pause) {
    co_await pause();
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, kRetryPause);
  co_await timer.async_wait(asio::use_awaitable);
}

// The first of the earlier attempts that the ledger now has without an error. Attempts found
// failed are dropped from `unsettled`; those no endpoint has, or whose lookup failed, stay.
asio::awaitable<std::optional<ledger::Signature>> find_landed(const qrp::QuorixRpcPool& pool,
                                                              std::vector<ledger::Signature>& unsettled) {
  for (auto it = unsettled.begin(); it != unsettled.end();) {
    auto found = co_await pool.find_transaction(*it);
    if (!found) {
      LOG_WARN(kTarget, "Failed to look up an earlier withdrawal transaction", field("signature", *it),
               field("error", found.error()));
      ++it;
    } else if (!found->has_value()) {
      ++it;
    } else if ((*found)->err) {
      it = unsettled.erase(it);
    } else {
      const ledger::Signature landed = *it;
      LOG_INFO(kTarget, "Withdrawal transaction of an earlier attempt landed, not sending another: {}", landed);
      LOG_INFO(kTarget, "Withdrawal transaction confirmed: {}", landed);
      co_return landed;
    }
  }
  co_return std::nullopt;
}

}  // namespace

WithdrawError WithdrawError::withdrawal_failed(std::string text) {
  return WithdrawError(Kind::WithdrawalFailed, std::move(text), 0, std::nullopt);
}

WithdrawError WithdrawError::retries_exhausted(std::uint32_t retries, std::string last_error) {
  return WithdrawError(Kind::RetriesExhausted, std::move(last_error), retries, std::nullopt);
}

WithdrawError WithdrawError::other(platform::Error error) {
  std::string text = error.to_string();
  return WithdrawError(Kind::Other, std::move(text), 0, std::move(error));
}

void WithdrawError::append_display(std::string& out) const {
  switch (kind_) {
    case Kind::WithdrawalFailed:
      out += "Withdrawal failed: ";
      out += text_;
      return;
    case Kind::RetriesExhausted:
      fmt::format_to(std::back_inserter(out), "Transaction failed after {} retries: {}", retries_, text_);
      return;
    case Kind::Other:
      out += text_;
      return;
  }
}

void WithdrawError::append_debug(std::string& out) const {
  switch (kind_) {
    case Kind::WithdrawalFailed:
      out += "WithdrawalFailed(";
      ledger::append_debug_quoted(out, text_);
      out += ')';
      return;
    case Kind::RetriesExhausted:
      fmt::format_to(std::back_inserter(out), "RetriesExhausted {{ retries: {}, last_error: ", retries_);
      ledger::append_debug_quoted(out, text_);
      out += " }";
      return;
    case Kind::Other:
      out += "Other(";
      ledger::append_debug_quoted(out, text_);
      out += ')';
      return;
  }
}

std::string WithdrawError::display() const {
  std::string out;
  append_display(out);
  return out;
}

std::string WithdrawError::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

platform::Error WithdrawError::to_error() const { return platform::Error::typed(*this, display()); }

asio::awaitable<std::expected<ExecutedWithdraw, WithdrawError>> execute_multichain_withdraw(
    const qrp::QuorixRpcPool& pool, const qrp::MultichainWithdrawParams& params, std::uint32_t max_transaction_retries,
    const SlackAlerter* alerter, std::optional<std::string> network, WithdrawRetryPause pause) {
  const ledger::Keypair& payer = pool.get_payer();
  const ledger::Pubkey payer_key = payer.pubkey();
  auto [instructions, request_address] = pool.craft_multichain_withdraw_instructions(params);
  const bool alerts = alerter != nullptr && network.has_value();

  // Earlier attempts that may still land: a confirmation that timed out, or a send that no
  // endpoint acknowledged (one may have taken it all the same).
  std::vector<ledger::Signature> unsettled;
  std::optional<std::string> last_error;
  for (std::uint32_t attempt = 1; attempt <= max_transaction_retries; ++attempt) {
    if (auto landed = co_await find_landed(pool, unsettled)) co_return ExecutedWithdraw{*landed, request_address};

    auto blockhash = co_await pool.get_latest_blockhash_simple();
    if (!blockhash) co_return std::unexpected(WithdrawError::other(std::move(blockhash.error())));

    ledger::Transaction transaction =
        ledger::Transaction::new_unsigned(ledger::Message::new_with_blockhash(instructions, payer_key, *blockhash));
    if (auto signed_ = transaction.try_sign(ledger::Signers{payer}, *blockhash); !signed_) {
      co_return std::unexpected(
          WithdrawError::other(platform::Error(fmt::format("Failed to sign: {}", signed_.error().display()))));
    }

    auto signature = co_await pool.send_transaction_simple(transaction);
    if (!signature) {
      unsettled.push_back(transaction.get_signature());
      last_error = signature.error().to_string();
      LOG_WARN(kTarget, "Failed to send withdrawal transaction", field("attempt", attempt),
               field("max_transaction_retries", max_transaction_retries), field("error", *last_error));
      co_await wait(pause);
      continue;
    }
    LOG_INFO(kTarget, "Withdrawal transaction sent with signature: {}", *signature);

    auto confirmed = co_await pool.confirm_transaction_simple(*signature);
    if (confirmed) {
      LOG_INFO(kTarget, "Withdrawal transaction confirmed: {}", *signature);
      co_return ExecutedWithdraw{*signature, request_address};
    }
    if (confirmed.error().find<ledger::TransactionError>() == nullptr) {
      // Not seen within the confirmation's polls: it may land yet.
      unsettled.push_back(*signature);
    } else if (auto landed = co_await find_landed(pool, unsettled)) {
      // Every attempt opens the same request account, so once an earlier attempt has landed this
      // one fails on chain: the withdrawal is the earlier attempt's.
      co_return ExecutedWithdraw{*landed, request_address};
    }
    std::string error = confirmed.error().to_string();
    last_error = error;
    if (is_final(error)) {
      if (alerts) {
        const std::string context = fmt::format("multichain_receiver_pda: {}\nchain_id: {}\ndestination: {}",
                                                params.receiver, params.chain_id, params.destination);
        co_await alerter->alert_withdrawal_failure(context, error, *network);
      }
      co_return std::unexpected(WithdrawError::withdrawal_failed(std::move(error)));
    }
    LOG_WARN(kTarget, "Withdrawal confirmation failed", field("attempt", attempt),
             field("max_transaction_retries", max_transaction_retries), field("error", error));
    co_await wait(pause);
  }
  // A failure reported now sends the deposit round again with a new request id, so an attempt that
  // has landed meanwhile must be found first.
  if (auto landed = co_await find_landed(pool, unsettled)) co_return ExecutedWithdraw{*landed, request_address};

  std::string last = last_error.value_or("Unknown error");
  if (alerts) {
    const std::string context = fmt::format("multichain_receiver_pda: {}, chain_id: {}, destination: {}",
                                            params.receiver, params.chain_id, params.destination);
    co_await alerter->alert_max_retries_exceeded("Withdrawal Transaction", context, max_transaction_retries, last,
                                                 *network);
  }
  co_return std::unexpected(WithdrawError::retries_exhausted(max_transaction_retries, std::move(last)));
}

}  // namespace caldreth
