// The caldreth service. The entry thread runs the main body (start-up, then the consumer loop and
// every delivery it handles) on an io_context of its own, run by that thread alone; a second
// io_context, run by one worker thread per processor the process may run on, runs the detached
// tasks, each on a strand of its own. The process runs until it is killed; no termination signal
// is handled (crash-only). It ends on purpose only when start-up fails, and then first waits for
// the Slack posts in flight (run_main_body).

#include "caldreth/config.hpp"
#include "caldreth/startup.hpp"
#include "platform/async/executor.hpp"
#include "platform/config/dotenv.hpp"
#include "platform/error.hpp"
#include "platform/http/engine.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <malloc.h>
#if defined(CALDRETH_TCMALLOC)
#include <gperftools/malloc_extension_c.h>
#endif

#include <csignal>
#include <cstddef>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

[[noreturn]] void runtime_failure(const char* cause) {
  caldreth::exit_after_startup_failure(platform::Error(cause).context("Failed building the Runtime"));
}

#if !defined(CALDRETH_TCMALLOC)
// Without tcmalloc (the sanitizer builds, whose own allocator ignores this, and a build made
// without it): glibc's allocator keeps what is freed at the top of its heap for the next
// allocation. By default it hands such memory back to the kernel once it passes a small,
// self-adjusting limit: every request on the deposit road frees a buffer of libcurl's large enough
// for that, so the heap shrank and grew again for each one (a system call, a flush of the address
// translations on every processor running one of our threads, then page faults). The limits are
// fixed well above one deposit's working set; the resident peak stays what the work needs.
constexpr int kTrimThreshold = 16 << 20;
constexpr int kMmapThreshold = 1 << 20;

void tune_allocator() noexcept {
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}
#else
// tcmalloc lets the threads' caches of freed blocks hold up to 32 MiB together, and the resident
// peak grew into that as the worker threads took turns with longer runs (the monitor's passes).
// A busy thread's cache takes the share the idle ones do not use; a few MiB serve the deposit road.
constexpr std::size_t kThreadCacheBytes = std::size_t{4} << 20;

void tune_allocator() noexcept {
  MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", kThreadCacheBytes);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
  const unsigned workers = platform::async::available_processors();
  std::optional<asio::io_context> main_context;
  std::optional<asio::io_context> worker_context;
  try {
    main_context.emplace(1);
    worker_context.emplace(static_cast<int>(workers));
  } catch (const std::exception& e) {
    runtime_failure(e.what());
  }

  // A peer that goes away while we write to it is an error of that write, not the end of the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // Before any other thread exists: loading .env changes the environment.
  platform::config::load_dotenv();
  platform::log::init_from_env();
  caldreth::Config config = caldreth::Config::parse_or_exit(argc, argv);

  // One engine per context: the deposit road's exchanges never leave the entry thread.
  platform::http::Engine main_engine(main_context->get_executor());
  platform::http::Engine task_engine(worker_context->get_executor());
  const caldreth::Runtime runtime{main_engine, task_engine, worker_context->get_executor()};
  asio::co_spawn(
      asio::make_strand(*main_context),
      [config = std::move(config), &runtime]() mutable -> asio::awaitable<void> {
        platform::Error failure = co_await caldreth::run_main_body(std::move(config), runtime);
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

  // The workers wait for the tasks the main body has yet to spawn.
  const auto keep_running = asio::make_work_guard(*worker_context);
  std::vector<std::thread> threads;
  try {
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&worker_context] { worker_context->run(); });
  } catch (const std::exception& e) {
    runtime_failure(e.what());
  }
  main_context->run();
  for (auto& thread : threads) thread.join();
  return 0;
}
