#include "caldreth/consumer_loop.hpp"

#include "platform/async/bounded_for_each.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace caldreth {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "caldreth";

void log_failure(std::string_view what, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "{}: {}", what, e.what());
  } catch (...) {
    LOG_ERROR(kTarget, "{}: unknown exception", what);
  }
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// One delivery; what its handler throws is logged here and ends nothing else.
asio::awaitable<void> deliver(StreamItem item, const DeliveryContext& context) {
  std::exception_ptr failure;
  try {
    co_await handle_delivery(std::move(item), context);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log_failure("Delivery handler failed", failure);
}

// Runs the stream's items through handlers, at most kMaxDeliveriesInProgress at a time, until the
// stream has ended and every handler has finished. The handlers are children of this coroutine on
// its strand; a cancellation of the loop stops the intake, never a handler.
asio::awaitable<void> consume(platform::amqp::AmqpDeliveryStream& stream, const DeliveryContext& context) {
  co_await platform::async::bounded_for_each(
      kMaxDeliveriesInProgress, [&stream] { return stream.next(); },
      [&context](StreamItem item) { return deliver(std::move(item), context); });
}

}  // namespace

asio::awaitable<void> run_consumer_loop(const common::AmqpConsumer& consumer, std::string queue_name,
                                        const DeliveryContext& context) {
  // Start-up has just declared the topology; every later start declares it again, so that a queue
  // deleted (or lost) under the consumer is there to consume from.
  bool declared = true;
  for (;;) {
    bool consumed = false;
    if (!declared) {
      auto redeclared = co_await consumer.declare();
      if (!redeclared) {
        LOG_WARN(kTarget, "AMQP consumer unavailable ({}), retrying in 2s", redeclared.error().message());
        co_await pause(kReconnectPause);
        continue;
      }
    }
    declared = false;
    {
      auto stream = co_await consumer.get_consumer(kConsumerPrefetch);
      if (stream) {
        LOG_INFO(kTarget, "Started consuming messages from '{}'", queue_name);
        co_await consume(*stream, context);
        consumed = true;
      } else {
        LOG_WARN(kTarget, "AMQP consumer unavailable ({}), retrying in 2s", stream.error().message());
      }
      // Dropping the stream closes its channel; the broker requeues what was left unsettled on it.
    }
    if (consumed) LOG_WARN(kTarget, "AMQP consumer stream ended, reconnecting in 2s");
    co_await pause(kReconnectPause);
  }
}

}  // namespace caldreth
