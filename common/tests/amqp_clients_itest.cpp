#include "common/amqp/finalize_delivery.hpp"
#include "common/amqp/retry_manager.hpp"
#include "common/clients/amqp_consumer.hpp"
#include "common/clients/amqp_publisher.hpp"
#include "platform/log/log.hpp"
#include "platform/amqp/tests/itest_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using amqp_itest::TestBroker;
using common::AmqpConnection;
using common::AmqpConsumer;
using common::AmqpPublisher;
using common::ExchangeKind;
using common::FieldTable;
using testing::HasSubstr;
using testing::Not;

template <class T>
T must(std::expected<T, platform::Error> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}
inline void must(std::expected<void, platform::Error> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().to_string()));
}

// The intent exchange's arguments, as start-up builds them.
FieldTable intent_arguments() {
  return {{"x-message-deduplication", true},
          {"x-cache-size", std::int64_t{10000}},
          {"x-cache-ttl", std::int64_t{60000}}};
}

asio::awaitable<platform::amqp::AmqpDelivery> next_delivery(platform::amqp::AmqpDeliveryStream& stream) {
  auto item = co_await stream.next();
  if (!item) throw std::runtime_error("the stream ended");
  co_return must(std::move(*item), "delivery");
}

// A queue of the test's own bound to `exchange` with `key`, declared through a bare connection.
asio::awaitable<AmqpConnection> bound_queue(const TestBroker& broker, const std::string& exchange,
                                            const std::string& queue, const std::string& key) {
  auto c = must(AmqpConnection::create(co_await asio::this_coro::executor, broker.url(), exchange, queue), "create");
  must(co_await c.create_queue(FieldTable()), "declare queue");
  must(co_await c.bind_queue(key, FieldTable()), "bind");
  co_return c;
}

class LogCapture {
 public:
  LogCapture() {
    auto parsed = platform::log::Filter::parse("trace");
    platform::log::install(platform::log::Settings{std::move(parsed.filter), false,
                                                   [this](std::string_view line) {
                                                     std::lock_guard lock(mutex_);
                                                     lines_.emplace_back(line);
                                                   },
                                                   {}});
  }
  ~LogCapture() { platform::log::install(platform::log::Settings{platform::log::Filter(), false, {}, {}}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(AmqpPublisher, DeclaresTheIntentExchangeWithItsArgumentTable) {
  TestBroker broker;
  const auto ex = broker.name("intents");
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto publisher = co_await AmqpPublisher::create(broker.url(), ex, ExchangeKind::direct(), intent_arguments());
    CO_ASSERT(publisher.has_value());
    EXPECT_EQ(publisher->connection().exchange_name(), ex);
    EXPECT_EQ(publisher->connection().queue_name(), "");

    // Declared again with the same table at the next start: accepted.
    auto same = co_await AmqpPublisher::create(broker.url(), ex, ExchangeKind::direct(), intent_arguments());
    EXPECT_TRUE(same.has_value());
  });
  // RabbitMQ 3.10 keeps these arguments without acting on them (no de-duplication plugin): what is
  // checked is the declaration itself, each value with its wire type (t, l, l).
  EXPECT_EQ(broker.exchange_info(ex),
            "[{type,direct},\n"
            " {durable,true},\n"
            " {auto_delete,false},\n"
            " {internal,false},\n"
            " {arguments,[{<<\"x-message-deduplication\">>,bool,true},\n"
            "             {<<\"x-cache-size\">>,long,10000},\n"
            "             {<<\"x-cache-ttl\">>,long,60000}]}]\n");
}

TEST(AmqpPublisher, UnreachableBrokerStopsStartUpWithTheDeclareMessage) {
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto publisher = co_await AmqpPublisher::create("amqp://user:s3cr3t@127.0.0.1:1/%2f", "intents",
                                                    ExchangeKind::direct(), intent_arguments());
    CO_ASSERT(!publisher.has_value());
    EXPECT_EQ(publisher.error().to_string(),
              "[AmqpPublisherClient] Failed to declare exchange: cannot connect to the broker at "
              "amqp://127.0.0.1:1/%2f: the TCP connection was refused or not answered");
    auto malformed = co_await AmqpPublisher::create("amqp://user:s3cr3t@host:http/", "intents",
                                                    ExchangeKind::direct(), intent_arguments());
    CO_ASSERT(!malformed.has_value());
    EXPECT_EQ(malformed.error().to_string(),
              "[AmqpPublisherClient] Failed to declare exchange: invalid AMQP URL: the port must be a number from "
              "1 to 65535");
  });
}

