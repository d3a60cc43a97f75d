/*
 * Settles a delivery by handing its tag to the shared acknowledger with `multiple` false, so
 * earlier unsettled deliveries stay untouched; a delivery that has no acknowledger yields an error
 * instead.
 */
#include "platform/amqp/delivery.hpp"

namespace platform::amqp {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, Error>> AmqpDelivery::ack() const {
  if (!acknowledger_) co_return std::unexpected(Error("the delivery has no channel to acknowledge on"));
  co_return co_await acknowledger_->ack(delivery_tag_, false);
}

asio::awaitable<std::expected<void, Error>> AmqpDelivery::nack(bool requeue) const {
  if (!acknowledger_) co_return std::unexpected(Error("the delivery has no channel to acknowledge on"));
  co_return co_await acknowledger_->nack(delivery_tag_, false, requeue);
}

}  // namespace platform::amqp
