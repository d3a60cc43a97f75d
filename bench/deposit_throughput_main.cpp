// The deposit road's throughput through the built service, run by bench/deposit_throughput:
//   deposit_throughput_driver N...
// For each N: a fresh world (test schema, broker names, ClickHouse table, ledger node and Slack
// doubles answering at once) with N funded, mapped receivers; N deposit events waiting in the
// service's queue; the service started; then, from the moment it consumes, the time until all N
// withdrawal-request rows are PENDING, all N intents wait in a queue bound to the intent exchange
// and all N ClickHouse rows are in, the service's CPU seconds (user + system, /proc) over that
// time, and its peak resident memory (VmHWM).
//
// Then the floor: the peer calls the service made in that time, counted on the peers' side
// (JSON-RPC requests by method at the ledger node double, SQL statements by pg_stat_statements,
// ClickHouse rows, Slack posts, intents routed to the bound queue, signatures of the transactions
// the node accepted), made again by the lean client of deposit_floor.hpp against the same servers;
// its CPU seconds per deposit against the service's give the ratio.
//
// With CALDRETH_BENCH_SERVICE=PATH the service binary at PATH is driven instead of the one this
// program was built with (to compare two builds of the service under the same driver and floor).
//
// With CALDRETH_BENCH_PERF=FILE, `perf record -e cpu-clock` samples the service over that time into
// FILE.N, with call graphs (read it with `perf report -i FILE.N --no-children`).

#include <curl/curl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/deposit_floor.hpp"
#include "caldreth/processors/withdrawal_intent.hpp"
#include "caldreth/repository_statements.hpp"
#include "ledger/base58.hpp"
#include "platform/clickhouse/client.hpp"
#include "tests/deposit_e2e.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReceivers = "multichain_receiver_devnet";
constexpr std::string_view kRequests = "withdrawal_requests_devnet";
constexpr std::string_view kSubsidies = "subsidy_payments_devnet";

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
    platform::amqp::AmqpQueueOptions options;
    options.passive = true;
    auto info = co_await channel->queue_declare(q, options, common::FieldTable());
    co_return info ? info->message_count : 0;
  }(world.env.broker().url(), queue));
}

