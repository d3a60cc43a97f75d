#pragma once

// The service's main body after the options are read: the start-up sequence, which builds every
// long-lived object once, in a fixed order, starts the chain-configuration sync and the withdrawal
// monitor as detached tasks, and then enters the consumer loop, which never returns.

#include "caldreth/config.hpp"
#include "platform/error.hpp"
#include "platform/http/engine.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace caldreth {

class ClickHouseMetrics;
class SlackAlerter;

// The exit status of a start-up that failed.
inline constexpr int kStartupFailureStatus = 101;

// The two halves of the runtime. The main body runs on the entry thread's own io_context (one
// thread); `tasks` is the workers' io_context, where every detached task starts on a strand of its
// own. Each side has its HTTP engine, so that an exchange completes on the thread that asked.
struct Runtime {
  platform::http::Engine& main_engine;  // the entry thread's: the deposit road
  platform::http::Engine& task_engine;  // the workers': the chain-config sync, the monitor, alerts, ClickHouse
  boost::asio::any_io_executor tasks;
};

// Runs on a strand of the entry thread's io_context (the calling coroutine's executor): the
// consumer loop and its delivery handlers stay on it. The engines must outlive the body.
//
// Returns only when a start-up step fails (or the body throws), after `before_exit`; the error's
// text is the process's final message:
// "Failed to create database pool: ...", "Failed to validate table names: ...", "Invalid payer
// keypair (PAYER_KEYPAIR): ...", "Invalid subsidy payer keypair (SUBSIDY_PAYER_KEYPAIR): ...", or
// the AMQP clients' own "[AmqpPublisherClient] ..." and "[AmqpConsumerClient] ..." messages.
boost::asio::awaitable<platform::Error> run_main_body(Config config, const Runtime& runtime);

// What an exit on purpose does before the process ends (the service is crash-only: nothing else is
// flushed or closed). Waits for the Slack posts in flight, for the post time-out at most, so that
// the alerts raised just before it are not lost with the process (WARN "Exiting with N Slack
// alerts still being posted" for those that outlast it), then says at WARN how many ClickHouse rows
// the exit drops from the retry buffer ("Exiting with N ClickHouse rows waiting in the retry
// buffer: they are not recorded"). Either may be absent.
boost::asio::awaitable<void> before_exit(std::shared_ptr<const SlackAlerter> alerter,
                                         std::shared_ptr<const ClickHouseMetrics> metrics);

// Writes the error's text and a line feed to standard error and ends the process at once with
// status 101: no destructors run and spawned tasks are dropped unfinished (the main body has
// waited for its alerts first).
[[noreturn]] void exit_after_startup_failure(const platform::Error& error) noexcept;

}  // namespace caldreth
