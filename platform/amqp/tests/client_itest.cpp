/*
 * Exercises the AMQP client and its connection pool against a live RabbitMQ node, with a silent
 * socket and a closed port standing in for peers that never answer. The coroutine tests run
 * through amqp_itest::run, which drives them on worker threads and rethrows what they threw, so a
 * failed setup step surfaces as an exception from must and ends the test. Expected failures are
 * instead kept as std::expected values and checked for their exact text. Routes, consumers and
 * publishes each get a channel of their own, so a channel the broker closes does not disturb the
 * next step. Queue counts read through rabbitmqctl confirm from the broker's side what the client
 * reports.
 */
#include "platform/amqp/client.hpp"
#include "platform/amqp/core.hpp"
#include "platform/amqp/pool.hpp"
#include "platform/log/log.hpp"
#include "platform/amqp/tests/itest_support.hpp"

#include "platform/async/when_all.hpp"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using amqp_itest::TestBroker;
using platform::amqp::AmqpBrokerConnection;
using platform::amqp::AmqpChannel;
using platform::amqp::AmqpConnectionPool;
using platform::amqp::AmqpDeliveryStream;
using testing::HasSubstr;
using testing::Not;

// Turns a failed result into an exception, which unwinds the calling coroutine and is rethrown by
// amqp_itest::run. The value is moved out, so move-only results such as channels and leases can
// pass through.
template <class T>
T must(std::expected<T, platform::Error> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}
// Separate overload because a void result has no value to move out, which the template's return
// statement needs.
inline void must(std::expected<void, platform::Error> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().to_string()));
}

// The URL must parse: the result of parse_amqp_uri is dereferenced without a check. Failures to
// connect are thrown with the prefix "connect: ".
asio::awaitable<std::shared_ptr<AmqpBrokerConnection>> connect(const std::string& url) {
  co_return must(co_await AmqpBrokerConnection::open(*platform::amqp::parse_amqp_uri(url)), "connect");
}

// A durable-free exchange and queue bound with `key`, on a fresh channel.
asio::awaitable<void> declare_route(AmqpBrokerConnection& c, const std::string& exchange, const std::string& queue,
                                    const std::string& key) {
  // This channel lives only until the coroutine returns. The exchange, queue and binding stay
  // behind on the broker, where consume and publish reach them over other channels.
  auto ch = must(co_await c.open_channel(), "open channel");
  platform::amqp::AmqpExchangeOptions exchange_options;
  platform::amqp::AmqpQueueOptions queue_options;
  must(co_await ch.exchange_declare(exchange, "direct", exchange_options, {}), "declare exchange");
  must(co_await ch.queue_declare(queue, queue_options, {}), "declare queue");
  must(co_await ch.queue_bind(queue, exchange, key, {}), "bind");
}

// Starts a consumer on a channel of its own and moves that channel into the stream, so destroying
// the stream also gives up the channel and whatever was unsettled on it.
asio::awaitable<AmqpDeliveryStream> consume(AmqpBrokerConnection& c, const std::string& queue,
                                            std::uint16_t prefetch) {
  auto ch = must(co_await c.open_channel(), "open channel");
  // The limit must be set before consuming: with the global flag false, RabbitMQ applies it to
  // consumers started afterwards on this channel. The same number is handed to the stream below.
  must(co_await ch.basic_qos(prefetch, false), "qos");
  platform::amqp::AmqpConsumeOptions options;
  co_return must(co_await AmqpChannel::consume(std::move(ch), queue, "", options, {}, prefetch), "consume");
}

// Sends without waiting for a broker confirmation: success means the client took the message, not
// that it was routed or that the exchange exists. Tests that need the broker's verdict use
// publish_confirmed instead.
asio::awaitable<void> publish(AmqpBrokerConnection& c, const std::string& exchange, const std::string& key,
                              const std::string& body) {
  auto ch = must(co_await c.open_channel(), "open channel");
  // Named first: g++ 12 mishandles aggregate temporaries inside co_await expressions.
  platform::amqp::AmqpPublishOptions options{.mandatory = true, .immediate = false};
  platform::amqp::AmqpProperties properties;
  must(co_await ch.basic_publish(exchange, key, options, properties, body), "publish");
}

