/*
 * Drives finalize_delivery and RetryManager without a broker: a fake acknowledger writes each
 * channel operation down as text and the fixture captures log lines, so the tests can compare
 * whole sequences of calls, log output and counts. A failed delivery is handed back with requeue
 * until its key's count passes the limit of 5; the next failure is acknowledged to drop it, and
 * its count is forgotten. The counts live in a RetryManager that outlasts the single settlement,
 * so repeated settlements within one test act like redeliveries of the same message. The last two
 * tests use RetryManager alone, one of them from several threads.
 */
#include "common/amqp/finalize_delivery.hpp"
#include "common/amqp/retry_manager.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using common::RetryManager;

// Records what the delivery asked of its channel; fails the operations it is told to fail.
class FakeAcknowledger final : public platform::amqp::AmqpAcknowledger {
 public:
  asio::awaitable<std::expected<void, platform::Error>> ack(std::uint64_t tag, bool multiple) override {
    // Recorded before the outcome is decided, so an operation that fails still shows up in the
    // calls.
    calls.push_back(fmt::format("ack {}{}", tag, multiple ? " multiple" : ""));
    co_return outcome();
  }
  asio::awaitable<std::expected<void, platform::Error>> nack(std::uint64_t tag, bool multiple,
                                                             bool requeue) override {
    calls.push_back(fmt::format("nack {}{}{}", tag, multiple ? " multiple" : "", requeue ? " requeue" : ""));
    co_return outcome();
  }

  std::vector<std::string> calls;
  std::deque<bool> fail_next;  // front: whether the next operation fails

 private:
  // Uses up one entry of fail_next per operation, and an empty queue means success. With {true}
  // the first operation fails and later ones succeed.
  std::expected<void, platform::Error> outcome() {
    bool fail = !fail_next.empty() && fail_next.front();
    if (!fail_next.empty()) fail_next.pop_front();
    // The context is printed in front of the cause, which gives the "AMQP connection lost: channel
    // closed" that the expected log lines end with.
    if (fail) return std::unexpected(platform::Error("channel closed").context("AMQP connection lost"));
    return {};
  }
};

class FinalizeDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lowest level is let through, so an empty `lines` means that nothing at all was logged.
    auto parsed = platform::log::Filter::parse("trace");
    // The clock is pinned to the epoch so that whole lines, timestamp included, can be compared.
    // The sink keeps a pointer to this fixture.
    platform::log::install(platform::log::Settings{
        std::move(parsed.filter), false, [this](std::string_view line) { lines.emplace_back(line); },
        [] { return std::chrono::system_clock::time_point{}; }});
  }
  // Swaps out the sink that points at this fixture; a line logged after the fixture is gone would
  // otherwise write into a destroyed vector.
  void TearDown() override { platform::log::install(platform::log::Settings{platform::log::Filter(), false, {}, {}}); }

  // Settles a delivery with tag 7 and returns what it asked of the channel.
  std::vector<std::string> settle(bool failed, std::optional<std::string> key, std::deque<bool> fail_next = {}) {
    auto acker = std::make_shared<FakeAcknowledger>();
    acker->fail_next = std::move(fail_next);
    platform::amqp::AmqpDelivery delivery("body", 7, false, "ex", "", acker);
    // run() returns once the coroutine has finished, so the delivery outlives it and the recorded
    // calls are complete when they are returned.
    asio::io_context io;
    asio::co_spawn(io, common::finalize_delivery(delivery, failed, retries, std::move(key)), asio::detached);
    io.run();
    return acker->calls;
  }

  // The level is right-aligned to five characters: WARN gets one more space in front than ERROR.
  static std::string line(std::string_view level, std::string_view message) {
    return fmt::format("1970-01-01T00:00:00.000000Z {:>5} common::amqp: {}\n", level, message);
  }

  // Shared by all settle calls of one test, while each test starts with no counts because it gets
  // a new fixture.
  RetryManager retries{5};
  std::vector<std::string> lines;
};

using Calls = std::vector<std::string>;

