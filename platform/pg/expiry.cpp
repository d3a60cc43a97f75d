/*
 * Waits on a timer held by the coroutine itself; the wait's error code comes back as a value, so
 * cancellation gives false without throwing.
 */
#include "platform/pg/expiry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::pg {

boost::asio::awaitable<bool> expire_after(boost::asio::any_io_executor executor, std::chrono::milliseconds timeout) {
  boost::asio::steady_timer timer(executor, timeout);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

}  // namespace platform::pg