// Unwraps the two layers of a stream item. An empty outer optional means the stream has ended; a
// present item may still hold an error, which must throws. Callers therefore get a real delivery
// or an exception.
asio::awaitable<platform::amqp::AmqpDelivery> next_delivery(AmqpDeliveryStream& stream) {
  auto item = co_await stream.next();
  if (!item) throw std::runtime_error("the stream ended");
  co_return must(std::move(*item), "delivery");
}

// Follows messages through each way of settling them: ack, nack with requeue, and nack without.
// The queue must be empty at the end.
TEST(AmqpClient, PublishesConsumesAndSettles) {
  TestBroker broker;
  const auto ex = broker.name("ex");
  const auto q = broker.name("q");
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto c = co_await connect(broker.url());
    EXPECT_TRUE(c->is_connected());
    co_await declare_route(*c, ex, q, "7");

    // Unroutable messages come back (mandatory) and must be read and dropped by the client, not
    // left to pile up or to confuse the deliveries that follow.
    for (int i = 0; i < 50; ++i) co_await publish(*c, ex, "no-such-key", std::string(1000, 'r'));

    auto stream = co_await consume(*c, q, 32);
    // RabbitMQ gives the consumer tags it generates itself the prefix amq.ctag.
    EXPECT_THAT(stream.consumer_tag(), HasSubstr("amq.ctag"));
    const std::string big(300000, 'b');  // several frames
    co_await publish(*c, ex, "7", "one");
    // The large body sits between two small ones, so the checks below also show that its frames
    // are put together without running into the neighbouring deliveries.
    co_await publish(*c, ex, "7", big);
    co_await publish(*c, ex, "7", "");

    auto d1 = co_await next_delivery(stream);
    auto d2 = co_await next_delivery(stream);
    auto d3 = co_await next_delivery(stream);
    EXPECT_EQ(d1.body(), "one");
    EXPECT_EQ(d1.routing_key(), "7");
    EXPECT_EQ(d1.exchange(), ex);
    EXPECT_FALSE(d1.redelivered());
    EXPECT_EQ(d2.body(), big);
    EXPECT_EQ(d3.body(), "");

    // d1 and d3 are acknowledged while d2 is still open. This works only if an ack settles its own
    // delivery and not the earlier ones too; otherwise the nack of d2 would name a delivery
    // already settled.
    must(co_await d1.ack(), "ack");
    must(co_await d3.ack(), "ack");
    // A requeued delivery comes back marked as redelivered.
    must(co_await d2.nack(true), "nack");
    auto again = co_await next_delivery(stream);
    EXPECT_EQ(again.body(), big);
    EXPECT_TRUE(again.redelivered());
    must(co_await again.ack(), "ack");
    // A nack without requeue drops the message.
    co_await publish(*c, ex, "7", "dropped");
    auto dropped = co_await next_delivery(stream);
    must(co_await dropped.nack(false), "nack");
  });
  // The messages column counts ready and unacknowledged messages together, so a delivery left
  // unsettled above would show up here as 1 instead of 0, even after being requeued.
  EXPECT_EQ(broker.list_one("queues", q, "messages"), q + "\t0");
}

