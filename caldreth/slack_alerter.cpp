/*
 * Builds alert texts for Slack and posts each from a detached task, so a caller never waits for
 * Slack's answer. The public alert methods compose a text and hand it to send_alert, the subsidy
 * one through a rate limit first. send_alert caps the text, takes one of a limited number of
 * places and spawns post_alert; when that task ends, its completion handler gives the place back
 * and wakes whoever sits in wait_for_posts. The counts, the waiters and the last accepted time
 * live in one shared block behind a mutex, because posts may end on other threads.
 */
#include "caldreth/slack_alerter.hpp"

#include "platform/async/executor.hpp"
#include "platform/async/race.hpp"
#include "platform/http/status.hpp"
#include "platform/log/log.hpp"
#include "platform/peer_text.hpp"
#include "platform/url.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <vector>

namespace caldreth {

// What the alerter and its post tasks share.
struct SlackAlerter::Shared {
  // The clock must be callable: mark_alert_sent and the rate limit call it without a check.
  // SlackAlerter's constructor puts in the steady clock when the options bring none.
  Shared(platform::http::Engine& engine, std::optional<std::string> url, Clock c, std::chrono::milliseconds timeout,
         std::size_t max_in_flight)
      : webhook_url(std::move(url)), client(engine), clock(std::move(c)), post_timeout(timeout),
        max_posts_in_flight(max_in_flight) {}

  // Told, from whichever thread ends the last post, that none is in flight.
  using IdleSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // The clock is read before the mutex is taken, so a caller-supplied function never runs under
  // the lock.
  void mark_alert_sent() {
    const auto now = clock();
    const std::lock_guard lock(mutex);
    last_alert_sent = now;
  }
  // The error text with the webhook's address cut down to its origin: its path is the secret.
  std::string scrubbed(std::string_view text) const;

  // This and the next four members are const and set once in the constructor, so they are read
  // without the mutex.
  const std::optional<std::string> webhook_url;
  const platform::http::Client client;
  const Clock clock;
  const std::chrono::milliseconds post_timeout;
  const std::size_t max_posts_in_flight;
  // Held only to read or change what is below, never across a post.
  mutable std::mutex mutex;
  // Empty until the first 2xx answer, and an empty value lets the rate limit pass.
  std::optional<std::chrono::steady_clock::time_point> last_alert_sent;
  // Places taken, counted from the moment send_alert reserves one, so a post that is spawned but
  // has not run yet is included.
  std::size_t in_flight = 0;
  // Counts only the alerts turned away because every place was taken, not those that were rate
  // limited, that failed or that had no webhook. It is never reset.
  std::uint64_t not_sent = 0;
  // One entry for each wait_for_posts now waiting. Ownership is shared because a waiter may time
  // out and leave while post_ended still holds its signal.
  std::vector<std::shared_ptr<IdleSignal>> idle_waiters;

