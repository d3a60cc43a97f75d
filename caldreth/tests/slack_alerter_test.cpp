/*
 * Drives the Slack alerter against a local webhook and checks the posted JSON, the log lines, the
 * instant of the last accepted alert and the number of posts in flight. The fixture's run() spawns
 * an alert on the shared context, and the post travels through the HTTP engine to the webhook,
 * whose answer was set beforehand. The alerter reads its clock from the fixture, so a test moves
 * time by assigning to it. Creating an alerter already logs a line, which is why tests that
 * compare the whole log clear it after that step.
 */
#include "caldreth/slack_alerter.hpp"
#include "caldreth/tests/log_capture.hpp"
#include "platform/http/engine.hpp"
#include "platform/peer_text.hpp"
#include "testing/slack_webhook.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>

namespace {

namespace asio = boost::asio;
using caldreth::SlackAlerter;
using caldreth_test::LogCapture;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Captured lines have the form level, target, message; these two are compared whole.
constexpr std::string_view kSent = "INFO caldreth::slack_alerter: Slack alert sent successfully";
constexpr std::string_view kSkipped = "WARN caldreth::slack_alerter: Skipping Slack alert due to rate limiting";

class SlackAlerterTest : public ::testing::Test {
 protected:
  // Runs after each test, whatever it was about. The secret is the last part of the webhook's
  // path, so finding it in a line means that the full address was logged.
  void TearDown() override {
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find(testing::SlackWebhook::secret()), std::string::npos) << line;
    }
  }

  // An alert can return before its post has ended, but context.run() goes on until no work is
  // left. After this call the post is therefore over, and its log line and the webhook's count can
  // be checked. An exception from the alert is carried out of the handler and thrown again in the
  // test.
  void run(asio::awaitable<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { failure = e; });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
  }

  std::shared_ptr<SlackAlerter> alerter(std::optional<std::string> url, std::chrono::milliseconds timeout = 10s,
                                        std::size_t max_in_flight = 64) {
    SlackAlerter::Options options;
    // The lambda reads the fixture's member at each call, so a later change of time reaches
    // alerters that already exist. It also ties the alerter to the fixture's life.
    options.clock = [this] { return now; };
    options.post_timeout = timeout;
    options.max_posts_in_flight = max_in_flight;
    return SlackAlerter::create(engine, std::move(url), std::move(options));
  }

  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& post : webhook.posts()) out.push_back(post.body);
    return out;
  }

  // Declared before the other members so that it already captures while they are built and still
  // does while they are destroyed. The context likewise has to stand before the engine, which
  // takes its executor.
  LogCapture log;
  asio::io_context context;
  platform::http::Engine engine{context.get_executor()};
  testing::SlackWebhook webhook;
  // Stands still unless a test moves it, so 299.9 s can be told from 300 s without waiting. The
  // time-out of a post does not depend on it and runs in real time.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