TEST_F(FinalizeDelivery, SixFailuresRequeueFiveTimesThenDrop) {
  for (std::uint32_t n = 1; n <= 5; ++n) {
    EXPECT_EQ(settle(true, "span"), Calls{"nack 7 requeue"}) << "failure " << n;
    EXPECT_EQ(retries.attempts("span"), n);
  }
  EXPECT_TRUE(lines.empty());
  // The sixth failure would make the count 6, which is over 5, so the message is acknowledged
  // instead of requeued.
  EXPECT_EQ(settle(true, "span"), Calls{"ack 7"});
  EXPECT_EQ(lines, std::vector<std::string>{line("ERROR", "Exceeded max NACK retries (5). ACKing message to drop.")});
  EXPECT_EQ(retries.attempts("span"), std::nullopt);
  // A later failure of the same key starts again at 1.
  EXPECT_EQ(settle(true, "span"), Calls{"nack 7 requeue"});
  EXPECT_EQ(retries.attempts("span"), 1u);
}

TEST_F(FinalizeDelivery, SuccessAcksAndForgetsOnlyItsOwnKey) {
  for (int i = 0; i < 3; ++i) settle(true, "span");
  settle(true, "other");
  // "span" stands at 3 here; the success removes that entry, so the next failure below counts 1
  // rather than 4.
  EXPECT_EQ(settle(false, "span"), Calls{"ack 7"});
  EXPECT_EQ(retries.attempts("span"), std::nullopt);
  EXPECT_EQ(retries.attempts("other"), 1u);
  EXPECT_EQ(settle(true, "span"), Calls{"nack 7 requeue"});
  EXPECT_EQ(retries.attempts("span"), 1u);

  // Without a key the counts are left alone.
  EXPECT_EQ(settle(false, std::nullopt), Calls{"ack 7"});
  EXPECT_EQ(retries.attempts("span"), 1u);
  EXPECT_EQ(retries.attempts("other"), 1u);
  EXPECT_TRUE(lines.empty());
}

