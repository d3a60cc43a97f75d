// The ledger node double as a program, for the local run of the service:
//   ledger_node --port P --accounts FILE.json
// serves on 127.0.0.1:P with the accounts of FILE (format in testing/ledger_node.hpp), prints its
// URL, and runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "testing/ledger_node.hpp"

namespace {

int usage(std::string_view problem) {
  fmt::print(stderr, "ledger_node: {}\nusage: ledger_node [--port P] [--accounts FILE.json]\n", problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::optional<std::string> accounts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--port" || arg == "--accounts") && i + 1 == argc) return usage(fmt::format("{} needs a value", arg));
    if (arg == "--port") {
      const std::string_view value = argv[++i];
      unsigned long n = 0;
      std::size_t used = 0;
      try {
        n = std::stoul(std::string(value), &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != value.size() || value.empty() || n > 65535) return usage(fmt::format("bad port {}", value));
      port = static_cast<std::uint16_t>(n);
    } else if (arg == "--accounts") {
      accounts = argv[++i];
    } else {
      return usage(fmt::format("unknown argument {}", arg));
    }
  }

  // Block the signals before the server's thread starts so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    testing::LedgerNode node(port);
    if (accounts) {
      if (auto loaded = node.load_accounts_file(*accounts); !loaded) {
        fmt::print(stderr, "ledger_node: {}\n", loaded.error());
        return 1;
      }
    }
    fmt::print("{}\n", node.url());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    fmt::print(stderr, "ledger_node: {}\n", e.what());
    return 1;
  }
  return 0;
}
