/*
 * Checks the backoff applied when a withdrawal request is deferred for a zero balance. The first
 * tests cover the pure part, where a row's retry count gives the attempt number, estimated age,
 * delay and exhausted flag, and these give the texts. The fixture then runs the whole decision
 * with a Slack double and a failing database, and checks the three things it produces: the
 * returned outcome, the log lines and the alerts.
 */
#include "caldreth/processors/zero_balance_deferral.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <exception>
#include <limits>
#include <optional>

#include "caldreth/repository.hpp"
#include "caldreth/slack_alerter.hpp"
#include "caldreth/tests/log_capture.hpp"
#include "common/pg_pool.hpp"
#include "platform/http/engine.hpp"
#include "testing/slack_webhook.hpp"

namespace {

namespace asio = boost::asio;
using caldreth::ProcessRequestResult;
using caldreth::ZeroBalanceSchedule;
using caldreth_test::LogCapture;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();

// Fields are attempt, estimated age, delay and exhausted. The attempt is retry_count + 1, and the
// age is the sum of the delays so far: attempt 4 gives 30 + 60 + 120 + 240 = 450. Attempt 14
// reaches 3450, still under the 3600 limit; attempt 15 adds 300, giving 3750, and is exhausted.
// From there the age stays at 3750 however large the count is.
TEST(ZeroBalanceSchedule, FollowsTheRowsRetryCount) {
  struct Case {
    std::int32_t retry_count;
    ZeroBalanceSchedule expected;
  };
  const Case cases[] = {
      {0, {1, 30, 30, false}},
      {1, {2, 90, 60, false}},
      {2, {3, 210, 120, false}},
      {3, {4, 450, 240, false}},
      {4, {5, 750, 300, false}},
      {5, {6, 1050, 300, false}},
      {13, {14, 3450, 300, false}},
      // The estimated age reaches its limit before the attempt count does.
      {14, {15, 3750, 300, true}},
      {18, {19, 3750, 300, true}},
      {19, {20, 3750, 300, true}},
      {1000, {1001, 3750, 300, true}},
      // The count cannot grow past the largest value it can be stored as.
      {kMaxInt, {kMaxInt, 3750, 300, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caldreth::zero_balance_schedule(c.retry_count), c.expected) << "retry_count " << c.retry_count;
  }
}

// The delay is 30 * 2^(attempts - 1), capped at 300: attempt 4 gives 240, and attempt 5 would give
// 480 but gets 300. Zero and negative counts are treated like the first attempt, and the large
// counts check that the doubling holds at the cap instead of overflowing.
TEST(ZeroBalanceSchedule, DelayDoublesFromThirtySecondsUpToFiveMinutes) {
  const std::pair<std::int32_t, std::uint64_t> cases[] = {
      {std::numeric_limits<std::int32_t>::min(), 30},
      {-3, 30},
      {0, 30},
      {1, 30},
      {2, 60},
      {3, 120},
      {4, 240},
      {5, 300},
      {16, 300},
      {17, 300},
      {18, 300},
      {kMaxInt, 300},
  };
  for (const auto& [attempts, delay] : cases) {
    EXPECT_EQ(caldreth::zero_balance_retry_delay_secs(attempts), delay) << "attempts " << attempts;
  }
}

TEST(ZeroBalanceSchedule, Texts) {
  const ZeroBalanceSchedule first{1, 30, 30, false};
  EXPECT_EQ(caldreth::zero_balance_deferral_text(first, "AtaAddr", "EXPIRED"),
            "Zero-balance deferral (attempts=1, age_secs=30, receiver_ata=AtaAddr, onchain_status=EXPIRED)");
  // The same values as a row with retry_count 14. The age can pass max_age_secs because it grows
  // by whole delays, from 3450 to 3750.
  const ZeroBalanceSchedule last{15, 3750, 300, true};
  EXPECT_EQ(caldreth::zero_balance_exhaustion_text(last, "AtaAddr", "CLAIMED"),
            "Zero-balance deferral exhausted (attempts=15, age_secs=3750, max_retries=20, max_age_secs=3600, "
            "receiver_ata=AtaAddr, onchain_status=CLAIMED)");
}

// The decision with a Slack webhook double and a database that cannot be reached, so that every
// save of the deferral text fails.
class ZeroBalanceDecision : public ::testing::Test {
 protected:
  ZeroBalanceDecision() {
    auto pool = common::create_pg_pool(context.get_executor(), "postgresql://caldreth@127.0.0.1:1/caldreth");
    EXPECT_TRUE(pool.has_value()) << pool.error().to_string();
    repository.emplace(std::move(*pool), "multichain_receiver_devnet", "withdrawal_requests_devnet",
                       "subsidy_payments_devnet");
    alerter = caldreth::SlackAlerter::create(engine, webhook.url());
    record.withdrawal_request_pda = "ReqPda";
    record.multichain_receiver_pda = "RecvPda";
    record.quorix_tx_signature = "TxSig";
    record.chain_id = 8453;
    record.status = "EXPIRED";
  }

  // Runs one decision to its end and returns its outcome. The on-chain status is passed separately
  // from record.status, so a test can vary it alone.
  ProcessRequestResult::Outcome decide(std::int32_t retry_count, std::string onchain_status = "EXPIRED") {
    record.retry_count = retry_count;
    std::optional<ProcessRequestResult::Outcome> out;
    std::exception_ptr failure;
    // The handler may capture locals by reference because run() below does not return before the
    // coroutine has completed.
    asio::co_spawn(
        context,
        caldreth::decide_zero_balance_deferral(record, "AtaAddr", onchain_status, *repository, *alerter, "devnet"),
        [&](std::exception_ptr e, ProcessRequestResult::Outcome o) {
          failure = e;
          out = std::move(o);
        });
    // A context that has run out of work stays stopped, and run() would return at once. Without
    // this a second decide() in the same test would leave out empty.
    context.restart();
    context.run();
    // Must come before out is read: after an exception the outcome passed to the handler is just a
    // default value.
    if (failure) std::rethrow_exception(failure);
    return *out;
  }

  LogCapture log{"caldreth::processors=info"};
  // Declared before the engine, which takes its executor during construction, and before the
  // repository and alerter, so that it is destroyed after them.
  asio::io_context context;
  platform::http::Engine engine{context.get_executor()};
  testing::SlackWebhook webhook;
  // Optional because it needs the pool, which is created in the constructor body.
  std::optional<caldreth::MultichainReceiverRepository> repository;
  std::shared_ptr<caldreth::SlackAlerter> alerter;
  caldreth::WithdrawalRequestRecord record;
};

// A failed save is logged but does not change the result: the outcome is still a retry after 30
// seconds, the delay of attempt 1.
TEST_F(ZeroBalanceDecision, FirstAttemptAlertsAndIsRetriedEvenWhenItsTextCannotBeSaved) {
  EXPECT_EQ(decide(0), ProcessRequestResult::Outcome(ProcessRequestResult::Retry{30}));

  const auto posts = webhook.posts();
  // Must stop the test on failure, since posts[0] is read next.
  ASSERT_EQ(posts.size(), 1U);
  EXPECT_EQ(posts[0].json.at("text").as_string(),
            ":rotating_light: *Critical Error* :rotating_light:\n\n*Network:* `devnet`\n*Error Type:* `Zero Balance "
            "Deferral (First Seen)`\n*Context:* `withdrawal_request_pda: ReqPda\nmultichain_receiver_pda: "
            "RecvPda\nchain_id: 8453\nstatus: EXPIRED`\n*Error:* ```Zero-balance deferral (attempts=1, age_secs=30, "
            "receiver_ata=AtaAddr, onchain_status=EXPIRED)```\n\n:warning: Immediate attention may be required.");
  const auto lines = log.lines();
  EXPECT_THAT(lines, Contains("WARN caldreth::processors::withdrawal_monitor: Zero-balance deferral: scheduling "
                              "retry with backoff pda=ReqPda receiver_ata=AtaAddr onchain_status=EXPIRED attempts=1 "
                              "age_secs=30 retry_delay_secs=30"));
  // Matches just the start of the line, as the database's own error text follows. A count of one
  // also shows that the save is tried once and not repeated.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                "ERROR caldreth::processors::withdrawal_monitor: Failed to save "
                                "zero-balance retry state to DB withdrawal_request_pda=ReqPda error=");
                          }),
            1);
}

