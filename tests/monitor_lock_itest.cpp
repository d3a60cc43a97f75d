// The withdrawal monitor's lock between two instances of the built service over one database, when
// the holder's host goes silent: the server must end the holder's session by itself, so that the
// other instance takes over.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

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

// The URL's host and port, and the URL with its port replaced.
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

class MonitorLockEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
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
    env.database().sql(
        "INSERT INTO withdrawal_requests_devnet (withdrawal_request_pda, multichain_receiver_pda, "
        "quorix_tx_signature, chain_id, status, valid_till, deposit_tx_signature) VALUES ($1, $2, $3, $4, $5, $6, "
        "$7)",
        pda, account.user.to_string(), "WithdrawSig" + pda.substr(0, 8), static_cast<std::int32_t>(kChain),
        std::string("PENDING"), account.valid_till, "DepositTx" + pda.substr(0, 8));
    return address;
  }

  std::string status(const ledger::Pubkey& address) {
    auto r = env.database().sql("SELECT status FROM withdrawal_requests_devnet WHERE withdrawal_request_pda = $1",
                                address.to_string());
    return r.empty() ? std::string() : *r[0].get<std::string>(0);
  }

  // How many sessions hold the monitor's lock over this test's table.
  std::int64_t lock_holders() {
    auto r = env.database().sql(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = 1836019305::OID "
        "AND objid = 'withdrawal_requests_devnet'::REGCLASS::OID AND objsubid = 1");
    return *r[0].get<std::int64_t>(0);
  }

  ServiceEnvironment env;
  testing::LedgerNode node;
};

// The holder's cycle waits on the ledger node, its lock's session idle, when everything between
// its host and the database goes silent: no FIN, no RST, not even TCP's acknowledgements. The
// server sees the silence only through the keepalives the lock's session set on its side; it then
// ends the session, and the other instance, which said meanwhile that another instance holds the
// lock, runs a cycle: within 90 s of the cut (the kernel's own keepalives would take two hours).
// The holder's own cycle is still waiting on the node, or on the database behind the cut, then.
TEST_F(MonitorLockEndToEnd, AHolderThatGoesSilentIsReplacedWithinAMinuteAndAHalf) {
  const auto target = host_port(env.database_url());
  ASSERT_TRUE(target) << "no host and port in the database URL";
  testing::TcpRelay relay("127.0.0.1", target->port);

  auto holder_vars = env.variables(node.url());
  holder_vars["DATABASE_URL"] = with_port(env.database_url(), relay.port());
  ServiceProcess holder({.env = holder_vars});
  ASSERT_TRUE(holder.wait_for_line("Withdrawal monitor started with DB-persisted retry tracking")) << holder.output();

  // The holder's next cycle reads the row's request and gets no answer for a long time: it holds
  // the lock meanwhile.
  const std::size_t reads_before = node.call_count("getMultipleAccounts");
  node.set_delay("getMultipleAccounts", 600s, 1);
  const auto address = pending_request();
  ASSERT_TRUE(node.wait_for_calls("getMultipleAccounts", reads_before + 1, 30s)) << holder.output();
  ASSERT_EQ(lock_holders(), 1);

  ServiceProcess other({.env = env.variables(node.url())});
  ASSERT_TRUE(other.wait_for_line("Withdrawal monitor started with DB-persisted retry tracking")) << other.output();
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
  // While it waited (three tries and more), it said so: a waiting instance is told from a dead
  // monitor.
  const auto lines = other.lines();
  const auto done_at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(completed) != std::string::npos;
  });
  EXPECT_TRUE(std::any_of(lines.begin(), done_at, [](const std::string& l) {
    return l.find("INFO caldreth::processors::withdrawal_monitor: Withdrawal monitor: another instance holds the lock") !=
           std::string::npos;
  })) << other.output();
}

}  // namespace
