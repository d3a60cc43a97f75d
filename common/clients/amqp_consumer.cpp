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
  FieldTable exchange_arguments = arguments;
  auto exchange = co_await connection->create_exchange(std::move(kind), std::move(exchange_arguments));
  if (!exchange) co_return std::unexpected(exchange.error().context("[AmqpConsumerClient] Failed to declare exchange"));
  FieldTable queue_arguments = arguments;
  auto queue = co_await connection->create_queue(std::move(queue_arguments));
  if (!queue) co_return std::unexpected(queue.error().context("[AmqpConsumerClient] Failed to create consumer queue"));
  std::string key = routing_key;
  auto bound = co_await connection->bind_queue(std::move(key), std::move(arguments));
  if (!bound) {
    co_return std::unexpected(Error(fmt::format("[AmqpConsumerClient] Failed to bind queue: {} to routing key: {}",
                                                connection->queue_name(), routing_key)));
  }
  co_return AmqpConsumer(std::move(*connection));
}

}  // namespace common