// The alert belongs to attempt 1, so neither call posts one. A retry_count of 13 is the last that
// still retries: attempt 14 has an age of 3450.
TEST_F(ZeroBalanceDecision, LaterAttemptsOfAnyCauseAdvanceTheScheduleWithoutAlert) {
  // Three earlier retries for other reasons: this is attempt 4.
  EXPECT_EQ(decide(3, "PENDING"), ProcessRequestResult::Outcome(ProcessRequestResult::Retry{240}));
  EXPECT_EQ(decide(13, "CLAIMED"), ProcessRequestResult::Outcome(ProcessRequestResult::Retry{300}));
  EXPECT_EQ(webhook.post_count(), 0U);
}

TEST_F(ZeroBalanceDecision, GivesUpAtTheAgeLimitWithoutWritingOrAlerting) {
  for (const std::int32_t retry_count : {14, kMaxInt}) {
    // Each round must start with an empty log, because the check below expects exactly one line.
    // That also shows no save was tried, as a failing save would log a line of its own.
    log.clear();
    const auto outcome = decide(retry_count, "CLAIMED");
    // Mirrors the schedule's cap; kMaxInt + 1 would overflow a signed integer.
    const auto attempts = retry_count == kMaxInt ? kMaxInt : retry_count + 1;
    EXPECT_EQ(outcome, ProcessRequestResult::Outcome(ProcessRequestResult::ZeroBalanceExhausted{
                           fmt::format("Zero-balance deferral exhausted (attempts={}, age_secs=3750, max_retries=20, "
                                       "max_age_secs=3600, receiver_ata=AtaAddr, onchain_status=CLAIMED)",
                                       attempts)}));
    EXPECT_THAT(log.lines(),
                ::testing::ElementsAre(fmt::format(
                    "ERROR caldreth::processors::withdrawal_monitor: CRITICAL: Zero-balance deferral limit reached, "
                    "manual intervention required pda=ReqPda attempts={} age_secs=3750 max_retries=20 "
                    "max_age_secs=3600",
                    attempts)));
  }
  // The alert of an exhausted row is the caller's, when it writes the row.
  EXPECT_EQ(webhook.post_count(), 0U);
}

}  // namespace
