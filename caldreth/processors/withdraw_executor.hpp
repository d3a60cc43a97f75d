#pragma once

// Puts one withdrawal on the ledger: the deposit-forwarder withdraw crafted from its record, sent
// and confirmed attempt after attempt, each with a fresh blockhash and so a new signature, every
// one for the same withdrawal-request address. Since that address can be opened once only, at most
// one attempt can withdraw, and the request account being open is the proof that one did: after
// an attempt that failed or whose outcome stayed unknown (its confirmation timed out, its send
// failed), the earlier attempts are looked up and the request account is read before the next one
// is sent and before giving up, so that a withdrawal that landed late, or that an earlier run of
// the same request made, is reported as the success it is and never made again.

#include "common/quorix_rpc_pool/multichain_withdraw_params.hpp"
#include "ledger/debug_form.hpp"
#include "ledger/pubkey.hpp"
#include "ledger/signature.hpp"
#include "platform/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace common::quorix_rpc_pool {
class QuorixRpcPool;
}

namespace caldreth {

class SlackAlerter;

// Why a withdraw was not confirmed. The display text is the error's message.
class WithdrawError {
 public:
  enum class Kind : std::uint8_t { WithdrawalFailed, RetriesExhausted, Other };

  // A confirmation error that retrying cannot help: "Withdrawal failed: {text}".
  static WithdrawError withdrawal_failed(std::string text);
  // "Transaction failed after {retries} retries: {last_error}".
  static WithdrawError retries_exhausted(std::uint32_t retries, std::string last_error);
  // A blockhash or signing failure: the error's own text, unchanged.
  static WithdrawError other(platform::Error error);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // WithdrawalFailed: the confirmation error's text; RetriesExhausted: the last error's text.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // RetriesExhausted: the attempt limit; 0 otherwise.
  [[nodiscard]] std::uint32_t retries() const noexcept { return retries_; }
  // Other: the error itself.
  [[nodiscard]] const std::optional<platform::Error>& cause() const noexcept { return cause_; }

  [[nodiscard]] std::string display() const;
  // `WithdrawalFailed("..")`, `RetriesExhausted { retries: 3, last_error: ".." }`, `Other(..)`.
  [[nodiscard]] std::string debug() const;
  void append_display(std::string& out) const;
  void append_debug(std::string& out) const;
  // A platform::Error with the display text as its message, carrying this value
  // (`error.find<WithdrawError>()`).
  [[nodiscard]] platform::Error to_error() const;

 private:
  WithdrawError(Kind kind, std::string text, std::uint32_t retries, std::optional<platform::Error> cause)
      : kind_(kind), text_(std::move(text)), retries_(retries), cause_(std::move(cause)) {}

  Kind kind_;
  std::string text_;
  std::uint32_t retries_;
  std::optional<platform::Error> cause_;
};

// A confirmed withdraw.
struct ExecutedWithdraw {
  // The withdraw transaction that landed; none when the request account is open on the ledger but
  // no endpoint lists the transaction that opened it yet (a node lagging behind).
  std::optional<ledger::Signature> signature;
  // The withdrawal-request account it opened.
  ledger::Pubkey request_address;
};

// What the ledger holds at the withdrawal-request address `address`: the request account's bytes
// when the bridge has opened it for `receiver` and `request_id`, none when every endpoint answered
// and none has an account there. Errors: a read that cannot tell, and data there that is not that
// request ("Account {} is not the withdrawal request {} of {}").
boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, platform::Error>>
look_up_withdrawal_request(const common::quorix_rpc_pool::QuorixRpcPool& pool, ledger::Pubkey address,
                           ledger::Pubkey receiver, std::span<const std::uint8_t> request_id);

// The transaction that opened the account at `address`: the oldest one without an error that the
// ledger lists for it; none while it lists none.
boost::asio::awaitable<std::expected<std::optional<ledger::Signature>, platform::Error>> find_opening_transaction(
    const common::quorix_rpc_pool::QuorixRpcPool& pool, ledger::Pubkey address);

// Waits after a retryable failure. Empty: 500 ms on a timer of the calling coroutine's executor.
// Tests pass their own.
using WithdrawRetryPause = std::function<boost::asio::awaitable<void>()>;

// At most `max_transaction_retries` attempts (the deposit road: 3, or 1 in replay mode; the
// monitor: 3). The withdrawal-failure and max-retries alerts are sent only when both `alerter` and
// `network` are given (the deposit road outside replay mode); the monitor passes neither. Errors:
// Other at once when no blockhash can be had or signing fails; WithdrawalFailed at once for a
// confirmation error naming InvalidAccountData, InvalidAccount or InsufficientBalance;
// RetriesExhausted when the attempts are used up. An earlier attempt found landed, or the request
// account found open (looked for before each further attempt, after one failed on chain, and once
// more before giving up), is the result. The pool, params and alerter must outlive the returned
// awaitable.
boost::asio::awaitable<std::expected<ExecutedWithdraw, WithdrawError>> execute_multichain_withdraw(
    const common::quorix_rpc_pool::QuorixRpcPool& pool, const common::quorix_rpc_pool::MultichainWithdrawParams& params,
    std::uint32_t max_transaction_retries, const SlackAlerter* alerter, std::optional<std::string> network,
    WithdrawRetryPause pause = {});

}  // namespace caldreth

// `{}` the display text, `{:?}` the debug form.
template <>
struct fmt::formatter<caldreth::WithdrawError> : ledger::DisplayDebugFormatter<caldreth::WithdrawError> {};