TEST_F(SlackAlerterTest, EveryAlertPostsItsExactText) {
  auto slack = alerter(webhook.url());
  struct Case {
    std::string_view name;
    std::function<asio::awaitable<void>()> raise;
    std::string_view body;
  };
  // In these raw literals \n is a backslash and an n, which is the JSON escape as it goes over the
  // wire. Balances are rounded to four decimals for display only: 9.99996 shows as 10.0000, the
  // same text as its threshold. The hint about requesting gas goes with the exact account name
  // "Payer"; "payer" and "Subsidy Payer" get the plain one.
  const Case cases[] = {
      {"critical error, two-line context",
       [&] { return slack->alert_critical_error("Subsidy DB Insert Failed", "deposit_tx: abc\nchain_id: 7", "boom", "devnet"); },
       R"({"text":":rotating_light: *Critical Error* :rotating_light:\n\n*Network:* `devnet`\n*Error Type:* `Subsidy DB Insert Failed`\n*Context:* `deposit_tx: abc\nchain_id: 7`\n*Error:* ```boom```\n\n:warning: Immediate attention may be required.","mrkdwn":true})"},
      {"subsidy failure",
       [&] { return slack->alert_subsidy_failure("multichain_receiver_pda: R\nchain_id: 7", "insufficient funds", "mainnet"); },
       R"({"text":":rotating_light: *CRITICAL: Subsidy Transfer Failed* :rotating_light:\n\n*Network:* `mainnet`\n*Context:* ```multichain_receiver_pda: R\nchain_id: 7```\n*Error:* ```insufficient funds```\n\n:warning: *Action Required:* The subsidy payer may have insufficient USDC balance. Please check and refill the subsidy account immediately.\n\n_Note: Withdrawals are still being processed without subsidy._","mrkdwn":true})"},
      {"payer native balance",
       [&] { return slack->alert_low_native_balance("Payer", "PayerAddr", "devnet", 0.5, 10.0); },
       R"({"text":":fuelpump: *Payer Native Balance Low* :fuelpump:\n\n*Network:* `devnet`\n*Account:* `PayerAddr`\n*Current Balance:* `0.5000 QRX`\n*Alert Threshold:* `10.0000 QRX`\n\n:point_right: Please request gas in `#gas-station` and refill with native tokens to ensure transactions can be sent.","mrkdwn":true})"},
      {"subsidy payer native balance, rounded to four decimals",
       [&] { return slack->alert_low_native_balance("Subsidy Payer", "SubAddr", "devnet", 9.99996, 10.0); },
       R"({"text":":fuelpump: *Subsidy Payer Native Balance Low* :fuelpump:\n\n*Network:* `devnet`\n*Account:* `SubAddr`\n*Current Balance:* `10.0000 QRX`\n*Alert Threshold:* `10.0000 QRX`\n\n:point_right: Please refill with native tokens to ensure transactions can be sent.","mrkdwn":true})"},
      {"lower-case payer gets the plain hint",
       [&] { return slack->alert_low_native_balance("payer", "A", "devnet", 1.0, 2.0); },
       R"({"text":":fuelpump: *payer Native Balance Low* :fuelpump:\n\n*Network:* `devnet`\n*Account:* `A`\n*Current Balance:* `1.0000 QRX`\n*Alert Threshold:* `2.0000 QRX`\n\n:point_right: Please refill with native tokens to ensure transactions can be sent.","mrkdwn":true})"},
      {"USDC balance",
       [&] { return slack->alert_low_balance("SubAddr", "devnet", 0, 15000); },
       R"({"text":":warning: *Subsidy Payer USDC Balance Low* :warning:\n\n*Network:* `devnet`\n*Account:* `SubAddr`\n*Current Balance:* `0 USDC`\n*Alert Threshold:* `15000 USDC`\n\n:point_right: Please refill the subsidy account soon to avoid failed subsidy transfers.","mrkdwn":true})"},
      {"withdrawal failure",
       [&] { return slack->alert_withdrawal_failure("multichain_receiver_pda: R\nchain_id: 7\ndestination: 0xd", "InvalidAccountData", "devnet"); },
       R"({"text":":x: *Withdrawal Transaction Failed* :x:\n\n*Network:* `devnet`\n*Context:* ```multichain_receiver_pda: R\nchain_id: 7\ndestination: 0xd```\n*Error:* ```InvalidAccountData```\n\n:warning: Please investigate this withdrawal failure.","mrkdwn":true})"},
      {"max retries",
       [&] { return slack->alert_max_retries_exceeded("Withdrawal Transaction", "multichain_receiver_pda: R, chain_id: 7, destination: 0xd", 3, "Unknown error", "devnet"); },
       R"({"text":":repeat: *Max Retries Exceeded* :repeat:\n\n*Network:* `devnet`\n*Operation:* `Withdrawal Transaction`\n*Context:* `multichain_receiver_pda: R, chain_id: 7, destination: 0xd`\n*Retries:* `3`\n*Last Error:* ```Unknown error```\n\n:warning: This operation has failed after maximum retry attempts.","mrkdwn":true})"},
      {"claim failed resolved",
       [&] { return slack->alert_claim_failed_resolved("Req", "Recv", "Sig", "0xext", -2, "devnet"); },
       R"({"text":":white_check_mark: *Claim Failed Resolved* :white_check_mark:\n\n*Network:* `devnet`\n*Status:* `CLAIM_FAILED` -> `CLAIMED` (auto-detected)\n*Withdrawal Request PDA:* `Req`\n*Multichain Receiver PDA:* `Recv`\n*Quorix TX:* `Sig`\n*External TX:* `0xext`\n*Chain ID:* `-2`\n\n:arrows_counterclockwise: The withdrawal monitor will now create a new withdrawal request automatically.","mrkdwn":true})"},
      {"quotes, backslashes and markup go through JSON escaping only",
       [&] { return slack->send_alert("say \"hi\" \\ *bold* \t<@U1>"); },
       R"({"text":"say \"hi\" \\ *bold* \t<@U1>","mrkdwn":true})"},
  };
  for (const auto& c : cases) {
    const auto before = webhook.post_count();
    now += 1h;  // the subsidy alert is never rate limited here
    run(c.raise());
    ASSERT_EQ(webhook.post_count(), before + 1) << c.name;
    const auto post = webhook.posts().back();
    EXPECT_EQ(post.body, c.body) << c.name;
    EXPECT_EQ(post.headers.find("Content-Type"), "application/json") << c.name;
    EXPECT_TRUE(post.json.is_object()) << c.name;
  }
  EXPECT_EQ(webhook.posts().front().target, "/services/T0000/B0000/" + std::string(testing::SlackWebhook::secret()));
}