// Checks the size limit on both sides: one byte over is dropped with a warning, exactly at the
// limit is delivered, and the consumer carries on afterwards.
TEST(AmqpClient, OversizedDeliveriesAreAcknowledgedAndDropped) {
  TestBroker broker;
  const auto ex = broker.name("ex");
  const auto q = broker.name("q");
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  // Installed before connecting so that no warning is missed. The sink captures lines and its
  // mutex by reference and may be called from other threads, hence the lock.
  platform::log::install(platform::log::Settings{platform::log::Filter::parse("warn").filter, false,
                                                 [&](std::string_view line) {
                                                   const std::lock_guard lock(lines_mutex);
                                                   lines.emplace_back(line);
                                                 },
                                                 {}});
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto c = co_await connect(broker.url());
    co_await declare_route(*c, ex, q, "7");
    auto stream = co_await consume(*c, q, 32);
    co_await publish(*c, ex, "7", std::string(platform::amqp::detail::kMaxDeliveryBodyBytes + 1, 'x'));
    co_await publish(*c, ex, "7", std::string(platform::amqp::detail::kMaxDeliveryBodyBytes, 'y'));
    co_await publish(*c, ex, "7", "after");
    // The first delivery handed out is the second message published; the oversized one before it
    // never reaches the stream.
    auto largest = co_await next_delivery(stream);
    EXPECT_EQ(largest.body().size(), platform::amqp::detail::kMaxDeliveryBodyBytes);
    must(co_await largest.ack(), "ack");
    auto after = co_await next_delivery(stream);
    EXPECT_EQ(after.body(), "after");
    must(co_await after.ack(), "ack");
  });
  // Replacing the sink comes before lines is read without the lock, and before the captured locals
  // go out of scope.
  platform::log::install(platform::log::Settings{platform::log::Filter(), false, {}, {}});
  // Zero shows that the oversized message was acknowledged by the client itself, since the test
  // settled only the other two. Left unsettled, it would still be counted.
  EXPECT_EQ(broker.list_one("queues", q, "messages"), q + "\t0");
  // One warning for three messages: the body of exactly the maximum size must not trigger it. The
  // expected text names delivery_tag=1 because the oversized message is the first delivery on its
  // channel.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_THAT(lines[0], HasSubstr(fmt::format(" WARN platform::amqp: Dropping a delivery of {} bytes: a message body "
                                              "may have at most {} bytes delivery_tag=1",
                                              platform::amqp::detail::kMaxDeliveryBodyBytes + 1,
                                              platform::amqp::detail::kMaxDeliveryBodyBytes)));
}

// Drives the connection core directly, without coroutines: jobs passed to submit run on the owner
// thread, and promises carry their answers back to the test thread.
TEST(AmqpClient, AFaultOnTheOwnerThreadFailsTheConnectionNotTheProcess) {
  TestBroker broker;
  const auto core = std::make_shared<platform::amqp::detail::Core>();
  // The thread holds its own shared_ptr, so the core lives at least as long as run() is executing
  // on it.
  std::thread owner([core] { core->run(); });
  std::promise<bool> connected;
  // The job captures the promise by reference; waiting on its future just below keeps the promise
  // in scope until the job has set it.
  core->submit([&](platform::amqp::detail::Session& s) { connected.set_value(s.connect(broker.uri()).has_value()); });
  ASSERT_TRUE(connected.get_future().get());
  EXPECT_TRUE(core->connected());

  // As an allocation that fails while a large body is reserved would.
  core->submit([](platform::amqp::detail::Session&) { throw std::bad_alloc(); });
  // This job is submitted after the throwing one. That it is answered at all shows the owner
  // thread survived the exception, and the answer must be false because the session did not.
  std::promise<bool> alive;
  core->submit([&](platform::amqp::detail::Session& s) { alive.set_value(s.alive()); });
  EXPECT_FALSE(alive.get_future().get());
  EXPECT_FALSE(core->connected());
  // The stop request has to come before join, which waits for run() to return.
  core->request_stop();
  owner.join();
}

// Of m0, m1 and m2, only m0 is acknowledged before the stream goes away, so the second consumer
// must receive exactly m1 and m2.
TEST(AmqpClient, DroppingTheStreamRequeuesWhatWasNotSettled) {
  TestBroker broker;
  const auto ex = broker.name("ex");
  const auto q = broker.name("q");
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto c = co_await connect(broker.url());
    co_await declare_route(*c, ex, q, "k");
    for (int i = 0; i < 3; ++i) co_await publish(*c, ex, "k", fmt::format("m{}", i));
    // Declared outside the block so that the delivery outlives the stream it came from and can be
    // acknowledged too late.
    std::optional<platform::amqp::AmqpDelivery> late;
    {
      // A prefetch of 2 lets the broker have m1 and m2 outstanding together once m0 is
      // acknowledged. m2 may thus have been sent to the client without the test ever taking it,
      // and it must come back as well.
      auto stream = co_await consume(*c, q, 2);
      auto d = co_await next_delivery(stream);
      must(co_await d.ack(), "ack");
      late = co_await next_delivery(stream);
      EXPECT_EQ(late->body(), "m1");
    }
    // The stream and its channel are gone: settling now fails, and the broker has requeued m1.
    auto too_late = co_await late->ack();
    // The remaining steps read the error, so a wrongly successful ack has to end the coroutine
    // here; CO_ASSERT does that with co_return.
    CO_ASSERT(!too_late.has_value());
    EXPECT_EQ(too_late.error().to_string(), "the AMQP channel is closed");
    auto stream = co_await consume(*c, q, 10);
    auto first = co_await next_delivery(stream);
    auto second = co_await next_delivery(stream);
    std::vector<std::string> bodies{first.body(), second.body()};
    // Sorted because the test makes no claim about the order in which the two messages come back.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"m1", "m2"}));
    must(co_await first.ack(), "ack");
    must(co_await second.ack(), "ack");
  });
}

