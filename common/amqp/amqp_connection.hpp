#pragma once

// The service's handle on the AMQP broker: one broker URL, one exchange name, one queue name (empty
// when none) and a pool of broker connections of its own. Declarations and consuming take a freshly
// opened channel, perform one method sequence on it and let the channel go; publishing uses the
// pooled connection's one publishing channel, kept open in confirm mode. A broken connection is
// replaced the next time one is asked for. Errors are the AMQP client's, passed up as they are.

#include "platform/amqp/client.hpp"
#include "platform/amqp/pool.hpp"
#include "platform/amqp/types.hpp"
#include "platform/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// An AMQP field table, sent unchanged with declarations and bindings.
using FieldTable = platform::amqp::AmqpFieldTable;

// The type of an exchange: one of the four built-in kinds or a custom type name.
class ExchangeKind {
 public:
  static ExchangeKind direct() { return ExchangeKind("direct"); }
  static ExchangeKind fanout() { return ExchangeKind("fanout"); }
  static ExchangeKind headers() { return ExchangeKind("headers"); }
  static ExchangeKind topic() { return ExchangeKind("topic"); }
  static ExchangeKind custom(std::string type) { return ExchangeKind(std::move(type)); }

  // The exchange type text sent in exchange.declare.
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  explicit ExchangeKind(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class AmqpConnection {
 public:
  // Builds the pool (twice the processors, no time limits) on `executor`; contacts no broker, so a
  // bad URL or an unreachable broker shows at the first operation. Absent names are empty text.
  static std::expected<AmqpConnection, platform::Error> create(boost::asio::any_io_executor executor,
                                                               std::string url,
                                                               std::optional<std::string> exchange_name,
                                                               std::optional<std::string> queue_name);

  AmqpConnection(AmqpConnection&&) noexcept = default;
  AmqpConnection& operator=(AmqpConnection&&) noexcept = default;
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  [[nodiscard]] const std::string& exchange_name() const { return exchange_name_; }
  [[nodiscard]] const std::string& queue_name() const { return queue_name_; }
  [[nodiscard]] const platform::amqp::AmqpConnectionPool& pool() const { return *pool_; }

  // A newly opened channel on one of the pool's connections; closed when the caller drops it.
  boost::asio::awaitable<std::expected<platform::amqp::AmqpChannel, platform::Error>> get_channel() const;

  // exchange.declare of `exchange_name`: durable, not passive, auto-delete or internal.
  boost::asio::awaitable<std::expected<void, platform::Error>> create_exchange(ExchangeKind kind,
                                                                               FieldTable arguments) const;
  // queue.declare of `queue_name`: durable, not passive, exclusive or auto-delete.
  boost::asio::awaitable<std::expected<void, platform::Error>> create_queue(FieldTable arguments) const;
  // queue.bind of `queue_name` to `exchange_name` with `routing_key`.
  boost::asio::awaitable<std::expected<void, platform::Error>> bind_queue(std::string routing_key,
                                                                          FieldTable arguments) const;
  // basic.qos (`prefetch_count`, not global), then basic.consume of `queue_name` with manual
  // acknowledgement and a tag chosen by the broker. The stream keeps its channel open.
  boost::asio::awaitable<std::expected<platform::amqp::AmqpDeliveryStream, platform::Error>> get_consumer(
      std::uint16_t prefetch_count) const;
  // basic.publish to `exchange_name`, mandatory, not immediate, one attempt, on a confirming
  // channel: succeeds once the broker has acknowledged the message. Fails when it refuses it, returns
  // it as unroutable (the error carries platform::amqp::AmqpReturned), gives no verdict within
  // `timeout` (a late verdict is waited for on the same channel until then, and a message the
  // broker blocks is held back unwritten), or the connection is lost first. The connection serves
  // other publishers while this one waits for its verdict.
  boost::asio::awaitable<std::expected<void, platform::Error>> publish_message(
      std::string routing_key, std::string payload, platform::amqp::AmqpProperties properties,
      std::chrono::milliseconds timeout = kDefaultConfirmTimeout) const;

  static constexpr std::chrono::milliseconds kDefaultConfirmTimeout{10000};

 private:
  AmqpConnection(std::shared_ptr<platform::amqp::AmqpConnectionPool> pool, std::string exchange_name,
                 std::string queue_name)
      : pool_(std::move(pool)), exchange_name_(std::move(exchange_name)), queue_name_(std::move(queue_name)) {}

  std::shared_ptr<platform::amqp::AmqpConnectionPool> pool_;
  std::string exchange_name_;
  std::string queue_name_;
};

}  // namespace common
