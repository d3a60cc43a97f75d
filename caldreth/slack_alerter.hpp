#pragma once

#include "platform/http/client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace caldreth {

struct SlackAlerterOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Times the rate limit; the monotonic clock when empty.
  Clock clock;
  // From the start of a post until the answer's status and headers are in.
  std::chrono::milliseconds post_timeout = std::chrono::seconds(10);
  // Where posts run, each a detached task on a strand of its own: the workers' context in the
  // service. Empty: the context of the caller that raises the alert.
  boost::asio::any_io_executor posts;
  // Posts in flight at most; an alert beyond them is logged instead of sent.
  std::size_t max_posts_in_flight = 64;
};

// Tells the operators about what needs a person, as one Slack message per alert posted to an
// incoming webhook. Best effort: an alert never fails or holds up its caller, is never retried,
// and a failed one leaves one log line. Without a webhook every alert is logged at WARN instead.
//
// An alert's awaitable completes as soon as its post has been handed to a detached task (Slack
// may hang for the post's 10 s time-out, and the deposit road must not wait for it); alerts
// raised one after another are handed over in that order, and their posts and answers may end in
// any. At
// most `max_posts_in_flight` posts run at once: an alert beyond them is logged at WARN with the
// count of alerts not sent so far ("Slack alert not sent, 64 posts in flight (3 not sent so
// far): ..."). The rate limit still counts from the last post Slack accepted.
//
// Shared by every task that raises alerts; all methods are safe to call concurrently. The state
// the posts share (the instant of the last accepted alert, the posts in flight) sits behind one
// mutex, held only to read or change it, never across a post; each post task holds it by a
// shared handle, so a post may outlive the alerter. Each alert method builds its text at once,
// so its arguments need only live until it returns; the awaitable it returns owns everything it
// needs.
class SlackAlerter {
 public:
  using Clock = SlackAlerterOptions::Clock;
  using Options = SlackAlerterOptions;

  // Logs whether a webhook is configured (never the webhook itself, which is a credential). Checks
  // nothing and contacts nothing. The engine must outlive the alerter.
  SlackAlerter(platform::http::Engine& engine, std::optional<std::string> webhook_url, Options options = {});
  static std::shared_ptr<SlackAlerter> create(platform::http::Engine& engine, std::optional<std::string> webhook_url,
                                              Options options = {});

  SlackAlerter(const SlackAlerter&) = delete;
  SlackAlerter& operator=(const SlackAlerter&) = delete;

  // Starts the post of the text as {"text":...,"mrkdwn":true}, or logs it when no webhook is
  // configured (or too many posts are in flight). A 2xx answer marks the time of the last
  // accepted alert.
  [[nodiscard]] boost::asio::awaitable<void> send_alert(std::string message) const;

  // ":rotating_light: *Critical Error* ..." with the network first. No rate limit.
  [[nodiscard]] boost::asio::awaitable<void> alert_critical_error(std::string_view error_type, std::string_view context,
                                                                  std::string_view error,
                                                                  std::string_view network) const;

  // ":rotating_light: *CRITICAL: Subsidy Transfer Failed* ...". Skipped, with a WARN line, while
  // fewer than 300 whole seconds have passed since Slack last accepted an alert of any kind.
  [[nodiscard]] boost::asio::awaitable<void> alert_subsidy_failure(std::string_view context, std::string_view error,
                                                                   std::string_view network) const;

  // ":fuelpump: *{label} Native Balance Low* ..."; balances in whole native tokens, shown with four
  // decimals. The label "Payer" (exactly) adds the gas-station hint.
  [[nodiscard]] boost::asio::awaitable<void> alert_low_native_balance(std::string_view label, std::string_view account,
                                                                      std::string_view network, double balance,
                                                                      double threshold) const;

  // ":warning: *Subsidy Payer USDC Balance Low* ..."; balances in whole USDC.
  [[nodiscard]] boost::asio::awaitable<void> alert_low_balance(std::string_view account, std::string_view network,
                                                               std::uint64_t balance, std::uint64_t threshold) const;

  // ":x: *Withdrawal Transaction Failed* ..."; `context` is shown in a code block.
  [[nodiscard]] boost::asio::awaitable<void> alert_withdrawal_failure(std::string_view context, std::string_view error,
                                                                      std::string_view network) const;

  // ":repeat: *Max Retries Exceeded* ..." for the operation ("Withdrawal Transaction").
  [[nodiscard]] boost::asio::awaitable<void> alert_max_retries_exceeded(std::string_view operation,
                                                                        std::string_view context,
                                                                        std::uint32_t retries,
                                                                        std::string_view last_error,
                                                                        std::string_view network) const;

  // ":white_check_mark: *Claim Failed Resolved* ..." for a CLAIM_FAILED request found Claimed on
  // the ledger.
  [[nodiscard]] boost::asio::awaitable<void> alert_claim_failed_resolved(
      std::string_view withdrawal_request_pda, std::string_view multichain_receiver_pda,
      std::string_view quorix_tx_signature, std::string_view external_tx, std::int32_t chain_id,
      std::string_view network) const;

  // When Slack last accepted an alert (by the alerter's clock); none before the first.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> last_alert_sent() const;
  // Posts started and not yet ended.
  [[nodiscard]] std::size_t posts_in_flight() const;
  // Waits until no post is in flight, or for the post time-out at most (every post in flight has
  // ended by then but one started meanwhile); gives the posts still in flight. For an exit on
  // purpose: the alerts raised just before it are answered, or have failed, before the process
  // ends. Completes on the caller's executor, which must be a strand or run by one thread.
  [[nodiscard]] boost::asio::awaitable<std::size_t> wait_for_posts() const;

  struct Shared;

 private:
  boost::asio::awaitable<void> send_unless_rate_limited(std::string message) const;

  std::shared_ptr<Shared> shared_;
  boost::asio::any_io_executor posts_;
};

}  // namespace caldreth
