#pragma once

// What the broker integration tests share: the test node's URL, a virtual host of their own (so
// tests running side by side neither see each other's queues nor lose their connections when one of
// them cuts its own), rabbitmqctl against the test node, and a runner for coroutines.

#include "platform/amqp/uri.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// ASSERT_* returns, which a coroutine may not: this one co_returns (coroutines returning void only).
#define CO_ASSERT(condition)                                   \
  do {                                                         \
    if (!(condition)) {                                        \
      ADD_FAILURE() << "Assertion failed: " #condition;        \
      co_return;                                               \
    }                                                          \
  } while (false)

namespace amqp_itest {

inline std::string env_or_fail(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(fmt::format(
        "{} is not set: run the integration tests through scripts/test (testing/servers/with-servers)", name));
  }
  return value;
}

// Runs rabbitmqctl on the test node; returns its standard output, throws when it fails.
inline std::string rabbitmqctl(const std::string& args) {
  std::string command = fmt::format("{} {} 2>&1", env_or_fail("CALDRETH_TEST_RABBITMQCTL"), args);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run rabbitmqctl");
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error(fmt::format("rabbitmqctl {} failed: {}", args, out));
  return out;
}

inline std::string unique_name(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}-{:016x}", prefix, rng());
}

// The test node as one test sees it. Names made with `name` are unique, so tests running side by
// side in the default vhost never meet. A test that cuts connections asks for a vhost of its own
// (rabbitmqctl is slow to start, so only those do): cutting then spares every other test.
class TestBroker {
 public:
  enum class Vhost { shared, own };

  explicit TestBroker(Vhost vhost = Vhost::shared) {
    auto base = platform::amqp::parse_amqp_uri(env_or_fail("CALDRETH_TEST_AMQP_URL"));
    if (!base) throw std::runtime_error(base.error().to_string());
    base_ = *base;
    if (vhost == Vhost::own) {
      vhost_ = unique_name("itest");
      rabbitmqctl(fmt::format("add_vhost {}", vhost_));
      rabbitmqctl(fmt::format("set_permissions -p {} guest '.*' '.*' '.*'", vhost_));
    }
    // The throwaway node goes away with the run; nothing is deleted here.
  }

  [[nodiscard]] std::string name(const std::string& prefix) const { return unique_name(prefix); }

  [[nodiscard]] const std::string& vhost() const { return vhost_; }

  // The test node's URL, on this test's vhost.
  [[nodiscard]] std::string url() const {
    return fmt::format("amqp://{}:{}@{}:{}/{}", base_.user, base_.password, base_.host, base_.port,
                       vhost_ == "/" ? "%2f" : vhost_);
  }
  [[nodiscard]] platform::amqp::AmqpUri uri() const {
    auto u = base_;
    u.vhost = vhost_;
    return u;
  }

  // Cuts every client connection to this test's own vhost, as a broker restart or a network fault
  // would.
  void close_connections() const {
    if (vhost_ == "/") throw std::logic_error("cutting connections needs a vhost of the test's own");
    rabbitmqctl(fmt::format("close_all_connections -p {} 'cut by the test'", vhost_));
  }

  // Replaces the test user's rights on this test's own vhost (regular expressions of names).
  void set_permissions(const std::string& configure, const std::string& write, const std::string& read) const {
    if (vhost_ == "/") throw std::logic_error("changing permissions needs a vhost of the test's own");
    rabbitmqctl(fmt::format("set_permissions -p {} guest '{}' '{}' '{}'", vhost_, configure, write, read));
  }

  // Deletes a queue of this test's (its consumers are cancelled, its messages dropped), as an
  // operator or a broker losing it would.
  void delete_queue(const std::string& queue) const {
    rabbitmqctl(fmt::format("delete_queue -p '{}' '{}'", vhost_, queue));
  }

  // Removes this test's own vhost: its connections are closed and new ones are refused.
  void delete_vhost() const {
    if (vhost_ == "/") throw std::logic_error("deleting needs a vhost of the test's own");
    rabbitmqctl(fmt::format("delete_vhost {}", vhost_));
  }

  // The broker's own record of an exchange's type, durability and arguments, each argument with its
  // wire type (`list_exchanges` shows values without their types).
  [[nodiscard]] std::string exchange_info(const std::string& exchange) const {
    return rabbitmqctl(fmt::format(
        "eval '{{ok, X}} = rabbit_exchange:lookup(rabbit_misc:r(<<\"{}\">>, exchange, <<\"{}\">>)), "
        "rabbit_exchange:info(X, [type, durable, auto_delete, internal, arguments]).'",
        vhost_, exchange));
  }

  // `rabbitmqctl list_WHAT -p vhost COLUMNS`, without headers.
  [[nodiscard]] std::string list(const std::string& what, const std::string& columns) const {
    return rabbitmqctl(fmt::format("list_{} -q --no-table-headers -p '{}' {}", what, vhost_, columns));
  }

  // The line of `list` whose first column is `name`, or "" when there is none.
  [[nodiscard]] std::string list_one(const std::string& what, const std::string& name,
                                     const std::string& columns) const {
    std::string all = list(what, "name " + columns);
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find('\n', pos);
      std::string line = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (line.rfind(name + "\t", 0) == 0) return line;
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return "";
  }

 private:
  platform::amqp::AmqpUri base_;
  std::string vhost_ = "/";
};

// Runs `make()`'s coroutine to its end on a fresh io_context served by `threads` threads, like the
// service's runtime, and returns its result (or rethrows what it threw). A coroutine that never
// finishes fails the test after a generous safety limit instead of hanging the run.
template <class F>
auto run(F make, int threads = 2) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  bool finished = future.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  io.stop();
  for (auto& t : workers) t.join();
  if (!finished) throw std::runtime_error("the test's coroutine did not finish");
  return future.get();
}

}  // namespace amqp_itest