// Five messages against a prefetch of 2: two go out, three stay ready, and each ack makes room for
// one more.
TEST(AmqpClient, PrefetchBoundsUnsettledDeliveries) {
  TestBroker broker;
  const auto ex = broker.name("ex");
  const auto q = broker.name("q");
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto c = co_await connect(broker.url());
    co_await declare_route(*c, ex, q, "k");
    for (int i = 0; i < 5; ++i) co_await publish(*c, ex, "k", fmt::format("m{}", i));
    auto stream = co_await consume(*c, q, 2);
    auto a = co_await next_delivery(stream);
    auto b = co_await next_delivery(stream);
    EXPECT_EQ(a.body(), "m0");
    EXPECT_EQ(b.body(), "m1");
    // With two unsettled, the broker holds the rest back.
    EXPECT_EQ(broker.list_one("queues", q, "messages_ready messages_unacknowledged"), q + "\t3\t2");
    // Acknowledging one delivery takes the unsettled count from 2 to 1, so the broker may send m2
    // while b is still open.
    must(co_await a.ack(), "ack");
    auto next = co_await next_delivery(stream);
    EXPECT_EQ(next.body(), "m2");
  });
}

// Provokes two channel-level errors, one answered to a waiting call and one arriving unasked, and
// checks after each that the connection still serves other channels.
TEST(AmqpClient, BrokerClosingAChannelLeavesTheConnectionUsable) {
  TestBroker broker;
  const auto ex = broker.name("ex");
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto c = co_await connect(broker.url());
    platform::amqp::AmqpExchangeOptions options;
    {
      auto ch = must(co_await c->open_channel(), "open");
      // The exchange outlives this channel, so the next block's declaration under the same name
      // meets an existing exchange.
      must(co_await ch.exchange_declare(ex, "direct", options, {}), "declare");
    }
    auto ch = must(co_await c->open_channel(), "open");
    // Redeclaring an exchange with a different type is a channel error in AMQP: the broker closes
    // this channel and gives the reason, which the client returns from the call.
    auto clash = co_await ch.exchange_declare(ex, "fanout", options, {});
    CO_ASSERT(!clash.has_value());
    EXPECT_THAT(clash.error().to_string(),
                HasSubstr("the broker closed the channel: PRECONDITION_FAILED - inequivalent arg 'type'"));
    // The channel is gone, the connection is not.
    auto after = co_await ch.basic_qos(1, false);
    CO_ASSERT(!after.has_value());
    EXPECT_EQ(after.error().to_string(), "the AMQP channel is closed");
    EXPECT_TRUE(c->is_connected());
    auto fresh = must(co_await c->open_channel(), "open after a channel error");
    // A declaration identical to the existing exchange succeeds, so this proves a full round trip
    // on the new channel without changing anything.
    must(co_await fresh.exchange_declare(ex, "direct", options, {}), "declare again");

    // A publish to an exchange that does not exist is accepted by the client; the broker then
    // closes that channel on its own, which the owner thread answers without harm.
    co_await publish(*c, broker.name("missing"), "k", "x");
    // publish used a channel of its own, so the broker's close hits that one. This call waits for
    // a reply on fresh and so shows that the connection is still being served.
    must(co_await fresh.exchange_declare(ex, "direct", options, {}), "declare after the async close");
  });
}

