/*
 * Shared fixture for the HTTP tests: client, engine and test server live in one object, and a test
 * awaits client calls inside a coroutine that it passes to the fixture, which blocks until the
 * io_context runs out of work.
 */
#pragma once

#include "platform/http/client.hpp"
#include "platform/http/engine.hpp"
#include "testing/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>

namespace http_test {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

inline http::ClientOptions options_with_timeout(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  return options;
}

// An engine on a fresh io_context and a loopback server; `run` drives one coroutine to its end.
class HttpTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    // Capturing locals by reference works because the handler runs inside context.run() below.
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out.emplace(std::move(value));
    });
    // A context that ran out of work stays stopped, so a second run in the same test would return
    // at once without this.
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  // Declaration order matters: the engine takes the context's executor and the client takes the
  // engine.
  asio::io_context context;
  http::Engine engine{context.get_executor()};
  ::testing::HttpServer server;
  http::Client client{engine, options_with_timeout(10s)};
};

}  // namespace http_test
