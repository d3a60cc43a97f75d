// The consumer loop against the test broker, with a deposit processor of the test's own that
// succeeds, fails or waits until the test lets it go.
#include "caldreth/consumer_loop.hpp"

#include "caldreth/tests/log_capture.hpp"
#include "common/amqp/amqp_connection.hpp"
#include "platform/amqp/tests/itest_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

namespace caldreth {
namespace {

namespace asio = boost::asio;
using amqp_itest::TestBroker;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Bodies of the test's own form, "span_id tx_id behaviour" with behaviour "ok", "fail" or "wait".
std::optional<std::pair<std::string, common::DataEnvelope>> parse_test_body(std::string_view body) {
  std::vector<std::string> words;
  std::size_t begin = 0;
  // The bound is inclusive so that the text after the last space becomes a word too. For "a b ok"
  // (size 6) the words start at 0, 2 and 4; the last find returns npos, min turns that into 6, and
  // begin becomes 7, which ends the loop. An empty body gives one empty word.
  while (begin <= body.size()) {
    const std::size_t end = std::min(body.find(' ', begin), body.size());
    words.emplace_back(body.substr(begin, end - begin));
    begin = end + 1;
  }
  // Two spaces in a row or a trailing space add an empty word, so such bodies are refused as well.
  if (words.size() != 3) return std::nullopt;
  common::DataEnvelope envelope;
  envelope.quorix_tx_id = words[1];
  envelope.program_id = words[2];  // carries the behaviour to the processor
  return std::pair{words[0], std::move(envelope)};
}

// What the test's processor saw and is told.
struct Processor {
  // Guards `calls` only. The counters are atomics because the test body polls them while handlers
  // are running.
  std::mutex mutex;
  std::map<std::string, int> calls;  // by tx id
  // Only ever grows, and counts a redelivered message again, so tests can wait for an exact number
  // of starts.
  std::atomic<int> started = 0;
  std::atomic<int> in_progress = 0;
  std::atomic<int> max_in_progress = 0;
  std::atomic<int> releases = 0;  // each lets one waiting processing finish
  std::atomic<bool> release_all = false;

  // Indexing inserts a zero for an id not seen yet, so polling before the first delivery reads 0
  // instead of failing. That is also why this method cannot be const.
  int calls_of(const std::string& tx) {
    const std::lock_guard lock(mutex);
    return calls[tx];
  }

