/*
 * Sets up a consumer's exchange, queue and binding before handing the consumer out. create builds
 * the connection and awaits declare, which stops at the first failure, so a consumer is returned
 * only when all three steps succeeded. What was declared before a failure stays on the broker.
 */
#include "common/clients/amqp_consumer.hpp"

#include <boost/asio/this_coro.hpp>

namespace common {

namespace asio = boost::asio;
using platform::Error;

asio::awaitable<std::expected<AmqpConsumer, Error>> AmqpConsumer::create(std::string url, std::string exchange_name,
                                                                         std::string queue_name,
                                                                         std::string routing_key, ExchangeKind kind,
                                                                         FieldTable arguments) {
  auto connection = AmqpConnection::create(co_await asio::this_coro::executor, std::move(url),
                                           std::move(exchange_name), std::move(queue_name));
  if (!connection) {
    co_return std::unexpected(connection.error().context("[AmqpConsumerClient] Failed to establish amqp connection"));
  }
  AmqpConsumer consumer(std::move(*connection), std::move(routing_key), std::move(kind), std::move(arguments));
  // The first contact with the broker happens here, so an unreachable broker is reported as a
  // failure to declare the exchange.
  if (auto declared = co_await consumer.declare(); !declared) co_return std::unexpected(std::move(declared.error()));
  co_return consumer;
}

asio::awaitable<std::expected<void, Error>> AmqpConsumer::declare() const {
  // A copy, because the call consumes its arguments and the queue and the binding need the same
  // table again.
  FieldTable exchange_arguments = arguments_;
  ExchangeKind kind = kind_;
  auto exchange = co_await connection_.create_exchange(std::move(kind), std::move(exchange_arguments));
  if (!exchange) co_return std::unexpected(exchange.error().context("[AmqpConsumerClient] Failed to declare exchange"));
  FieldTable queue_arguments = arguments_;
  auto queue = co_await connection_.create_queue(std::move(queue_arguments));
  if (!queue) co_return std::unexpected(queue.error().context("[AmqpConsumerClient] Failed to create consumer queue"));
  std::string key = routing_key_;
  FieldTable bind_arguments = arguments_;
  // Comes last because it needs both the exchange and the queue to exist.
  auto bound = co_await connection_.bind_queue(std::move(key), std::move(bind_arguments));
  if (!bound) {
    co_return std::unexpected(Error(fmt::format("[AmqpConsumerClient] Failed to bind queue: {} to routing key: {}",
                                                connection_.queue_name(), routing_key_)));
  }
  co_return std::expected<void, Error>();
}

}  // namespace common
