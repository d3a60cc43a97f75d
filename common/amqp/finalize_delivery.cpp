#include "common/amqp/finalize_delivery.hpp"

#include "platform/log.hpp"

namespace common {

namespace asio = boost::asio;

namespace {
constexpr std::string_view target = "common::amqp";
}

asio::awaitable<void> finalize_delivery(const platform::AmqpDelivery& delivery, bool failed,
                                        const RetryManager& retry_manager, std::optional<std::string> key) {
  if (!failed) {
    auto acked = co_await delivery.ack();
    if (!acked) LOG_WARN(target, "Failed to ACK message: {}", acked.error());
    if (key) retry_manager.reset(*key);
    co_return;
  }

  const std::string counted = key.value_or(std::string());
  // The count is taken before the (negative) acknowledgement is awaited: no lock is held across it.
  const std::uint32_t attempt = retry_manager.next_attempt(counted);
  if (attempt <= retry_manager.max_retries()) {
    auto nacked = co_await delivery.nack(true);
    if (!nacked) LOG_WARN(target, "Failed to NACK message (attempt {}): {}", attempt, nacked.error());
    co_return;
  }

  LOG_ERROR(target, "Exceeded max NACK retries ({}). ACKing message to drop.", retry_manager.max_retries());
  auto acked = co_await delivery.ack();
  if (!acked) LOG_WARN(target, "Failed to ACK message after max retries: {}", acked.error());
  retry_manager.reset(counted);
}

}  // namespace common
