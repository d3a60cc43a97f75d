/*
 * Runs the ClickHouse metrics recorder against a live server and checks two things: the rows it
 * leaves in the table, read back with SQL, and the log lines it writes. The recorder, its HTTP
 * engine and the admin queries share one io_context on the test's thread, so a row handed to the
 * recorder makes progress while the fixture is running that context. A test therefore records
 * rows, runs the context, and then compares the table and the log with what it expects.
 */
#include "caldreth/clickhouse_metrics.hpp"
#include "caldreth/tests/clickhouse_rows.hpp"
#include "caldreth/tests/log_capture.hpp"
#include "testing/source_root.hpp"
#include "testing/tcp_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

namespace asio = boost::asio;
using caldreth_test::deposit_envelope;
using caldreth_test::LogCapture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ADD_FAILURE marks the test failed but does not leave the function, so SetUp can report each
// unset variable in one go before it stops.
std::string env_or_fail(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    ADD_FAILURE() << name << " is not set: run the integration tests through scripts/test, which starts ClickHouse";
    return {};
  }
  return value;
}

// The events table's definition as operators create it, under another name.
std::string events_table_sql(std::string_view table) {
  const auto path = testing::source_root() / "testing" / "clickhouse_schema.sql";
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  std::string sql = text.str();
  const std::string from = "CREATE TABLE IF NOT EXISTS deposit_events";
  const auto at = sql.find(from);
  EXPECT_NE(at, std::string::npos) << "the schema no longer creates deposit_events";
  // Replacing the whole phrase also drops IF NOT EXISTS, so a table left over under the same name
  // makes the creation fail instead of being quietly reused.
  if (at != std::string::npos) sql.replace(at, from.size(), fmt::format("CREATE TABLE {}", table));
  // Comments in front of the statement are fine for the server; keep the statement alone anyway.
  return sql.substr(sql.find("CREATE TABLE"));
}

// A column's value as text: strings as they are, numbers as JSON writes them.
std::string column(const boost::json::object& row, std::string_view name) {
  // An absent column becomes the text "(missing)", so a comparison fails with a readable value
  // where at() would throw.
  const auto* value = row.if_contains(name);
  if (value == nullptr) return "(missing)";
  if (value->is_string()) return std::string(value->as_string());
  return boost::json::serialize(*value);
}

class ClickHouseMetricsItest : public ::testing::Test {
 protected:
  void SetUp() override {
    url = env_or_fail("CALDRETH_TEST_CLICKHOUSE_URL");
    user = env_or_fail("CALDRETH_TEST_CLICKHOUSE_USER");
    password = env_or_fail("CALDRETH_TEST_CLICKHOUSE_PASSWORD");
    // The failures recorded above still count; the skip only keeps the test body from running.
    // TearDown runs all the same and finds `table` empty, so it drops nothing.
    if (HasFailure()) GTEST_SKIP();
    // Static because GoogleTest builds a new fixture object for each test. The process id keeps
    // parallel runs on one machine apart, the counter the tests within a run.
    static std::atomic<int> counter{0};
    table = fmt::format("caldreth_itest_{}_{}", ::getpid(), counter++);
    ASSERT_TRUE(admin_execute(events_table_sql(table)).has_value());
  }

  void TearDown() override {
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
    // IF EXISTS covers a SetUp whose CREATE failed after the name was chosen. The result can be
    // ignored because admin_execute reports a failure itself.
    if (!table.empty()) (void)admin_execute("DROP TABLE IF EXISTS " + table);
  }

