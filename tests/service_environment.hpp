#pragma once

// What an end-to-end test sets up around the service it starts: the test servers' URLs from the
// CALDRETH_TEST_* variables, fresh exchange and queue names on the test broker (a virtual host of
// the test's own when asked), a PostgreSQL schema of its own with testing/schema.sql loaded, two
// freshly generated keypairs, and the environment that starts `caldreth` against all of them.
// Blocking calls: they run on a small runtime of the environment's own.

#include "tests/service_process.hpp"

#include "caldreth/tests/pg_test_schema.hpp"
#include "common/amqp/amqp_connection.hpp"
#include "ledger/pubkey.hpp"
#include "platform/amqp/types.hpp"
#include "platform/amqp/tests/itest_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A new Ed25519 keypair: its base58 text (the service's option form) and its address.
struct TestKeypair {
  std::string text;
  ledger::Pubkey pubkey;

  static TestKeypair generate();
};

// Now, in whole Unix seconds.
std::int64_t unix_now();

// A random address: an account of its own for each row or receiver a test makes.
ledger::Pubkey random_key();

class ServiceEnvironment {
 public:
  struct Settings {
    // A virtual host of the test's own: needed to cut the service's broker connections
    // (broker().close_connections()) without touching other tests.
    bool own_vhost = false;
    // A schema of the test's own with the service's tables; without it DATABASE_URL still points
    // at the test server (start-up opens no connection).
    bool database = true;
  };

  ServiceEnvironment() : ServiceEnvironment(Settings{}) {}
  explicit ServiceEnvironment(Settings settings);
  ~ServiceEnvironment();
  ServiceEnvironment(const ServiceEnvironment&) = delete;
  ServiceEnvironment& operator=(const ServiceEnvironment&) = delete;

  // The environment of a service against these servers and the ledger node at `rpc_url`: the nine
  // required options (WITHDRAWAL_CLAIM_API_URL points at a closed loopback port unless changed),
  // SSL_CERT_FILE with the test CA (the database is reached over verified TLS), RUST_LOG=info,
  // NO_COLOR=1 and redelivery pauses of a tenth of a second and more (REDELIVERY_DELAYS). Change or add entries before starting the process.
  [[nodiscard]] ServiceProcess::Environment variables(const std::string& rpc_url) const;

  [[nodiscard]] const TestKeypair& payer() const { return payer_; }
  [[nodiscard]] const TestKeypair& subsidy_payer() const { return subsidy_payer_; }
  [[nodiscard]] const std::string& exchange_name() const { return exchange_name_; }
  [[nodiscard]] const std::string& queue_name() const { return queue_name_; }
  [[nodiscard]] const std::string& intent_exchange() const { return intent_exchange_; }
  [[nodiscard]] const amqp_itest::TestBroker& broker() const { return broker_; }
  // The DATABASE_URL of `variables`: the schema's tables are found without a schema prefix.
  [[nodiscard]] const std::string& database_url() const { return database_url_; }
  // The test's schema (Settings::database): `database().sql("SELECT ... $1", value)`.
  [[nodiscard]] caldreth_test::PgTestSchema& database();

  // Publishes `body` to the deposit exchange (a fanout: the service's queue gets it once it is
  // declared).
  void publish(std::string body, std::string exchange = {});
  // A queue of the test's own bound to `exchange` with `routing_key` (to read published intents).
  void declare_queue(const std::string& queue, const std::string& exchange, const std::string& routing_key,
                     platform::amqp::AmqpFieldTable arguments = {});
  // Up to `max` messages taken (and acknowledged) from a queue of the test's own, waiting at most
  // `timeout` for the first.
  std::vector<std::string> take_messages(const std::string& queue, std::size_t max,
                                         std::chrono::milliseconds timeout = 30s);

  // Runs a coroutine on the environment's runtime and returns its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  amqp_itest::TestBroker broker_;
  // The schema's statements run on a runtime of their own, driven by each call.
  boost::asio::io_context database_io_;
  std::optional<caldreth_test::PgTestSchema> database_;
  TestKeypair payer_;
  TestKeypair subsidy_payer_;
  std::string exchange_name_;
  std::string queue_name_;
  std::string intent_exchange_;
  std::string database_url_;
};

}  // namespace e2e
