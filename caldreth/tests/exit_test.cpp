// What an exit on purpose does before the process ends: it waits for the Slack posts in flight (the
// service posts on its worker threads, the exit runs on the main body's), for their time-out at
// most, and says how many ClickHouse rows it drops from the retry buffer.
#include "caldreth/clickhouse_metrics.hpp"
#include "caldreth/slack_alerter.hpp"
#include "caldreth/startup.hpp"
#include "caldreth/tests/log_capture.hpp"
#include "platform/http/engine.hpp"
#include "testing/slack_webhook.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace {

namespace asio = boost::asio;
using caldreth_test::LogCapture;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSent = "INFO caldreth::slack_alerter: Slack alert sent successfully";

class ExitTest : public ::testing::Test {
 protected:
  ~ExitTest() override {
    keep_running.reset();
    workers.stop();
    worker.join();
  }

  // Runs `task` on the main context to its end; the workers run on beside it.
  std::chrono::steady_clock::duration run(asio::awaitable<void> task) {
    std::exception_ptr failure;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(main, std::move(task), [&](std::exception_ptr e) { failure = e; });
    main.restart();
    main.run();
    if (failure) std::rethrow_exception(failure);
    return std::chrono::steady_clock::now() - start;
  }

  std::shared_ptr<caldreth::SlackAlerter> alerter(std::chrono::milliseconds timeout) {
    caldreth::SlackAlerter::Options options;
    options.post_timeout = timeout;
    options.posts = workers.get_executor();
    return caldreth::SlackAlerter::create(engine, webhook.url(), std::move(options));
  }

  std::size_t lines_with(std::string_view text) const {
    const auto lines = log.lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

  LogCapture log;
  testing::SlackWebhook webhook;
  asio::io_context main;
  asio::io_context workers;
  platform::http::Engine engine{workers.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{workers.get_executor()};
  std::thread worker{[this] { workers.run(); }};
};

// Alerts raised just before the exit are answered before it returns, late as the webhook is.
TEST_F(ExitTest, TheAlertsInFlightAreAnsweredBeforeTheExit) {
  webhook.delay_answers(300ms);
  auto slack = alerter(5s);
  const auto took = run([](std::shared_ptr<caldreth::SlackAlerter> slack) -> asio::awaitable<void> {
    co_await slack->alert_low_balance("Account", "devnet", 1, 15000);
    co_await slack->alert_low_native_balance("Payer", "Account", "devnet", 0.5, 10);
    EXPECT_EQ(slack->posts_in_flight(), 2U);
    co_await caldreth::before_exit(slack, nullptr);
  }(slack));
  EXPECT_EQ(webhook.post_count(), 2U);
  EXPECT_EQ(lines_with(kSent), 2U);
  EXPECT_EQ(slack->posts_in_flight(), 0U);
  EXPECT_LT(took, 5s);
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("Exiting with"))));
}

// A webhook that never answers holds the exit for the post time-out, no longer: a post that
// started during the wait and outlasts it is counted.
TEST_F(ExitTest, TheWaitEndsWithinThePostTimeOut) {
  webhook.never_answer();
  auto slack = alerter(600ms);
  const auto took = run([](std::shared_ptr<caldreth::SlackAlerter> slack) -> asio::awaitable<void> {
    co_await slack->send_alert("first");
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [slack]() -> asio::awaitable<void> {
          asio::steady_timer later(co_await asio::this_coro::executor, 300ms);
          co_await later.async_wait(asio::use_awaitable);
          co_await slack->send_alert("second");
        },
        asio::detached);
    co_await caldreth::before_exit(slack, nullptr);
  }(slack));
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 1500ms);
  // The second post for certain (the first ends by its time-out about when the wait does).
  EXPECT_EQ(lines_with("Slack alerts still being posted"), 1U);
  EXPECT_EQ(lines_with("WARN caldreth: Exiting with "), 1U);
}

// Rows that wait for ClickHouse when the process ends are not recorded: the exit says how many.
TEST_F(ExitTest, TheRowsWaitingForClickHouseAreCounted) {
  std::uint16_t port = 0;
  {
    asio::ip::tcp::acceptor probe(main, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  caldreth::Config config;
  config.clickhouse_url = fmt::format("http://127.0.0.1:{}", port);
  std::shared_ptr<const caldreth::ClickHouseMetrics> metrics =
      caldreth::ClickHouseMetrics::create(config, engine, workers.get_executor());
  ASSERT_NE(metrics, nullptr);
  caldreth::WithdrawalRequestRecord record;
  for (int i = 0; i < 3; ++i) {
    record.withdrawal_request_pda = fmt::format("Waiting{}", i);
    caldreth::record_status_change(metrics, record, "PENDING", "EXPIRED", "devnet");
  }
  for (int i = 0; i < 200 && metrics->rows_waiting() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(metrics->rows_waiting(), 3U);
  run(caldreth::before_exit(nullptr, metrics));
  EXPECT_EQ(lines_with("WARN caldreth: Exiting with 3 ClickHouse rows waiting in the retry buffer: they are not "
                       "recorded"),
            1U);
}

}  // namespace