TEST(AmqpPublisher, PublishesWithTheChainIdAsRoutingKey) {
  TestBroker broker;
  const auto ex = broker.name("intents");
  const auto chain7 = broker.name("chain7");
  const auto unkeyed = broker.name("unkeyed");
  LogCapture logs;
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto publisher = must(co_await AmqpPublisher::create(broker.url(), ex, ExchangeKind::direct(), intent_arguments()),
                          "publisher");
    auto q7 = co_await bound_queue(broker, ex, chain7, "7");
    auto q0 = co_await bound_queue(broker, ex, unkeyed, "");

    const std::string intent = R"({"type":"Withdrawal","request_account_data":[2,0]})";
    must(co_await publisher.publish_message(intent, std::string("7")), "publish to 7");
    must(co_await publisher.publish_message("no key", std::nullopt), "publish without a key");
    // Nothing bound for chain 9: the broker returns it (mandatory), and that is a failure, not
    // tried again (the message would come back again).
    auto lost = co_await publisher.publish_message("lost", std::string("9"));
    CO_ASSERT(!lost.has_value());
    EXPECT_EQ(lost.error().to_string(),
              fmt::format("[AmqpPublisherClient] Failed to publish message to amqp due to: the broker returned the "
                          "message as unroutable: 312 NO_ROUTE (exchange '{}', routing key '9')",
                          ex));

    auto s7 = must(co_await q7.get_consumer(32), "consume 7");
    auto d7 = co_await next_delivery(s7);
    EXPECT_EQ(d7.body(), intent);
    EXPECT_EQ(d7.routing_key(), "7");
    EXPECT_EQ(d7.exchange(), ex);
    must(co_await d7.ack(), "ack");
    auto s0 = must(co_await q0.get_consumer(32), "consume unkeyed");
    auto d0 = co_await next_delivery(s0);
    EXPECT_EQ(d0.body(), "no key");
    EXPECT_EQ(d0.routing_key(), "");
    must(co_await d0.ack(), "ack");
  });
  EXPECT_EQ(broker.list_one("queues", chain7, "messages"), chain7 + "\t0");
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("ERROR common::clients::amqp_publisher: [AmqpPublisherClient] Failed to publish "
                                  "message to amqp due to: the broker returned the message as unroutable"));
}

// A broker that cannot take the message: each attempt is logged and tried again after its pause
// until the retry time is spent, then the failure is logged and returned with the same text.
TEST(AmqpPublisher, FailedPublishIsRetriedThenLoggedAndReturnedWithTheSameText) {
  TestBroker broker(TestBroker::Vhost::own);
  LogCapture logs;
  std::string error;
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto publisher = must(
        co_await AmqpPublisher::create(broker.url(), "intents", ExchangeKind::direct(), intent_arguments()), "publisher");
    common::AmqpPublishRetry retry;
    retry.keep_trying_for = std::chrono::milliseconds(300);
    retry.backoff = {std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
    publisher.set_retry(retry);
    broker.delete_vhost();
    auto failed = co_await publisher.publish_message("x", std::string("7"));
    CO_ASSERT(!failed.has_value());
    error = failed.error().to_string();
  });
  EXPECT_THAT(error, HasSubstr("[AmqpPublisherClient] Failed to publish message to amqp due to: not confirmed after "));
  EXPECT_THAT(error, Not(HasSubstr("guest:guest")));
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 3u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_THAT(lines[i], HasSubstr(fmt::format("WARN common::clients::amqp_publisher: [AmqpPublisherClient] Publish "
                                                "not confirmed (attempt {}), trying again in {} ms: ",
                                                i + 1, i == 0 ? 50 : 100)));
  }
  EXPECT_THAT(lines.back(), HasSubstr("ERROR common::clients::amqp_publisher: " + error + "\n"));
}