  // Must run exactly once for each place taken. With 2 posts in flight the first call leaves 1 and
  // wakes nobody; the second reaches 0 and takes over the whole waiter list.
  void post_ended() {
    std::vector<std::shared_ptr<IdleSignal>> wake;
    {
      const std::lock_guard lock(mutex);
      if (--in_flight == 0) wake.swap(idle_waiters);
    }
    // Sent after the lock is released, since a woken waiter takes the same mutex. The swap above
    // removed these signals from the shared list, so no later post can send to them again.
    for (const auto& signal : wake) signal->try_send(boost::system::error_code());
  }
};

namespace {

constexpr std::string_view kTarget = "caldreth::slack_alerter";
// Applies to alert_subsidy_failure alone; the other alerts go straight to send_alert.
constexpr auto kSubsidyAlertInterval = std::chrono::seconds(300);
// An alert quotes errors and envelope texts that may be megabytes long; a person reads a few KiB.
constexpr std::size_t kAlertTextLimit = 8 * 1024;

// The pieces are only viewed, so they must live until the call returns. Temporaries such as a
// fmt::format result written inside the braces do, because they last until the end of the full
// expression.
std::string& append(std::string& out, std::initializer_list<std::string_view> pieces) {
  for (const auto piece : pieces) out.append(piece);
  return out;
}

// The scheme and authority of a URL already stripped of credentials: "https://hooks.slack.com".
std::string origin_of(std::string_view redacted) {
  const auto sep = redacted.find("://");
  if (sep == std::string_view::npos) return std::string(redacted);
  return std::string(redacted.substr(0, redacted.find('/', sep + 3)));
}

// The search goes on behind each inserted text, so a replacement that contains the searched text
// is not replaced again: "X" to "XY" in "aXbX" gives "aXYbXY". An empty search text would match at
// every position and never finish, hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty() || from == to) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// An empty clock option is replaced here, so the shared clock can always be called. The posts
// executor stays in the alerter itself, because only send_alert needs it and the post tasks do
// not.
SlackAlerter::SlackAlerter(platform::http::Engine& engine, std::optional<std::string> webhook_url, Options options)
    : shared_(std::make_shared<Shared>(
          engine, std::move(webhook_url),
          options.clock ? std::move(options.clock) : Clock([] { return std::chrono::steady_clock::now(); }),
          options.post_timeout, options.max_posts_in_flight)),
      posts_(std::move(options.posts)) {
  if (shared_->webhook_url) {
    LOG_INFO(kTarget, "Slack alerter initialized with webhook URL");
  } else {
    LOG_WARN(kTarget, "Slack alerter initialized without webhook URL - alerts will only be logged");
  }
}

std::shared_ptr<SlackAlerter> SlackAlerter::create(platform::http::Engine& engine,
                                                   std::optional<std::string> webhook_url, Options options) {
  return std::make_shared<SlackAlerter>(engine, std::move(webhook_url), std::move(options));
}

std::optional<std::chrono::steady_clock::time_point> SlackAlerter::last_alert_sent() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->last_alert_sent;
}

// A snapshot taken under the lock; it may be out of date by the time the caller looks at it.
std::size_t SlackAlerter::posts_in_flight() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->in_flight;
}

// Loops because a wake-up only says that the count was 0 at one moment: an alert raised since then
// may have taken a place again, and then the wait goes on towards the same deadline.
boost::asio::awaitable<std::size_t> SlackAlerter::wait_for_posts() const {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Fixed once, before the loop, so repeated wake-ups cannot stretch the wait. With the default
  // time-out it lies 10 s ahead.
  const auto deadline = std::chrono::steady_clock::now() + shared_->post_timeout;
  for (;;) {
    // The channel has room for one message, so a signal sent before async_receive has started is
    // kept and not lost.
    auto signal = std::make_shared<Shared::IdleSignal>(executor, 1);
    {
      const std::lock_guard lock(shared_->mutex);
      // The test and the registration share one critical section. post_ended lowers the count
      // under the same mutex, so the last post cannot end between the two and leave this waiter
      // without a signal.
      if (shared_->in_flight == 0 || std::chrono::steady_clock::now() >= deadline) break;
      shared_->idle_waiters.push_back(signal);
    }
    boost::asio::steady_timer timer(executor, deadline);
    co_await platform::async::race(signal->async_receive(boost::asio::use_awaitable),
                                   timer.async_wait(boost::asio::use_awaitable));
    // After a time-out the signal is still listed and must be taken out; after a wake-up
    // post_ended has already removed it and this finds nothing. The lock is taken only after the
    // co_await, so it is never held across a suspension.
    const std::lock_guard lock(shared_->mutex);
    std::erase(shared_->idle_waiters, signal);
  }
  co_return posts_in_flight();
}

// An error may quote the address as configured or in its redacted form, so both are replaced. If
// the redacted form is already just the origin, the second replacement returns at once. Without a
// webhook the text comes back unchanged.
std::string SlackAlerter::Shared::scrubbed(std::string_view text) const {
  std::string out(text);
  if (!webhook_url) return out;
  const auto redacted = platform::redact_url(*webhook_url);
  const auto origin = origin_of(redacted);
  replace_all(out, *webhook_url, origin);
  replace_all(out, redacted, origin);
  return out;
}

namespace {

// One post, detached: it owns its request and a handle on the shared state, and gives its place
// back however it ends.
boost::asio::awaitable<void> post_alert(std::shared_ptr<SlackAlerter::Shared> shared,
                                        platform::http::Request request) {
  // A failed request arrives here as an error value. An exception instead leaves the coroutine and
  // is logged by the completion handler in send_alert.
  auto response = co_await shared->client.stream(std::move(request));
  if (!response) {
    LOG_ERROR(kTarget, "Failed to send Slack alert: {}", shared->scrubbed(response.error().message()));
    co_return;
  }
  // Anything outside 200 to 299, a redirect included, counts as failed. It does not set the last
  // accepted time, so a refused post never holds back the next subsidy alert.
  if (response->status >= 200 && response->status <= 299) {
    LOG_INFO(kTarget, "Slack alert sent successfully");
    shared->mark_alert_sent();
  } else {
    LOG_ERROR(kTarget, "Failed to send Slack alert: HTTP {}", platform::http::status_text(response->status));
  }
  // The status is all the answer says: its body is never read, and dropping it lets the
  // connection go, so a webhook that never finishes its body cannot hold the post.
}

}  // namespace

