#pragma once

// The publisher side: a durable exchange declared once at construction, then publishes that wait
// for the broker's confirmation and are tried again, with a growing pause, until the broker has
// taken the message or a minute has passed. A late confirmation is waited for on the same channel
// while the connection lives, and a broker that blocks publishing is waited for: only a nack or a
// lost connection sends the message again (after a lost connection the broker may hold the first
// copy too). Built once at start-up and shared; only read afterwards.

#include "common/amqp/amqp_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace common {

// How hard a publish tries. Not an aggregate: g++ 12 corrupts aggregate temporaries inside a
// co_await expression.
struct AmqpPublishRetry {
  AmqpPublishRetry() = default;

  // One attempt waits for the broker's verdict until the time below is spent, and at least this
  // long.
  std::chrono::milliseconds confirm_timeout = AmqpConnection::kDefaultConfirmTimeout;
  // Attempts go on until this long after the first one began.
  std::chrono::milliseconds keep_trying_for{60000};
  // The pause after the n-th failed attempt (the last one for every later attempt).
  std::vector<std::chrono::milliseconds> backoff{std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                                 std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
                                                 std::chrono::milliseconds(4000), std::chrono::milliseconds(8000),
                                                 std::chrono::milliseconds(15000)};
};

class AmqpPublisher {
 public:
  // Declares `exchange_name` (durable, of `kind`, with `arguments`) on a new connection pool for
  // `url`, on the calling coroutine's executor. Failing here ends start-up: the error's text is the
  // process's final message, "[AmqpPublisherClient] Failed to declare exchange: <cause>" (or "...
  // Failed to establish amqp connection: <cause>").
  static boost::asio::awaitable<std::expected<AmqpPublisher, platform::Error>> create(std::string url,
                                                                                     std::string exchange_name,
                                                                                     ExchangeKind kind,
                                                                                     FieldTable arguments);

  // Publishes `payload` with `routing_key` (empty when absent) and waits for the broker's
  // confirmation. A nack or a lost connection is tried again after a pause (WARN
  // "[AmqpPublisherClient] Publish not confirmed (attempt {n}), trying again in {ms} ms: <error>"),
  // for as long as the retry settings say. A message returned as unroutable is not tried again, nor
  // one whose verdict did not come in the time left. On giving up logs ERROR "[AmqpPublisherClient]
  // Failed to publish message to amqp due to: <error>" and returns an error with that same text.
  boost::asio::awaitable<std::expected<void, platform::Error>> publish_message(
      std::string payload, std::optional<std::string> routing_key,
      platform::amqp::AmqpProperties properties = platform::amqp::AmqpProperties()) const;

  // Before the publisher is shared.
  void set_retry(AmqpPublishRetry retry) { retry_ = std::move(retry); }

  [[nodiscard]] const AmqpConnection& connection() const { return connection_; }

 private:
  explicit AmqpPublisher(AmqpConnection connection) : connection_(std::move(connection)) {}
  AmqpConnection connection_;
  AmqpPublishRetry retry_;
};

}  // namespace common