// An error text of megabytes (an envelope's field, a peer's answer) is posted as its first KiB with
// the marker of the cut: the alert's own text before it stands whole.
TEST_F(SlackAlerterTest, AHugeErrorIsPostedCapped) {
  auto slack = alerter(webhook.url());
  // 4 << 20 is 4,194,304 bytes. The cap of 8 * 1024 applies to the whole text and not to the error
  // alone: the 154 bytes before the error stay, followed by 8,038 of its x's. The rest of the
  // error and the 51 closing bytes are dropped, so the marker reads 154 + 4,194,304 + 51 - 8,192 =
  // 4,186,317 more bytes.
  const std::string error(4 << 20, 'x');
  run(slack->alert_critical_error("DB Insert Failed", "deposit_tx_signature: s", error, "devnet"));
  ASSERT_EQ(webhook.post_count(), 1u);
  const auto post = webhook.posts().back();
  // The capped text is 8 KiB; the ninth leaves room for the marker, the JSON around the text and
  // the escapes.
  EXPECT_LT(post.body.size(), 9u * 1024);
  const std::string text(post.json.as_object().at("text").as_string());
  const std::string head =
      ":rotating_light: *Critical Error* :rotating_light:\n\n*Network:* `devnet`\n*Error Type:* `DB Insert Failed`\n"
      "*Context:* `deposit_tx_signature: s`\n*Error:* ```";
  const std::string tail = "```\n\n:warning: Immediate attention may be required.";
  EXPECT_THAT(text, ::testing::StartsWith(head + "xxxx"));
  EXPECT_THAT(text, ::testing::EndsWith(
                        fmt::format("x… ({} more bytes)", head.size() + error.size() + tail.size() - 8 * 1024)));
}

TEST_F(SlackAlerterTest, WithoutWebhookEveryAlertIsLoggedAndNothingIsPosted) {
  auto slack = alerter(std::nullopt);
  run(slack->send_alert("x"));
  run(slack->alert_subsidy_failure("c", "e", "devnet"));
  run(slack->alert_subsidy_failure("c", "e", "devnet"));  // never rate limited: nothing was accepted
  EXPECT_EQ(webhook.post_count(), 0U);
  // Only a post that the webhook accepted sets this instant; an alert that was merely logged
  // leaves it empty, and so the second subsidy alert is not skipped.
  EXPECT_FALSE(slack->last_alert_sent().has_value());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0], "WARN caldreth::slack_alerter: Slack alerter initialized without webhook URL - alerts will only be logged");
  EXPECT_EQ(lines[1], "WARN caldreth::slack_alerter: Slack alert (webhook not configured): x");
  EXPECT_THAT(lines[2], ::testing::StartsWith("WARN caldreth::slack_alerter: Slack alert (webhook not configured): "
                                              ":rotating_light: *CRITICAL: Subsidy Transfer Failed*"));
  EXPECT_EQ(lines[3], lines[2]);
}