boost::asio::awaitable<void> SlackAlerter::send_alert(std::string message) const {
  // Capped before the branches below, so the lines that log an unsent alert are bounded as well as
  // the posted text.
  platform::cap_peer_text_in_place(message, kAlertTextLimit);
  if (!shared_->webhook_url) {
    LOG_WARN(kTarget, "Slack alert (webhook not configured): {}", message);
    co_return;
  }
  {
    // Test and increment happen under one lock, so two callers cannot both get the last place.
    // With a limit of 64 and 63 in flight, the first caller makes it 64 and the second is logged.
    // A limit of 0 turns every alert away.
    const std::lock_guard lock(shared_->mutex);
    if (shared_->in_flight >= shared_->max_posts_in_flight) {
      const auto not_sent = ++shared_->not_sent;
      LOG_WARN(kTarget, "Slack alert not sent, {} posts in flight ({} not sent so far): {}", shared_->in_flight,
               not_sent, message);
      co_return;
    }
    ++shared_->in_flight;
  }
  boost::json::object payload;
  // The serializer escapes quotes and line breaks, so any quoted error text still yields valid
  // JSON.
  payload.emplace("text", message);
  payload.emplace("mrkdwn", true);
  auto request = platform::http::Request::post(*shared_->webhook_url, boost::json::serialize(payload))
                     .with_header("Content-Type", "application/json")
                     .with_timeout(shared_->post_timeout);

  const boost::asio::any_io_executor executor = posts_ ? posts_ : co_await boost::asio::this_coro::executor;
  // This only creates the coroutine; its body starts once it is spawned. Request and shared handle
  // are moved into its frame, so nothing in it refers to this one.
  auto task = post_alert(shared_, std::move(request));
  // Runs when the post task ends, with a null exception pointer if it ended normally. The place is
  // given back first, before the early return, so both outcomes free it. The handler owns a shared
  // handle because the alerter may be gone by then.
  platform::async::spawn_detached(executor, std::move(task), [shared = shared_](const std::exception_ptr& failure) {
    shared->post_ended();
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      LOG_ERROR(kTarget, "Failed to send Slack alert: {}", shared->scrubbed(e.what()));
    } catch (...) {
      LOG_ERROR(kTarget, "Failed to send Slack alert: unknown exception");
    }
  });
}

boost::asio::awaitable<void> SlackAlerter::alert_critical_error(std::string_view error_type, std::string_view context,
                                                                std::string_view error,
                                                                std::string_view network) const {
  std::string text;
  append(text, {":rotating_light: *Critical Error* :rotating_light:\n\n*Network:* `", network, "`\n*Error Type:* `",
                error_type, "`\n*Context:* `", context, "`\n*Error:* ```", error,
                "```\n\n:warning: Immediate attention may be required."});
  return send_alert(std::move(text));
}

boost::asio::awaitable<void> SlackAlerter::alert_subsidy_failure(std::string_view context, std::string_view error,
                                                                 std::string_view network) const {
  std::string text;
  append(text, {":rotating_light: *CRITICAL: Subsidy Transfer Failed* :rotating_light:\n\n*Network:* `", network,
                "`\n*Context:* ```", context, "```\n*Error:* ```", error,
                "```\n\n:warning: *Action Required:* The subsidy payer may have insufficient USDC balance. Please "
                "check and refill the subsidy account immediately.\n\n_Note: Withdrawals are still being processed "
                "without subsidy._"});
  return send_unless_rate_limited(std::move(text));
}

// Only a finished 2xx post sets the time, so alerts raised before the first answer are not held
// back by one another.
boost::asio::awaitable<void> SlackAlerter::send_unless_rate_limited(std::string message) const {
  const auto last = last_alert_sent();
  if (last) {
    // Uses the same clock as mark_alert_sent, so the two times can be compared. The cast drops
    // fractions: 299.9 s becomes 299 and the alert is skipped, 300.0 s is sent.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(shared_->clock() - *last);
    if (elapsed < kSubsidyAlertInterval) {
      LOG_WARN(kTarget, "Skipping Slack alert due to rate limiting");
      co_return;
    }
  }
  co_await send_alert(std::move(message));
}