  // Records the call, then acts on the behaviour word held in `program_id`. The envelope is taken
  // by reference, so the caller must keep it alive until the awaitable has finished.
  asio::awaitable<std::expected<void, platform::Error>> process(const common::DataEnvelope& envelope) {
    {
      // The lock has a block of its own so that it is released before the waiting below: a mutex
      // must not be held across a co_await, after which the coroutine may resume on another
      // thread.
      const std::lock_guard lock(mutex);
      ++calls[envelope.quorix_tx_id];
    }
    ++started;
    const int now = ++in_progress;
    int seen = max_in_progress.load();
    // A failed exchange reloads `seen`, so the loop ends once the maximum is at least `now`. With
    // now = 5 and seen = 3, if another handler stores 4 first, the exchange fails, seen becomes 4
    // and the next round stores 5.
    while (now > seen && !max_in_progress.compare_exchange_weak(seen, now)) {
    }
    if (envelope.program_id == "wait") {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (;;) {
        // Unlike a single release, this flag is not used up, so it lets every waiting processing
        // through, later ones included.
        if (release_all) break;
        int r = releases.load();
        // Takes exactly one release. If two handlers both read 1, one exchange sets it to 0 and
        // the other fails and sleeps again; the r > 0 test keeps the count from going negative.
        if (r > 0 && releases.compare_exchange_strong(r, r - 1)) break;
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    // Counted down before the result is returned, so a handler started in the freed slot cannot
    // push the maximum above the loop's limit.
    --in_progress;
    // Only "fail" gives an error; "ok", a released "wait" and any other word succeed.
    if (envelope.program_id == "fail") co_return std::unexpected(platform::Error("the ledger said no"));
    co_return std::expected<void, platform::Error>{};
  }
};

class ConsumerLoopTest : public ::testing::Test {
 protected:
  explicit ConsumerLoopTest(TestBroker::Vhost vhost = TestBroker::Vhost::shared) : broker_(vhost) {}

  // Runs the loop on a strand beside `body`; when the body returns, the loop is cancelled and the
  // test waits until it has let its handlers finish and ended.
  void run(const std::function<asio::awaitable<void>()>& body, bool test_parser = true) {
    // The limit of 5 is what the requeue test's expected counts rest on. Services and settings can
    // stay empty because the processor set below ignores them.
    DeliveryContext context = DeliveryContext::make(common::RetryManager(5), std::make_shared<InFlightDeposits>(),
                                                     DepositServices{}, DepositSettings{});
    // Without the test parser the context keeps the one that make() gave it, which is how the test
    // of unusable bodies reaches it.
    if (test_parser) context.parse_envelope = parse_test_body;
    // A plain lambda that hands back the awaitable of process(), not a coroutine itself, so no
    // suspended frame depends on the lambda's own captures.
    context.process_deposit = [this](const common::DataEnvelope& envelope, const DepositServices&,
                                     const DepositSettings&, bool) { return processor_.process(envelope); };
    // Shares the loop's own set, so a test can look at which deposits are in flight while the loop
    // runs.
    in_flight_ = context.in_flight_deposits;

    amqp_itest::run(
        [&]() -> asio::awaitable<void> {
          const auto executor = co_await asio::this_coro::executor;
          auto consumer = co_await common::AmqpConsumer::create(broker_.url(), exchange_, queue_, std::string(),
                                                                common::ExchangeKind::fanout(), common::FieldTable());
          CO_ASSERT(consumer.has_value());
          auto publisher = common::AmqpConnection::create(executor, broker_.url(), exchange_, std::nullopt);
          CO_ASSERT(publisher.has_value());
          // Points into a local of this coroutine, hence valid only while the body runs; it is
          // reset below before the local goes away.
          publisher_ = &*publisher;

          // The loop runs on this strand and the stop signal is emitted on it too, because a
          // cancellation signal must not be emitted while its slot is being used on another
          // thread.
          const auto strand = asio::make_strand(executor);
          asio::cancellation_signal stop;
          std::atomic<bool> ended = false;
          asio::co_spawn(strand, run_consumer_loop(*consumer, queue_, context),
                         asio::bind_cancellation_slot(stop.slot(), [&](const std::exception_ptr&) { ended = true; }));
          co_await body();
          asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
          // Handlers still in "wait" would otherwise never finish, and the loop, which lets its
          // handlers finish before ending, would not end either.
          processor_.release_all = true;
          // The completion handler writes to `ended` and the slot belongs to `stop`, both locals
          // here, so the coroutine must not return before the loop has ended.
          co_await until([&] { return ended.load(); });
          publisher_ = nullptr;
        },
        4);
  }

  // The body is taken by value so that the coroutine owns it across its suspension. The error text
  // is only built when the send failed.
  asio::awaitable<void> publish(std::string body) {
    auto sent = co_await publisher_->publish_message(std::string(), std::move(body), platform::amqp::AmqpProperties());
    EXPECT_TRUE(sent.has_value()) << sent.error().to_string();
  }

  // Polls until the condition holds; fails the test after a generous limit instead of hanging.
  static asio::awaitable<bool> until(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds returns without
    // sleeping. A timeout is a non-fatal failure: the tests here ignore the returned bool and
    // carry on to their later checks.
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "condition not reached";
        co_return false;
      }
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
  }

  // "ready unacknowledged" of the queue, from the broker.
  std::string queue_counts() const {
    // The line starts with the queue name and a separator, which are cut off, leaving for example
    // "0\t1" for one unacknowledged message. With no line for the queue the result is empty, which
    // matches none of the expected counts, so polling goes on.
    const std::string line = broker_.list_one("queues", queue_, "messages_ready messages_unacknowledged");
    return line.empty() ? line : line.substr(queue_.size() + 1);
  }

  std::size_t count_lines(std::string_view text) const {
    std::size_t n = 0;
    // Counts matching lines, not matches: a line that holds the text twice counts once.
    for (const auto& line : logs_.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // Must be declared before the two names below, whose initialisers call it; members are
  // initialised in order of declaration.
  TestBroker broker_;
  const std::string exchange_ = broker_.name("deposits");
  const std::string queue_ = broker_.name("deposit-queue");
  // The level has to let INFO through, since the tests wait for the "Started consuming" line.
  caldreth_test::LogCapture logs_{"info"};
  Processor processor_;
  std::shared_ptr<InFlightDeposits> in_flight_;
  const common::AmqpConnection* publisher_ = nullptr;
};

TEST_F(ConsumerLoopTest, BodiesThatAreNoUsableEnvelopeAreAcknowledgedAndDropped) {
  run(
      [&]() -> asio::awaitable<void> {
        co_await until([&] { return count_lines("Started consuming messages from '" + queue_ + "'") == 1; });
        // The byte c3 opens a two-byte sequence, but 28 is no continuation byte. It stands after
        // 25 ASCII bytes, hence the index 25 in the expected warning.
        co_await publish("{\"span_id\": \"s\", \"bad\": \"\xc3\x28\"}");
        co_await publish("not json at all");
        co_await publish("{\"event_payload_publishing_source\": \"DepositIndexer\"}");
        co_await until([&] { return count_lines("Invalid UTF-8 payload") == 1; });
        co_await until([&] { return queue_counts() == "0\t0"; });
      },
      /*test_parser=*/false);
  EXPECT_THAT(logs_.lines(),
              Contains("WARN caldreth: Invalid UTF-8 payload: invalid utf-8 sequence of 1 bytes from index 25"));
  EXPECT_EQ(processor_.started, 0);
}

TEST_F(ConsumerLoopTest, ADuplicateOfADepositInProgressIsAcknowledgedAndSkipped) {
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return count_lines("Started consuming") == 1; });
    co_await publish("span-1 tx-dup wait");
    // The second message is a duplicate only while the first is in progress, so its start is
    // awaited before publishing. Processed by mistake, the "ok" body would finish at once and
    // raise the call count to 2.
    co_await until([&] { return processor_.started == 1; });
    co_await publish("span-2 tx-dup ok");
    co_await until([&] { return count_lines("Deposit already in-flight, skipping duplicate deposit_tx=tx-dup") == 1; });
    // The duplicate is settled while the first is still being processed.
    co_await until([&] { return queue_counts() == "0\t1"; });
    EXPECT_TRUE(in_flight_->contains("tx-dup"));
    ++processor_.releases;
    co_await until([&] { return queue_counts() == "0\t0"; });
    // Awaited on its own because an empty queue does not show that the id has already left the
    // set.
    co_await until([&] { return !in_flight_->contains("tx-dup"); });
  });
  EXPECT_EQ(processor_.calls_of("tx-dup"), 1);
}

TEST_F(ConsumerLoopTest, AFailingDeliveryIsRequeuedUpToTheLimitThenDropped) {
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return count_lines("Started consuming") == 1; });
    co_await publish("span-f tx-f fail");
    co_await until([&] { return count_lines("Exceeded max NACK retries (5). ACKing message to drop.") == 1; });
    co_await until([&] { return queue_counts() == "0\t0"; });
  });
  // One first delivery and five requeues make six; the sixth failure finds the retries used up and
  // is acknowledged instead.
  EXPECT_EQ(processor_.calls_of("tx-f"), 6);
  EXPECT_EQ(count_lines("ERROR caldreth: Failed to process envelope: the ledger said no"), 6U);
}

