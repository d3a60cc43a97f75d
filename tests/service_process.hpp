#pragma once

// End-to-end tests run the built `caldreth` binary as a child process and judge it by what it
// writes and does. How to write one (tests/*_itest.cpp, label "integration", run by scripts/test):
//
//   #include "tests/service_environment.hpp"
//   #include "tests/service_process.hpp"
//
//   TEST(Deposit, IsForwarded) {
//     e2e::ServiceEnvironment env;                // fresh names, keypairs, a schema of its own
//     testing::LedgerNode node;                   // the ledger node double, in this process
//     node.set_lamports(env.payer().pubkey, 50'000'000'000);
//     env.database().sql("INSERT INTO multichain_receiver_devnet VALUES ($1, $2, $3)", pda, dest, 1);
//     e2e::ServiceProcess service({.env = env.variables(node.url())});
//     ASSERT_TRUE(service.wait_for_line("Started consuming messages from")) << service.output();
//     env.publish(event_json);                    // to the service's deposit exchange
//     ASSERT_TRUE(service.wait_for_line("...")) << service.output();
//     EXPECT_THAT(service.lines(), Contains("INFO caldreth: ..."));
//   }                                             // the process is killed and reaped here
//
// The child gets exactly the environment given (nothing of the test's own, but PATH) and runs in a
// fresh temporary folder, so no .env of a developer is picked up; `Options::dotenv` writes one
// there. Standard output and standard error are captured from the start; `lines()` gives the log
// lines without their timestamps ("INFO caldreth: Starting caldreth", as caldreth/tests'
// LogCapture does), `stdout_text()` and `stderr_text()` the raw bytes.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// The built service and the ledger node program (their paths are compiled in).
[[nodiscard]] std::filesystem::path caldreth_binary();
[[nodiscard]] std::filesystem::path ledger_node_binary();

// The value of a variable the test scripts set (CALDRETH_TEST_AMQP_URL, ...); throws with a clear
// message when it is missing, as when the test runs outside scripts/test.
[[nodiscard]] std::string required_env(const char* name);

// One log line without its timestamp and leading blanks; colour sequences removed.
[[nodiscard]] std::string strip_log_line(std::string_view line);

class ServiceProcess {
 public:
  using Environment = std::map<std::string, std::string>;

  struct Options {
    Environment env{};                          // the child's whole environment (PATH is added)
    std::vector<std::string> args{};            // after the program path
    std::optional<std::string> dotenv{};        // the text of a .env in the working folder
    std::filesystem::path program = caldreth_binary();
  };

  // Starts the program; throws when it cannot be started.
  explicit ServiceProcess(Options options);
  // Kills the process if it still runs (SIGKILL), reaps it and removes its working folder.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::filesystem::path& working_dir() const { return working_dir_; }

  // The first log line (as `lines()` gives it) that contains `text`: waits for it until the time-out
  // passes or the process has ended and all its output is read. Nothing then.
  std::optional<std::string> wait_for_line(std::string_view text, std::chrono::milliseconds timeout = 60s);
  // Waits until `count` lines contain `text`; whether they did.
  bool wait_for_lines(std::string_view text, std::size_t count, std::chrono::milliseconds timeout = 60s);
  // The exit status (or 128 + the signal that ended it) once the process has ended and its output
  // is read; nothing when the time-out passes first.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = 60s);

  // Sends `signal`; a process that has ended is left alone.
  void kill(int signal = SIGKILL);

  // The log lines so far, without timestamps (see `strip_log_line`).
  [[nodiscard]] std::vector<std::string> lines() const;
  // Only the lines of one target ("caldreth" matches "INFO caldreth: ..." but not
  // "caldreth::chain_config").
  [[nodiscard]] std::vector<std::string> lines_of(std::string_view target) const;
  [[nodiscard]] std::string stdout_text() const;
  [[nodiscard]] std::string stderr_text() const;
  // Both, labelled: for failure messages.
  [[nodiscard]] std::string output() const;

 private:
  void read_pipe(int fd, std::string& into);
  void wait_for_child();
  template <class Predicate>
  bool wait_until(Predicate done, std::chrono::milliseconds timeout);

  std::filesystem::path working_dir_;
  pid_t pid_ = -1;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
  std::thread waiter_;  // reaps the child

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  int open_pipes_ = 2;
  std::optional<int> status_;
};

}  // namespace e2e