boost::asio::awaitable<void> SlackAlerter::alert_low_native_balance(std::string_view label, std::string_view account,
                                                                    std::string_view network, double balance,
                                                                    double threshold) const {
  // The view points at string literals, which live for the whole run, so it stays valid whichever
  // is chosen.
  const std::string_view hint =
      label == "Payer"
          ? ":point_right: Please request gas in `#gas-station` and refill with native tokens to ensure transactions "
            "can be sent."
          : ":point_right: Please refill with native tokens to ensure transactions can be sent.";
  std::string text;
  // Amounts are rounded to four decimals: 0.05 reads 0.0500 and 0.00004 reads 0.0000.
  append(text, {":fuelpump: *", label, " Native Balance Low* :fuelpump:\n\n*Network:* `", network,
                "`\n*Account:* `", account, "`\n*Current Balance:* `", fmt::format("{:.4f}", balance),
                " QRX`\n*Alert Threshold:* `", fmt::format("{:.4f}", threshold), " QRX`\n\n", hint});
  return send_alert(std::move(text));
}

boost::asio::awaitable<void> SlackAlerter::alert_low_balance(std::string_view account, std::string_view network,
                                                             std::uint64_t balance, std::uint64_t threshold) const {
  std::string text;
  // The integers are printed as they are, with no scaling, so a caller that holds smaller units
  // must convert them first.
  append(text, {":warning: *Subsidy Payer USDC Balance Low* :warning:\n\n*Network:* `", network, "`\n*Account:* `",
                account, "`\n*Current Balance:* `", fmt::format("{}", balance), " USDC`\n*Alert Threshold:* `",
                fmt::format("{}", threshold),
                " USDC`\n\n:point_right: Please refill the subsidy account soon to avoid failed subsidy transfers."});
  return send_alert(std::move(text));
}

boost::asio::awaitable<void> SlackAlerter::alert_withdrawal_failure(std::string_view context, std::string_view error,
                                                                    std::string_view network) const {
  std::string text;
  // The context goes into a code block, which keeps its line breaks; alert_max_retries_exceeded
  // sets its context as inline code.
  append(text, {":x: *Withdrawal Transaction Failed* :x:\n\n*Network:* `", network, "`\n*Context:* ```", context,
                "```\n*Error:* ```", error, "```\n\n:warning: Please investigate this withdrawal failure."});
  return send_alert(std::move(text));
}

boost::asio::awaitable<void> SlackAlerter::alert_max_retries_exceeded(std::string_view operation,
                                                                      std::string_view context, std::uint32_t retries,
                                                                      std::string_view last_error,
                                                                      std::string_view network) const {
  std::string text;
  append(text, {":repeat: *Max Retries Exceeded* :repeat:\n\n*Network:* `", network, "`\n*Operation:* `", operation,
                "`\n*Context:* `", context, "`\n*Retries:* `", fmt::format("{}", retries), "`\n*Last Error:* ```",
                last_error, "```\n\n:warning: This operation has failed after maximum retry attempts."});
  return send_alert(std::move(text));
}

// The first four arguments have the same type, so the compiler cannot notice two of them swapped.
// The status line is fixed text, so this fits only a change from CLAIM_FAILED to CLAIMED.
boost::asio::awaitable<void> SlackAlerter::alert_claim_failed_resolved(std::string_view withdrawal_request_pda,
                                                                       std::string_view multichain_receiver_pda,
                                                                       std::string_view quorix_tx_signature,
                                                                       std::string_view external_tx,
                                                                       std::int32_t chain_id,
                                                                       std::string_view network) const {
  std::string text;
  append(text, {":white_check_mark: *Claim Failed Resolved* :white_check_mark:\n\n*Network:* `", network,
                "`\n*Status:* `CLAIM_FAILED` -> `CLAIMED` (auto-detected)\n*Withdrawal Request PDA:* `",
                withdrawal_request_pda, "`\n*Multichain Receiver PDA:* `", multichain_receiver_pda,
                "`\n*Quorix TX:* `", quorix_tx_signature, "`\n*External TX:* `", external_tx, "`\n*Chain ID:* `",
                fmt::format("{}", chain_id),
                "`\n\n:arrows_counterclockwise: The withdrawal monitor will now create a new withdrawal request "
                "automatically."});
  return send_alert(std::move(text));
}

}  // namespace caldreth