TEST_F(ConsumerLoopTest, NeverMoreThan32DeliveriesAreInProgress) {
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return count_lines("Started consuming") == 1; });
    // Each message has its own tx id, otherwise the duplicate check would skip all but the first.
    for (int i = 0; i < 40; ++i) co_await publish(fmt::format("span-{} tx-{} wait", i, i));
    co_await until([&] { return processor_.started == 32; });
    // The broker holds the other 8 back: the local limit and the prefetch count agree.
    co_await until([&] { return queue_counts() == "8\t32"; });
    EXPECT_EQ(processor_.started, 32);
    ++processor_.releases;
    // One release frees one slot, so exactly one of the held back messages starts. `started` is a
    // running total, hence 33 with 32 in progress.
    co_await until([&] { return processor_.started == 33; });
    processor_.release_all = true;
    co_await until([&] { return queue_counts() == "0\t0"; });
  });
  EXPECT_EQ(processor_.started, 40);
  EXPECT_EQ(processor_.max_in_progress, 32);
}

// The broker cancels the consumer when its queue is deleted: the stream ends at once (the loop
// asked to be told), the loop declares the queue and its binding again, and later deposits are
// consumed.
TEST_F(ConsumerLoopTest, AQueueDeletedUnderTheConsumerIsNoticedAndDeclaredAgain) {
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return count_lines("Started consuming") == 1; });
    co_await publish("span-1 tx-before ok");
    co_await until([&] { return processor_.calls_of("tx-before") == 1; });

    broker_.delete_queue(queue_);
    co_await until([&] { return count_lines("WARN caldreth: AMQP consumer stream ended, reconnecting in 2s") == 1; });
    // Publishing must wait for the second start: a fanout exchange drops a message when no queue
    // is bound to it.
    co_await until([&] { return count_lines("Started consuming") == 2; });
    co_await publish("span-2 tx-after ok");
    co_await until([&] { return processor_.calls_of("tx-after") == 1; });
    co_await until([&] { return queue_counts() == "0\t0"; });
  });
  EXPECT_EQ(count_lines("ERROR caldreth: Consumer delivery error: the broker cancelled the consumer"), 1U);
  EXPECT_EQ(count_lines("AMQP consumer unavailable"), 0U);
}