// The broker refuses a message it cannot queue (a full queue that rejects publishes: a nack): it is
// published again until the broker takes it, and arrives once.
TEST(AmqpPublisher, ARefusedPublishIsTriedAgainUntilTheBrokerTakesIt) {
  TestBroker broker(TestBroker::Vhost::own);
  const std::string ex = "intents";
  LogCapture logs;
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto publisher = must(co_await AmqpPublisher::create(broker.url(), ex, ExchangeKind::direct(), FieldTable()),
                          "publisher");
    common::AmqpPublishRetry retry;
    retry.backoff = {std::chrono::milliseconds(100)};
    publisher.set_retry(retry);
    auto queue = must(AmqpConnection::create(co_await asio::this_coro::executor, broker.url(), ex, "one-at-a-time"),
                      "queue");
    FieldTable bounded{{"x-max-length", std::int64_t{1}}, {"x-overflow", std::string("reject-publish")}};
    must(co_await queue.create_queue(bounded), "declare");
    must(co_await queue.bind_queue("7", FieldTable()), "bind");

    must(co_await publisher.publish_message("first", std::string("7")), "first");
    // The queue is full: refused until the test starts taking the first message away. The broker
    // frees the place as soon as it hands the first message out, so the second may be confirmed
    // before this side has seen the delivery or sent its ack: only the start of consuming orders
    // the two.
    std::optional<platform::amqp::AmqpDeliveryStream> stream;
    asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(600));
    bool consuming = false;
    bool taken = false;
    auto take_first = [&]() -> asio::awaitable<void> {
      co_await later.async_wait(asio::use_awaitable);
      consuming = true;
      stream.emplace(must(co_await queue.get_consumer(1), "consume"));
      auto first = co_await next_delivery(*stream);
      EXPECT_EQ(first.body(), "first");
      must(co_await first.ack(), "ack");
      taken = true;
    };
    asio::co_spawn(co_await asio::this_coro::executor, take_first(), asio::detached);
    must(co_await publisher.publish_message("second", std::string("7")), "second");
    EXPECT_TRUE(consuming);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && !taken; ++i) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::use_awaitable);
    }
    CO_ASSERT(taken);
    auto second = co_await next_delivery(*stream);
    EXPECT_EQ(second.body(), "second");
    EXPECT_FALSE(second.redelivered());
    must(co_await second.ack(), "ack");

  });
  const auto lines = logs.lines();
  EXPECT_THAT(lines, testing::Contains(HasSubstr("Publish not confirmed (attempt 1), trying again in 100 ms: the "
                                                 "broker refused the message (basic.nack)")));
  EXPECT_THAT(lines, Not(testing::Contains(HasSubstr("ERROR"))));
  EXPECT_EQ(broker.list_one("queues", "one-at-a-time", "messages"), "one-at-a-time\t0");
}

// Publishing keeps one channel per connection open: many publishes, one channel (rabbitmq-c keeps
// a buffer for every channel number a connection has used).
TEST(AmqpPublisher, PublishesShareOneChannelOfTheConnection) {
  TestBroker broker(TestBroker::Vhost::own);
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto publisher = must(co_await AmqpPublisher::create(broker.url(), "intents", ExchangeKind::direct(), FieldTable()),
                          "publisher");
    auto queue = co_await bound_queue(broker, "intents", "seen", "7");
    for (int i = 0; i < 50; ++i) must(co_await publisher.publish_message(std::to_string(i), std::string("7")), "publish");
    EXPECT_EQ(broker.list_one("queues", "seen", "messages"), "seen\t50");
    // The queue's own connection opened and closed its channels; the publisher's keeps one open,
    // the second it opened (the first declared the exchange), however many messages went out.
    EXPECT_EQ(publisher.connection().pool().size(), 1u);
    std::string channels;
    for (int i = 0; i < 100 && channels != "2\n"; ++i) {
      channels = broker.list("channels", "number");
      if (channels != "2\n") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(channels, "2\n");
  });
}

TEST(AmqpConsumer, DeclaresFanoutExchangeQueueAndBindingWithoutArguments) {
  TestBroker broker;
  const auto ex = broker.name("deposits");
  const auto q = broker.name("deposit-queue");
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto consumer = co_await AmqpConsumer::create(broker.url(), ex, q, "", ExchangeKind::fanout(), FieldTable());
    CO_ASSERT(consumer.has_value());
    EXPECT_EQ(consumer->connection().exchange_name(), ex);
    EXPECT_EQ(consumer->connection().queue_name(), q);
  });
  EXPECT_EQ(broker.list_one("exchanges", ex, "type durable auto_delete internal arguments"),
            ex + "\tfanout\ttrue\tfalse\tfalse\t[]");
  EXPECT_EQ(broker.list_one("queues", q, "durable auto_delete exclusive arguments"), q + "\ttrue\tfalse\tfalse\t[]");
  EXPECT_THAT(broker.list("bindings", "source_name destination_name routing_key arguments"),
              HasSubstr(ex + "\t" + q + "\t\t[]"));
}

