/*
 * Puts a withdrawal on the ledger by sending and confirming it in attempts until one lands, a
 * final error comes back or the limit is reached. The instructions are crafted once, then signed
 * and sent per attempt with a new blockhash. Signatures whose outcome is unknown collect in
 * `unsettled`, which the helper coroutines read and prune. Before another attempt and before
 * giving up, those signatures are looked up first and the request account is read second, and a
 * success found either way ends the call.
 */
#include "caldreth/processors/withdraw_executor.hpp"

#include "caldreth/slack_alerter.hpp"
#include "common/bridge_withdrawal_request_pda.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/message.hpp"
#include "ledger/transaction.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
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

// Matches by substring and case, so the text may sit anywhere in a longer message.
// "InvalidAccount" also matches longer names that begin with it.
bool is_final(std::string_view error) {
  for (const std::string_view text : kFinalErrorTexts) {
    if (error.find(text) != std::string_view::npos) return true;
  }
  return false;
}

// `pause` is held by reference while suspended, so it must outlive the wait. An empty
// std::function tests false and leads to the timer.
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
  // The loop header has no increment because `erase` already returns the next element, and
  // advancing again would skip one. With {A failed, B not found, C landed}, A is erased, B is
  // stepped over and C is returned, leaving {B, C}.
  for (auto it = unsettled.begin(); it != unsettled.end();) {
    auto found = co_await pool.find_transaction(*it);
    // The result has three layers: the lookup itself may fail, it may work and find nothing, or it
    // may find a transaction that carries an error. The first two prove nothing about the attempt,
    // so its signature stays for a later look.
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

// The request account open on the ledger is an earlier attempt's success (of this call or of an
// earlier run): its transaction is the one the ledger lists first for the account, if it lists one
// yet. Nothing when the account is not there or that cannot be told (another attempt is then
// safe: the ledger opens the account once only).
asio::awaitable<std::optional<ExecutedWithdraw>> opened_earlier(const qrp::QuorixRpcPool& pool,
                                                                const qrp::MultichainWithdrawParams& params,
                                                                ledger::Pubkey request_address) {
  auto opened = co_await look_up_withdrawal_request(pool, request_address, params.receiver, params.request_id);
  if (!opened) {
    LOG_WARN(kTarget, "Failed to read the withdrawal request account", field("withdrawal_request_pda", request_address),
             field("error", opened.error()));
    co_return std::nullopt;
  }
  if (!*opened) co_return std::nullopt;
  auto opening = co_await find_opening_transaction(pool, request_address);
  // The open account is proof enough, so a failed listing is not an error here. `signature` then
  // stays empty, just as when `opening` holds a value that is itself empty.
  std::optional<ledger::Signature> signature;
  if (opening) signature = *opening;
  LOG_INFO(kTarget, "Withdrawal request {} is open on the ledger: an earlier attempt landed, not sending another",
           request_address, field("signature", signature ? signature->to_string() : std::string("not listed yet")));
  if (signature) LOG_INFO(kTarget, "Withdrawal transaction confirmed: {}", *signature);
  co_return ExecutedWithdraw{signature, request_address};
}

// An earlier attempt that has landed, by its own transaction or by the request account it opened.
asio::awaitable<std::optional<ExecutedWithdraw>> earlier_success(const qrp::QuorixRpcPool& pool,
                                                                 const qrp::MultichainWithdrawParams& params,
                                                                 ledger::Pubkey request_address,
                                                                 std::vector<ledger::Signature>& unsettled) {
  // A landed signature names its transaction directly, so the account's list need not be searched.
  // The account read then covers what `unsettled` cannot show: an earlier run's success, or an
  // attempt whose lookup failed.
  if (auto landed = co_await find_landed(pool, unsettled)) co_return ExecutedWithdraw{*landed, request_address};
  co_return co_await opened_earlier(pool, params, request_address);
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, platform::Error>> look_up_withdrawal_request(
    const qrp::QuorixRpcPool& pool, ledger::Pubkey address, ledger::Pubkey receiver,
    std::span<const std::uint8_t> request_id) {
  namespace layout = common::withdrawal_request_layout;
  auto data = co_await pool.get_account_data(address);
  if (!data) {
    if (data.error().find<qrp::AccountNotFound>() != nullptr) co_return std::nullopt;
    co_return std::unexpected(std::move(data.error()));
  }
  const auto receiver_bytes = receiver.to_bytes();
  // The size test must stay first: && stops at the first false, so the offsets are read only in an
  // account of the full layout size. The id's width is also tested before its bytes, because
  // std::equal takes its length from the first range and would run past the field for a longer id.
  const bool ours = data->size() == layout::kSize && (*data)[layout::kKind] == layout::kAccountKind &&
                    std::equal(receiver_bytes.begin(), receiver_bytes.end(), data->begin() + layout::kUser) &&
                    request_id.size() == layout::kRequestIdWidth &&
                    std::equal(request_id.begin(), request_id.end(), data->begin() + layout::kRequestId);
  if (!ours) {
    const std::string id(request_id.begin(), request_id.end());
    co_return std::unexpected(
        platform::Error(fmt::format("Account {} is not the withdrawal request {} of {}", address, id, receiver)));
  }
  co_return std::move(*data);
}

asio::awaitable<std::expected<std::optional<ledger::Signature>, platform::Error>> find_opening_transaction(
    const qrp::QuorixRpcPool& pool, ledger::Pubkey address) {
  auto listed = co_await pool.get_signatures_for_address(address);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // Newest first: the opening one is the last without an error.
  for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
    // Starting from the oldest entry, failed transactions that listed the address are passed over.
    // For {C ok, B ok, A failed}, newest first, A is skipped and B is returned, since C came after
    // the account was opened.
    if (!it->err) co_return it->signature;
  }
  co_return std::nullopt;
}

WithdrawError WithdrawError::withdrawal_failed(std::string text) {
  return WithdrawError(Kind::WithdrawalFailed, std::move(text), 0, std::nullopt);
}

WithdrawError WithdrawError::retries_exhausted(std::uint32_t retries, std::string last_error) {
  return WithdrawError(Kind::RetriesExhausted, std::move(last_error), retries, std::nullopt);
}

WithdrawError WithdrawError::other(platform::Error error) {
  // The text is taken in its own statement because the next one moves the error away, and the
  // order in which call arguments are evaluated is not fixed.
  std::string text = error.to_string();
  return WithdrawError(Kind::Other, std::move(text), 0, std::move(error));
}

// Adds to whatever `out` already holds and does not clear it. The switch has no default, so a new
// Kind needs a case here and in `append_debug`, or it would append nothing.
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

// A blockhash or signing failure ends the call without an alert, while a failed send or
// confirmation leads to a retry unless the confirmation error is final. `network` and `pause` are
// taken by value and so live in the coroutine's frame across its suspensions.
asio::awaitable<std::expected<ExecutedWithdraw, WithdrawError>> execute_multichain_withdraw(
    const qrp::QuorixRpcPool& pool, const qrp::MultichainWithdrawParams& params, std::uint32_t max_transaction_retries,
    const SlackAlerter* alerter, std::optional<std::string> network, WithdrawRetryPause pause) {
  const ledger::Keypair& payer = pool.get_payer();
  const ledger::Pubkey payer_key = payer.pubkey();
  // Crafted once, outside the loop, so that all attempts aim at one request address. The rule that
  // the account opens once only protects against a double withdrawal while that address stays the
  // same.
  auto [instructions, request_address] = pool.craft_multichain_withdraw_instructions(params);
  const bool alerts = alerter != nullptr && network.has_value();

  // Earlier attempts that may still land: a confirmation that timed out, or a send that no
  // endpoint acknowledged (one may have taken it all the same).
  std::vector<ledger::Signature> unsettled;
  std::optional<std::string> last_error;
  for (std::uint32_t attempt = 1; attempt <= max_transaction_retries; ++attempt) {
    // The first attempt goes out without this check. If an earlier run has already opened the
    // account, that attempt fails on the ledger, and the check after its confirmation finds the
    // earlier run's success.
    if (attempt > 1) {
      if (auto done = co_await earlier_success(pool, params, request_address, unsettled)) co_return std::move(*done);
    }

    // A blockhash is valid for a limited time, and the same instructions signed over the same one
    // would be the same transaction again, not a new attempt.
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
      // The failed send returned no signature, so it is read from the transaction, where signing
      // has already fixed it. Without this entry, a send that arrived despite the error could not
      // be found by its signature later.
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
    // A TransactionError means the ledger processed this attempt and refused it, so its signature
    // need not be kept for another lookup.
    if (confirmed.error().find<ledger::TransactionError>() == nullptr) {
      // Not seen within the confirmation's polls: it may land yet.
      unsettled.push_back(*signature);
    } else if (auto done = co_await earlier_success(pool, params, request_address, unsettled)) {
      // Every attempt opens the same request account, so once an earlier attempt (or an earlier
      // run) has opened it this one fails on chain: the withdrawal is the earlier one's.
      co_return std::move(*done);
    }
    std::string error = confirmed.error().to_string();
    last_error = error;
    // Tested after the look for an earlier success, because the failure caused by an account that
    // is already open could itself carry one of the final texts. In the other order, a withdrawal
    // that was made could be reported and alerted as failed.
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
    // The pause also follows the last attempt. With a limit of 3 and three retryable failures
    // there are three pauses, and the check below the loop runs after the third.
    co_await wait(pause);
  }
  // An attempt that has landed meanwhile is the result, not a failure.
  if (max_transaction_retries > 0) {
    if (auto done = co_await earlier_success(pool, params, request_address, unsettled)) co_return std::move(*done);
  }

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
