#pragma once

// Settles one consumed delivery, exactly once, when its handler is done with it: acknowledged on
// success; on failure negatively acknowledged with requeue, after the retry manager's pause for
// that failure, until the key has failed more than `max_retries` times, then acknowledged
// (dropped) with an error line. While it waits the delivery stays unsettled and keeps its place
// among the deliveries in progress: a queue of failing deliveries slows consuming down instead of
// burning through its redeliveries at once.

#include "common/amqp/retry_manager.hpp"
#include "platform/amqp/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace common {

// What became of the delivery.
enum class Settlement : std::uint8_t { acknowledged, requeued, dropped };

// Waits before a requeue. Empty: a timer of the calling coroutine's executor. Tests pass their own.
using RequeuePause = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// Never fails: a failed acknowledgement is logged (WARN, target "common::amqp") and not repeated;
// the broker's rules for unsettled deliveries then apply. The counts are not rolled back when a
// negative acknowledgement fails. A failure reported without a key is counted under the empty key.
boost::asio::awaitable<Settlement> finalize_delivery(const platform::amqp::AmqpDelivery& delivery, bool failed,
                                                     const RetryManager& retry_manager, std::optional<std::string> key,
                                                     RequeuePause pause = {});

}  // namespace common
