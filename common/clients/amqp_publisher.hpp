#pragma once

// The publisher side: a durable exchange declared once at construction, then one publish per
// message on a channel of its own. Built once at start-up and shared; only read afterwards.

#include "common/amqp/amqp_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace common {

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

  // Publishes `payload` once with `routing_key` (empty when absent). On failure logs ERROR
  // "[AmqpPublisherClient] Failed to publish message to amqp due to: <error>" and returns an error
  // with that same text. No retry here.
  boost::asio::awaitable<std::expected<void, platform::Error>> publish_message(
      std::string payload, std::optional<std::string> routing_key,
      platform::AmqpProperties properties = platform::AmqpProperties()) const;

  [[nodiscard]] const AmqpConnection& connection() const { return connection_; }

 private:
  explicit AmqpPublisher(AmqpConnection connection) : connection_(std::move(connection)) {}
  AmqpConnection connection_;
};

}  // namespace common
