// The deposit road's throughput through the built service, run by bench/deposit_throughput:
//   deposit_throughput_driver N...
// For each N: a fresh world (test schema, broker names, ClickHouse table, ledger node and Slack
// doubles answering at once) with N funded, mapped receivers; N deposit events waiting in the
// service's queue; the service started; then, from the moment it consumes, the time until all N
// withdrawal-request rows are PENDING and all N intents wait in a queue bound to the intent
// exchange, the service's CPU seconds (user + system, /proc) over that time, and its peak resident
// memory (VmHWM).

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/deposit_e2e.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// User plus system CPU seconds of a process.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The fields after the command (which may hold blanks) start after its closing parenthesis.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the command.
  const double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Peak resident set size in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// How many messages wait in a queue.
std::uint32_t waiting(deposit_e2e::DepositWorld& world, const std::string& queue) {
  return world.env.run([](std::string url, std::string q) -> asio::awaitable<std::uint32_t> {
    auto connection = common::AmqpConnection::create(co_await asio::this_coro::executor, url, std::nullopt, q);
    if (!connection) co_return 0;
    auto channel = co_await connection->get_channel();
    if (!channel) co_return 0;
    platform::AmqpQueueOptions options;
    options.passive = true;
    auto info = co_await channel->queue_declare(q, options, common::FieldTable());
    co_return info ? info->message_count : 0;
  }(world.env.broker().url(), queue));
}

void run_one(std::size_t n) {
  deposit_e2e::DepositWorld world;
  world.make_clickhouse_table();
  // Enough USDC for every subsidy without the low-balance alert.
  world.node.set_token_balance(
      testing::associated_token_address(world.env.subsidy_payer().pubkey, common::quorix_rpc_pool::kUsdcMint),
      ledger::U256(100'000'000'000));
  std::vector<deposit_e2e::Receiver> receivers;
  receivers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) receivers.push_back(world.add_receiver());
  std::vector<std::string> events;
  events.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    events.push_back(
        deposit_e2e::deposit_event(receivers[i], fmt::format("bench-deposit-{}", i), fmt::format("span-{}", i)));
  }

  // The deposits wait in the service's queue before it starts (declared as the service declares it),
  // published on one channel: the run measures the service working through a backlog of N.
  world.env.run([](std::string url, std::string exchange, std::string queue,
                   std::vector<std::string> bodies) -> asio::awaitable<void> {
    auto connection = common::AmqpConnection::create(co_await asio::this_coro::executor, url, exchange, queue);
    if (!connection) throw std::runtime_error(connection.error().to_string());
    auto declared = co_await connection->create_exchange(common::ExchangeKind::fanout(), common::FieldTable());
    if (declared) declared = co_await connection->create_queue(common::FieldTable());
    if (declared) declared = co_await connection->bind_queue(std::string(), common::FieldTable());
    if (!declared) throw std::runtime_error(declared.error().to_string());
    auto channel = co_await connection->get_channel();
    if (!channel) throw std::runtime_error(channel.error().to_string());
    for (auto& body : bodies) {
      std::string name = exchange;
      std::string routing_key;
      auto sent =
          co_await channel->basic_publish(std::move(name), std::move(routing_key), platform::AmqpPublishOptions(),
                                          platform::AmqpProperties(), std::move(body));
      if (!sent) throw std::runtime_error(sent.error().to_string());
    }
  }(world.env.broker().url(), world.env.exchange_name(), world.env.queue_name(), std::move(events)));

  // The clock starts once the service consumes.
  auto service = world.start();  // the release binary: this program is built with its path
  const pid_t pid = service->pid();
  const double cpu_before = cpu_seconds(pid);
  const auto start = Clock::now();

  std::size_t pending = 0;
  std::uint32_t intents = 0;
  const auto limit = start + std::chrono::minutes(10);
  while (Clock::now() < limit) {
    pending = std::stoul(world.env.database()
                             .sql("SELECT count(*) FROM withdrawal_requests_devnet WHERE status = 'PENDING'")[0]
                             .raw(0)
                             .value_or("0"));
    intents = waiting(world, world.intent_queue);
    if (pending >= n && intents >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto done = Clock::now();
  const double cpu = cpu_seconds(pid) - cpu_before;
  const double rss = peak_rss_mib(pid);
  const double wall = std::chrono::duration<double>(done - start).count();
  if (pending < n || intents < n) {
    fmt::print("N={}: gave up after {:.1f} s with {} rows PENDING and {} intents\n{}\n", n, wall, pending, intents,
               service->output());
    return;
  }
  fmt::print("N={:5}  {:7.2f} s  {:7.1f} deposits/s  {:6.2f} CPU ms/deposit  peak RSS {:6.1f} MiB\n", n, wall,
             static_cast<double>(n) / wall, cpu * 1000.0 / static_cast<double>(n), rss);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: deposit_throughput_driver N...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) run_one(std::stoul(argv[i]));
  return 0;
}
