#pragma once

// An AMQP 0-9-1 client for Asio coroutines over rabbitmq-c. rabbitmq-c is blocking and not thread
// safe, so each broker connection is owned by a thread of its own that makes every library call on
// it; the coroutines below hand it requests and receive results, deliveries and acknowledgement
// outcomes back on their own executors. The owner thread keeps heartbeats going while idle and
// reads and drops returned (unroutable) messages.

#include "platform/amqp/delivery.hpp"
#include "platform/amqp/types.hpp"
#include "platform/amqp/uri.hpp"
#include "platform/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace platform::amqp {

namespace detail {
class Core;
struct DeliverySink;
struct ConfirmSink;
}  // namespace detail

class AmqpDeliveryStream;

// The broker's verdict on one published message, awaited apart from the publish, so that the
// connection can serve other publishers meanwhile.
class AmqpConfirmation {
 public:
  explicit AmqpConfirmation(std::shared_ptr<detail::ConfirmSink> sink) : sink_(std::move(sink)) {}

  // Success once the broker has acknowledged the message. Errors: the broker refused it (nack),
  // returned it as unroutable (carrying AmqpReturned), gave no verdict in time, or the channel or
  // connection was lost first.
  boost::asio::awaitable<std::expected<void, Error>> wait();

 private:
  std::shared_ptr<detail::ConfirmSink> sink_;
};

// One open channel. Move-only; the channel is closed when its owner drops it.
class AmqpChannel {
 public:
  AmqpChannel(AmqpChannel&& other) noexcept;
  AmqpChannel& operator=(AmqpChannel&& other) noexcept;
  AmqpChannel(const AmqpChannel&) = delete;
  AmqpChannel& operator=(const AmqpChannel&) = delete;
  ~AmqpChannel();

  [[nodiscard]] std::uint16_t number() const { return number_; }

  boost::asio::awaitable<std::expected<void, Error>> exchange_declare(std::string exchange, std::string type,
                                                                      AmqpExchangeOptions options,
                                                                      AmqpFieldTable arguments);
  boost::asio::awaitable<std::expected<AmqpQueueInfo, Error>> queue_declare(std::string queue,
                                                                            AmqpQueueOptions options,
                                                                            AmqpFieldTable arguments);
  boost::asio::awaitable<std::expected<void, Error>> queue_bind(std::string queue, std::string exchange,
                                                                std::string routing_key, AmqpFieldTable arguments);
  boost::asio::awaitable<std::expected<void, Error>> basic_qos(std::uint16_t prefetch_count, bool global);
  // Succeeds once the message is written to the connection; no publisher confirms.
  boost::asio::awaitable<std::expected<void, Error>> basic_publish(std::string exchange, std::string routing_key,
                                                                   AmqpPublishOptions options,
                                                                   AmqpProperties properties, std::string body);
  // Starts a consumer on this channel, which the returned stream then owns. An empty tag lets the
  // broker choose one.
  static boost::asio::awaitable<std::expected<AmqpDeliveryStream, Error>> consume(
      AmqpChannel channel, std::string queue, std::string consumer_tag, AmqpConsumeOptions options,
      AmqpFieldTable arguments, std::size_t buffer_hint);

  // Closes the channel now rather than when dropped (the close itself is not awaited).
  void close();

 private:
  friend class AmqpBrokerConnection;
  AmqpChannel(std::shared_ptr<detail::Core> core, std::uint16_t number, std::uint64_t generation)
      : core_(std::move(core)), number_(number), generation_(generation) {}

  std::shared_ptr<detail::Core> core_;
  std::uint16_t number_ = 0;
  std::uint64_t generation_ = 0;
};

// The deliveries of one consumer, in the order the broker sent them. Dropping the stream closes its
// channel; the broker then requeues whatever was not settled.
class AmqpDeliveryStream {
 public:
  AmqpDeliveryStream(AmqpDeliveryStream&&) noexcept;
  AmqpDeliveryStream& operator=(AmqpDeliveryStream&&) noexcept;
  ~AmqpDeliveryStream();

  [[nodiscard]] const std::string& consumer_tag() const { return consumer_tag_; }

  // The next delivery, or an error of the client (a broken connection, a channel closed by the
  // broker; the stream ends after it), or nothing once the stream has ended.
  boost::asio::awaitable<std::optional<std::expected<AmqpDelivery, Error>>> next();

 private:
  friend class AmqpChannel;
  AmqpDeliveryStream(AmqpChannel channel, std::shared_ptr<detail::DeliverySink> sink, std::string tag);

  std::optional<AmqpChannel> channel_;
  std::shared_ptr<detail::DeliverySink> sink_;
  std::string consumer_tag_;
  bool ended_ = false;
};

// One broker connection and the thread that owns it. Created by `open`; dropping it closes the
// connection (gracefully while it is healthy) and ends the thread. Channels and deliveries that
// outlive it fail their operations.
class AmqpBrokerConnection : public std::enable_shared_from_this<AmqpBrokerConnection> {
 public:
  // Connects by TCP (TLS for amqps, verified against the system's trusted roots and the URL's host;
  // no client certificate), and logs in with PLAIN.
  static boost::asio::awaitable<std::expected<std::shared_ptr<AmqpBrokerConnection>, Error>> open(AmqpUri uri);

  AmqpBrokerConnection(const AmqpBrokerConnection&) = delete;
  AmqpBrokerConnection& operator=(const AmqpBrokerConnection&) = delete;
  ~AmqpBrokerConnection();

  // False once the connection has failed or the broker closed it; it never recovers.
  [[nodiscard]] bool is_connected() const;

  boost::asio::awaitable<std::expected<AmqpChannel, Error>> open_channel();

  // Publishes on the connection's one publishing channel: opened in confirm mode when first needed,
  // kept open, and replaced only after the broker closed it, so that publishing
  // costs no channel of its own. Returns once the message is handed to the connection's thread,
  // without waiting for it; the confirmation then gives the verdict: the reason the message could
  // not be written, the broker's, or an error after `timeout` without one. A late verdict is awaited
  // on the same channel; while the broker blocks publishing the message is held back unwritten.
  boost::asio::awaitable<std::expected<AmqpConfirmation, Error>> publish_confirmed(
      std::string exchange, std::string routing_key, AmqpPublishOptions options, AmqpProperties properties,
      std::string body, std::chrono::milliseconds timeout);

 private:
  AmqpBrokerConnection();
  std::shared_ptr<detail::Core> core_;
  std::thread thread_;
};

}  // namespace platform::amqp