// Without a webhook its WARN line is all that is left of an alert: it carries the alert's text
// whole, cut only where the alert itself is (its line feeds escaped, as in every line).
TEST_F(SlackAlerterTest, WithoutWebhookTheLineCarriesTheAlertWholeUpToItsCap) {
  auto slack = alerter(std::nullopt);
  const std::string error(1 << 20, 'e');
  const std::string context = "deposit_tx_signature: s\nchain_id: 7";
  // The text around the error takes 217 bytes. With 7,000 bytes of error it comes to 7,217, below
  // the cap of 8,192, and has to appear whole; with 1 MiB it has to be cut.
  for (const std::size_t size : {std::size_t{7000}, error.size()}) {
    SCOPED_TRACE(size);
    log.clear();
    const std::string_view quoted(error.data(), size);
    run(slack->alert_critical_error("DB Insert Failed", context, quoted, "devnet"));
    std::string text = platform::cap_peer_text(
        fmt::format(":rotating_light: *Critical Error* :rotating_light:\n\n*Network:* `devnet`\n*Error Type:* `DB "
                    "Insert Failed`\n*Context:* `{}`\n*Error:* ```{}```\n\n:warning: Immediate attention may be "
                    "required.",
                    context, quoted),
        8 * 1024);
    // Escaping comes after the cut, because the cap counts a line feed as one byte while the log
    // line shows it as two characters.
    std::string escaped;
    for (const char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "WARN caldreth::slack_alerter: Slack alert (webhook not configured): " + escaped);
  }
}

TEST_F(SlackAlerterTest, StatusDecidesSuccessAndItsLine) {
  auto slack = alerter(webhook.url());
  struct Case {
    unsigned status;
    std::string_view line;
    bool accepted;
  };
  const Case cases[] = {
      {404, "ERROR caldreth::slack_alerter: Failed to send Slack alert: HTTP 404 Not Found", false},
      {500, "ERROR caldreth::slack_alerter: Failed to send Slack alert: HTTP 500 Internal Server Error", false},
      {599, "ERROR caldreth::slack_alerter: Failed to send Slack alert: HTTP 599 <unknown status code>", false},
      {204, kSent, true},
      {200, kSent, true},
      {410, "ERROR caldreth::slack_alerter: Failed to send Slack alert: HTTP 410 Gone", false},
  };
  // Follows what the alerter should remember. The clock gains 1 s per case: the first three are
  // refused and leave it empty, 204 sets it to 4 s after the start, 200 to 5 s, and the 410 at 6 s
  // leaves it at 5 s.
  std::optional<std::chrono::steady_clock::time_point> last;
  for (const auto& c : cases) {
    webhook.answer_with(c.status);
    now += 1s;
    log.clear();
    run(slack->send_alert("hello"));
    EXPECT_THAT(log.lines(), ElementsAre(c.line)) << c.status;
    if (c.accepted) last = now;
    EXPECT_EQ(slack->last_alert_sent(), last) << c.status;
  }
  EXPECT_EQ(webhook.post_count(), std::size(cases));
  EXPECT_THAT(log.lines(), ::testing::Each(::testing::Not(::testing::HasSubstr("hello"))));
}

