// Withdrawal intents published to a real RabbitMQ and read back from a queue of the test's own
// bound to the intent exchange.
#include "caldreth/processors/withdrawal_intent.hpp"

#include "caldreth/tests/claims_support.hpp"
#include "caldreth/tests/log_capture.hpp"
#include "common/clients/amqp_publisher.hpp"
#include "platform/amqp/tests/itest_support.hpp"
#include "testing/withdrawal_request_account.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using amqp_itest::TestBroker;
using caldreth_test::key;
using caldreth_test::lines_of;
using caldreth_test::LogCapture;
using common::AmqpConnection;
using common::AmqpPublisher;
using common::ExchangeKind;
using common::FieldTable;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Log target the first test filters on to pick out the publish lines; it names the deposit
// processor, not the header under test.
constexpr std::string_view kTarget = "caldreth::processors::multichain_deposit_processor";
constexpr std::string_view kSignature =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
constexpr std::string_view kDestination = "0x1111111111111111111111111111111111111111";

// Turns an error into an exception, so a failed set-up step ends the calling coroutine with the
// step's name in front, as in "bind: ...". The value is moved out, so types that cannot be copied
// work too.
template <class T>
T must(std::expected<T, platform::Error> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}
// The template above would also match with T = void, but a plain function wins that tie. Without
// this overload the template would try to move a value that does not exist and would not compile.
void must(std::expected<void, platform::Error> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().to_string()));
}

// Shared by the publishers here because the first test creates one twice on the same exchange, and
// RabbitMQ refuses to redeclare an exchange with different arguments.
FieldTable intent_arguments() {
  return {{"x-message-deduplication", true}, {"x-cache-size", std::int64_t{10000}}, {"x-cache-ttl", std::int64_t{60000}}};
}

// Rounds down, so a reading never lies ahead of the clock. At 1000.9 ms this gives 1000, and a
// publisher truncating at 1000.95 also gives 1000, within the bounds; rounding to nearest would
// give a lower bound of 1001 and fail.
std::int64_t now_ms() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A withdrawal request for chain 8453 as the bridge opens it.
testing::WithdrawalRequestAccount request_for(std::uint32_t chain_id) {
  testing::WithdrawalRequestAccount account;
  // Status 0 is what expected_body spells as "Pending".
  account.status = 0;
  account.user = key(0x11);
  account.external_chain_id = chain_id;
  // One day (86,400 s) after created_at. Both times are fixed because expected_body repeats them
  // as literals; change them in both places.
  account.valid_till = 1'718'086'400;
  account.created_at = 1'718'000'000;
  account.request_id = "0123456789abcdef0123456789abcdef";
  account.payer = key(0x12);
  account.unified_mint_map = key(0x13);
  account.mint = key(0x14);
  account.external_token_address = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48";
  account.destination_address = std::string(kDestination);
  account.amount = 2'500'000;
  account.fee = 0;
  account.nett_amount = 2'500'000;
  return account;
}

std::vector<std::uint8_t> bytes_of(const testing::WithdrawalRequestAccount& account) {
  // Kept in a variable so that both iterators come from the same encoding; two calls to encode()
  // could yield iterators into different temporaries.
  const auto encoded = account.encode();
  return {encoded.begin(), encoded.end()};
}

// The message body written out by hand, key by key, with the time the publisher took.
std::string expected_body(const std::vector<std::uint8_t>& data, std::string_view address, std::uint32_t chain_id,
                          std::int64_t time_ms) {
  std::string numbers;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i != 0) numbers += ',';
    // to_string promotes the byte to int, so bytes 1 and 255 become "1,255" and not raw
    // characters.
    numbers += std::to_string(data[i]);
  }
  // Compared as text, so key order, spacing and quoting all count: amounts are quoted strings,
  // times and chain id bare numbers. Doubled braces are fmt escapes, so the closing four print as
  // two.
  return fmt::format(
      R"({{"type":"Withdrawal","request_account_data":[{}],"request_account_address":"{}",)"
      R"("user_slippage_settings":null,"quorix_tx_hash":"{}","absolute_start_time_ms":{},)"
      R"("deserialized_execution_data":{{"status":"Pending","user":"{}","external_chain_id":{},)"
      R"("ext_chain_withdraw_or_claim_tx_hash":"","valid_till":1718086400,"created_at":1718000000,)"
      R"("request_id":"0123456789abcdef0123456789abcdef","payer":"{}","unified_mint_map":"{}","mint":"{}",)"
      R"("external_token_address":"0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48","destination_address":"{}",)"
      R"("amount":"2500000","fee":"0","nett_amount":"2500000"}}}})",
      numbers, address, kSignature, time_ms, key(0x11).to_string(), chain_id, key(0x12).to_string(),
      key(0x13).to_string(), key(0x14).to_string(), kDestination);
}

