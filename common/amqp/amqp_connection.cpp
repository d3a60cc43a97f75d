/*
 * Carries out each broker operation as a coroutine over a pool of connections. Declaring, binding
 * and consuming go through get_channel, while publishing borrows a pooled connection directly and
 * waits for the broker's verdict after giving it back. Each step that fails ends its operation and
 * hands the client's error to the caller, so later steps do not run. The coroutines read the pool
 * and the two names through the object, which must therefore outlive any operation still in
 * progress.
 */
#include "common/amqp/amqp_connection.hpp"

namespace common {

namespace asio = boost::asio;
using platform::Error;

// Arguments of the calls below that are options records are named before the co_await: g++ 12
// corrupts aggregate temporaries that are arguments inside a co_await expression.

std::expected<AmqpConnection, Error> AmqpConnection::create(asio::any_io_executor executor, std::string url,
                                                            std::optional<std::string> exchange_name,
                                                            std::optional<std::string> queue_name) {
  auto pool = platform::amqp::AmqpConnectionPool::create(std::move(executor), std::move(url));
  // In AMQP the empty exchange name is the default exchange, which routes a message to the queue
  // whose name equals the routing key.
  return AmqpConnection(std::move(pool), std::move(exchange_name).value_or(""), std::move(queue_name).value_or(""));
}

asio::awaitable<std::expected<platform::amqp::AmqpChannel, Error>> AmqpConnection::get_channel() const {
  // The lease is a local, so the returned channel outlives it and the same connection may be lent
  // out again while the channel is in use.
  auto lease = co_await pool_->get();
  if (!lease) co_return std::unexpected(lease.error());
  // The connection goes back to the pool as idle when the lease ends, whether this worked or not.
  co_return co_await lease->connection().open_channel();
}

asio::awaitable<std::expected<void, Error>> AmqpConnection::create_exchange(ExchangeKind kind,
                                                                            FieldTable arguments) const {
  auto channel = co_await get_channel();
  if (!channel) co_return std::unexpected(channel.error());
  // Declaring again with the same settings changes nothing, but a broker refuses a declaration
  // that differs from the existing exchange, so changing a flag here fails wherever the exchange
  // already exists.
  platform::amqp::AmqpExchangeOptions options{.passive = false, .durable = true, .auto_delete = false, .internal = false};
  co_return co_await channel->exchange_declare(exchange_name_, kind.text(), options, std::move(arguments));
}

asio::awaitable<std::expected<void, Error>> AmqpConnection::create_queue(FieldTable arguments) const {
  auto channel = co_await get_channel();
  if (!channel) co_return std::unexpected(channel.error());
  platform::amqp::AmqpQueueOptions options{.passive = false, .durable = true, .exclusive = false, .auto_delete = false};
  auto declared = co_await channel->queue_declare(queue_name_, options, std::move(arguments));
  if (!declared) co_return std::unexpected(declared.error());
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> AmqpConnection::bind_queue(std::string routing_key,
                                                                       FieldTable arguments) const {
  auto channel = co_await get_channel();
  if (!channel) co_return std::unexpected(channel.error());
  // The broker refuses a binding whose queue or exchange does not exist, so both must have been
  // declared before this.
  co_return co_await channel->queue_bind(queue_name_, exchange_name_, std::move(routing_key), std::move(arguments));
}

asio::awaitable<std::expected<platform::amqp::AmqpDeliveryStream, Error>> AmqpConnection::get_consumer(
    std::uint16_t prefetch_count) const {
  auto channel = co_await get_channel();
  if (!channel) co_return std::unexpected(channel.error());
  // Set before the consume, so that the limit is in force when the first delivery arrives. In AMQP
  // a count of 0 means no limit.
  auto qos = co_await channel->basic_qos(prefetch_count, false);
  if (!qos) co_return std::unexpected(qos.error());
  // Manual acknowledgement: every delivery stays unsettled until it is acked or nacked.
  platform::amqp::AmqpConsumeOptions options{.no_local = false, .no_ack = false, .exclusive = false};
  co_return co_await platform::amqp::AmqpChannel::consume(std::move(*channel), queue_name_, std::string(), options,
                                                    FieldTable(), prefetch_count);
}

asio::awaitable<std::expected<void, Error>> AmqpConnection::publish_message(
    std::string routing_key, std::string payload, platform::amqp::AmqpProperties properties,
    std::chrono::milliseconds timeout) const {
  // Declared outside the block because it has to outlive the lease.
  std::optional<platform::amqp::AmqpConfirmation> confirmation;
  {
    auto lease = co_await pool_->get();
    if (!lease) co_return std::unexpected(lease.error());
    platform::amqp::AmqpPublishOptions options{.mandatory = true, .immediate = false};
    auto sent = co_await lease->connection().publish_confirmed(exchange_name_, std::move(routing_key), options,
                                                               std::move(properties), std::move(payload),
                                                               timeout);
    if (!sent) co_return std::unexpected(sent.error());
    confirmation.emplace(std::move(*sent));
    // The lease ends here: the connection goes back to the pool while the broker decides.
  }
  // No time limit is passed here: it went to publish_confirmed with the message.
  co_return co_await confirmation->wait();
}

}  // namespace common