  // Runs one coroutine to its end and hands back its value. The handler refers to locals of this
  // call, which works because drain does not return while the coroutine is still pending. An
  // exception is carried out through `failure` and thrown again in the test body.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out.emplace(std::move(value));
    });
    drain();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
  // The completion handler of an awaitable<void> gets no value, so the template above cannot serve
  // it.
  void run(asio::awaitable<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { failure = e; });
    drain();
    if (failure) std::rethrow_exception(failure);
  }
  // Runs every task started so far (the detached inserts too) to its end.
  void drain() {
    // A context that ran out of work stays stopped, and run() would return at once without this
    // restart.
    context.restart();
    // Returns when no work is left, pending timers included, so rows that are still being retried
    // hold it here until they are written or given up.
    context.run();
  }

  // Uses a client of its own with the fixture's credentials, so reading back does not depend on
  // the recorder under test. Because it drains the shared context, inserts already started finish
  // here as well.
  std::expected<std::string, platform::Error> admin_execute(std::string sql) {
    platform::clickhouse::Client client(engine, {url, user, password});
    auto result = run(client.execute(std::move(sql)));
    // The message is only built when the check fails, so error() is not touched on a result that
    // holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return result;
  }

  // `where` goes into the SQL as it stands, which lets a caller append ORDER BY to the condition.
  std::vector<boost::json::object> select_rows(std::string_view where) {
    auto answer = admin_execute(fmt::format("SELECT * FROM {} WHERE {} FORMAT JSONEachRow", table, where));
    std::vector<boost::json::object> rows;
    // A failed query reads as no rows; admin_execute has already recorded the failure.
    std::istringstream lines(answer.value_or(""));
    for (std::string line; std::getline(lines, line);) {
      // JSONEachRow puts one object on each line. Empty lines are skipped because parsing one
      // would throw.
      if (!line.empty()) rows.push_back(boost::json::parse(line).as_object());
    }
    return rows;
  }

  // Runs the context until `done` holds; false when it did not within the limit.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      context.restart();
      // Short slices let `done` be checked while retry timers are still pending, where drain would
      // block. The limit is checked between slices, so it can be overrun slightly.
      context.run_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::size_t lines_with(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // Builds a recorder on the fixture's engine and context. The optional arguments replace the
  // fixture's URL or password, so a test can aim at another database, a dead port or a refused
  // login.
  std::shared_ptr<caldreth::ClickHouseMetrics> metrics(std::string table_name, std::optional<std::string> with_url = {},
                                                       std::optional<std::string> with_password = {},
                                                       caldreth::ClickHouseRetry retry = {}) {
    caldreth::Config config;
    config.clickhouse_url = with_url.value_or(url);
    config.clickhouse_user = user;
    config.clickhouse_password = with_password.value_or(password);
    config.clickhouse_table_name = std::move(table_name);
    auto out = caldreth::ClickHouseMetrics::create(config, engine, context.get_executor(), retry);
    EXPECT_NE(out, nullptr);
    return out;
  }

  LogCapture log;
  asio::io_context context;
  // Must stay below `context`: members are built in declaration order and this initializer uses
  // the context's executor.
  platform::http::Engine engine{context.get_executor()};
  std::string url, user, password, table;
};

TEST_F(ClickHouseMetricsItest, BothRowKindsAreWrittenIntact) {
  auto recorder = metrics(table);
  log.clear();

  // 2^128 + 1: the raw text keeps the unit, the double loses it.
  const auto envelope = deposit_envelope(ledger::U256::from_halves(1, 1), 4000000000U, "0xorigin'tok\\en",
                                         "src ? tx ' \\ ?");
  caldreth::record_deposit_event(recorder, envelope, 7, "MintAddr", "RecvAddr", "0xdest?'", "devnet", 1234);

  caldreth::WithdrawalRequestRecord record;
  record.withdrawal_request_pda = "ReqAddr";
  record.multichain_receiver_pda = "RecvAddr";
  record.quorix_tx_signature = "WithdrawSig";
  // Negative on purpose: -2 is read back below as 4294967294, which is 2^32 - 2.
  record.chain_id = -2;
  record.retry_count = 4;
  record.error_message = "claim said: 'no' \\ why? ?";
  caldreth::record_status_change(recorder, record, "FAILED", "RETRY", "devnet");
  // The second row has no error message and must come back as empty text, not as null. Its retry
  // count of 0 against 4 also fixes the order of the two rows in the query below.
  record.error_message.reset();
  record.retry_count = 0;
  caldreth::record_status_change(recorder, record, "PENDING", "COMPLETED", "devnet");
  drain();
  // A failed insert would log a WARN line, so an empty log means both kinds of row were accepted.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();

  const auto deposits = select_rows("event_type = 'DEPOSIT'");
  ASSERT_EQ(deposits.size(), 1U);
  const auto& d = deposits[0];
  EXPECT_EQ(column(d, "quorix_tx_id"), envelope.quorix_tx_id);
  EXPECT_EQ(column(d, "source_tx_id"), "src ? tx ' \\ ?");
  EXPECT_EQ(column(d, "source_chain_id"), "4000000000");
  EXPECT_EQ(column(d, "destination_chain_id"), "7");
  EXPECT_EQ(column(d, "mint_address"), "MintAddr");
  EXPECT_EQ(column(d, "multichain_receiver_pda"), "RecvAddr");
  EXPECT_EQ(column(d, "destination_address"), "0xdest?'");
  EXPECT_EQ(column(d, "mint_origin_address"), "0xorigin'tok\\en");
  // 2^128 ends in 456, so the final 457 shows that the added unit survived.
  EXPECT_EQ(column(d, "deposit_amount_raw"), "340282366920938463463374607431768211457");
  EXPECT_EQ(d.at("deposit_amount_f64").to_number<double>(), std::ldexp(1.0, 128));
  EXPECT_EQ(column(d, "processing_duration_ms"), "1234");  // 64-bit integers come quoted in JSON
  EXPECT_EQ(column(d, "network"), "devnet");

  const auto changes = select_rows("event_type = 'STATUS_CHANGE' ORDER BY retry_count DESC");
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(column(changes[0], "withdrawal_request_pda"), "ReqAddr");
  EXPECT_EQ(column(changes[0], "multichain_receiver_pda"), "RecvAddr");
  EXPECT_EQ(column(changes[0], "chain_id"), "4294967294");
  EXPECT_EQ(column(changes[0], "previous_status"), "FAILED");
  EXPECT_EQ(column(changes[0], "new_status"), "RETRY");
  EXPECT_EQ(column(changes[0], "retry_count"), "4");
  EXPECT_EQ(column(changes[0], "error_message"), "claim said: 'no' \\ why? ?");
  EXPECT_EQ(column(changes[0], "quorix_tx_signature"), "WithdrawSig");
  EXPECT_EQ(column(changes[0], "deposit_tx_signature"), "");
  EXPECT_EQ(column(changes[1], "error_message"), "");
  EXPECT_EQ(column(changes[1], "new_status"), "COMPLETED");
}