TEST_F(SlackAlerterTest, TheStatusDecidesAndTheBodyIsNeverRead) {
  // Every answer's body stays open: an alerter that read it would wait for the post's time-out.
  webhook.hold_bodies_open();
  // One hour is far beyond the 10 s given to the loop below, so a post that waited for the body
  // could not be ended by its own time-out and pass unnoticed.
  auto slack = alerter(webhook.url(), 1h);
  const struct {
    unsigned status;
    std::string_view line;
  } cases[] = {
      {200, kSent},
      {500, "ERROR caldreth::slack_alerter: Failed to send Slack alert: HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    webhook.answer_with(c.status);
    log.clear();
    bool done = false;
    asio::co_spawn(context, slack->send_alert("hello"), [&](std::exception_ptr) { done = true; });
    context.restart();
    // Bounds only a regression; the alert ends as soon as the status is in.
    context.run_for(10s);
    ASSERT_TRUE(done) << "the alert waited for the body";
    // The outcome is logged while the body is still open, so it can rest on the status alone.
    EXPECT_THAT(log.lines(), ElementsAre(c.line));
  }
  // Each connection was let go with its body unread.
  EXPECT_TRUE(webhook.wait_for_client_closes(std::size(cases)));
  EXPECT_EQ(webhook.post_count(), std::size(cases));
}

TEST_F(SlackAlerterTest, SubsidyAlertWaitsThreeHundredSecondsAfterAnyAcceptedAlert) {
  auto slack = alerter(webhook.url());
  auto subsidy = [&] { run(slack->alert_subsidy_failure("ctx", "err", "devnet")); };

  subsidy();  // nothing accepted yet: sent
  ASSERT_EQ(webhook.post_count(), 1U);
  const auto accepted = now;
  EXPECT_EQ(slack->last_alert_sent(), accepted);

  log.clear();
  now = accepted + 10s;
  subsidy();
  // 299.9 s is still inside the limit, while exactly 300 s is outside it. The time counts from the
  // accepted alert: the skipped ones at 10 s and 299.9 s do not move it, or the alert at 300 s
  // would be skipped too.
  now = accepted + 299'900ms;
  subsidy();
  EXPECT_EQ(webhook.post_count(), 1U);
  EXPECT_THAT(log.lines(), ElementsAre(kSkipped, kSkipped));  // neither text nor context is logged

  now = accepted + 300s;
  subsidy();
  EXPECT_EQ(webhook.post_count(), 2U);

  // Another kind of alert refreshes the instant as well; it is never rate limited itself.
  now += 1h;
  // Both alerts are raised at the same instant and both are posted, so neither kind is held back
  // by the other. They restart the wait for the subsidy alert, which is skipped 299 s later and
  // sent after one more second.
  run(slack->alert_critical_error("t", "c", "e", "devnet"));
  run(slack->alert_low_balance("a", "devnet", 1, 2));
  EXPECT_EQ(webhook.post_count(), 4U);
  now += 299s;
  subsidy();
  EXPECT_EQ(webhook.post_count(), 4U);
  now += 1s;
  subsidy();
  EXPECT_EQ(webhook.post_count(), 5U);
}

TEST_F(SlackAlerterTest, RejectedAlertsDoNotCountForTheRateLimit) {
  auto slack = alerter(webhook.url());
  webhook.answer_with(500);
  // The alerts are 1 s apart, far inside the 300 s, yet all three are posted, because a 500 does
  // not start the wait. The fourth, raised at the same instant as the third, is accepted and sets
  // the instant.
  for (int i = 0; i < 3; ++i) {
    now += 1s;
    run(slack->alert_subsidy_failure("ctx", "err", "devnet"));
  }
  EXPECT_EQ(webhook.post_count(), 3U);
  EXPECT_FALSE(slack->last_alert_sent().has_value());
  webhook.answer_with(200);
  run(slack->alert_subsidy_failure("ctx", "err", "devnet"));
  EXPECT_EQ(slack->last_alert_sent(), now);
}

TEST_F(SlackAlerterTest, FailedPostsCostOneLineWithoutTheWebhookAddress) {
  // A time-out: the answer comes later than the alerter waits.
  webhook.delay_answers(5s);
  // The alerter gives up after 200 ms of real time, well before the answer due after 5 s. The one
  // line left may name the host and port, but not the secret in the path.
  auto slow = alerter(webhook.url(), 200ms);
  log.clear();
  run(slow->send_alert("x"));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR caldreth::slack_alerter: Failed to send Slack alert: request timed out for url (http://127.0.0.1:"));
  EXPECT_FALSE(slow->last_alert_sent().has_value());

  // Nothing listens on the port any more.
  std::string refused_url;
  {
    asio::io_context io;
    // The acceptor serves only to obtain a free port. It closes at the end of this block, so a
    // connection to that port finds no listener.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    refused_url = fmt::format("http://127.0.0.1:{}/services/T0000/B0000/{}", acceptor.local_endpoint().port(),
                              testing::SlackWebhook::secret());
  }
  auto refused = alerter(refused_url);
  log.clear();
  run(refused->send_alert("x"));
  lines = log.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR caldreth::slack_alerter: Failed to send Slack alert: "));

  // A webhook setting that is not a URL at all.
  auto garbled = alerter(std::string("hooks slack ") + std::string(testing::SlackWebhook::secret()));
  log.clear();
  // A setting that is not a URL does not stop the alerter from being created. It costs one error
  // line when an alert is raised, and that line must not quote the setting, which contains the
  // secret.
  run(garbled->send_alert("x"));
  lines = log.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR caldreth::slack_alerter: Failed to send Slack alert: "));
  // TearDown checks that no line shows the secret.
}

TEST_F(SlackAlerterTest, ConstructionLogsWithoutTheAddress) {
  auto slack = alerter(webhook.url());
  EXPECT_THAT(log.lines(), ElementsAre("INFO caldreth::slack_alerter: Slack alerter initialized with webhook URL"));
  EXPECT_EQ(webhook.post_count(), 0U);
}

// A webhook that takes posts and never answers holds no caller: each alert returns once its post
// is started, in the order raised; beyond the posts allowed in flight an alert is logged instead,
// with the count of those not sent, and a post ends by its own time-out.
TEST_F(SlackAlerterTest, AHangingWebhookHoldsNoCallerAndBoundsThePostsInFlight) {
  webhook.never_answer();
  auto slack = alerter(webhook.url(), 500ms, 2);
  log.clear();
  std::vector<std::size_t> in_flight;
  // All four alerts are raised within one coroutine, because run() waits for posts to end and
  // separate calls would never have two in flight. The lambda captures nothing: its parameters
  // live in the coroutine's frame, so nothing depends on the life of the lambda object.
  run([](std::shared_ptr<SlackAlerter> slack, std::vector<std::size_t>& in_flight) -> asio::awaitable<void> {
    for (const char* text : {"first", "second", "third", "fourth"}) {
      co_await slack->send_alert(text);
      in_flight.push_back(slack->posts_in_flight());
    }
  }(slack, in_flight));
  // Every alert returned before any post ended.
  EXPECT_THAT(in_flight, ElementsAre(1U, 2U, 2U, 2U));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4U);
  // The refusals are logged as the alerts are raised, so they come before the two time-outs, which
  // follow some 500 ms later. The number in brackets is a running total: 1 for the third alert, 2
  // for the fourth.
  EXPECT_EQ(lines[0], "WARN caldreth::slack_alerter: Slack alert not sent, 2 posts in flight (1 not sent so far): third");
  EXPECT_EQ(lines[1], "WARN caldreth::slack_alerter: Slack alert not sent, 2 posts in flight (2 not sent so far): fourth");
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_THAT(lines[i], ::testing::StartsWith("ERROR caldreth::slack_alerter: Failed to send Slack alert: request timed out"));
  }
  // A time-out gives its place back, so the count returns to 0 once both posts have ended.
  EXPECT_EQ(slack->posts_in_flight(), 0U);
  std::vector<std::string> texts;
  // The refused alerts are not queued for later: the webhook sees just the first two, in the order
  // raised.
  for (const auto& post : webhook.posts()) texts.push_back(std::string(post.json.at("text").as_string()));
  EXPECT_THAT(texts, ElementsAre("first", "second"));
}

}  // namespace