// The broker refuses one message (its queue is full and rejects publishes) while others published
// on the same channel still wait for their verdict: those are taken, and must be confirmed as taken.
// Failing them with the refused one would make their publishers send them again.
TEST(AmqpClient, ARefusedMessageLeavesTheOthersOnItsChannelConfirmed) {
  TestBroker broker;
  const auto ex = broker.name("ex");
  const auto full = broker.name("full");
  const auto slow = broker.name("slow");
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto c = co_await connect(broker.url());
    {
      auto ch = must(co_await c->open_channel(), "open channel");
      platform::amqp::AmqpExchangeOptions exchange_options;
      must(co_await ch.exchange_declare(ex, "direct", exchange_options, {}), "declare exchange");
      platform::amqp::AmqpQueueOptions bounded_options;
      // With a maximum length of 1 and reject-publish, the broker refuses a new message with
      // basic.nack when one is already queued, instead of dropping the oldest.
      platform::amqp::AmqpFieldTable bounded{{"x-max-length", std::int64_t{1}},
                                             {"x-overflow", std::string("reject-publish")}};
      must(co_await ch.queue_declare(full, bounded_options, bounded), "declare full");
      must(co_await ch.queue_bind(full, ex, "full", {}), "bind full");
      // Persistent messages on a durable queue are confirmed after they are written to disk, well
      // after the refusal of the full queue.
      platform::amqp::AmqpQueueOptions durable_options;
      durable_options.durable = true;
      must(co_await ch.queue_declare(slow, durable_options, {}), "declare slow");
      must(co_await ch.queue_bind(slow, ex, "slow", {}), "bind slow");
    }
    platform::amqp::AmqpPublishOptions options{.mandatory = true, .immediate = false};
    platform::amqp::AmqpProperties persistent;
    // Delivery mode 2 marks a message as persistent. Together with the durable queue this is what
    // delays the confirmations.
    persistent.delivery_mode = 2;
    auto first = must(co_await c->publish_confirmed(ex, "full", options, persistent, "fills", std::chrono::seconds(10)),
                      "publish");
    // Waiting here makes sure the queue already holds its one message; without it the next publish
    // might not find the queue full.
    must(co_await first.wait(), "the first message fills the queue");

    auto refused = must(co_await c->publish_confirmed(ex, "full", options, persistent, "refused",
                                                      std::chrono::seconds(10)),
                        "publish");
    // The confirmations are collected, not awaited, so that these 20 messages can still be pending
    // when the refusal arrives.
    std::vector<platform::amqp::AmqpConfirmation> taken;
    for (int i = 0; i < 20; ++i) {
      taken.push_back(must(co_await c->publish_confirmed(ex, "slow", options, persistent, std::to_string(i),
                                                         std::chrono::seconds(10)),
                           "publish"));
    }
    auto verdict = co_await refused.wait();
    CO_ASSERT(!verdict.has_value());
    EXPECT_EQ(verdict.error().to_string(), "the broker refused the message (basic.nack)");
    for (auto& confirmation : taken) {
      auto ok = co_await confirmation.wait();
      EXPECT_TRUE(ok.has_value()) << ok.error().to_string();
    }
  });
  // All 20 messages are in the queue once each: none was lost, and none was sent a second time
  // after the refusal.
  EXPECT_EQ(broker.list_one("queues", slow, "messages"), slow + "\t20");
}

