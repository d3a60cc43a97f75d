// Optional and required peers that hang or fill up while deposits flow, under the built service:
// a Slack webhook that takes posts and never answers, PostgreSQL frozen (SIGSTOP), on a full disk
// and behind a table lock held by another session, ClickHouse frozen. Each case ends with every
// deposit forwarded once and every subsidy paid on the ledger recorded; a hang is said at WARN
// within its time-out, and no ClickHouse row is lost to an outage shorter than the retry window.
//
// Time-outs are shortened for the tests through what an operator can set too (the database URL's
// connect_timeout and statement_timeout) and, for ClickHouse, CALDRETH_TEST_CLICKHOUSE_TIMEOUT_MS;
// the hangs last E2E_HANG_SECONDS (5 unless set), the table lock, which meets the service's own
// time-outs, E2E_LOCK_SECONDS (65 unless set), and each case has E2E_DEPOSITS deposits (20 unless
// set). Each prints its counts ("[peer hang] <case>: ...").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include <csignal>

#include <unistd.h>

#include "common/pg_pool.hpp"
#include "ledger/program_ids.hpp"
#include "tests/deposit_e2e.hpp"
#include "tests/own_server.hpp"

namespace {

using deposit_e2e::DepositWorld;
using deposit_e2e::eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t deposit_count() {
  const char* n = std::getenv("E2E_DEPOSITS");
  return n != nullptr && std::atoi(n) > 0 ? static_cast<std::size_t>(std::atoi(n)) : 20;
}

std::chrono::seconds hang_length() {
  const char* n = std::getenv("E2E_HANG_SECONDS");
  return std::chrono::seconds(n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 5);
}

// Long enough for two of the server's 30 s statement time-outs and part of a third.
std::chrono::seconds lock_length() {
  const char* n = std::getenv("E2E_LOCK_SECONDS");
  return std::chrono::seconds(n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 65);
}

// Redeliveries that outlast the outage: a deposit is given up only after its last one.
std::string redelivery_delays(std::chrono::seconds outage = hang_length()) {
  return fmt::format("1s,2s,3s,5s,{}s", outage.count() + 10);
}

// The database URL with short time-outs: 2 s to connect, 2 s per statement on the server (3 s on
// the client).
std::string short_timeouts(const std::string& url) {
  return url + "%20-c%20statement_timeout%3D2000&connect_timeout=2";
}

// The deposits of one case and what became of each.
class Deposits {
 public:
  Deposits(DepositWorld& world, std::string name) : world_(world), name_(std::move(name)) {
    for (std::size_t i = 0; i < deposit_count(); ++i) {
      deposits_.push_back({world_.add_receiver(), deposit_e2e::deposit_tx(fmt::format("{}-deposit-{}", name_, i))});
    }
  }

  [[nodiscard]] std::size_t size() const { return deposits_.size(); }

  void publish() {
    for (auto& d : deposits_) {
      d.published = Clock::now();
      world_.publish_deposit(d.receiver, d.tx_id, "span-" + d.tx_id);
    }
  }

  // Until every deposit has its row and an intent; notes when each row was first seen.
  bool wait_until_forwarded(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      collect();
      if (rows_seen_.size() >= deposits_.size() && intents_.size() >= deposits_.size()) break;
      if (Clock::now() > until) return false;
    }
    std::this_thread::sleep_for(500ms);
    collect();
    return true;
  }

  // Publish-to-row, in ms, per deposit that has its row.
  [[nodiscard]] std::vector<double> latencies() const {
    std::vector<double> out;
    for (const auto& d : deposits_) {
      const auto seen = rows_seen_.find(d.tx_id);
      if (seen != rows_seen_.end()) {
        out.push_back(std::chrono::duration<double, std::milli>(seen->second - d.published).count());
      }
    }
    return out;
  }

  struct Counts {
    std::size_t once = 0;
    std::size_t lost = 0;
    std::size_t doubled = 0;
    std::size_t subsidies_paid = 0;
    std::size_t subsidies_unrecorded = 0;
    std::vector<std::string> problems;
  };

