// The caldreth service: one multi-threaded runtime (an io_context run by one thread per processor
// core) on which the main body runs on a strand of its own, while the tasks it spawns run on the
// whole runtime. The process runs until it is killed; no termination signal is handled.

#include "caldreth/config.hpp"
#include "caldreth/startup.hpp"
#include "platform/dotenv.hpp"
#include "platform/error.hpp"
#include "platform/http_engine.hpp"
#include "platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <csignal>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

[[noreturn]] void runtime_failure(const char* cause) {
  caldreth::exit_after_startup_failure(platform::Error(cause).context("Failed building the Runtime"));
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (const std::exception& e) {
    runtime_failure(e.what());
  }

  // A peer that goes away while we write to it is an error of that write, not the end of the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // Before any other thread exists: loading .env changes the environment.
  platform::load_dotenv();
  platform::log::init_from_env();
  caldreth::Config config = caldreth::Config::parse_or_exit(argc, argv);

  platform::http::Engine engine(io->get_executor());
  const asio::any_io_executor tasks = io->get_executor();
  asio::co_spawn(
      asio::make_strand(*io),
      [config = std::move(config), &engine, tasks]() mutable -> asio::awaitable<void> {
        platform::Error failure = co_await caldreth::run_main_body(std::move(config), engine, tasks);
        caldreth::exit_after_startup_failure(failure);
      },
      [](const std::exception_ptr& failure) {
        try {
          if (failure) std::rethrow_exception(failure);
          caldreth::exit_after_startup_failure(platform::Error("the main body ended"));
        } catch (const std::exception& e) {
          caldreth::exit_after_startup_failure(platform::Error(e.what()).context("The main body failed"));
        }
      });

  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  try {
    workers.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io->run(); });
  } catch (const std::exception& e) {
    runtime_failure(e.what());
  }
  io->run();
  for (auto& worker : workers) worker.join();
  return 0;
}