// Cuts the connection under a stream with an unsettled delivery and checks what each object still
// in hand reports. The virtual host is the test's own, as close_connections demands, so plain
// names like "ex" and "q" cannot clash.
TEST(AmqpClient, CutConnectionEndsStreamsAndFailsOperations) {
  TestBroker broker(TestBroker::Vhost::own);
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto c = co_await connect(broker.url());
    co_await declare_route(*c, "ex", "q", "k");
    co_await publish(*c, "ex", "k", "held");
    auto stream = co_await consume(*c, "q", 4);
    auto held = co_await next_delivery(stream);

    broker.close_connections();

    // A cut is reported in two steps: the stream first yields one item holding the reason, then an
    // empty optional for the end. A consumer that checks only for the end would miss why it came.
    auto item = co_await stream.next();
    CO_ASSERT(item.has_value());
    CO_ASSERT(!item->has_value());
    EXPECT_THAT(item->error().to_string(), HasSubstr("the broker closed the connection: CONNECTION_FORCED"));
    EXPECT_FALSE((co_await stream.next()).has_value());
    EXPECT_FALSE(c->is_connected());
    // The delivery was received before the cut but can no longer be settled; its ack reports the
    // reason for the close.
    auto ack = co_await held.ack();
    CO_ASSERT(!ack.has_value());
    EXPECT_THAT(ack.error().to_string(), HasSubstr("CONNECTION_FORCED"));
    auto ch = co_await c->open_channel();
    EXPECT_FALSE(ch.has_value());
  });
}

// Three ways for a connect to fail, each with its own message: login refused, virtual host
// unknown, and nothing answering on the port.
TEST(AmqpClient, ConnectFailuresNameTheBrokerButNoCredentials) {
  TestBroker broker;
  auto base = broker.uri();
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto wrong = base;
    // The password ends in a distinctive piece of text, so the check below can tell whether any of
    // it reached the error message.
    wrong.password = "not-the-password-s3cr3t";
    auto refused = co_await AmqpBrokerConnection::open(wrong);
    CO_ASSERT(!refused.has_value());
    auto text = refused.error().to_string();
    EXPECT_THAT(text, HasSubstr(fmt::format("cannot connect to the broker at {}", base.display())));
    EXPECT_THAT(text, HasSubstr("ACCESS_REFUSED"));
    EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));

    auto no_vhost = base;
    // The login itself is valid here; the broker refuses at the later step of opening the virtual
    // host, so the text differs from the one for a wrong password.
    no_vhost.vhost = broker.name("no-such-vhost");
    auto denied = co_await AmqpBrokerConnection::open(no_vhost);
    CO_ASSERT(!denied.has_value());
    EXPECT_THAT(denied.error().to_string(), HasSubstr("the broker closed the connection: NOT_ALLOWED - vhost"));

    auto closed = base;
    closed.port = 1;
    auto unreachable = co_await AmqpBrokerConnection::open(closed);
    CO_ASSERT(!unreachable.has_value());
    // The shared virtual host is "/", which appears percent-encoded as %2f in the displayed
    // address.
    EXPECT_THAT(unreachable.error().to_string(),
                HasSubstr(fmt::format("cannot connect to the broker at amqp://{}:1/%2f: the TCP connection was refused or not answered", base.host)));
  });
}

// A peer that takes the TCP connection and never speaks AMQP (a hung broker, a wrong port): the
// connect is given up within the connection time-out instead of holding the caller.
TEST(AmqpClient, APeerThatNeverAnswersTheLoginIsGivenUpWithinTheConnectionTimeout) {
  asio::io_context io;
  // Listening and never accepting: the kernel completes the TCP handshake, nobody answers.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  platform::amqp::AmqpUri uri;
  uri.host = "127.0.0.1";
  // Binding to port 0 let the system choose a free port, so the real number has to be read back
  // from the acceptor.
  uri.port = silent.local_endpoint().port();
  uri.connection_timeout = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  // The lambda hands over the coroutine of open directly, and run returns its result instead of
  // throwing on failure. uri outlives the call, as run blocks until the coroutine is done.
  auto opened = amqp_itest::run([&]() { return AmqpBrokerConnection::open(uri); });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(opened.has_value());
  // The bound is well above the 500 ms time-out to allow for a slow machine, yet low enough to
  // show that the configured limit was the one applied.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_THAT(opened.error().to_string(),
              HasSubstr(fmt::format("cannot connect to the broker at amqp://127.0.0.1:{}/%2f: no answer to the login "
                                    "within 500 ms",
                                    uri.port)));
}