// The exchange must exist before the bind, so callers create the publisher first. The parameters
// are references held by a coroutine: await the call in the same expression, or the temporary
// string made from a literal key such as "8453" is gone before the bind uses it.
asio::awaitable<AmqpConnection> bound_queue(const TestBroker& broker, const std::string& exchange,
                                            const std::string& queue, const std::string& routing_key) {
  auto c = must(AmqpConnection::create(co_await asio::this_coro::executor, broker.url(), exchange, queue), "create");
  must(co_await c.create_queue(FieldTable()), "declare queue");
  must(co_await c.bind_queue(routing_key, FieldTable()), "bind");
  co_return c;
}

// Opens a consumer, takes one message and acknowledges it, since RabbitMQ puts an unacknowledged
// message back in the queue once its consumer goes. It has no time limit of its own: a message
// that was never routed here leaves it waiting.
asio::awaitable<platform::amqp::AmqpDelivery> next_delivery(const AmqpConnection& queue) {
  auto stream = must(co_await queue.get_consumer(32), "consume");
  auto item = co_await stream.next();
  // Two layers to unwrap: an empty item means the stream is over, while a present one may still
  // hold an error.
  if (!item) throw std::runtime_error("the stream ended");
  auto delivery = must(std::move(*item), "delivery");
  must(co_await delivery.ack(), "ack");
  co_return delivery;
}

TEST(WithdrawalIntent, PublishedJsonIsRoutedByTheDestinationChainId) {
  TestBroker broker;
  const auto exchange = broker.name("intents");
  const auto base = broker.name("chain-8453");
  const auto widest = broker.name("chain-max");
  const auto other = broker.name("chain-1");
  LogCapture log;
  const std::string address = key(0x99).to_string();
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto publisher = must(
        co_await AmqpPublisher::create(broker.url(), exchange, ExchangeKind::direct(), intent_arguments()), "publisher");
    auto q_base = co_await bound_queue(broker, exchange, base, "8453");
    // The largest 32-bit unsigned id. Were the id formatted as signed, the key would be "-1",
    // which matches no binding here, and a direct exchange would not deliver the message to this
    // queue.
    auto q_widest = co_await bound_queue(broker, exchange, widest, "4294967295");
    auto q_other = co_await bound_queue(broker, exchange, other, "1");

    for (const std::uint32_t chain_id : {8453U, 4294967295U}) {
      const auto data = bytes_of(request_for(chain_id));
      // Read on either side of the call, so the time the publisher puts in the body must fall
      // between the two.
      const std::int64_t before = now_ms();
      auto published = co_await caldreth::publish_withdrawal_intent(data, publisher, address, std::string(kSignature),
                                                                    chain_id);
      const std::int64_t after = now_ms();
      CO_ASSERT(published.has_value());

      auto delivery = co_await next_delivery(chain_id == 8453 ? q_base : q_widest);
      EXPECT_EQ(delivery.routing_key(), std::to_string(chain_id));
      EXPECT_EQ(delivery.exchange(), exchange);
      const auto parsed = boost::json::parse(delivery.body());
      const std::int64_t taken = parsed.at("absolute_start_time_ms").as_int64();
      EXPECT_GE(taken, before);
      EXPECT_LE(taken, after);
      // The publisher's time cannot be known beforehand, so it is taken from the body, already
      // checked against the bounds, and put into the expected text; the rest must match exactly.
      EXPECT_EQ(delivery.body(), expected_body(data, address, chain_id, taken));
    }
  });
  // Nothing reached the queue of another chain.
  EXPECT_EQ(broker.list_one("queues", other, "messages"), other + "\t0");
  // Exactly these two lines in publishing order. The check stands before the publish to chain 1
  // below, which would otherwise add a third.
  EXPECT_THAT(lines_of(log, kTarget),
              ElementsAre("INFO Published withdrawal intent execution request for PDA " + address + " to chain 8453",
                          "INFO Published withdrawal intent execution request for PDA " + address +
                              " to chain 4294967295"));
  // Intents are persistent: a broker restart keeps them in a durable queue.
  amqp_itest::run([&]() -> asio::awaitable<void> {
    // The first publisher ended with its coroutine, so a new one is made on the same exchange. The
    // queue for chain 1 is still bound and was just seen empty.
    auto publisher = must(
        co_await AmqpPublisher::create(broker.url(), exchange, ExchangeKind::direct(), intent_arguments()), "publisher");
    auto published = co_await caldreth::publish_withdrawal_intent(bytes_of(request_for(1)), publisher, address,
                                                                  std::string(kSignature), 1);
    CO_ASSERT(published.has_value());
  });
  // This column counts persistent messages only, so an intent sent as transient would show 0 here.
  // Nothing consumes the queue, so the one intent stays to be counted.
  EXPECT_EQ(broker.list_one("queues", other, "messages_persistent"), other + "\t1");
}

