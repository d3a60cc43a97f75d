#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace platform::pg {

// The losing side of a race against a time-out: true when `timeout` has passed, false when
// cancelled first (the race was won, or its caller was cancelled).
boost::asio::awaitable<bool> expire_after(boost::asio::any_io_executor executor, std::chrono::milliseconds timeout);

}  // namespace platform::pg
