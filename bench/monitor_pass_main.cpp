// One withdrawal-monitor pass over many PENDING rows, run by bench/monitor_pass:
//   monitor_pass_driver [--delays D,D...] [--one-by-one] [N...]
// For each N and each delay D (milliseconds): a test schema with N PENDING rows whose request
// accounts stay pending on the ledger node double, the node answering every account read after D
// ms, and one monitor cycle (the lock, the five steps; only the PENDING step has rows). It prints
//   monitor_pass N=50000 D=25ms: pass 12.3 s, CPU 8.1 s, node calls per row 0.010, peak RSS 33.1 MiB
// followed by the CPU per row. The pass is the cycle's wall time; CPU is this process's user plus
// system time over it, peak RSS its high-water mark over it (reset before the pass). Each
// measurement runs in a process of its own, and the node double in another one, so that neither
// its CPU nor its memory is counted; the calls are counted on its side. With --one-by-one the node refuses getMultipleAccounts, so the monitor
// reads one account per row (the cost of the monitor before it read pages together).

#include <fmt/format.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caldreth/processors/withdrawal_monitor.hpp"
#include "caldreth/repository.hpp"
#include "caldreth/tests/pg_test_schema.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/base58.hpp"
#include "platform/http/engine.hpp"
#include "platform/log/log.hpp"
#include "testing/ledger_node.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kChain = 8453;

// The address of the i-th request: the same in both processes, without telling each other.
ledger::Pubkey request_address(std::size_t i) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0xb7;
  for (int b = 0; b < 8; ++b) bytes[1 + b] = static_cast<std::uint8_t>(i >> (8 * b));
  return ledger::Pubkey(bytes);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The high-water mark starts again from the current resident set.
void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// A line over a pipe.
void send_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
}
std::string read_line(int fd) {
  std::string out;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

// The node double's process: N pending requests, answers after `delay`; on "count" it writes the
// number of calls received so far, on "quit" it ends.
[[noreturn]] void serve_node(std::size_t n, std::chrono::milliseconds delay, bool one_by_one, int in, int out) {
  {
    testing::LedgerNode node;
    const std::int64_t valid_till = unix_now() + 30 * 86400;
    for (std::size_t i = 0; i < n; ++i) {
      testing::WithdrawalRequestAccount a;
      a.status = 0;
      a.user = request_address(i);
      a.external_chain_id = kChain;
      a.valid_till = valid_till;
      a.created_at = valid_till - 86400;
      a.request_id = "00112233445566778899aabbccddeeff";
      a.payer = request_address(i);
      a.mint = request_address(i);
      a.external_token_address = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48";
      a.destination_address = "0x1234567890abcdef1234567890abcdef12345678";
      a.amount = 2'500'000;
      a.nett_amount = 2'500'000;
      node.set_withdrawal_request(request_address(i), a);
    }
    if (delay.count() > 0) {
      node.set_delay("getMultipleAccounts", delay);
      node.set_delay("getAccountInfo", delay);
    }
    if (one_by_one) {
      node.fail_next("getMultipleAccounts", 1'000'000, testing::LedgerNode::Failure::rpc_error(-32601, "Method not found"));
    }
    send_line(out, node.url());
    for (;;) {
      const std::string command = read_line(in);
      if (command == "count") {
        send_line(out, std::to_string(node.call_count()));
      } else {
        break;
      }
    }
  }
  std::_Exit(0);
}

struct Figures {
  double pass_s = 0;
  double cpu_s = 0;
  double calls_per_row = 0;
  double peak_rss = 0;
};

std::optional<Figures> measure(std::size_t n, std::chrono::milliseconds delay, bool one_by_one) {
  int to_node[2];
  int from_node[2];
  if (::pipe(to_node) != 0 || ::pipe(from_node) != 0) return std::nullopt;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(to_node[1]);
    ::close(from_node[0]);
    serve_node(n, delay, one_by_one, to_node[0], from_node[1]);
  }
  ::close(to_node[0]);
  ::close(from_node[1]);
  const std::string node_url = read_line(from_node[0]);

  Figures figures;
  {
    asio::io_context context;
    caldreth_test::PgTestSchema schema(context, "monitor_pass");
    if (!schema.ready()) return std::nullopt;
    // The rows, a few thousand per statement, created a millisecond apart (the oldest first), as a
    // stream of deposits leaves them.
    const std::int64_t valid_till = unix_now() + 30 * 86400;
    for (std::size_t from = 0; from < n; from += 5000) {
      std::string list = "{";
      for (std::size_t i = from; i < std::min(n, from + 5000); ++i) {
        if (i != from) list += ',';
        list += request_address(i).to_string();
      }
      list += '}';
      schema.sql(fmt::format(
          "INSERT INTO withdrawal_requests_devnet (withdrawal_request_pda, multichain_receiver_pda, "
          "quorix_tx_signature, chain_id, status, valid_till, retry_count, deposit_tx_signature, created_at) "
          "SELECT pda, 'Receiver' || k, 'Sig' || k, {}, 'PENDING', {}, 0, 'Dep' || k, "
          "LOCALTIMESTAMP - ({} - k) * INTERVAL '1 millisecond' "
          "FROM unnest('{}'::TEXT[]) WITH ORDINALITY AS u(pda, o), LATERAL (SELECT o + {} AS k) AS at",
          kChain, valid_till, n, list, from));
    }
    schema.sql("ANALYZE withdrawal_requests_devnet");

    platform::http::Engine engine(context.get_executor());
    std::vector<std::uint8_t> secret(64);
    std::array<std::uint8_t, 32> seed{};
    std::array<std::uint8_t, 32> public_half{};
    seed.fill(7);
    crypto_sign_seed_keypair(public_half.data(), secret.data(), seed.data());
    caldreth::MonitorServices services;
    services.repository = std::make_shared<caldreth::MultichainReceiverRepository>(
        schema.pool(), "multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidy_payments_devnet");
    services.pool = std::make_shared<const common::quorix_rpc_pool::QuorixRpcPool>(
        common::quorix_rpc_pool::QuorixRpcPool::new_with_subsidy(
            engine, {node_url}, 3, std::chrono::milliseconds(20),
            platform::config::SecretString(ledger::encode_base58(secret)), std::nullopt));
    services.network = "devnet";

    send_line(to_node[1], "count");
    const double calls_before = std::stod(read_line(from_node[0]));
    reset_peak_rss();
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    bool ran = false;
    asio::co_spawn(context, caldreth::run_monitor_cycle_if_alone(services), [&](std::exception_ptr e, bool r) {
      if (e) std::rethrow_exception(e);
      ran = r;
    });
    context.restart();
    context.run();
    figures.pass_s = std::chrono::duration<double>(Clock::now() - start).count();
    figures.cpu_s = cpu_seconds() - cpu_before;
    figures.peak_rss = peak_rss_mib();
    send_line(to_node[1], "count");
    const double calls_after = std::stod(read_line(from_node[0]));
    figures.calls_per_row = (calls_after - calls_before) / static_cast<double>(n);
    if (!ran) fmt::print(stderr, "monitor_pass: the cycle did not run (the monitor's lock)\n");
    auto left = schema.sql("SELECT COUNT(*)::TEXT FROM withdrawal_requests_devnet WHERE status = 'PENDING'");
    if (left.size() != 1 || *left[0].raw(0) != std::to_string(n)) {
      fmt::print(stderr, "monitor_pass: the pass changed rows it should have left PENDING\n");
    }
  }
  send_line(to_node[1], "quit");
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(to_node[1]);
  ::close(from_node[0]);
  return figures;
}

