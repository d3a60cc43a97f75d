#include "caldreth/consumer_loop.hpp"

#include "platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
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

// Runs the stream's items through handlers, at most kMaxDeliveriesInProgress at a time, until the
// stream has ended and every handler has finished.
asio::awaitable<void> consume(platform::AmqpDeliveryStream& stream, const DeliveryContext& context) {
  const auto executor = co_await asio::this_coro::executor;
  // Each finished handler sends one signal. The buffer holds one per handler, so a handler never
  // waits to report that it finished.
  asio::experimental::channel<void(boost::system::error_code)> finished(executor, kMaxDeliveriesInProgress);
  std::size_t in_progress = 0;

  const auto wait_for_one = [&]() -> asio::awaitable<void> {
    co_await finished.async_receive(asio::use_awaitable);
    --in_progress;
  };

  // An exception here (a cancellation of the loop, or a bug) still lets the started handlers finish
  // first: they use `finished`.
  std::exception_ptr failure;
  try {
    for (;;) {
      // At the limit the stream is not read until a handler has finished.
      while (in_progress >= kMaxDeliveriesInProgress) co_await wait_for_one();
      auto item = co_await stream.next();
      if (!item) break;
      ++in_progress;
      asio::co_spawn(executor, handle_delivery(std::move(*item), context),
                     [&finished](const std::exception_ptr& handler_failure) {
                       if (handler_failure) log_failure("Delivery handler failed", handler_failure);
                       // Never full: at most one signal per handler in progress is buffered.
                       finished.try_send(boost::system::error_code());
                     });
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Handlers that were started are always allowed to finish, also when the loop is being
  // cancelled: the waits below must not throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (in_progress > 0) co_await wait_for_one();
  co_await asio::this_coro::throw_if_cancelled(true);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

asio::awaitable<void> run_consumer_loop(const common::AmqpConsumer& consumer, std::string queue_name,
                                        const DeliveryContext& context) {
  for (;;) {
    bool consumed = false;
    {
      auto stream = co_await consumer.get_consumer(kConsumerPrefetch);
      if (stream) {
        LOG_INFO(kTarget, "Started consuming messages from '{}'", queue_name);
        co_await consume(*stream, context);
        consumed = true;
      } else {
        LOG_WARN(kTarget, "AMQP consumer unavailable ({}), retrying in 2s", stream.error().to_string());
      }
      // Dropping the stream closes its channel; the broker requeues what was left unsettled on it.
    }
    if (consumed) LOG_WARN(kTarget, "AMQP consumer stream ended, reconnecting in 2s");
    co_await pause(kReconnectPause);
  }
}

}  // namespace caldreth
