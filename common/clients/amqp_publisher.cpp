#include "common/clients/amqp_publisher.hpp"

#include "platform/log.hpp"

#include <boost/asio/this_coro.hpp>

namespace common {

namespace asio = boost::asio;
using platform::Error;

asio::awaitable<std::expected<AmqpPublisher, Error>> AmqpPublisher::create(std::string url, std::string exchange_name,
                                                                           ExchangeKind kind, FieldTable arguments) {
  auto connection =
      AmqpConnection::create(co_await asio::this_coro::executor, std::move(url), std::move(exchange_name), std::nullopt);
  if (!connection) {
    co_return std::unexpected(connection.error().context("[AmqpPublisherClient] Failed to establish amqp connection"));
  }
  auto declared = co_await connection->create_exchange(std::move(kind), std::move(arguments));
  if (!declared) co_return std::unexpected(declared.error().context("[AmqpPublisherClient] Failed to declare exchange"));
  co_return AmqpPublisher(std::move(*connection));
}

asio::awaitable<std::expected<void, Error>> AmqpPublisher::publish_message(std::string payload,
                                                                           std::optional<std::string> routing_key,
                                                                           platform::AmqpProperties properties) const {
  auto published = co_await connection_.publish_message(std::move(routing_key).value_or(""), std::move(payload),
                                                        std::move(properties));
  if (!published) {
    auto message = fmt::format("[AmqpPublisherClient] Failed to publish message to amqp due to: {}",
                               published.error().to_string());
    LOG_ERROR("common::clients::amqp_publisher", "{}", message);
    co_return std::unexpected(Error(std::move(message)));
  }
  co_return std::expected<void, Error>{};
}

}  // namespace common
