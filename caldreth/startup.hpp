#pragma once

// The service's main body after the options are read: the start-up sequence, which builds every
// long-lived object once, in a fixed order, starts the chain-configuration sync and the withdrawal
// monitor as detached tasks, and then enters the consumer loop, which never returns.

#include "caldreth/config.hpp"
#include "platform/error.hpp"
#include "platform/http_engine.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace caldreth {

// The exit status of a start-up that failed.
inline constexpr int kStartupFailureStatus = 101;

// Runs on the main strand (the calling coroutine's executor): the consumer loop and its delivery
// handlers stay on it. Detached tasks (chain-config sync, withdrawal monitor, ClickHouse inserts)
// run on `tasks`, the whole runtime. `engine` serves every HTTP client and must outlive the body.
//
// Returns only when a start-up step fails; the error's text is the process's final message:
// "Failed to create database pool: ...", "Failed to validate table names: ...", "Invalid payer
// keypair (PAYER_KEYPAIR): ...", "Invalid subsidy payer keypair (SUBSIDY_PAYER_KEYPAIR): ...", or
// the AMQP clients' own "[AmqpPublisherClient] ..." and "[AmqpConsumerClient] ..." messages.
boost::asio::awaitable<platform::Error> run_main_body(Config config, platform::http::Engine& engine,
                                                      boost::asio::any_io_executor tasks);

// Writes the error's text and a line feed to standard error and ends the process at once with
// status 101: no destructors run and spawned tasks are dropped unfinished.
[[noreturn]] void exit_after_startup_failure(const platform::Error& error) noexcept;

}  // namespace caldreth