TEST_F(ClickHouseMetricsItest, DatabaseNamedInTheUrlPathIsUsed) {
  const auto database = fmt::format("caldreth_itest_db_{}", ::getpid());
  ASSERT_TRUE(admin_execute("CREATE DATABASE IF NOT EXISTS " + database).has_value());
  ASSERT_TRUE(admin_execute(events_table_sql(database + ".events")).has_value());

  // The table name is bare here, so only the URL's path can lead the recorder to the new database.
  auto recorder = metrics("events", url + "/" + database);
  run(recorder->validate());
  caldreth::WithdrawalRequestRecord record;
  record.withdrawal_request_pda = "InTheNamedDatabase";
  caldreth::record_status_change(recorder, record, "PENDING", "EXPIRED", "devnet");
  drain();
  EXPECT_THAT(log.lines(), ::testing::Contains("INFO caldreth::clickhouse_metrics: ClickHouse connectivity check "
                                               "passed (table: events)"));

  // Names the database in full and goes through the fixture's plain URL, so it finds the row only
  // if the recorder really wrote it there.
  const auto count = admin_execute(fmt::format(
      "SELECT count() FROM {}.events WHERE withdrawal_request_pda = 'InTheNamedDatabase'", database));
  // The server's default text format ends each row with a newline.
  EXPECT_EQ(count.value_or(""), "1\n");
  (void)admin_execute("DROP DATABASE IF EXISTS " + database);
}

TEST_F(ClickHouseMetricsItest, RejectedInsertCostsOneWarnLine) {
  auto recorder = metrics("no_such_table_anywhere");
  log.clear();
  caldreth::WithdrawalRequestRecord record;
  caldreth::record_status_change(recorder, record, "PENDING", "FAILED", "devnet");
  caldreth::record_deposit_event(recorder, deposit_envelope(250, 1, "o", "s"), 7, "M", "R", "D", "devnet", 1);
  drain();
  auto lines = log.lines();
  // The two inserts run side by side and may fail in either order. The lines share their beginning
  // up to "deposit" and "status", so sorting puts the deposit line first.
  std::sort(lines.begin(), lines.end());
  // Exactly two lines also means that a row the server refused is not tried again, since a failed
  // retry logs a line of its own.
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_THAT(lines[0], StartsWith("WARN caldreth::clickhouse_metrics: ClickHouse deposit event insert failed: "
                                   "ClickHouse answered 404 Not Found: Code: 60"));
  EXPECT_THAT(lines[1], StartsWith("WARN caldreth::clickhouse_metrics: ClickHouse status change insert failed: "
                                   "ClickHouse answered 404 Not Found: Code: 60"));
  EXPECT_THAT(lines[0], HasSubstr("no_such_table_anywhere"));
}

