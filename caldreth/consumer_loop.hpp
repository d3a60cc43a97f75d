#pragma once

// The last stage of the main body: takes deposit deliveries from the queue for as long as the
// process lives. It obtains a consumer (prefetch 32), runs up to 32 delivery handlers at once,
// interleaved on the calling coroutine's executor (the main strand: they never run in parallel
// with each other), and when no consumer can be had, or the stream ends and every handler it
// started has finished, it waits 2 s, declares the exchange, queue and binding again and obtains a
// consumer again on the same connection pool.

#include "caldreth/handle_delivery.hpp"
#include "common/clients/amqp_consumer.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace caldreth {

inline constexpr std::uint16_t kConsumerPrefetch = 32;
// Equal to the prefetch count: every delivery the broker sends can start at once.
inline constexpr std::size_t kMaxDeliveriesInProgress = 32;
inline constexpr std::chrono::seconds kReconnectPause{2};

// Never returns. Log lines (target "caldreth"): WARN "AMQP consumer unavailable ({error}), retrying
// in 2s", INFO "Started consuming messages from '{queue_name}'", WARN "AMQP consumer stream ended,
// reconnecting in 2s". `consumer` and `context` must outlive the loop.
boost::asio::awaitable<void> run_consumer_loop(const common::AmqpConsumer& consumer, std::string queue_name,
                                               const DeliveryContext& context);

}  // namespace caldreth