TEST(AmqpConsumer, EachDeclarationStepHasItsOwnStopMessage) {
  TestBroker broker;
  const auto ex = broker.name("deposits");
  const auto q = broker.name("deposit-queue");
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto ex_ = co_await asio::this_coro::executor;
    // An exchange of another type under the name.
    auto direct = must(AmqpConnection::create(ex_, broker.url(), ex, std::nullopt), "create");
    must(co_await direct.create_exchange(ExchangeKind::direct(), FieldTable()), "declare direct");
    auto clash = co_await AmqpConsumer::create(broker.url(), ex, q, "", ExchangeKind::fanout(), FieldTable());
    CO_ASSERT(!clash.has_value());
    EXPECT_THAT(clash.error().to_string(),
                HasSubstr("[AmqpConsumerClient] Failed to declare exchange: the broker closed the channel: "
                          "PRECONDITION_FAILED - inequivalent arg 'type'"));

    // A queue that exists with other arguments.
    auto fanout = broker.name("deposits");
    auto q_conn = must(AmqpConnection::create(ex_, broker.url(), fanout, q), "create");
    FieldTable ttl{{"x-message-ttl", std::int32_t{1000}}};
    auto channel = must(co_await q_conn.get_channel(), "channel");
    platform::amqp::AmqpQueueOptions durable{.passive = false, .durable = true, .exclusive = false, .auto_delete = false};
    must(co_await channel.queue_declare(q, durable, ttl), "declare queue with a ttl");
    auto queue_clash = co_await AmqpConsumer::create(broker.url(), fanout, q, "", ExchangeKind::fanout(), FieldTable());
    CO_ASSERT(!queue_clash.has_value());
    EXPECT_THAT(queue_clash.error().to_string(),
                HasSubstr("[AmqpConsumerClient] Failed to create consumer queue: the broker closed the channel: "
                          "PRECONDITION_FAILED - inequivalent arg 'x-message-ttl'"));
  });
}

TEST(AmqpConsumer, BindFailureNamesQueueAndKeyWithoutTheCause) {
  TestBroker broker(TestBroker::Vhost::own);
  // Declaring needs configure rights, binding needs read rights on the exchange: give only the first.
  broker.set_permissions(".*", ".*", "^$");
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto consumer =
        co_await AmqpConsumer::create(broker.url(), "deposits", "deposit-queue", "", ExchangeKind::fanout(), FieldTable());
    CO_ASSERT(!consumer.has_value());
    EXPECT_EQ(consumer.error().to_string(), "[AmqpConsumerClient] Failed to bind queue: deposit-queue to routing key: ");
  });
}

TEST(AmqpConsumer, ConsumesWithPrefetch32AndSettlesEachDelivery) {
  TestBroker broker;
  const auto ex = broker.name("deposits");
  const auto q = broker.name("deposit-queue");
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto consumer = must(co_await AmqpConsumer::create(broker.url(), ex, q, "", ExchangeKind::fanout(), FieldTable()),
                         "consumer");
    auto feeder = must(AmqpConnection::create(co_await asio::this_coro::executor, broker.url(), ex, std::nullopt),
                       "feeder");
    for (int i = 0; i < 40; ++i) {
      must(co_await feeder.publish_message("", fmt::format("m{}", i), platform::amqp::AmqpProperties()), "feed");
    }
    auto stream = must(co_await consumer.get_consumer(32), "get_consumer");
    EXPECT_THAT(stream.consumer_tag(), HasSubstr("amq.ctag"));
    std::vector<platform::amqp::AmqpDelivery> held;
    for (int i = 0; i < 32; ++i) held.push_back(co_await next_delivery(stream));
    EXPECT_EQ(held.front().body(), "m0");
    EXPECT_EQ(held.back().body(), "m31");
    // Manual acknowledgement with prefetch 32: the broker sends no 33rd while 32 are unsettled.
    EXPECT_EQ(broker.list_one("queues", q, "messages_ready messages_unacknowledged"), q + "\t8\t32");

    // The first goes back to the queue, the rest are acknowledged. The broker may hand out m32 in
    // the slot the nack freed before its queue has taken m0 back, so the order of the nine that
    // follow is not fixed: m0 comes once more, marked redelivered, and m32 to m39 come in order.
    must(co_await held[0].nack(true), "nack");
    for (int i = 1; i < 32; ++i) must(co_await held[i].ack(), "ack");
    int redelivered = 0;
    int next_fresh = 32;
    for (int i = 0; i < 9; ++i) {
      auto d = co_await next_delivery(stream);
      if (d.body() == "m0") {
        EXPECT_TRUE(d.redelivered());
        ++redelivered;
      } else {
        EXPECT_EQ(d.body(), fmt::format("m{}", next_fresh));
        EXPECT_FALSE(d.redelivered());
        ++next_fresh;
      }
      must(co_await d.ack(), "ack");
    }
    EXPECT_EQ(redelivered, 1);
    EXPECT_EQ(next_fresh, 40);
  });
  EXPECT_EQ(broker.list_one("queues", q, "messages"), q + "\t0");
}

