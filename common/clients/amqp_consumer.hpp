#pragma once

// The consumer side: an exchange, a durable queue and their binding, declared at construction and
// again whenever the consumer loop starts over (a queue deleted under the consumer must be
// declared again before anything can be consumed from it); the loop takes consumers from it as
// often as it needs one.

#include "common/amqp/amqp_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace common {

class AmqpConsumer {
 public:
  // Declares `exchange_name` (durable, of `kind`), the durable queue `queue_name` and the binding
  // with `routing_key`, each with `arguments`, on a new connection pool for `url`, on the calling
  // coroutine's executor. Failing here ends start-up: the error's text is the process's final
  // message, one of "[AmqpConsumerClient] Failed to establish amqp connection: <cause>",
  // "[AmqpConsumerClient] Failed to declare exchange: <cause>", "[AmqpConsumerClient] Failed to
  // create consumer queue: <cause>" or "[AmqpConsumerClient] Failed to bind queue: <queue> to routing
  // key: <key>" (that one without its cause).
  static boost::asio::awaitable<std::expected<AmqpConsumer, platform::Error>> create(
      std::string url, std::string exchange_name, std::string queue_name, std::string routing_key, ExchangeKind kind,
      FieldTable arguments);

  // The three declarations again, with the arguments and key of construction and the same errors
  // (see create).
  boost::asio::awaitable<std::expected<void, platform::Error>> declare() const;

  // A new consumer of the queue on a channel of its own: prefetch `prefetch_count`, manual
  // acknowledgement, a tag chosen by the broker.
  boost::asio::awaitable<std::expected<platform::amqp::AmqpDeliveryStream, platform::Error>> get_consumer(
      std::uint16_t prefetch_count) const {
    return connection_.get_consumer(prefetch_count);
  }

  [[nodiscard]] const AmqpConnection& connection() const { return connection_; }

 private:
  AmqpConsumer(AmqpConnection connection, std::string routing_key, ExchangeKind kind, FieldTable arguments)
      : connection_(std::move(connection)),
        routing_key_(std::move(routing_key)),
        kind_(std::move(kind)),
        arguments_(std::move(arguments)) {}
  AmqpConnection connection_;
  std::string routing_key_;
  ExchangeKind kind_;
  FieldTable arguments_;
};

}  // namespace common