TEST_F(ClickHouseMetricsItest, ConnectivityCheckOnlyLogs) {
  // The temporary recorder lives until the end of the full expression, so it outlasts the
  // coroutine that run() completes. A failed check must only log: an exception would be rethrown
  // here.
  run(metrics(table)->validate());
  EXPECT_THAT(log.lines().back(), fmt::format("INFO caldreth::clickhouse_metrics: ClickHouse connectivity check "
                                              "passed (table: {})",
                                              table));

  // Wrong credentials: the server's refusal, never the password.
  log.clear();
  auto refused = metrics(table, std::nullopt, "wrong-" + password);
  run(refused->validate());
  ASSERT_EQ(log.lines().size(), 2U);
  EXPECT_THAT(log.lines()[1], StartsWith("WARN caldreth::clickhouse_metrics: ClickHouse connectivity check failed: "
                                         "ClickHouse answered "));
  EXPECT_THAT(log.lines()[1], HasSubstr(". Metrics may not be recorded."));

  // Unreachable: the recorder is still built and used; each row then costs its own line.
  log.clear();
  // (Rows that wait for ClickHouse to come back have a test of their own.)
  caldreth::ClickHouseRetry never;
  // With no retry window the failed row is not kept waiting, so the insert costs a single line and
  // drain returns promptly.
  never.retry_for = std::chrono::milliseconds(0);
  auto unreachable = metrics(table, "http://127.0.0.1:1", std::nullopt, never);
  run(unreachable->validate());
  caldreth::record_status_change(unreachable, caldreth::WithdrawalRequestRecord{}, "PENDING", "FAILED", "devnet");
  drain();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_THAT(lines[1], StartsWith("WARN caldreth::clickhouse_metrics: ClickHouse connectivity check failed: "
                                   "connection failed for url (http://127.0.0.1:1)"));
  EXPECT_THAT(lines[2], StartsWith("WARN caldreth::clickhouse_metrics: ClickHouse status change insert failed: "));
}

// ClickHouse out of reach for a while: each row's failed insert costs its WARN line and the row
// waits, up to the buffer's capacity (what does not fit is counted); once ClickHouse answers
// again the waiting rows are written, late. A row that waits past the retry window is given up,
// counted.
TEST_F(ClickHouseMetricsItest, RowsWaitOutAnOutageWithinTheBufferAndTheWindow) {
  std::uint16_t port = 0;
  {
    // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of the
    // block, so connections to that port are refused until the relay below listens on it.
    asio::ip::tcp::acceptor probe(context, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  // Takes the digits after the last colon, so the test URL must name its port. Without one the
  // last colon is the scheme's, and stoi would throw on "//".
  const auto clickhouse_port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  caldreth::ClickHouseRetry retry;
  retry.capacity = 4;
  retry.first_pause = std::chrono::milliseconds(50);
  retry.longest_pause = std::chrono::milliseconds(200);
  auto recorder = metrics(table, fmt::format("http://127.0.0.1:{}", port), std::nullopt, retry);
  log.clear();
  caldreth::WithdrawalRequestRecord record;
  for (int i = 0; i < 6; ++i) {
    record.withdrawal_request_pda = fmt::format("Outage{}", i);
    caldreth::record_status_change(recorder, record, "PENDING", "EXPIRED", "devnet");
  }
  // Six rows against a capacity of 4 leave two that do not fit. drain would not do here, because
  // the four waiting rows keep the context busy with retries.
  ASSERT_TRUE(run_until([&] { return lines_with("ClickHouse retry buffer full") == 2; }));
  EXPECT_EQ(lines_with("WARN caldreth::clickhouse_metrics: ClickHouse status change insert failed: "), 6u);
  // The running total grows with each dropped row, so just the second of the two lines says 2.
  EXPECT_EQ(lines_with("ClickHouse retry buffer full (4 rows waiting): row not recorded (2 not recorded so far)"), 1u);
  EXPECT_EQ(recorder->rows_waiting(), 4u);

  {
    // Listens on the port the recorder has been trying and forwards to ClickHouse, which ends the
    // outage. Leaving the block takes the relay down again, and the last part of the test relies
    // on that.
    testing::TcpRelay back("127.0.0.1", clickhouse_port, port);
    ASSERT_TRUE(run_until([&] { return recorder->rows_waiting() == 0; }));
  }
  EXPECT_EQ(lines_with("INFO caldreth::clickhouse_metrics: ClickHouse inserts resumed: 4 rows written late"), 1u);
  // The four rows that waited, each written once; the two that did not fit are not written later.
  EXPECT_EQ(select_rows("withdrawal_request_pda LIKE 'Outage%'").size(), 4u);

  // Out of reach past the window: given up and counted.
  retry.retry_for = std::chrono::milliseconds(300);
  // A new recorder starts its own count, so the line below says 1 not recorded so far, not 3.
  auto gone = metrics(table, fmt::format("http://127.0.0.1:{}", port), std::nullopt, retry);
  log.clear();
  caldreth::record_status_change(gone, record, "PENDING", "EXPIRED", "devnet");
  // drain can be used this time because the 300 ms window bounds the retries.
  drain();
  EXPECT_EQ(lines_with("ClickHouse rows not recorded after 300 ms of retries: 1 (1 not recorded so far)"), 1u);
  // How many attempts fit into the window depends on timing, so only a lower bound is checked.
  EXPECT_GE(lines_with("ClickHouse insert retry failed (1 rows waiting, next attempt in "), 1u);
  EXPECT_EQ(gone->rows_waiting(), 0u);
}

}  // namespace