// Sets SSL_CERT_FILE for one scope: OpenSSL's default trust store then holds exactly that file.
class TrustStore {
 public:
  // Copies the old value before overwriting it, because the pointer from getenv may not stay valid
  // after setenv. The environment belongs to the whole process, so the change is seen by all
  // threads while the object lives.
  explicit TrustStore(const std::string& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left empty, since an empty value is
  // still a set one.
  ~TrustStore() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  // Empty when the variable was not set on construction.
  std::optional<std::string> old_;
};

// Four connects that differ in one condition each: trusted and matching, CA not trusted, host name
// not matching, and a port without TLS. Only the first may succeed.
TEST(AmqpClient, TlsIsVerifiedAgainstTheSystemRootsAndTheHostName) {
  auto tls = *platform::amqp::parse_amqp_uri(amqp_itest::env_or_fail("CALDRETH_TEST_AMQPS_URL"));
  const auto ca = amqp_itest::env_or_fail("CALDRETH_TEST_AMQP_CA");
  ASSERT_TRUE(tls.tls);
  // The cases below rely on this name: the certificate is issued for it, so connecting by address
  // must fail on the host name alone.
  ASSERT_EQ(tls.host, "localhost");
  amqp_itest::run([&]() -> asio::awaitable<void> {
    {
      // The test CA in the default trust store: connected and usable.
      TrustStore store(ca);
      // The store stays in scope across the connect, so the variable is still set while the
      // handshake runs.
      auto c = co_await AmqpBrokerConnection::open(tls);
      CO_ASSERT(c.has_value());
      must(co_await (*c)->open_channel(), "channel over TLS");
    }
    {
      // The system's roots do not know the test CA.
      auto c = co_await AmqpBrokerConnection::open(tls);
      CO_ASSERT(!c.has_value());
      EXPECT_THAT(c.error().to_string(), HasSubstr("cannot connect to the broker at amqps://localhost:"));
      EXPECT_THAT(c.error().to_string(), HasSubstr("SSL peer cert verification failed"));
    }
    {
      // Trusted CA, but the certificate names "localhost", not 127.0.0.1.
      TrustStore store(ca);
      // Same port and same trusted CA, only the host changes. The failure can then come from the
      // name check and not from the chain of trust.
      auto by_address = tls;
      by_address.host = "127.0.0.1";
      auto c = co_await AmqpBrokerConnection::open(by_address);
      CO_ASSERT(!c.has_value());
      EXPECT_THAT(c.error().to_string(), HasSubstr("cannot connect to the broker at amqps://127.0.0.1:"));
      EXPECT_THAT(c.error().to_string(), HasSubstr("SSL hostname verification failed"));
    }
    {
      // The plain port does not speak TLS: the handshake fails rather than falling back.
      TrustStore store(ca);
      auto plain = *platform::amqp::parse_amqp_uri(amqp_itest::env_or_fail("CALDRETH_TEST_AMQP_URL"));
      // Keeps the port of the plain URL but asks for TLS on it. No text is checked, only that no
      // connection results.
      plain.tls = true;
      plain.host = "localhost";
      auto c = co_await AmqpBrokerConnection::open(plain);
      EXPECT_FALSE(c.has_value());
    }
  });
}

// Follows the pool's size and the identity of its connections through reuse, overlapping leases
// and a cut. The pool holds up to 4 connections, so no call here has to wait for a slot.
TEST(AmqpConnectionPool, ReusesIdleConnectionsAndReplacesBrokenOnes) {
  TestBroker broker(TestBroker::Vhost::own);
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto pool = AmqpConnectionPool::create(co_await asio::this_coro::executor, broker.url(), 4);
    EXPECT_EQ(pool->max_size(), 4u);
    // Raw pointers serve here to compare identity; the connections themselves belong to the pool
    // and its leases.
    AmqpBrokerConnection* first = nullptr;
    {
      auto lease = must(co_await pool->get(), "get");
      // The lease ends with this block, which returns the connection to the pool as idle.
      first = &lease.connection();
    }
    {
      auto lease = must(co_await pool->get(), "get");
      EXPECT_EQ(&lease.connection(), first);  // the idle one again, not a new one
    }
    EXPECT_EQ(pool->size(), 1u);

    // Overlapping takers get separate connections; returned ones are reused oldest first.
    AmqpBrokerConnection* a = nullptr;
    AmqpBrokerConnection* b = nullptr;
    {
      auto la = must(co_await pool->get(), "get");
      // The single idle connection is already out on la, so this call opens a second one and the
      // size goes from 1 to 2.
      auto lb = must(co_await pool->get(), "get");
      a = &la.connection();
      b = &lb.connection();
      EXPECT_NE(a, b);
      EXPECT_EQ(pool->size(), 2u);
    }  // lb is dropped first, then la: idle order b, a
    {
      auto l = must(co_await pool->get(), "get");
      EXPECT_EQ(&l.connection(), b);
    }

    broker.close_connections();
    // Both idle connections notice the cut on their own (the runner bounds the wait).
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Looking through a and b is possible because the pool still keeps both as idle; the size
    // check after the loop confirms it. The timer yields between checks so that the loop does not
    // occupy a worker thread.
    while (a->is_connected() || b->is_connected()) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Broken connections still count until someone asks for one. The get below discards both and
    // opens a replacement, taking the size from 2 to 1.
    EXPECT_EQ(pool->size(), 2u);
    auto lease = must(co_await pool->get(), "get after the cut");
    EXPECT_TRUE(lease.connection().is_connected());
    must(co_await lease.connection().open_channel(), "channel on the replacement");
    EXPECT_EQ(pool->size(), 1u);
  });
}