TEST_F(FinalizeDelivery, FailedSettlementsAreLoggedAndCountsBehaveAsIfTheyWorked) {
  struct Case {
    const char* name;
    // Counts put in place before the settlement under test, which adds its own failure on top.
    int failures_before;  // failures of "span" already counted
    bool failed;
    std::deque<bool> fail_next;
    Calls calls;
    std::vector<std::string> lines;
    std::optional<std::uint32_t> count_after;
  };
  // The second case starts at 1, so its failure is attempt 2, and 2 stays although the nack did
  // not get through. The third starts at 5, so its failure is the sixth: the drop is logged as an
  // error first, then the failed ack as a warning, and the count is gone all the same.
  const std::vector<Case> cases = {
      {"ack after success", 2, false, {true}, {"ack 7"},
       {line("WARN", "Failed to ACK message: AMQP connection lost: channel closed")}, std::nullopt},
      {"nack keeps the count", 1, true, {true}, {"nack 7 requeue"},
       {line("WARN", "Failed to NACK message (attempt 2): AMQP connection lost: channel closed")}, 2u},
      {"dropping ack still forgets", 5, true, {true}, {"ack 7"},
       {line("ERROR", "Exceeded max NACK retries (5). ACKing message to drop."),
        line("WARN", "Failed to ACK message after max retries: AMQP connection lost: channel closed")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one manager and one list of lines. Without this reset the count of 2 left by
    // the second case would add to the five of the third.
    retries.reset("span");
    // Raises the count directly, with no channel operation and no log line.
    for (int i = 0; i < c.failures_before; ++i) retries.next_attempt("span");
    lines.clear();
    EXPECT_EQ(settle(c.failed, "span", c.fail_next), c.calls);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(retries.attempts("span"), c.count_after);
  }
  // The failed negative acknowledgement left its count: the next failure counts on from it.
  retries.reset("span");
  settle(true, "span", {true});
  EXPECT_EQ(settle(true, "span"), Calls{"nack 7 requeue"});
  EXPECT_EQ(retries.attempts("span"), 2u);
}

// Each requeue waits first, the wait growing with the count (the last one repeats); the delivery
// is handed back only after its wait. Success and the drop do not wait.
TEST_F(FinalizeDelivery, ARequeueWaitsItsGrowingPauseFirst) {
  using std::chrono::milliseconds;
  // Attempts 1, 2 and 3 take the three pauses in turn; attempts 4 and 5 are past the end of the
  // list and take 15000 again.
  retries = RetryManager(5, {milliseconds(2000), milliseconds(5000), milliseconds(15000)});
  auto acker = std::make_shared<FakeAcknowledger>();
  platform::amqp::AmqpDelivery delivery("body", 7, false, "ex", "", acker);
  std::vector<std::string> events;  // the pauses and the settlements, in order
  // Notes the requested delay and returns at once, so the test takes no real time.
  const common::RequeuePause pause = [&](milliseconds delay) -> asio::awaitable<void> {
    events.push_back(fmt::format("pause {}", delay.count()));
    co_return;
  };
  std::vector<common::Settlement> settled;
  const auto settle_once = [&](bool failed) {
    asio::io_context io;
    asio::co_spawn(io, common::finalize_delivery(delivery, failed, retries, std::string("span"), pause),
                   [&](std::exception_ptr, common::Settlement s) { settled.push_back(s); });
    io.run();
    for (auto& call : acker->calls) events.push_back(std::move(call));
    // One acknowledger serves all the rounds, so its calls must be emptied or the next round would
    // report them again.
    acker->calls.clear();
  };
  // Five requeues and one drop. The drop has cleared the count, and the success that follows is a
  // plain ack.
  for (int i = 0; i < 6; ++i) settle_once(true);
  settle_once(false);
  EXPECT_EQ(events, (std::vector<std::string>{"pause 2000", "nack 7 requeue", "pause 5000", "nack 7 requeue",
                                              "pause 15000", "nack 7 requeue", "pause 15000", "nack 7 requeue",
                                              "pause 15000", "nack 7 requeue", "ack 7", "ack 7"}));
  using S = common::Settlement;
  EXPECT_EQ(settled, (std::vector<S>{S::requeued, S::requeued, S::requeued, S::requeued, S::requeued, S::dropped,
                                     S::acknowledged}));
}

// If two threads could read the same count before either stored its own, the sorted list would
// hold a duplicate and miss a number from 1 to 4000.
TEST(RetryManager, ConcurrentFailuresOfOneKeyGetDistinctConsecutiveCounts) {
  RetryManager retries(5);
  RetryManager shared(retries.shared_attempts(), 5);  // a copy of the handle sees the same counts
  constexpr int threads = 8;
  constexpr int per_thread = 500;
  std::mutex mutex;
  std::vector<std::uint32_t> seen;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Even threads count through one manager and odd threads through the other, so both handles
      // compete for the same key.
      const RetryManager& m = t % 2 == 0 ? retries : shared;
      std::vector<std::uint32_t> mine;
      for (int i = 0; i < per_thread; ++i) {
        // Collected per thread and merged at the end, so the test's own mutex does not line the
        // counting calls up one after another.
        mine.push_back(m.next_attempt("span"));
        // Keys of this thread's own, so that entries are added while other threads are counting
        // "span".
        m.next_attempt(fmt::format("key-{}-{}", t, i % 7));
      }
      std::lock_guard lock(mutex);
      seen.insert(seen.end(), mine.begin(), mine.end());
    });
  }
  for (auto& w : workers) w.join();
  std::sort(seen.begin(), seen.end());
  std::vector<std::uint32_t> expected(threads * per_thread);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint32_t>(i + 1);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(shared.attempts("span"), threads * per_thread);
  // 500 is 71 times 7 with 3 left over, so the remainders 0, 1 and 2 come up 72 times and the
  // others 71; remainder 2 gives 72. Thread 3 counted through `shared`, and the result is read
  // through `retries`.
  EXPECT_EQ(retries.attempts("key-3-2"), std::uint32_t(per_thread / 7 + (2 < per_thread % 7 ? 1 : 0)));
}

TEST(RetryManager, ResetRemovesOnlyThatKey) {
  RetryManager retries(5);
  EXPECT_EQ(retries.next_attempt("a"), 1u);
  EXPECT_EQ(retries.next_attempt("a"), 2u);
  EXPECT_EQ(retries.next_attempt("b"), 1u);
  retries.reset("a");
  // Resetting a key that has no count must change nothing for the others.
  retries.reset("never-seen");
  EXPECT_EQ(retries.attempts("a"), std::nullopt);
  EXPECT_EQ(retries.attempts("b"), 1u);
  EXPECT_EQ(retries.next_attempt("a"), 1u);
  EXPECT_EQ(retries.max_retries(), 5u);
}

}  // namespace
