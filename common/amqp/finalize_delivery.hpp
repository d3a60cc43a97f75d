#pragma once

// Settles one consumed delivery, exactly once, when its handler is done with it: acknowledged on
// success; on failure negatively acknowledged with requeue until the key has failed more than
// `max_retries` times, then acknowledged (dropped) with an error line.

#include "common/amqp/retry_manager.hpp"
#include "platform/amqp_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace common {

// Never fails: a failed acknowledgement is logged (WARN, target "common::amqp") and not repeated;
// the broker's rules for unsettled deliveries then apply. The counts are not rolled back when a
// negative acknowledgement fails. A failure reported without a key is counted under the empty key.
boost::asio::awaitable<void> finalize_delivery(const platform::AmqpDelivery& delivery, bool failed,
                                               const RetryManager& retry_manager, std::optional<std::string> key);

}  // namespace common