// With a pool of one connection, a second taker must wait until the first lease is returned, and
// is then served.
TEST(AmqpConnectionPool, WaitsForASlotWhenAllAreTaken) {
  TestBroker broker;
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pool = AmqpConnectionPool::create(ex, broker.url(), 1);
    // Kept in an optional so that release_later can end the lease at a chosen moment with reset,
    // not at the end of a scope.
    std::optional<AmqpConnectionPool::Lease> held(must(co_await pool->get(), "get"));
    bool second_done = false;
    // Both lambdas are named locals because their coroutines reach the captures through the lambda
    // object, which must outlive them.
    auto second = [&]() -> asio::awaitable<void> {
      auto l = must(co_await pool->get(), "second get");
      second_done = true;
    };
    auto release_later = [&]() -> asio::awaitable<void> {
      // The waiter must still be waiting after the pool had every chance to serve it.
      for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
      EXPECT_FALSE(second_done);
      held.reset();
    };
    std::vector<asio::awaitable<void>> both;
    // The taker is listed before the releaser, and the releaser gives way 20 times, so the get is
    // already pending when the lease is dropped.
    both.push_back(second());
    both.push_back(release_later());
    // when_all hands back each outcome as a value; rethrowing makes a failure inside either
    // coroutine fail the test instead of passing unnoticed.
    for (auto& outcome : co_await platform::async::when_all(std::move(both))) {
      if (!outcome) std::rethrow_exception(outcome.error());
    }
    EXPECT_TRUE(second_done);
    EXPECT_EQ(pool->size(), 1u);
  });
}

// Checks that a failed connect gives its slot back, and that a malformed URL is reported by get,
// not by create.
TEST(AmqpConnectionPool, UnreachableBrokerFailsEachCallAndFreesTheSlot) {
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pool = AmqpConnectionPool::create(ex, "amqp://u:pw@127.0.0.1:1/%2f", 1);
    // The pool has a single slot. If the first failure kept it, the second round would wait for a
    // connection that never comes, instead of failing with the same error.
    for (int i = 0; i < 2; ++i) {
      auto r = co_await pool->get();
      CO_ASSERT(!r.has_value());
      EXPECT_THAT(r.error().to_string(), HasSubstr("cannot connect to the broker at amqp://127.0.0.1:1/%2f"));
      EXPECT_THAT(r.error().to_string(), Not(HasSubstr("pw")));
    }
    // Port 0 lies outside the accepted range of 1 to 65535, so the URL is rejected without a
    // connection attempt.
    auto bad = AmqpConnectionPool::create(ex, "amqp://u:pw@h:0/", 1);
    auto r = co_await bad->get();
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().to_string(), "invalid AMQP URL: the port must be a number from 1 to 65535");
    EXPECT_EQ(pool->size(), 0u);
  });
}

}  // namespace
