#pragma once

// What a consumer is handed: one delivery and the acknowledger that settles it. Shared by the
// coroutine side (client.hpp) and the owner thread's session (session.hpp), which builds deliveries,
// so that neither header needs the other.

#include "platform/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace platform::amqp {

// Settles deliveries of one channel. The broker connection provides the real one; tests may
// provide their own.
class AmqpAcknowledger {
 public:
  virtual ~AmqpAcknowledger() = default;
  virtual boost::asio::awaitable<std::expected<void, Error>> ack(std::uint64_t delivery_tag, bool multiple) = 0;
  virtual boost::asio::awaitable<std::expected<void, Error>> nack(std::uint64_t delivery_tag, bool multiple,
                                                                  bool requeue) = 0;

  // Whether the consumer's channel has ended: what it delivered is the broker's again, and settling
  // it can only fail. Safe from any thread.
  [[nodiscard]] bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  void mark_closed() noexcept { closed_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> closed_{false};
};

// One consumed message: its body and what is needed to settle it on the channel it came from.
class AmqpDelivery {
 public:
  AmqpDelivery(std::string body, std::uint64_t delivery_tag, bool redelivered, std::string exchange,
               std::string routing_key, std::shared_ptr<AmqpAcknowledger> acknowledger)
      : body_(std::move(body)),
        delivery_tag_(delivery_tag),
        redelivered_(redelivered),
        exchange_(std::move(exchange)),
        routing_key_(std::move(routing_key)),
        acknowledger_(std::move(acknowledger)) {}

  [[nodiscard]] const std::string& body() const { return body_; }
  [[nodiscard]] std::uint64_t delivery_tag() const { return delivery_tag_; }
  [[nodiscard]] bool redelivered() const { return redelivered_; }
  [[nodiscard]] const std::string& exchange() const { return exchange_; }
  [[nodiscard]] const std::string& routing_key() const { return routing_key_; }

  // basic.ack / basic.nack of this delivery alone (multiple = false). Fails when the channel it came
  // from is closed or the connection is gone.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> ack() const;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> nack(bool requeue) const;
  // Whether the consumer it came from has ended (see AmqpAcknowledger::closed).
  [[nodiscard]] bool consumer_ended() const { return acknowledger_ && acknowledger_->closed(); }

 private:
  std::string body_;
  std::uint64_t delivery_tag_;
  bool redelivered_;
  std::string exchange_;
  std::string routing_key_;
  std::shared_ptr<AmqpAcknowledger> acknowledger_;
};

}  // namespace platform::amqp