TEST(AmqpConsumer, AlwaysFailingMessageIsProcessedSixTimesThenDropped) {
  TestBroker broker;
  const auto ex = broker.name("deposits");
  const auto q = broker.name("deposit-queue");
  LogCapture logs;
  common::RetryManager retries(5);
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto consumer = must(co_await AmqpConsumer::create(broker.url(), ex, q, "", ExchangeKind::fanout(), FieldTable()),
                         "consumer");
    auto feeder = must(AmqpConnection::create(co_await asio::this_coro::executor, broker.url(), ex, std::nullopt),
                       "feeder");
    must(co_await feeder.publish_message("", "poison", platform::amqp::AmqpProperties()), "feed");
    must(co_await feeder.publish_message("", "fine", platform::amqp::AmqpProperties()), "feed");
    auto stream = must(co_await consumer.get_consumer(32), "get_consumer");
    int poison_seen = 0;
    while (true) {
      auto d = co_await next_delivery(stream);
      if (d.body() == "fine") {
        co_await common::finalize_delivery(d, false, retries, std::string("fine-span"));
        continue;
      }
      ++poison_seen;
      EXPECT_EQ(d.redelivered(), poison_seen > 1);
      co_await common::finalize_delivery(d, true, retries, std::string("poison-span"));
      if (poison_seen == 6) break;
      EXPECT_EQ(retries.attempts("poison-span"), static_cast<std::uint32_t>(poison_seen));
    }
    EXPECT_EQ(retries.attempts("poison-span"), std::nullopt);
  });
  // Dropped for good: nothing ready, nothing unsettled.
  EXPECT_EQ(broker.list_one("queues", q, "messages_ready messages_unacknowledged"), q + "\t0\t0");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("ERROR common::amqp: Exceeded max NACK retries (5). ACKing message to drop.\n"));
}

TEST(AmqpConsumer, ConsumingAndPublishingResumeAfterTheConnectionIsCut) {
  TestBroker broker(TestBroker::Vhost::own);
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto consumer = must(
        co_await AmqpConsumer::create(broker.url(), "deposits", "deposit-queue", "", ExchangeKind::fanout(), FieldTable()),
        "consumer");
    auto publisher = must(
        co_await AmqpPublisher::create(broker.url(), "deposits", ExchangeKind::fanout(), FieldTable()), "publisher");
    must(co_await publisher.publish_message("before", std::nullopt), "publish before");
    auto stream = must(co_await consumer.get_consumer(32), "get_consumer");
    auto unsettled = co_await next_delivery(stream);
    EXPECT_EQ(unsettled.body(), "before");

    broker.close_connections();

    // The stream reports the cut and ends; settling on the dead channel fails.
    auto item = co_await stream.next();
    CO_ASSERT(item.has_value() && !item->has_value());
    EXPECT_THAT(item->error().to_string(), HasSubstr("CONNECTION_FORCED"));
    EXPECT_FALSE((co_await stream.next()).has_value());
    EXPECT_FALSE((co_await unsettled.ack()).has_value());

    // Nothing is declared again: the durable exchange and queue are still there. The publisher's
    // idle connection may not have seen the cut yet when the first publish starts; that publish
    // then finds out and fails, and the next one runs on a new connection.
    int failures = 0;
    while (!(co_await publisher.publish_message("after", std::nullopt)).has_value()) {
      ++failures;
      CO_ASSERT(failures <= 1);
    }
    auto resumed = must(co_await consumer.get_consumer(32), "get_consumer after the cut");
    auto first = co_await next_delivery(resumed);
    auto second = co_await next_delivery(resumed);
    EXPECT_EQ(first.body(), "before");  // requeued by the broker when the channel died
    EXPECT_TRUE(first.redelivered());
    EXPECT_EQ(second.body(), "after");
    must(co_await first.ack(), "ack");
    must(co_await second.ack(), "ack");
    EXPECT_EQ(consumer.connection().pool().size(), 1u);
  });
}

}  // namespace