// `perf record` on a process until stopped; nothing when CALDRETH_BENCH_PERF is unset.
class Profiler {
 public:
  Profiler(pid_t target, std::size_t n) {
    const char* file = std::getenv("CALDRETH_BENCH_PERF");
    if (file == nullptr || *file == '\0') return;
    const std::string output = fmt::format("{}.{}", file, n);
    const std::string pid = std::to_string(target);
    // DWARF call graphs: the release build keeps no frame pointers.
    std::vector<std::string> args = {"perf", "record", "-q", "-e", "cpu-clock", "-F", "1000", "--call-graph", "dwarf,8192",
                                     "-p", pid, "-o", output};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "perf", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Profiler() { stop(); }
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::size_t count_of(const std::string& text) { return text.empty() ? 0 : std::stoul(text); }

// The statements the service runs on the deposit road and in the monitor, told apart by a part of
// their text that the server's normalisation leaves as it is, and made again with the values of
// deposit `i`.
struct StatementKind {
  std::string_view name;
  std::string_view fragment;
};
constexpr StatementKind kStatementKinds[] = {
    {"request by deposit", "WHERE deposit_tx_signature = $1\nLIMIT"},
    {"mapping", "FROM multichain_receiver_devnet WHERE pda_address"},
    {"subsidy check", "FROM subsidy_payments_devnet WHERE deposit_tx_signature"},
    {"subsidy insert", "INSERT INTO subsidy_payments_devnet"},
    {"request insert", "INSERT INTO withdrawal_requests_devnet"},
    {"monitor pending", "ORDER BY created_at ASC"},
    {"monitor due", "next_retry_at IS NULL OR"},
    {"monitor claim failed", "ORDER BY updated_at ASC"},
    {"intent mark cleared", "AND error_message = $2"},
};

struct Rows {
  std::vector<std::string> receivers;
  std::vector<std::string> deposit_txs;
  std::vector<std::vector<std::optional<std::string>>> requests;   // the insert's ten values
  std::vector<std::vector<std::optional<std::string>>> subsidies;  // the insert's six values
};

std::vector<std::vector<std::optional<std::string>>> raw_rows(const platform::pg::Result& result) {
  std::vector<std::vector<std::optional<std::string>>> out;
  for (const auto row : result) {
    auto& values = out.emplace_back();
    for (std::size_t c = 0; c < result.columns().size(); ++c) values.push_back(row.raw(c));
  }
  return out;
}

deposit_floor::Statement statement_of(std::string_view kind, std::size_t i, const Rows& rows) {
  namespace sql = caldreth::repository_sql;
  const auto pick = [&](const auto& list) -> const auto& { return list.at(i % list.size()); };
  if (kind == "request by deposit") return {sql::get_withdrawal_request_by_deposit(kRequests), {pick(rows.deposit_txs)}};
  if (kind == "mapping") return {sql::get_mapping(kReceivers), {pick(rows.receivers)}};
  if (kind == "subsidy check") return {sql::has_subsidy_for_deposit(kSubsidies), {pick(rows.deposit_txs)}};
  if (kind == "subsidy insert") return {sql::insert_subsidy_payment(kSubsidies), pick(rows.subsidies)};
  if (kind == "request insert") return {sql::insert_withdrawal_request(kRequests), pick(rows.requests)};
  if (kind == "monitor pending") return {sql::get_pending_requests(kRequests), {"100", "PENDING"}};
  if (kind == "monitor due") return {sql::get_due_requests(kRequests), {"100", "EXPIRED"}};
  if (kind == "monitor claim failed") return {sql::get_claim_failed_requests(kRequests), {"100", "CLAIM_FAILED"}};
  // The mark is gone from every row by now, so the update changes no row; the client's part of the
  // round trip is the same.
  return {sql::clear_error_message(kRequests), {pick(rows.requests).at(0), std::string(caldreth::kIntentNotPublished)}};
}

std::string per_deposit(std::size_t count, std::size_t n) {
  return fmt::format("{:.2f}", static_cast<double>(count) / static_cast<double>(n));
}

void run_one(std::size_t n) {
  deposit_e2e::DepositWorld world;
  world.make_clickhouse_table();
  auto& db = world.env.database();
  db.sql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements SCHEMA public");
  // Enough USDC for every subsidy without the low-balance alert.
  world.node.set_token_balance(
      testing::associated_token_address(world.env.subsidy_payer().pubkey, common::quorix_rpc_pool::kUsdcMint),
      ledger::U256(100'000'000'000));
  std::vector<deposit_e2e::Receiver> receivers;
  receivers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) receivers.push_back(world.add_receiver());
  std::vector<std::string> events;
  std::vector<std::string> deposit_txs;
  events.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    deposit_txs.push_back(deposit_e2e::deposit_tx(fmt::format("bench-deposit-{}", i)));
    events.push_back(deposit_e2e::deposit_event(receivers[i], deposit_txs.back(), fmt::format("span-{}", i)));
  }

  // The intent exchange is declared as the service declares it and the counting queue bound
  // before the service starts, so that no early intent goes unrouted.
  world.env.run([](std::string url, std::string exchange) -> asio::awaitable<void> {
    auto connection = common::AmqpConnection::create(co_await asio::this_coro::executor, url, exchange, std::nullopt);
    if (!connection) throw std::runtime_error(connection.error().to_string());
    common::FieldTable arguments{{"x-message-deduplication", true},
                                 {"x-cache-size", std::int64_t{10000}},
                                 {"x-cache-ttl", std::int64_t{60000}}};
    auto declared = co_await connection->create_exchange(common::ExchangeKind::direct(), std::move(arguments));
    if (!declared) throw std::runtime_error(declared.error().to_string());
  }(world.env.broker().url(), world.env.intent_exchange()));
  const std::string routing_key = std::to_string(deposit_e2e::kChainId);
  world.env.declare_queue(world.intent_queue, world.env.intent_exchange(), routing_key);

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
          co_await channel->basic_publish(std::move(name), std::move(routing_key), platform::amqp::AmqpPublishOptions(),
                                          platform::amqp::AmqpProperties(), std::move(body));
      if (!sent) throw std::runtime_error(sent.error().to_string());
    }
  }(world.env.broker().url(), world.env.exchange_name(), world.env.queue_name(), events));

  // The clock starts once the service consumes (the release binary: this program is built with its path).
  e2e::ServiceProcess::Options service_options{.env = world.variables()};
  if (const char* other = std::getenv("CALDRETH_BENCH_SERVICE"); other != nullptr && *other != '\0') {
    service_options.program = other;
  }
  auto service = std::make_unique<e2e::ServiceProcess>(std::move(service_options));
  if (!service->wait_for_line("Started consuming messages from")) {
    fmt::print("N={}: the service did not start consuming\n{}\n", n, service->output());
    return;
  }
  const pid_t pid = service->pid();
  Profiler profiler(pid, n);
  const double cpu_before = cpu_seconds(pid);
  const auto start = Clock::now();
  const std::size_t calls_before = world.node.call_count();
  const std::size_t transactions_before = world.node.transactions().size();
  const std::size_t slack_before = world.slack.post_count();
  db.sql("SELECT public.pg_stat_statements_reset()");

  const std::string pending_sql = "SELECT count(*) FROM withdrawal_requests_devnet WHERE status = 'PENDING'";
  const std::string rows_sql = "SELECT count() FROM " + world.clickhouse_table;
  std::size_t pending = 0;
  std::uint32_t intents = 0;
  std::size_t clickhouse_rows = 0;
  const auto limit = start + std::chrono::minutes(10);
  while (Clock::now() < limit) {
    pending = count_of(db.sql(pending_sql)[0].raw(0).value_or("0"));
    if (pending >= n) intents = waiting(world, world.intent_queue);
    if (intents >= n) clickhouse_rows = count_of(world.clickhouse(rows_sql).substr(0, 20));
    if (pending >= n && intents >= n && clickhouse_rows >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto done = Clock::now();
  const double cpu = cpu_seconds(pid) - cpu_before;
  profiler.stop();
  const double rss = peak_rss_mib(pid);
  const double wall = std::chrono::duration<double>(done - start).count();
  if (pending < n || intents < n || clickhouse_rows < n) {
    fmt::print("N={}: gave up after {:.1f} s with {} rows PENDING, {} intents and {} ClickHouse rows\n{}\n", n, wall,
               pending, intents, clickhouse_rows, service->output());
    return;
  }

  // What the peers saw in that time.
  deposit_floor::Work work;
  work.deposits = n;
  std::map<std::string, std::size_t> by_method;
  std::string client_header;
  {
    auto calls = world.node.calls();
    for (std::size_t k = calls_before; k < calls.size(); ++k) {
      ++by_method[calls[k].method];
      work.rpc_bodies.push_back(std::move(calls[k].body));
      if (auto h = calls[k].headers.find("quorix-client")) client_header = std::string(*h);
    }
  }
  Rows rows;
  for (const auto& r : receivers) rows.receivers.push_back(r.address.to_string());
  rows.deposit_txs = deposit_txs;
  rows.requests = raw_rows(db.sql(
      "SELECT withdrawal_request_pda, multichain_receiver_pda, quorix_tx_signature, chain_id::text, status, "
      "valid_till::text, error_message, retry_count::text, EXTRACT(EPOCH FROM next_retry_at)::text, "
      "deposit_tx_signature FROM withdrawal_requests_devnet"));
  rows.subsidies = raw_rows(db.sql(
      "SELECT multichain_receiver_pda, quorix_mint, subsidy_amount::text, quorix_tx_signature, chain_id::text, "
      "deposit_tx_signature FROM subsidy_payments_devnet"));
  std::map<std::string, std::size_t> by_statement;
  std::size_t unknown_statements = 0;
  for (const auto row : db.sql("SELECT query, calls::text FROM public.pg_stat_statements WHERE dbid = (SELECT oid FROM "
                               "pg_database WHERE datname = current_database())")) {
    const std::string query = row.raw(0).value_or("");
    const std::size_t calls = count_of(row.raw(1).value_or("0"));
    if (query.find("count(*)") != std::string::npos || query.find("pg_stat_statements") != std::string::npos ||
        query.find("valid_till::text") != std::string::npos ||
        query.find("subsidy_amount::text") != std::string::npos) {
      continue;  // the driver's own
    }
    const auto kind = std::find_if(std::begin(kStatementKinds), std::end(kStatementKinds),
                                   [&](const StatementKind& k) { return query.find(k.fragment) != std::string::npos; });
    if (kind == std::end(kStatementKinds)) {
      fmt::print("  a statement the floor does not make ({} calls): {}\n", calls, query);
      unknown_statements += calls;
      continue;
    }
    by_statement[std::string(kind->name)] += calls;
    for (std::size_t c = 0; c < calls; ++c) work.statements.push_back(statement_of(kind->name, c, rows));
  }
  {
    std::istringstream lines(world.clickhouse(fmt::format("SELECT * FROM {} FORMAT TabSeparated", world.clickhouse_table)));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) {
        work.clickhouse_bodies.push_back(fmt::format("INSERT INTO {} FORMAT TabSeparated\n{}\n", world.clickhouse_table, line));
      }
    }
  }
  {
    const auto posts = world.slack.posts();
    for (std::size_t k = slack_before; k < posts.size(); ++k) work.slack_bodies.push_back(posts[k].body);
  }
  work.deposit_bodies = events;
  work.intent_bodies = world.env.take_messages(world.intent_queue, n);
  {
    std::map<ledger::Pubkey, std::vector<std::uint8_t>> secrets;
    for (const auto* keypair : {&world.env.payer(), &world.env.subsidy_payer()}) {
      secrets[keypair->pubkey] = ledger::decode_base58(keypair->text).value();
    }
    const auto sent = world.node.transactions();
    for (std::size_t k = transactions_before; k < sent.size(); ++k) {
      const auto& message = sent[k].transaction.message;
      deposit_floor::Signing signing;
      signing.message = sent[k].transaction.message_data();
      for (std::size_t s = 0; s < message.header.num_required_signatures; ++s) {
        signing.secret_keys.push_back(secrets.at(message.account_keys.at(s)));
      }
      work.signings.push_back(std::move(signing));
    }
  }
  std::size_t signatures = 0;
  for (const auto& s : work.signings) signatures += s.secret_keys.size();

  deposit_floor::Peers peers;
  peers.rpc_url = world.node.url();
  peers.rpc_headers = {"content-type: application/json", "quorix-client: " + client_header};
  peers.pg_conninfo =
      fmt::format("{}&sslmode=verify-full&sslrootcert={}", db.url(), e2e::required_env("CALDRETH_TEST_PG_CA"));
  peers.clickhouse_url = e2e::required_env("CALDRETH_TEST_CLICKHOUSE_URL") + "/";
  peers.clickhouse_authorization = platform::clickhouse::basic_authorization(
      e2e::required_env("CALDRETH_TEST_CLICKHOUSE_USER"), e2e::required_env("CALDRETH_TEST_CLICKHOUSE_PASSWORD"));
  peers.slack_url = world.slack.url();
  peers.amqp_url = world.env.broker().url();
  peers.intent_exchange = world.env.intent_exchange();
  peers.intent_routing_key = routing_key;
  peers.deposit_queue = world.env.broker().name("floor-deposits");
  const auto floor = deposit_floor::run(work, peers);
  const std::uint32_t floor_intents = waiting(world, world.intent_queue);
  if (floor_intents != work.intent_bodies.size()) {
    fmt::print("N={}: the floor's intents did not all arrive ({} of {})\n", n, floor_intents, work.intent_bodies.size());
  }

  const double service_ms = cpu * 1000.0 / static_cast<double>(n);
  const double floor_ms = floor.cpu_seconds * 1000.0 / static_cast<double>(n);
  fmt::print(
      "N={:5}  {:7.2f} s  {:7.1f} deposits/s  service {:6.3f} CPU ms/deposit  floor {:6.3f} CPU ms/deposit  "
      "ratio {:5.2f}  peak RSS {:6.1f} MiB\n",
      n, wall, static_cast<double>(n) / wall, service_ms, floor_ms, service_ms / floor_ms, rss);
  std::string methods;
  for (const auto& [method, count] : by_method) methods += fmt::format("{}{} {}", methods.empty() ? "" : ", ", method, per_deposit(count, n));
  std::string statements;
  for (const auto& [name, count] : by_statement) {
    statements += fmt::format("{}{} {}", statements.empty() ? "" : ", ", name, per_deposit(count, n));
  }
  fmt::print("         per deposit: {} JSON-RPC ({}); {} SQL ({}{}); {} ClickHouse rows; {} Slack posts; {} intents; "
             "{} signatures\n",
             per_deposit(work.rpc_bodies.size(), n), methods, per_deposit(work.statements.size(), n), statements,
             unknown_statements == 0 ? "" : fmt::format(", not made by the floor {}", per_deposit(unknown_statements, n)),
             per_deposit(work.clickhouse_bodies.size(), n), per_deposit(work.slack_bodies.size(), n),
             per_deposit(work.intent_bodies.size(), n), per_deposit(signatures, n));
  std::string kinds;
  for (const auto& [kind, seconds] : floor.by_kind) {
    kinds += fmt::format("{}{} {:.1f}", kinds.empty() ? "" : ", ", kind, seconds * 1e6 / static_cast<double>(n));
  }
  fmt::print("         floor CPU us/deposit: {}\n", kinds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: deposit_throughput_driver N...\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (int i = 1; i < argc; ++i) run_one(std::stoul(argv[i]));
  return 0;
}