// These tests close connections and change permissions, so they run on a vhost of their own
// instead of the shared one.
class ConsumerLoopReconnectTest : public ConsumerLoopTest {
 protected:
  ConsumerLoopReconnectTest() : ConsumerLoopTest(TestBroker::Vhost::own) {}
};

TEST_F(ConsumerLoopReconnectTest, DrainsThenReconnectsAfterTheBrokerDropsTheConnection) {
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return count_lines("Started consuming") == 1; });
    co_await publish("span-r tx-r wait");
    co_await until([&] { return processor_.started == 1; });

    broker_.close_connections();
    co_await until([&] { return count_lines("ERROR caldreth: Consumer delivery error: ") == 1; });
    // Give a loop that does not wait for its handlers the chance to show it.
    asio::steady_timer grace(co_await asio::this_coro::executor, 500ms);
    co_await grace.async_wait(asio::use_awaitable);
    // The handler still waits for its release, so the loop must not have moved on to reconnecting
    // yet.
    EXPECT_EQ(count_lines("AMQP consumer stream ended, reconnecting in 2s"), 0U);

    // The handler finishes; its acknowledgement on the closed channel fails; then the loop
    // reconnects and the broker delivers the unsettled message again.
    ++processor_.releases;
    co_await until([&] { return count_lines("WARN caldreth: AMQP consumer stream ended, reconnecting in 2s") == 1; });
    co_await until([&] { return count_lines("INFO caldreth: Started consuming messages from '" + queue_ + "'") == 2; });
    co_await until([&] { return processor_.calls_of("tx-r") == 2; });
    // The first release was used up by the first delivery, so the redelivered message needs
    // another.
    ++processor_.releases;
    co_await until([&] { return queue_counts() == "0\t0"; });
  });
  EXPECT_EQ(count_lines("WARN common::amqp: Failed to ACK message: "), 1U);
  const auto lines = logs_.lines();
  const auto error = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Consumer delivery error") != std::string::npos;
  });
  const auto ack = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("Failed to ACK message") != std::string::npos; });
  const auto ended = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("AMQP consumer stream ended") != std::string::npos;
  });
  // Iterators into the same vector compare by position, which gives the order of the log lines. If
  // the error or the ACK line is missing, its search returns end() and the check fails as well.
  EXPECT_TRUE(error < ack && ack < ended) << ::testing::PrintToString(lines);
}

TEST_F(ConsumerLoopReconnectTest, RetriesEveryTwoSecondsWhileNoConsumerCanBeHad) {
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return count_lines("Started consuming") == 1; });
    // The test user may no longer read the queue: consuming is refused until it may again.
    broker_.set_permissions(".*", ".*", "^$");
    // Consuming has to be asked for anew for the refusal to show, so the running consumer's
    // connection is closed after the permissions have changed.
    broker_.close_connections();
    // Two warnings show that the loop keeps trying; a single one could come from a loop that gave
    // up.
    co_await until([&] { return count_lines("AMQP consumer unavailable (") >= 2; });
    EXPECT_EQ(count_lines("Started consuming"), 1U);
    broker_.set_permissions(".*", ".*", ".*");
    co_await until([&] { return count_lines("Started consuming") == 2; });
  });
  for (const auto& line : logs_.lines()) {
    if (line.find("AMQP consumer unavailable") == std::string::npos) continue;
    EXPECT_THAT(line, HasSubstr("WARN caldreth: AMQP consumer unavailable ("));
    EXPECT_THAT(line, HasSubstr("), retrying in 2s"));
    EXPECT_THAT(line, Not(HasSubstr("guest:guest")));
  }
}

// The warning names what failed by its own message; the causes below it (the broker's refusal)
// stay out of the line.
TEST_F(ConsumerLoopReconnectTest, TheUnavailableWarningShowsTheTopLevelMessageOnly) {
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return count_lines("Started consuming") == 1; });
    // The exchange may no longer be declared by the test user.
    broker_.set_permissions("^$", ".*", "^$");
    broker_.close_connections();
    co_await until([&] { return count_lines("AMQP consumer unavailable (") >= 1; });
    broker_.set_permissions(".*", ".*", ".*");
    co_await until([&] { return count_lines("Started consuming") == 2; });
  });
  const auto lines = logs_.lines();
  const auto warned = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("AMQP consumer unavailable") != std::string::npos;
  });
  // Stops the test before the iterator is dereferenced below if no such line was logged.
  ASSERT_NE(warned, lines.end());
  // The closing bracket follows the message directly, so a cause appended to it would break the
  // match.
  EXPECT_THAT(*warned, ::testing::EndsWith(
                           "WARN caldreth: AMQP consumer unavailable ([AmqpConsumerClient] Failed to declare exchange), "
                           "retrying in 2s"));
}

}  // namespace
}  // namespace caldreth
