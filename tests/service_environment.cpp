#include "tests/service_environment.hpp"

#include "ledger/base58.hpp"
#include "ledger/keypair.hpp"

#include "platform/async/race.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace e2e {
namespace {

namespace asio = boost::asio;

template <class T>
T must(std::expected<T, platform::Error> result, std::string_view what) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error().to_string()));
  return std::move(*result);
}
void must(std::expected<void, platform::Error> result, std::string_view what) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error().to_string()));
}

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ledger::Pubkey random_key() {
  std::array<std::uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return ledger::Pubkey(bytes);
}

TestKeypair TestKeypair::generate() {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret{};
  crypto_sign_keypair(public_key.data(), secret.data());
  TestKeypair keypair{ledger::encode_base58(secret), ledger::Pubkey()};
  keypair.pubkey = ledger::Keypair::try_from_base58_string(keypair.text).value().pubkey();
  return keypair;
}

ServiceEnvironment::ServiceEnvironment(Settings settings)
    : broker_(settings.own_vhost ? amqp_itest::TestBroker::Vhost::own : amqp_itest::TestBroker::Vhost::shared),
      payer_(TestKeypair::generate()),
      subsidy_payer_(TestKeypair::generate()),
      exchange_name_(broker_.name("deposits")),
      queue_name_(broker_.name("deposit-queue")),
      intent_exchange_(broker_.name("intents")) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
  thread_ = std::thread([this] { io_.run(); });

  database_url_ = required_env("CALDRETH_TEST_PG_URL");
  (void)required_env("CALDRETH_TEST_PG_CA");
  if (settings.database) {
    database_.emplace(database_io_, "e2e");
    if (!database_->ready()) throw std::runtime_error("the test schema could not be made");
    database_url_ = database_->url();
  }
}

ServiceEnvironment::~ServiceEnvironment() {
  database_.reset();
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

ServiceProcess::Environment ServiceEnvironment::variables(const std::string& rpc_url) const {
  return {
      {"RPC_URL", rpc_url},
      {"DATABASE_URL", database_url_},
      {"AMQP_URL", broker_.url()},
      {"EXCHANGE_NAME", exchange_name_},
      {"QUEUE_NAME", queue_name_},
      {"WITHDRAWAL_CLAIM_API_URL", "http://127.0.0.1:1/claim"},
      {"PAYER_KEYPAIR", payer_.text},
      {"SUBSIDY_PAYER_KEYPAIR", subsidy_payer_.text},
      {"INTENT_EXECUTION_EXCHANGE", intent_exchange_},
      {"SSL_CERT_FILE", required_env("CALDRETH_TEST_PG_CA")},
      {"RUST_LOG", "info"},
      {"NO_COLOR", "1"},
      // The redeliveries of a failing deposit in about a second and a half, not two minutes.
      {"REDELIVERY_DELAYS", "100ms,200ms,300ms,400ms,500ms"},
  };
}

void ServiceEnvironment::publish(std::string body, std::string exchange) {
  if (exchange.empty()) exchange = exchange_name_;
  run([&]() -> asio::awaitable<void> {
    auto connection = must(common::AmqpConnection::create(co_await asio::this_coro::executor, broker_.url(), exchange,
                                                          std::nullopt),
                           "AMQP connection");
    // Persistent, as the indexer publishes: a broker restart keeps what is queued.
    platform::amqp::AmqpProperties properties;
    properties.delivery_mode = 2;
    must(co_await connection.publish_message(std::string(), std::move(body), std::move(properties)), "publish");
  }());
}

void ServiceEnvironment::declare_queue(const std::string& queue, const std::string& exchange,
                                       const std::string& routing_key, platform::amqp::AmqpFieldTable arguments) {
  run([&]() -> asio::awaitable<void> {
    auto connection =
        must(common::AmqpConnection::create(co_await asio::this_coro::executor, broker_.url(), exchange, queue),
             "AMQP connection");
    must(co_await connection.create_queue(std::move(arguments)), "declare queue");
    if (!exchange.empty()) must(co_await connection.bind_queue(routing_key, platform::amqp::AmqpFieldTable()), "bind queue");
  }());
}

std::vector<std::string> ServiceEnvironment::take_messages(const std::string& queue, std::size_t max,
                                                           std::chrono::milliseconds timeout) {
  return run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto connection = must(
        common::AmqpConnection::create(co_await asio::this_coro::executor, broker_.url(), std::nullopt, queue),
        "AMQP connection");
    auto stream = must(co_await connection.get_consumer(static_cast<std::uint16_t>(std::min<std::size_t>(max, 1000))),
                       "consume");
    std::vector<std::string> bodies;
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    while (bodies.size() < max) {
      auto next = co_await platform::async::race(stream.next(), deadline.async_wait(asio::use_awaitable));
      if (next.index() == 1) break;
      auto& item = std::get<0>(next);
      if (!item) break;
      auto delivery = must(std::move(*item), "delivery");
      must(co_await delivery.ack(), "ack");
      bodies.push_back(delivery.body());
    }
    co_return bodies;
  }());
}

caldreth_test::PgTestSchema& ServiceEnvironment::database() {
  if (!database_) throw std::logic_error("this environment has no database schema (Settings::database)");
  return *database_;
}

}  // namespace e2e
