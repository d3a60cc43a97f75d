#pragma once

// What the PostgreSQL integration tests share: running a coroutine body to its end, names of a
// test's own, pools on a URL's database of choice, and a check inside coroutine bodies.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include "platform/pg/pool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pg_itest {

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

// A name of our own, so that test processes running side by side do not meet.
inline std::string unique_name(std::string_view prefix) {
  std::random_device rd;
  return fmt::format("{}_{}_{:08x}", prefix, ::getpid(), rd());
}

// `url` with the database `db` in place of its own.
inline std::string with_database(const std::string& url, std::string_view db, std::string_view query = "") {
  const auto slash = url.find('/', url.rfind('@'));
  return fmt::format("{}/{}{}", url.substr(0, slash), db, query);
}

// A pool of at most `max` connections on `url`; a URL that cannot be read ends the test.
inline platform::pg::Pool pool(boost::asio::io_context& io, const std::string& url, std::size_t max) {
  auto config = platform::pg::ConnectConfig::parse(url);
  if (!config) throw std::runtime_error(config.error().to_string());
  return platform::pg::Pool(io.get_executor(), std::move(*config), max);
}

}  // namespace pg_itest

// Inside a coroutine test body (where ASSERT_* cannot return): `var` is the value of a result
// that must hold one, else the test fails and the body ends.
#define CO_TRY(var, expr)                                                                \
  auto var##_result = (expr);                                                            \
  if (!var##_result) co_return ADD_FAILURE() << #expr << ": " << var##_result.error().to_string(); \
  auto var = std::move(*var##_result)
