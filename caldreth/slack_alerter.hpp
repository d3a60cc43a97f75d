#pragma once

#include "platform/http/client.hpp"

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
};

// Tells the operators about what needs a person, as one Slack message per alert posted to an
// incoming webhook. Best effort: an alert never fails or holds up its caller beyond the 10 s
// time-out of its post, is never retried, and a failed one leaves one log line. Without a webhook
// every alert is logged at WARN instead.
//
// Shared by every task that raises alerts; all methods are safe to call concurrently. Each alert
// method builds its text at once, so its arguments need only live until it returns; the awaitable
// it returns owns everything it needs.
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

  // Posts the text as {"text":...,"mrkdwn":true}, or logs it when no webhook is configured. A 2xx
  // answer marks the time of the last accepted alert.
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

 private:
  void mark_alert_sent() const;
  boost::asio::awaitable<void> send_unless_rate_limited(std::string message) const;
  // The error text with the webhook's address cut down to its origin: its path is the secret.
  std::string scrubbed(std::string_view text) const;

  std::optional<std::string> webhook_url_;
  platform::http::Client client_;
  Clock clock_;
  std::chrono::milliseconds post_timeout_;
  // Held only to read or store the instant, never across a post.
  mutable std::mutex mutex_;
  mutable std::optional<std::chrono::steady_clock::time_point> last_alert_sent_;
};

}  // namespace caldreth