TEST(WithdrawalIntent, AccountThatDoesNotDecodeIsNeitherPublishedNorLogged) {
  TestBroker broker;
  const auto exchange = broker.name("intents");
  const auto queue = broker.name("chain-8453");
  LogCapture log;
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto publisher = must(
        co_await AmqpPublisher::create(broker.url(), exchange, ExchangeKind::direct(), intent_arguments()), "publisher");
    // Bound under the same chain id the bad accounts are published with, so a message sent by
    // mistake would be counted at the end.
    auto q = co_await bound_queue(broker, exchange, queue, "8453");
    (void)q;

    auto bad_text = request_for(8453);
    // The bytes FF and FE cannot occur in UTF-8. The account keeps its layout and only the text is
    // bad, which is reported without the deserialize prefix seen in the next case.
    bad_text.destination_address = "0x\xFF\xFE";
    auto failed = co_await caldreth::publish_withdrawal_intent(bytes_of(bad_text), publisher, key(1).to_string(),
                                                               std::string(kSignature), 8453);
    CO_ASSERT(!failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "Invalid String");

    auto short_data = bytes_of(request_for(8453));
    // One byte short of a full account, so decoding itself fails and the error carries its prefix.
    short_data.pop_back();
    failed = co_await caldreth::publish_withdrawal_intent(std::move(short_data), publisher, key(1).to_string(),
                                                          std::string(kSignature), 8453);
    CO_ASSERT(!failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "Failed to deserialize withdrawal request: InvalidAccountData");
  });
  EXPECT_EQ(broker.list_one("queues", queue, "messages"), queue + "\t0");
  // Looks at the whole capture, not one target, so a line logged from elsewhere would fail it as
  // well.
  EXPECT_TRUE(log.lines().empty());
}

TEST(WithdrawalIntent, BrokerThatIsGoneFailsWithThePublishersText) {
  // A virtual host of its own, because the test deletes it; this also lets the exchange have the
  // plain name "intents".
  TestBroker broker(TestBroker::Vhost::own);
  // Keeps the publisher's lines below error level out of the capture, so that the count of one
  // line further down holds.
  LogCapture log("caldreth=info,common=error");
  std::string error;
  amqp_itest::run([&]() -> asio::awaitable<void> {
    auto publisher = must(
        co_await AmqpPublisher::create(broker.url(), "intents", ExchangeKind::direct(), intent_arguments()), "publisher");
    common::AmqpPublishRetry retry;
    // Short limits, so the publisher gives up after about 200 ms and the test does not wait long.
    retry.keep_trying_for = std::chrono::milliseconds(200);
    retry.backoff = {std::chrono::milliseconds(50)};
    publisher.set_retry(retry);
    // Deleted only after the publisher was created, so that the failure comes from the publish and
    // not from the set-up.
    broker.delete_vhost();
    auto failed = co_await caldreth::publish_withdrawal_intent(bytes_of(request_for(8453)), publisher,
                                                               key(1).to_string(), std::string(kSignature), 8453);
    CO_ASSERT(!failed.has_value());
    error = failed.error().to_string();
  });
  // Only the start is fixed; the cause that follows depends on how the broker dropped the
  // connection.
  EXPECT_THAT(error, StartsWith("[AmqpPublisherClient] Failed to publish message to amqp due to: "));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1U);
  // The one line carries the same text the caller received, so the failure is logged once, by the
  // publisher and not again by the intent code.
  EXPECT_THAT(lines[0], HasSubstr("ERROR common::clients::amqp_publisher: " + error));
}

}  // namespace
