#include "common/amqp/finalize_delivery.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace common {

namespace asio = boost::asio;

namespace {
constexpr std::string_view target = "common::amqp";
constexpr std::chrono::milliseconds kPauseSlice{250};
}

asio::awaitable<Settlement> finalize_delivery(const platform::amqp::AmqpDelivery& delivery, bool failed,
                                              const RetryManager& retry_manager, std::optional<std::string> key,
                                              RequeuePause pause) {
  if (!failed) {
    auto acked = co_await delivery.ack();
    if (!acked) LOG_WARN(target, "Failed to ACK message: {}", acked.error());
    if (key) retry_manager.reset(*key);
    co_return Settlement::acknowledged;
  }

  const std::string counted = key.value_or(std::string());
  // The count is taken before the (negative) acknowledgement is awaited: no lock is held across it.
  const std::uint32_t attempt = retry_manager.next_attempt(counted);
  if (attempt <= retry_manager.max_retries()) {
    if (const auto delay = retry_manager.delay_before_requeue(attempt); delay > std::chrono::milliseconds(0)) {
      if (pause) {
        co_await pause(delay);
      } else {
        // In slices: once the consumer has ended (a broken connection, a broker restart) the broker
        // has taken the delivery back already, and waiting on would only hold up the reconnect.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto until = std::chrono::steady_clock::now() + delay;
        while (!delivery.consumer_ended() && std::chrono::steady_clock::now() < until) {
          timer.expires_at(std::min(until, std::chrono::steady_clock::now() + kPauseSlice));
          co_await timer.async_wait(asio::use_awaitable);
        }
      }
    }
    auto nacked = co_await delivery.nack(true);
    if (!nacked) LOG_WARN(target, "Failed to NACK message (attempt {}): {}", attempt, nacked.error());
    co_return Settlement::requeued;
  }

  LOG_ERROR(target, "Exceeded max NACK retries ({}). ACKing message to drop.", retry_manager.max_retries());
  auto acked = co_await delivery.ack();
  if (!acked) LOG_WARN(target, "Failed to ACK message after max retries: {}", acked.error());
  retry_manager.reset(counted);
  co_return Settlement::dropped;
}

}  // namespace common