int usage(std::string_view problem) {
  fmt::print(stderr, "monitor_pass: {}\nusage: monitor_pass [--delays D,D...] [--one-by-one] [N...]\n", problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  // What the monitor says at WARN and above goes to standard error (RUST_LOG widens it).
  std::vector<std::string> invalid;
  platform::log::Settings log = platform::log::settings_from_env(invalid);
  if (std::getenv("RUST_LOG") == nullptr) log.filter = platform::log::Filter::parse("warn").filter;
  log.colours = false;
  log.sink = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
  platform::log::install(std::move(log));
  std::vector<std::size_t> sizes;
  std::vector<std::chrono::milliseconds> delays;
  bool one_by_one = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--one-by-one") {
        one_by_one = true;
      } else if (arg == "--delays") {
        if (i + 1 == argc) return usage("--delays needs a value");
        std::string list = argv[++i];
        for (std::size_t at = 0; at <= list.size();) {
          const std::size_t comma = std::min(list.find(',', at), list.size());
          delays.emplace_back(std::stoul(list.substr(at, comma - at)));
          at = comma + 1;
        }
      } else {
        sizes.push_back(std::stoul(arg));
      }
    }
  } catch (const std::exception&) {
    return usage("bad number");
  }
  if (sizes.empty()) sizes = {1000, 10000, 50000};
  if (delays.empty()) delays = {std::chrono::milliseconds(0), std::chrono::milliseconds(25)};
  for (const auto delay : delays) {
    for (const std::size_t n : sizes) {
      // Each measurement in a process of its own, so that none inherits the memory of another.
      std::fflush(nullptr);
      const pid_t run = ::fork();
      if (run < 0) return 1;
      if (run == 0) {
        auto f = measure(n, delay, one_by_one);
        if (!f) {
          fmt::print(stderr, "monitor_pass: N={} D={}ms could not be set up\n", n, delay.count());
          std::fflush(nullptr);
          std::_Exit(1);
        }
        fmt::print("monitor_pass N={} D={}ms{}: pass {:.1f} s, CPU {:.1f} s, node calls per row {:.3f}, peak RSS "
                   "{:.1f} MiB, CPU per row {:.0f} us\n",
                   n, delay.count(), one_by_one ? " (one by one)" : "", f->pass_s, f->cpu_s, f->calls_per_row,
                   f->peak_rss, f->cpu_s / static_cast<double>(n) * 1e6);
        std::fflush(nullptr);
        std::_Exit(0);
      }
      int status = 0;
      ::waitpid(run, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
  }
  return 0;
}
