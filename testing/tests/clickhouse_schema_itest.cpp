// testing/clickhouse_schema.sql against the throwaway ClickHouse server of
// testing/servers/launchers/clickhouse: the table takes both kinds of row as the service writes
// them, each leaving the other kind's columns at their defaults.
#include "platform/http/client.hpp"
#include "testing/source_root.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace asio = boost::asio;
namespace http = platform::http;

// An unset variable and one set to nothing both come back as an empty string, so callers need only
// empty(). The null check is needed because a std::string must not be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// An unreadable file is recorded as a non-fatal failure and the function goes on, so the caller
// gets an empty string and its own checks still run.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << "cannot read " << file;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test works in a database of its own with a random name, so runs that share a server do not
// see each other's tables.
class ClickHouseSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = env("CALDRETH_TEST_CLICKHOUSE_URL");
    user_ = env("CALDRETH_TEST_CLICKHOUSE_USER");
    password_ = env("CALDRETH_TEST_CLICKHOUSE_PASSWORD");
    // The password is left out of this check, so a user with an empty password is accepted. The
    // fatal failure makes gtest skip the test body, but TearDown still runs.
    if (url_.empty() || user_.empty()) {
      GTEST_FAIL() << "CALDRETH_TEST_CLICKHOUSE_URL and _USER must be set: run the integration tests under "
                      "testing/servers/with-servers (scripts/test does)";
    }
    std::random_device rd;
    // Two draws padded to eight hex digits each give a suffix of sixteen digits, whatever the
    // values.
    database_ = fmt::format("schema_test_{:08x}{:08x}", rd(), rd());
    // Sent without the database parameter, since the database it would name does not exist yet.
    ASSERT_EQ(query("CREATE DATABASE " + database_, false), "");
    // Reached only when the CREATE passed its assertion, so TearDown does not try to drop a
    // database that was never made.
    created_ = true;
  }

  void TearDown() override {
    if (created_) query("DROP DATABASE " + database_, false);
  }

  // Runs one statement, in the test's database unless told otherwise; the answer's body.
  std::string query(std::string sql, bool in_database = true) {
    const std::string target = fmt::format("{}/?user={}&password={}{}", url_, user_, password_,
                                           in_database ? "&database=" + database_ : std::string());
    // This only queues the request; it makes progress inside io_.run() below, on the calling
    // thread.
    auto done = asio::co_spawn(io_, engine_.request(http::Request::post(target, std::move(sql))), asio::use_future);
    // A finished run() leaves the context stopped. Without the restart, the second query's run()
    // would return at once and done.get() would wait forever.
    io_.restart();
    io_.run();
    auto response = done.get();
    if (!response) {
      // The text returned here differs from the empty answer that most callers expect, so their
      // comparison fails too.
      ADD_FAILURE() << response.error().message();
      return "(failed)";
    }
    EXPECT_EQ(response->status, 200) << response->body;
    return response->body;
  }

  asio::io_context io_;
  // Declared after io_ because it is built from its executor; members are destroyed in reverse
  // order, so the engine goes first.
  http::Engine engine_{io_.get_executor()};
  std::string url_, user_, password_, database_;
  bool created_ = false;
};

TEST_F(ClickHouseSchemaTest, TakesBothKindsOfRowAsTheServiceWritesThem) {
  const auto schema = testing::source_root() / "testing" / "clickhouse_schema.sql";
  EXPECT_EQ(query(read_file(schema)), "");
  EXPECT_EQ(query(read_file(schema)), "") << "loading it twice must be harmless";

  // The two statements as the service sends them, with its literals bound.
  EXPECT_EQ(query("INSERT INTO deposit_events (event_type, quorix_tx_id, source_tx_id, source_chain_id, "
                  "destination_chain_id, mint_address, multichain_receiver_pda, destination_address, "
                  "mint_origin_address, deposit_amount_raw, deposit_amount_f64, processing_duration_ms, network) "
                  "VALUES ('DEPOSIT', 'DepositTx', '0xsource', 4294967295, 8453, 'Mint', 'Receiver', '0xdest', "
                  "'0xorigin', '340282366920938463463374607431768211456', 340282366920938500000000000000000000000, "
                  "18446744073709551615, 'devnet')"),
            "");
  EXPECT_EQ(query("INSERT INTO deposit_events (event_type, withdrawal_request_pda, multichain_receiver_pda, chain_id, "
                  "previous_status, new_status, retry_count, error_message, quorix_tx_signature, deposit_tx_signature, "
                  "network) VALUES ('STATUS_CHANGE', 'Pda', 'Receiver', 4294967295, 'PENDING', 'RETRY', -2147483648, "
                  "'it\\'s a \\\\ path', 'WithdrawSig', '', 'devnet')"),
            "");

  // Each kind's own values, the other kind's columns at their defaults, the arrival time filled in.
  EXPECT_EQ(query("SELECT event_type, network, quorix_tx_id, source_tx_id, source_chain_id, destination_chain_id, "
                  "mint_address, multichain_receiver_pda, destination_address, mint_origin_address, deposit_amount_raw, "
                  "deposit_amount_f64 = 340282366920938463463374607431768211456, processing_duration_ms, "
                  "withdrawal_request_pda, chain_id, previous_status, new_status, retry_count, error_message, "
                  "quorix_tx_signature, deposit_tx_signature, event_time > toDateTime('2020-01-01 00:00:00') "
                  "FROM deposit_events ORDER BY event_type FORMAT TabSeparated"),
            "DEPOSIT\tdevnet\tDepositTx\t0xsource\t4294967295\t8453\tMint\tReceiver\t0xdest\t0xorigin\t"
            "340282366920938463463374607431768211456\t1\t18446744073709551615\t\t0\t\t\t0\t\t\t\t1\n"
            "STATUS_CHANGE\tdevnet\t\t\t0\t0\t\tReceiver\t\t\t\t0\t0\tPda\t4294967295\tPENDING\tRETRY\t-2147483648\t"
            "it\\'s a \\\\ path\tWithdrawSig\t\t1\n");
}

}  // namespace
