// A small AMQP client for the local run's scripts (scripts/demo-deposit):
//   amqp_tool publish URL EXCHANGE [ROUTING_KEY]   publishes standard input as one message
//   amqp_tool bind URL EXCHANGE QUEUE ROUTING_KEY  declares a durable queue and binds it
//   amqp_tool take URL QUEUE [SECONDS]             prints one message's routing key and body
//                                                  (acknowledged), or ends with status 1 when
//                                                  none comes within SECONDS (10)
// Errors go to standard error with status 1; the broker URL is never printed.

#include <boost/asio/co_spawn.hpp>
#include "platform/async/race.hpp"
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/amqp/amqp_connection.hpp"

namespace {

namespace asio = boost::asio;

// Status 2 marks a wrong command line, apart from the 1 of a command that failed.
int usage() {
  fmt::print(stderr,
             "usage: amqp_tool publish URL EXCHANGE [ROUTING_KEY] < body\n"
             "       amqp_tool bind URL EXCHANGE QUEUE ROUTING_KEY\n"
             "       amqp_tool take URL QUEUE [SECONDS]\n");
  return 2;
}

// Takes `args` by value so that the coroutine frame owns the strings and the references below stay
// valid across every co_await. The arguments are indexed unchecked: `main` must have matched their
// count to the command.
asio::awaitable<std::expected<void, platform::Error>> run(std::vector<std::string> args) {
  const std::string& command = args[0];
  const std::string& url = args[1];
  auto executor = co_await asio::this_coro::executor;
  if (command == "publish") {
    auto connection = common::AmqpConnection::create(executor, url, args[2], std::nullopt);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // Reads standard input to its end before anything is published, and keeps the bytes as they
    // are, a final newline included.
    std::string body(std::istreambuf_iterator<char>(std::cin), {});
    std::string routing_key = args.size() > 3 ? args[3] : std::string();
    platform::amqp::AmqpProperties properties;
    co_return co_await connection->publish_message(std::move(routing_key), std::move(body), std::move(properties));
  }
  if (command == "bind") {
    auto connection = common::AmqpConnection::create(executor, url, args[2], args[3]);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // The queue has to exist before it can be bound, so a failed declaration ends the command
    // here.
    auto declared = co_await connection->create_queue(common::FieldTable());
    if (!declared) co_return declared;
    std::string routing_key = args[4];
    co_return co_await connection->bind_queue(std::move(routing_key), common::FieldTable());
  }
  // take
  auto connection = common::AmqpConnection::create(executor, url, std::nullopt, args[2]);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto stream = co_await connection->get_consumer(1);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The time starts once the consumer is open, so setting it up does not count against SECONDS.
  // Text that is no number makes `std::stoi` throw, which ends up in the catch block of `main`.
  asio::steady_timer limit(executor, std::chrono::seconds(args.size() > 3 ? std::stoi(args[3]) : 10));
  auto next = co_await platform::async::race(stream->next(), limit.async_wait(asio::use_awaitable));
  // Index 1 is the second operand of the race, the timer.
  if (next.index() == 1) co_return std::unexpected(platform::Error("no message came"));
  auto& item = std::get<0>(next);
  // Two layers to unwrap: an empty item means the stream is over, a filled one holds either a
  // delivery or an error.
  if (!item) co_return std::unexpected(platform::Error("the consumer's stream ended"));
  if (!*item) co_return std::unexpected(std::move(item->error()));
  fmt::print("{}\n{}\n", (*item)->routing_key(), (*item)->body());
  // Acknowledged only after printing, so a message that could not be printed is not confirmed. If
  // the acknowledgement itself fails, the status is 1 although the message is already on standard
  // output.
  co_return co_await (*item)->ack();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& command = args[0];
  // The counts include the command word: "take URL QUEUE" is 3, and 4 with SECONDS.
  if (!((command == "publish" && (args.size() == 3 || args.size() == 4)) || (command == "bind" && args.size() == 5) ||
        (command == "take" && (args.size() == 3 || args.size() == 4)))) {
    return usage();
  }
  asio::io_context io;
  // `command` refers into `args`, so it must not be used after this move.
  auto done = asio::co_spawn(io, run(std::move(args)), asio::use_future);
  io.run();
  try {
    // `io.run()` returns when the coroutine has finished, so the result is ready here. An
    // exception that left `run` is rethrown by `get()`, hence the try block beside the check for a
    // returned error.
    auto result = done.get();
    if (!result) {
      fmt::print(stderr, "amqp_tool: {}\n", result.error().to_string());
      return 1;
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "amqp_tool: {}\n", e.what());
    return 1;
  }
  return 0;
}