  Counts count() {
    collect();
    Counts c;
    std::map<std::string, std::string> row_of;
    for (const auto& row : world_.request_rows()) row_of[row[9]] = row[0];
    std::set<std::string> recorded;  // subsidy signatures with a row
    for (const auto& row : world_.subsidy_rows()) recorded.insert(row[3]);
    const auto transactions = world_.node.transactions();
    for (const auto& d : deposits_) {
      const auto usdc_account =
          testing::associated_token_address(d.receiver.address, common::quorix_rpc_pool::kUsdcMint);
      std::size_t withdrawn = 0;
      std::size_t paid = 0;
      std::size_t unrecorded = 0;
      for (const auto& tx : transactions) {
        if (!tx.landed || tx.err) continue;
        const auto& keys = tx.transaction.message.account_keys;
        const auto names = [&](const ledger::Pubkey& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
        if (names(ledger::kDepositForwarderProgramId)) {
          withdrawn += names(d.receiver.address) ? 1 : 0;
        } else if (names(usdc_account)) {
          ++paid;
          unrecorded += recorded.contains(tx.signature.to_string()) ? 0 : 1;
        }
      }
      const auto row = row_of.find(d.tx_id);
      const std::size_t announced = row == row_of.end() ? 0 : intents_[row->second];
      const bool lost = withdrawn == 0 || row == row_of.end() || announced == 0;
      const bool doubled = withdrawn > 1 || paid > 1 || announced > 1;
      c.subsidies_paid += paid;
      c.subsidies_unrecorded += unrecorded;
      c.once += !lost && !doubled ? 1 : 0;
      c.lost += lost ? 1 : 0;
      c.doubled += doubled ? 1 : 0;
      if (lost || doubled || unrecorded > 0) {
        c.problems.push_back(fmt::format("{}: {} withdraws, {} row, {} intents, {} subsidies ({} unrecorded)", d.tx_id,
                                         withdrawn, row == row_of.end() ? 0 : 1, announced, paid, unrecorded));
      }
    }
    return c;
  }

  // Prints the counts and checks: each deposit forwarded once, every paid subsidy recorded.
  void expect_forwarded_once(const e2e::ServiceProcess& service, const std::string& extra = {}) {
    const Counts c = count();
    std::cout << fmt::format(
        "[peer hang] {}: {} deposits, forwarded once {}, lost {}, doubled {}, subsidies paid {}, unrecorded {}{}\n",
        name_, deposits_.size(), c.once, c.lost, c.doubled, c.subsidies_paid, c.subsidies_unrecorded, extra);
    const std::string detail = fmt::format("{}\n{}", fmt::join(c.problems, "\n"), service.output());
    EXPECT_EQ(c.once, deposits_.size()) << detail;
    EXPECT_EQ(c.subsidies_unrecorded, 0u) << detail;
    EXPECT_EQ(c.subsidies_paid, deposits_.size()) << detail;
  }

 private:
  void collect() {
    for (auto& body : world_.env.take_messages(world_.intent_queue, 1000, 100ms)) {
      ++intents_[std::string(boost::json::parse(body).at("request_account_address").as_string())];
    }
    const auto now = Clock::now();
    for (const auto& row : world_.request_rows()) rows_seen_.emplace(row[9], now);
  }

  struct Deposit {
    deposit_e2e::Receiver receiver;
    std::string tx_id;
    Clock::time_point published{};
  };
  DepositWorld& world_;
  std::string name_;
  std::vector<Deposit> deposits_;
  std::map<std::string, std::size_t> intents_;
  std::map<std::string, Clock::time_point> rows_seen_;
};

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// Until a line holding `text` shows in the service's log: how long after `since`, or none.
std::optional<std::chrono::milliseconds> said_within(const e2e::ServiceProcess& service, std::string_view text,
                                                     Clock::time_point since, std::chrono::milliseconds limit) {
  while (Clock::now() - since < limit) {
    if (!deposit_test::lines_with(service.lines(), text).empty()) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Every deposit alerts (the payer's balance is below the threshold) while the webhook takes posts
// and never answers: the road does not wait for the posts, whose time-out is 10 s, so every
// deposit is forwarded well within it; the same deposits against an answering webhook give the
// road's latency without a hang.
TEST(PeerHangE2e, ASlackWebhookThatNeverAnswersHoldsNoDeposit) {
  std::vector<double> latency[2];
  for (const bool hanging : {false, true}) {
    DepositWorld world;
    if (hanging) world.slack.never_answer();
    Deposits c(world, hanging ? "slack-hang" : "slack-answers");
    auto service = world.start({{"NATIVE_BALANCE_ALERT_THRESHOLD", "1000000"}});
    c.publish();
    ASSERT_TRUE(c.wait_until_forwarded(8s)) << service->output();
    ASSERT_TRUE(eventually([&] { return world.slack.post_count() >= c.size(); }, 10s)) << service->output();
    latency[hanging ? 1 : 0] = c.latencies();
    c.expect_forwarded_once(*service, fmt::format(", publish-to-row mean {:.0f} ms, alerts posted {}",
                                                  mean(c.latencies()), world.slack.post_count()));
  }
  std::cout << fmt::format("[peer hang] slack: publish-to-row mean {:.0f} ms answering, {:.0f} ms hanging\n",
                           mean(latency[0]), mean(latency[1]));
}

// PostgreSQL frozen with its connections open while the withdraws of every deposit are in flight:
// each statement that meets the freeze fails at its deadline (WARN), the deliveries come back, and
// once the server goes on every deposit is forwarded once.
TEST(PeerHangE2e, FrozenPostgresqlIsSaidWithinTheStatementDeadline) {
  e2e::OwnServer postgres("postgres");
  postgres.export_to_environment();
  DepositWorld world;
  Deposits c(world, "pg-frozen");
  auto service = world.start({{"DATABASE_URL", short_timeouts(world.env.database_url())},
                              {"REDELIVERY_DELAYS", redelivery_delays()}});
  world.node.hold_next_transactions(c.size(), std::nullopt, ledger::kDepositForwarderProgramId);
  c.publish();
  ASSERT_TRUE(eventually([&] { return world.withdraws().size() >= c.size(); }, 60s)) << service->output();
  postgres.pause();
  world.node.release_held_transactions();
  const auto frozen_at = Clock::now();
  const auto said = said_within(*service, "database statement timed out", frozen_at, hang_length());
  std::this_thread::sleep_until(frozen_at + hang_length());
  postgres.resume();
  ASSERT_TRUE(c.wait_until_forwarded(120s)) << service->output();
  EXPECT_TRUE(said.has_value()) << "the freeze was not said while it lasted\n" << service->output();
  c.expect_forwarded_once(*service, fmt::format(", freeze said after {} ms", said ? said->count() : -1));
}

// Another session's LOCK TABLE ... IN ACCESS EXCLUSIVE MODE (a migration's, say), held in its open
// transaction until released. Its statements run on the environment's runtime.
class HeldTableLock {
 public:
  HeldTableLock(e2e::ServiceEnvironment& env, const std::string& url, const std::string& table) : env_(env) {
    env_.run([&]() -> boost::asio::awaitable<void> {
      auto pool = common::create_pg_pool(co_await boost::asio::this_coro::executor, url);
      if (!pool) throw std::runtime_error(pool.error().to_string());
      pool_.emplace(std::move(*pool));
      auto connection = co_await pool_->acquire();
      if (!connection) throw std::runtime_error(connection.error().to_string());
      connection_.emplace(std::move(*connection));
      co_await must("BEGIN");
      co_await must(fmt::format("LOCK TABLE {} IN ACCESS EXCLUSIVE MODE", table));
    }());
  }
  ~HeldTableLock() {
    try {
      release();
    } catch (...) {
      // The test's own server goes away with the test.
    }
  }
  HeldTableLock(const HeldTableLock&) = delete;
  HeldTableLock& operator=(const HeldTableLock&) = delete;

  void release() {
    if (!connection_) return;
    env_.run([&]() -> boost::asio::awaitable<void> {
      co_await must("COMMIT");
      connection_.reset();
      pool_.reset();
    }());
  }

 private:
  boost::asio::awaitable<void> must(std::string sql) {
    auto done = co_await (*connection_)->execute(sql);
    if (!done) throw std::runtime_error(fmt::format("{}: {}", sql, done.error().to_string()));
  }

  e2e::ServiceEnvironment& env_;
  std::optional<common::PgPool> pool_;
  std::optional<platform::pg::PooledConnection> connection_;
};

// The service's connections name themselves through the URL, as an operator's may.
constexpr std::string_view kServiceApplication = "caldreth-under-test";

// The service's client backends on the server, those waiting for a lock, and the longest wait.
struct ServiceBackends {
  std::int64_t all = 0;
  std::int64_t waiting = 0;
  std::chrono::milliseconds oldest_wait{0};
};

ServiceBackends service_backends(caldreth_test::PgTestSchema& db) {
  auto r = db.sql(
      "SELECT count(*) AS n, count(*) FILTER (WHERE wait_event_type = 'Lock') AS waiting, "
      "coalesce(max(extract(epoch FROM clock_timestamp() - query_start) * 1000) "
      "FILTER (WHERE wait_event_type = 'Lock'), 0)::int8 AS oldest FROM pg_stat_activity "
      "WHERE application_name = $1 AND backend_type = 'client backend'",
      std::string(kServiceApplication));
  if (r.size() != 1) return {};
  return {*r[0].get<std::int64_t>("n"), *r[0].get<std::int64_t>("waiting"),
          std::chrono::milliseconds(*r[0].get<std::int64_t>("oldest"))};
}

// Another session holds ACCESS EXCLUSIVE on the withdrawal-request table for two of the server's
// statement time-outs and more, while every deposit's withdraw is in flight: each row, and each
// redelivery's look-up, waits for the lock. The server ends every such statement at the session's
// 30 s (SQLSTATE 57014), so that nothing the service gave up on keeps waiting there: the service's
// backends stay within its pool of 16 (the monitor's lock session is one of them), none waits
// longer than the time-out, and what waits at the release is only what the service started within
// the last 30 s and still waits on. Once the lock goes every deposit is forwarded once.
TEST(PeerHangE2e, ATableLockOutlastingTheStatementTimeOutKeepsTheBackendsWithinThePool) {
  e2e::OwnServer postgres("postgres");
  postgres.export_to_environment();
  DepositWorld world;
  auto& db = world.env.database();
  // The launcher's servers check every second that a running statement's client is still there,
  // which ends within that second a wait its client gave up on; at PostgreSQL's default (0) it goes
  // on waiting, and would run once the lock goes.
  db.sql("ALTER ROLE CURRENT_USER SET client_connection_check_interval = 0");
  Deposits c(world, "pg-table-locked");
  auto service =
      world.start({{"DATABASE_URL", fmt::format("{}&application_name={}", world.env.database_url(), kServiceApplication)},
                   {"REDELIVERY_DELAYS", redelivery_delays(lock_length())}});
  world.node.hold_next_transactions(c.size(), std::nullopt, ledger::kDepositForwarderProgramId);
  c.publish();
  ASSERT_TRUE(eventually([&] { return world.withdraws().size() >= c.size(); }, 60s)) << service->output();
  HeldTableLock lock(world.env, world.env.database_url(), "withdrawal_requests_devnet");
  const auto locked_at = Clock::now();
  world.node.release_held_transactions();

  // Sampled twice a second for as long as the lock is held; a line every 5 s for the log.
  ServiceBackends peak;
  ServiceBackends seen;
  std::vector<std::string> timeline;
  auto next_line = locked_at;
  const auto describe = [](const ServiceBackends& b) {
    return fmt::format("{} backends, {} waiting (oldest {:.1f} s)", b.all, b.waiting, b.oldest_wait.count() / 1000.0);
  };
  do {
    seen = service_backends(db);
    peak = {std::max(peak.all, seen.all), std::max(peak.waiting, seen.waiting), std::max(peak.oldest_wait, seen.oldest_wait)};
    if (Clock::now() >= next_line) {
      timeline.push_back(fmt::format(
          "{}s: {}", std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - locked_at).count(), describe(seen)));
      next_line += 5s;
    }
    std::this_thread::sleep_for(500ms);
  } while (Clock::now() - locked_at < lock_length());
  const ServiceBackends at_release = service_backends(db);
  lock.release();
  std::cout << fmt::format("[peer hang] pg-table-locked: the service's backends while the lock was held:\n  {}\n",
                           fmt::join(timeline, "\n  "));

  ASSERT_TRUE(c.wait_until_forwarded(lock_length() + 70s)) << service->output();
  EXPECT_GT(peak.waiting, 0) << "no statement of the service met the lock\n" << service->output();
  EXPECT_LE(peak.all, static_cast<std::int64_t>(common::pg_pool_max_connections))
      << "the service's backends outgrew its pool: statements it gave up on still wait on the server";
  // The server ends a wait at 30 s; the 2 s more are the sampling's and the server's timer's.
  EXPECT_LE(peak.oldest_wait, 32s) << "a statement waited on the server past the session's 30 s time-out";
  c.expect_forwarded_once(*service, fmt::format(", lock held {} s, peak {}, at the release {}, time-outs said {}",
                                                lock_length().count(), describe(peak), describe(at_release),
                                                deposit_test::lines_with(service->lines(),
                                                                         "canceling statement due to statement timeout")
                                                    .size()));
}

// ClickHouse frozen while every deposit is recorded: the inserts time out (WARN), the rows wait and
// are written once it goes on: every DEPOSIT row arrives.
TEST(PeerHangE2e, FrozenClickhouseLosesNoRow) {
  e2e::OwnServer clickhouse("clickhouse");
  clickhouse.export_to_environment();
  DepositWorld world;
  world.make_clickhouse_table();
  Deposits c(world, "clickhouse-frozen");
  auto service = world.start({{"CALDRETH_TEST_CLICKHOUSE_TIMEOUT_MS", "1500"}});
  world.node.hold_next_transactions(c.size(), std::nullopt, ledger::kDepositForwarderProgramId);
  c.publish();
  ASSERT_TRUE(eventually([&] { return world.withdraws().size() >= c.size(); }, 60s)) << service->output();
  clickhouse.pause();
  world.node.release_held_transactions();
  const auto frozen_at = Clock::now();
  const auto said = said_within(*service, "ClickHouse deposit event insert failed", frozen_at, hang_length());
  std::this_thread::sleep_until(frozen_at + hang_length());
  clickhouse.resume();
  ASSERT_TRUE(c.wait_until_forwarded(60s)) << service->output();
  // An insert that timed out may still have been taken by the server, and its retry writes the
  // row again: deposits are counted by their transaction.
  std::set<std::string> recorded;
  std::size_t rows = 0;
  eventually(
      [&] {
        const auto all = world.clickhouse_rows();
        rows = all.size();
        recorded.clear();
        for (const auto& row : all) recorded.insert(std::string(row.at("quorix_tx_id").as_string()));
        return recorded.size() >= c.size();
      },
      60s);
  EXPECT_TRUE(said.has_value()) << "the freeze was not said while it lasted\n" << service->output();
  EXPECT_EQ(recorded.size(), c.size()) << service->output();
  c.expect_forwarded_once(*service, fmt::format(", ClickHouse deposits recorded {} of {} ({} rows), freeze said after "
                                                "{} ms",
                                                recorded.size(), c.size(), rows, said ? said->count() : -1));
}

// A small tmpfs of the test's own, for PostgreSQL to write to (root only: it mounts), and a file
// that fills it up and goes again.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::size_t megabytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "caldreth-small-fs.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a mount point");
    dir_ = pattern;
    shell(fmt::format("mount -t tmpfs -o size={}m,mode=0755 caldreth-small-fs '{}'", megabytes, dir_.string()));
    // The clusters run as nobody when the tests run as root.
    shell(fmt::format("mkdir '{0}/space' && chown nobody '{0}/space'", dir_.string()));
  }
  ~SmallFileSystem() {
    // Lazily: the server may still hold files there until it is stopped.
    (void)std::system(fmt::format("umount -l '{}' && rmdir '{}'", dir_.string(), dir_.string()).c_str());
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  [[nodiscard]] std::string space() const { return (dir_ / "space").string(); }
  // Until no block is left (dd ends with "No space left on device").
  void fill() { (void)std::system(fmt::format("dd if=/dev/zero of='{}/filler' bs=64k 2>/dev/null", dir_.string()).c_str()); }
  void free() { std::filesystem::remove(dir_ / "filler"); }

 private:
  static void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  std::filesystem::path dir_;
};

// PostgreSQL's service tables on a file system that fills up while deposits flow (a tablespace on a
// small tmpfs; a few rows per page, so that each insert soon needs a new block): the subsidy and
// withdrawal rows fail with "No space left on device", the deliveries come back, and once there is
// room again every deposit is forwarded once and every subsidy paid on the ledger is recorded,
// none paid twice.
TEST(PeerHangE2e, PostgresqlOnAFullDiskRecordsEveryPaidSubsidy) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system needs root to mount";
  e2e::OwnServer postgres("postgres");
  postgres.export_to_environment();
  SmallFileSystem fs(16);
  DepositWorld world;
  auto& db = world.env.database();
  db.sql(fmt::format("CREATE TABLESPACE caldreth_small LOCATION '{}'", fs.space()));
  for (const char* table : {"withdrawal_requests_devnet", "subsidy_payments_devnet"}) {
    db.sql(fmt::format("ALTER TABLE {} SET (fillfactor = 10)", table));
    db.sql(fmt::format("ALTER TABLE {} SET TABLESPACE caldreth_small", table));
    for (const auto& index : db.sql("SELECT indexname::text FROM pg_indexes WHERE tablename = $1 AND schemaname = current_schema()", std::string(table))) {
      db.sql(fmt::format("ALTER INDEX {} SET TABLESPACE caldreth_small", *index.raw(0)));
    }
  }
  Deposits c(world, "pg-full-disk");
  auto service = world.start({{"REDELIVERY_DELAYS", redelivery_delays()}});
  fs.fill();
  c.publish();
  const auto full_at = Clock::now();
  const auto said = said_within(*service, "No space left on device", full_at, hang_length());
  std::this_thread::sleep_until(full_at + hang_length());
  fs.free();
  ASSERT_TRUE(c.wait_until_forwarded(120s)) << service->output();
  EXPECT_TRUE(said.has_value()) << "the full disk was not said while it lasted\n" << service->output();
  const auto failed_subsidy_rows =
      deposit_test::lines_with(service->lines(), "CRITICAL: Failed to record subsidy payment").size();
  c.expect_forwarded_once(*service, fmt::format(", subsidy rows that failed first {}, full disk said after {} ms",
                                                failed_subsidy_rows, said ? said->count() : -1));
}

// The service is killed while every withdraw is in flight and started again against a node that
// does not serve getSignaturesForAddress for a while: start-up says so (ERROR), each rerun that
// finds its request account open says which look-up failed and that the deposit waits, and once
// the node lists transactions again every deposit is forwarded once.
TEST(PeerHangE2e, ARerunAgainstANodeWithoutSignatureListsWaitsForIt) {
  DepositWorld world;
  Deposits c(world, "no-signature-lists");
  const e2e::ServiceProcess::Environment delays{{"REDELIVERY_DELAYS", redelivery_delays()}};
  auto service = world.start(delays);
  world.node.hold_next_transactions(1000, std::nullopt, ledger::kDepositForwarderProgramId);
  c.publish();
  ASSERT_TRUE(eventually([&] { return world.withdraws().size() >= c.size(); }, 60s)) << service->output();
  service->kill(SIGKILL);
  service->wait_for_exit();
  const std::string before = service->output();
  world.node.clear_scripts();
  world.node.release_held_transactions();
  world.node.fail_next("getSignaturesForAddress", 1'000'000,
                       testing::LedgerNode::Failure::rpc_error(-32601, "Method not found"));

  service = world.start(delays);
  const auto started = Clock::now();
  const auto said = said_within(*service, "stays unforwarded until the node can list it", started, hang_length());
  EXPECT_THAT(service->lines(),
              ::testing::Contains(::testing::StartsWith(
                  "ERROR caldreth: Ledger node method getSignaturesForAddress is unavailable: ")));
  std::this_thread::sleep_until(started + hang_length());
  world.node.clear_scripts();
  ASSERT_TRUE(c.wait_until_forwarded(60s)) << before << service->output();
  EXPECT_TRUE(said.has_value()) << service->output();
  EXPECT_THAT(service->lines(), ::testing::Contains(::testing::HasSubstr(
                                    "the look-up of the transaction that opened it (getSignaturesForAddress) failed")));
  c.expect_forwarded_once(*service, fmt::format(", waiting said after {} ms", said ? said->count() : -1));
}

}  // namespace
