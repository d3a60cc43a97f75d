// The withdrawal monitor's lock between two instances of the built service over one database, when
// the holder's host goes silent: the server (or the PgBouncer in front of it) must end the holder's
// session by itself, so that the other instance takes over.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "caldreth/tests/pg_test_schema.hpp"
#include "common/pg_pool.hpp"
#include "ledger/pubkey.hpp"
#include "testing/ledger_node.hpp"
#include "testing/tcp_relay.hpp"
#include "tests/service_environment.hpp"
#include "tests/service_process.hpp"

namespace {

using e2e::ServiceEnvironment;
using e2e::ServiceProcess;
using e2e::random_key;
using e2e::unix_now;
using namespace std::chrono_literals;

constexpr std::uint32_t kChain = 8453;
constexpr std::uint8_t kPending = 0, kCompleted = 1;

// The URL's host and port, and the URL with its port or its database replaced.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> host_port(const std::string& url) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("@([^:/@]+):([0-9]+)"))) return std::nullopt;
  return HostPort{m[1], static_cast<std::uint16_t>(std::stoi(m[2]))};
}
std::string with_port(const std::string& url, std::uint16_t port) {
  return std::regex_replace(url, std::regex("@([^:/@]+):([0-9]+)"), fmt::format("@$1:{}", port),
                            std::regex_constants::format_first_only);
}
std::string with_database(const std::string& url, const std::string& database) {
  return std::regex_replace(url, std::regex("(@[^/]+/)[^?]*"), "$1" + database, std::regex_constants::format_first_only);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A database of the test's own, with the service's tables, on the cluster that `cluster_url`
// reaches: PgBouncer passes no search_path (it refuses `options`), so the tables cannot be a
// schema's. Dropped at the end, its sessions with it.
class OwnDatabase {
 public:
  explicit OwnDatabase(const std::string& cluster_url) {
    ::setenv("SSL_CERT_FILE", env_or_empty("CALDRETH_TEST_PG_CA").c_str(), 1);
    std::random_device rd;
    name_ = fmt::format("monitor_lock_{:08x}{:08x}", rd(), rd());
    admin_ = pg_.make_pool(cluster_url);
    if (!admin_) return;
    pg_.execute(*admin_, "CREATE DATABASE " + name_);
    pool_ = pg_.make_pool(with_database(cluster_url, name_));
    if (pool_) pg_.load_schema(*pool_);
  }
  ~OwnDatabase() {
    pool_.reset();
    if (admin_) pg_.execute(*admin_, "DROP DATABASE " + name_ + " WITH (FORCE)");
  }
  OwnDatabase(const OwnDatabase&) = delete;
  OwnDatabase& operator=(const OwnDatabase&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

  // A statement of the test's own in the database; fails the test when it fails.
  template <class... Args>
  platform::pg::Result sql(std::string text, Args&&... args) {
    return pg_.execute(*pool_, std::move(text), std::forward<Args>(args)...);
  }

 private:
  boost::asio::io_context io_;
  caldreth_test::FixturePg pg_{io_};
  std::string name_;
  std::optional<common::PgPool> admin_, pool_;
};

// How the holder reaches the database: the variable of the cluster, and that of the server its
// connections go to (the cluster itself, or a PgBouncer in front of it). The other instance
// reaches the cluster directly.
struct Route {
  std::string name;
  const char* cluster;
  const char* holder_server;
};
void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }

class MonitorLockEndToEnd : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    if (env_or_empty(GetParam().holder_server).empty()) {
      GTEST_SKIP() << GetParam().holder_server << " is not set: run the test under testing/servers/with-servers";
    }
    database.emplace(env_or_empty(GetParam().cluster));
    node.set_lamports(env.payer().pubkey, 50'000'000'000);
    node.set_lamports(env.subsidy_payer().pubkey, 50'000'000'000);
    node.add_chain_config(kChain, 250);
  }

  // A request pending on the ledger for another hour, and its PENDING row.
  ledger::Pubkey pending_request() {
    const auto address = random_key();
    testing::WithdrawalRequestAccount account;
    account.status = kPending;
    account.user = random_key();
    account.external_chain_id = kChain;
    account.valid_till = unix_now() + 3600;
    account.created_at = unix_now();
    account.request_id = "00112233445566778899aabbccddeeff";
    account.payer = env.payer().pubkey;
    account.mint = random_key();
    account.destination_address = "0x1234567890abcdef1234567890abcdef12345678";
    account.amount = ledger::U256(2'500'000);
    account.nett_amount = ledger::U256(2'500'000);
    node.set_withdrawal_request(address, account);
    const std::string pda = address.to_string();
    database->sql(
        "INSERT INTO withdrawal_requests_devnet (withdrawal_request_pda, multichain_receiver_pda, "
        "quorix_tx_signature, chain_id, status, valid_till, deposit_tx_signature) VALUES ($1, $2, $3, $4, $5, $6, "
        "$7)",
        pda, account.user.to_string(), "WithdrawSig" + pda.substr(0, 8), static_cast<std::int32_t>(kChain),
        std::string("PENDING"), account.valid_till, "DepositTx" + pda.substr(0, 8));
    return address;
  }

  std::string status(const ledger::Pubkey& address) {
    auto r = database->sql("SELECT status FROM withdrawal_requests_devnet WHERE withdrawal_request_pda = $1",
                           address.to_string());
    return r.empty() ? std::string() : *r[0].get<std::string>(0);
  }

  // The backend that holds the monitor's lock over this test's table; none when no session does.
  std::optional<std::int32_t> lock_holder() {
    auto r = database->sql(
        "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = 1836019305::OID "
        "AND objid = 'withdrawal_requests_devnet'::REGCLASS::OID AND objsubid = 1");
    EXPECT_LE(r.size(), 1U);
    if (r.empty()) return std::nullopt;
    return *r[0].get<std::int32_t>(0);
  }

  ServiceEnvironment env{{.database = false}};
  testing::LedgerNode node;
  std::optional<OwnDatabase> database;
};

// The holder's cycle waits on the ledger node, its lock's session idle, while the other instance
// tries and says that another instance holds the lock. Then everything between the holder's host
// and the server it talks to goes silent: no FIN, no RST, not even TCP's acknowledgements. That
// server sees the silence only through its keepalives: PostgreSQL through those the lock's session
// set on its side, PgBouncer through those of its own configuration. It then ends the session (or
// PgBouncer ends the client, and the server session goes back to its pool without the lock), and
// the other instance runs a cycle: within 90 s of the cut (the kernel's own keepalives would take
// two hours). The holder's own cycle is still waiting on the node, or on the database behind the
// cut, then.
TEST_P(MonitorLockEndToEnd, AHolderThatGoesSilentIsReplacedWithinAMinuteAndAHalf) {
  const std::string holder_server = with_database(env_or_empty(GetParam().holder_server), database->name());
  const auto target = host_port(holder_server);
  ASSERT_TRUE(target) << "no host and port in the URL of " << GetParam().holder_server;
  testing::TcpRelay relay("127.0.0.1", target->port);
  // The holder's ledger node calls too go through a relay of their own: frozen once its cycle
  // waits, so that every later call of it waits too (each for its own time-out) and the cycle
  // keeps the lock for as long as the test needs.
  testing::TcpRelay node_relay("127.0.0.1", node.port());

  auto holder_vars = env.variables(fmt::format("http://127.0.0.1:{}/", node_relay.port()));
  holder_vars["DATABASE_URL"] = with_port(holder_server, relay.port());
  ServiceProcess holder({.env = holder_vars});
  ASSERT_TRUE(holder.wait_for_line("Withdrawal monitor started with DB-persisted retry tracking")) << holder.output();

  // The holder's next cycle reads the row's request and gets no answer: it holds the lock
  // meanwhile.
  const std::size_t reads_before = node.call_count("getMultipleAccounts");
  node.set_delay("getMultipleAccounts", 600s, 1);
  const auto address = pending_request();
  ASSERT_TRUE(node.wait_for_calls("getMultipleAccounts", reads_before + 1, 30s)) << holder.output();
  node_relay.frozen = true;
  const auto held_by = lock_holder();
  ASSERT_TRUE(held_by);

  // The other instance tries three times, 10 s apart, before the cut: its third try must not
  // depend on when after the cut the holder's session ends (anywhere from 15 to 30 s, by the
  // phase of the keepalive timer).
  auto other_vars = env.variables(node.url());
  other_vars["DATABASE_URL"] = with_database(env_or_empty(GetParam().cluster), database->name());
  ServiceProcess other({.env = other_vars});
  ASSERT_TRUE(other.wait_for_line("Withdrawal monitor started with DB-persisted retry tracking")) << other.output();
  ASSERT_TRUE(other.wait_for_line(
      "INFO caldreth::processors::withdrawal_monitor: Withdrawal monitor: another instance holds the lock", 60s))
      << other.output();
  ASSERT_EQ(lock_holder(), held_by) << "the holder's cycle ended before the cut\n" << holder.output();
  EXPECT_EQ(status(address), "PENDING");

  relay.cut_off();
  const auto cut = std::chrono::steady_clock::now();
  node.set_withdrawal_request_status(address, kCompleted);
  std::optional<double> taken_over_after;
  while (std::chrono::steady_clock::now() - cut < 90s) {
    if (status(address) == "COMPLETED") {
      taken_over_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(taken_over_after) << "no cycle of the other instance within 90 s of the cut\n" << other.output();
  RecordProperty("taken_over_after_secs", fmt::format("{:.1f}", *taken_over_after));
  fmt::print("the other instance took over {:.1f} s after the cut\n", *taken_over_after);
  const std::string completed = fmt::format("Withdrawal request {} status updated to COMPLETED", address);
  ASSERT_TRUE(other.wait_for_line(completed, 5s)) << other.output();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, MonitorLockEndToEnd,
    ::testing::Values(Route{"Direct", "CALDRETH_TEST_PG_URL", "CALDRETH_TEST_PG_URL"},
                      // PgBouncer with the TCP settings that bound a silent client (see the README).
                      Route{"ThroughPgBouncer", "CALDRETH_TEST_PG_PLAIN_URL", "CALDRETH_TEST_PGBOUNCER_KEEPALIVE_URL"}),
    [](const ::testing::TestParamInfo<Route>& info) { return info.param.name; });

}  // namespace
