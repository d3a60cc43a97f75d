// Statements over real connections to the throwaway TLS cluster of
// testing/servers/launchers/postgres.
#include "platform/pg/pool.hpp"
#include "platform/pg/tests/itest_support.hpp"
#include "testing/tcp_relay.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using platform::pg::Param;
using platform::pg::Pool;
using platform::pg::Result;

using pg_itest::run;
using pg_itest::unique_name;

class PgConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("CALDRETH_TEST_PG_URL");
    const char* ca = std::getenv("CALDRETH_TEST_PG_CA");
    if (url == nullptr || ca == nullptr) {
      GTEST_FAIL() << "CALDRETH_TEST_PG_URL and CALDRETH_TEST_PG_CA must be set: run the integration tests "
                      "under testing/servers/with-servers (scripts/test does)";
    }
    ::setenv("SSL_CERT_FILE", ca, 1);
    auto config = platform::pg::ConnectConfig::parse(url);
    ASSERT_TRUE(config) << config.error().to_string();
    config_ = std::move(*config);
  }

  Pool pool(std::size_t max) { return Pool(io_.get_executor(), *config_, max); }

  asio::io_context io_;
  std::optional<platform::pg::ConnectConfig> config_;
};

TEST_F(PgConnectionTest, ValuesAreBoundNeverSpliced) {
  auto p = pool(2);
  run(io_, [](Pool p, std::string table) -> asio::awaitable<void> {
    CO_TRY(unused1, co_await p.execute(fmt::format(
        "CREATE TABLE {} (id int4 PRIMARY KEY, name text, note varchar(200), big int8, flag bool, ratio float8)",
        table)));
    const std::vector<std::string> hostile = {
        "Robert'); DROP TABLE " + table + "; --",
        "' OR '1'='1",
        "$1 $2 \\x00 \\' \"quoted\" ;",
        "über ✓ 日本",
        "",
    };
    for (std::size_t i = 0; i < hostile.size(); ++i) {
      const auto id = static_cast<std::int32_t>(i);
      CO_TRY(inserted, co_await p.execute(
          fmt::format("INSERT INTO {} (id, name, note, big, flag, ratio) VALUES ($1, $2, $3, $4, $5, $6)", table), id,
          hostile[i], std::optional<std::string>(), std::int64_t{-9223372036854775807 - 1} + id, i % 2 == 0, 0.1 * id));
      EXPECT_EQ(inserted.affected_rows(), 1u);
    }

    for (std::size_t i = 0; i < hostile.size(); ++i) {
      SCOPED_TRACE(hostile[i]);
      CO_TRY(r, 
          co_await p.execute(fmt::format("SELECT id, name, note, big, flag, ratio FROM {} WHERE name = $1", table),
                             hostile[i]));
      if (r.size() != 1) co_return ADD_FAILURE() << r.size() << " rows";
      EXPECT_EQ(r[0].get<std::int32_t>("id").value(), static_cast<std::int32_t>(i));
      EXPECT_EQ(r[0].get<std::string>("name").value(), hostile[i]);
      EXPECT_EQ(r[0].get<std::optional<std::string>>("note").value(), std::nullopt);
      EXPECT_EQ(r[0].get<std::int64_t>("big").value(), std::int64_t{-9223372036854775807 - 1} + static_cast<std::int64_t>(i));
      EXPECT_EQ(r[0].get<bool>("flag").value(), i % 2 == 0);
      EXPECT_EQ(r[0].get<double>("ratio").value(), 0.1 * static_cast<double>(i));
    }
    CO_TRY(count, co_await p.execute(fmt::format("SELECT count(*) AS n FROM {}", table)));
    EXPECT_EQ(count[0].get<std::int64_t>("n").value(), static_cast<std::int64_t>(hostile.size()));

    // NULL binds as NULL, and a NUL byte is refused rather than cut short.
    CO_TRY(nulls, co_await p.execute("SELECT $1::text IS NULL AS is_null", Param()));
    EXPECT_TRUE(nulls[0].get<bool>("is_null").value());
    auto nul = co_await p.execute("SELECT $1::text", std::string("a\0b", 3));
    if (nul) co_return ADD_FAILURE() << "a NUL byte was sent";
    EXPECT_EQ(nul.error().to_string(), "parameter $1 holds a NUL byte, which PostgreSQL text cannot hold");

    CO_TRY(updated, co_await p.execute(fmt::format("UPDATE {} SET flag = $1", table), true));
    EXPECT_EQ(updated.affected_rows(), hostile.size());
    CO_TRY(unused2, co_await p.execute(fmt::format("DROP TABLE {}", table)));
  }(p, unique_name("bound")));
}

TEST_F(PgConnectionTest, TypedGettersNameTheColumnThatDoesNotFit) {
  auto p = pool(1);
  run(io_, [](Pool p) -> asio::awaitable<void> {
    CO_TRY(r, co_await p.execute(
        "SELECT 7::int4 AS valid_till, NULL::text AS status, 'x'::varchar AS v, 'y'::char(2) AS c, 9::int8 AS big"));
    const auto row = r[0];
    EXPECT_EQ(row.get<std::int64_t>("valid_till").error().to_string(), "column \"valid_till\" has type int4, not int8");
    EXPECT_EQ(row.get<std::string>("status").error().to_string(), "column \"status\" is NULL");
    EXPECT_EQ(row.get<std::optional<std::string>>("status").value(), std::nullopt);
    EXPECT_EQ(row.get<std::optional<std::int32_t>>("status").error().to_string(),
              "column \"status\" has type text, not int4");
    EXPECT_EQ(row.get<std::string>("v").value(), "x");
    EXPECT_EQ(row.get<std::string>("c").value(), "y ");
    EXPECT_EQ(row.get<std::int32_t>("big").error().to_string(), "column \"big\" has type int8, not int4");
    EXPECT_EQ(row.get<std::string>("missing").error().to_string(), "column \"missing\" is not in the result");
    EXPECT_EQ(row.get<std::int64_t>(4).value(), 9);
    EXPECT_EQ(*row.raw(0), "7");
    EXPECT_EQ(r.columns().size(), 5u);

    // A typed value keeps its type through `SELECT $n`.
    CO_TRY(typed, 
        co_await p.execute("SELECT $1 AS a, $2 AS b, $3 AS c, $4 AS d", std::int32_t{5}, std::int64_t{6}, true, "t"));
    EXPECT_EQ(typed[0].get<std::int32_t>("a").value(), 5);
    EXPECT_EQ(typed[0].get<std::int64_t>("b").value(), 6);
    EXPECT_TRUE(typed[0].get<bool>("c").value());
    EXPECT_EQ(typed[0].get<std::string>("d").value(), "t");
  }(p));
}

TEST_F(PgConnectionTest, ServerErrorsCarryTheirSqlstateAndLeaveTheConnectionUsable) {
  auto p = pool(1);
  run(io_, [](Pool p) -> asio::awaitable<void> {
    CO_TRY(conn, co_await p.acquire());
    auto missing = co_await conn->execute("SELECT * FROM no_such_table_here");
    if (missing) co_return ADD_FAILURE() << "selected from a missing table";
    const auto* server = missing.error().find<platform::pg::ServerError>();
    if (server == nullptr) co_return ADD_FAILURE() << "no server error in " << missing.error().to_string();
    EXPECT_EQ(server->sqlstate, "42P01");
    EXPECT_EQ(missing.error().to_string(), "ERROR: relation \"no_such_table_here\" does not exist (SQLSTATE 42P01)");

    auto bad_value = co_await conn->execute("SELECT $1::int4", "not a number");
    if (bad_value) co_return ADD_FAILURE() << "\"not a number\" read as int4";
    EXPECT_EQ(bad_value.error().find<platform::pg::ServerError>()->sqlstate, "22P02");

    EXPECT_TRUE(conn->reusable());
    CO_TRY(ok, co_await conn->execute("SELECT 1 AS one"));
    EXPECT_EQ(ok[0].get<std::int32_t>("one").value(), 1);
  }(p));
}

TEST_F(PgConnectionTest, LargeStatementsAndResultsCrossTheSocketInPieces) {
  auto p = pool(1);
  run(io_, [](Pool p) -> asio::awaitable<void> {
    const std::string big(4 * 1024 * 1024, 'q');
    CO_TRY(r, co_await p.execute("SELECT length($1) AS n, $1 AS echo", big));
    EXPECT_EQ(r[0].get<std::int32_t>("n").value(), static_cast<std::int32_t>(big.size()));
    EXPECT_EQ(r[0].get<std::string>("echo").value() == big, true);
    CO_TRY(many, co_await p.execute("SELECT g AS n FROM generate_series(1, 100000) AS g"));
    EXPECT_EQ(many.size(), 100000u);
    EXPECT_EQ(many[99999].get<std::int32_t>("n").value(), 100000);
  }(p));
}

TEST_F(PgConnectionTest, CancelledStatementClosesItsConnection) {
  auto p = pool(1);
  auto observer = pool(1);
  run(io_, [](Pool p, Pool observer, std::string marker) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // As at the server's defaults: the test cluster would end the backend of a client that went
    // away by itself.
    CO_TRY(unchecked, co_await p.execute("SET client_connection_check_interval = 0"));
    asio::cancellation_signal cancel;
    std::optional<std::string> outcome;
    asio::co_spawn(
        ex,
        [](Pool p, std::string marker, std::optional<std::string>& outcome) -> asio::awaitable<void> {
          auto r = co_await p.execute(fmt::format("SELECT pg_sleep(600) /* {} */", marker));
          outcome = r ? std::string("finished") : r.error().to_string();
        }(p, marker, outcome),
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));

    // Wait until the server runs it.
    const std::string find = "SELECT pid FROM pg_stat_activity WHERE state = 'active' AND query LIKE $1 AND pid <> pg_backend_pid()";
    int sleeper = 0;
    asio::steady_timer pause(ex);
    while (sleeper == 0) {
      CO_TRY(r, co_await observer.execute(find, "%" + marker + "%"));
      if (!r.empty()) sleeper = r[0].get<std::int32_t>("pid").value_or(0);
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }

    cancel.emit(asio::cancellation_type::terminal);
    while (!outcome) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(*outcome, "cancelled while waiting for the database");
    // The busy connection was closed, not put back; the next statement gets a fresh one.
    EXPECT_EQ(p.stats().open, 0u);
    CO_TRY(pid, co_await p.execute("SELECT pg_backend_pid() AS pid"));
    EXPECT_NE(pid[0].get<std::int32_t>("pid").value(), sleeper);
    // And the server was asked to cancel it: the sleep ends there too, long before its 600 s.
    bool still_sleeping = true;
    for (int i = 0; i < 500 && still_sleeping; ++i) {
      CO_TRY(r, co_await observer.execute(find, "%" + marker + "%"));
      still_sleeping = !r.empty();
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(still_sleeping) << "the abandoned pg_sleep(600) still runs on the server";
    CO_TRY(unused3, co_await observer.execute("SELECT pg_terminate_backend($1)", sleeper));
  }(p, observer, unique_name("sleeper")));
}

// The plain cluster's address through the relay, with short time-outs: no TLS to wrap, so the
// relay sees the protocol as it is.
std::string relayed_url(std::uint16_t port, std::string_view extra) {
  std::string url = std::getenv("CALDRETH_TEST_PG_PLAIN_URL");
  const auto at = url.rfind('@');
  const auto slash = url.find('/', at);
  return fmt::format("{}@127.0.0.1:{}{}?sslmode=disable&{}", url.substr(0, at), port, url.substr(slash), extra);
}

std::uint16_t plain_port() {
  const std::string url = std::getenv("CALDRETH_TEST_PG_PLAIN_URL");
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
}

// A server that stops answering fails what waits on it within its time-out, and the pool drops the
// connection: a connect to a server that accepts and says nothing, a statement the server runs
// past statement_timeout (its own cancellation), and a statement on a connection whose server has
// gone silent (the client's deadline).
TEST_F(PgConnectionTest, AServerThatStopsAnsweringFailsTheWaitWithinItsTimeOut) {
  ASSERT_NE(std::getenv("CALDRETH_TEST_PG_PLAIN_URL"), nullptr);
  testing::TcpRelay relay("127.0.0.1", plain_port());
  auto config = platform::pg::ConnectConfig::parse(
      relayed_url(relay.port(), "connect_timeout=2&options=-c%20statement_timeout%3D500"));
  ASSERT_TRUE(config) << config.error().to_string();
  Pool p(io_.get_executor(), *config, 1);

  run(io_, [](Pool p, testing::TcpRelay& relay) -> asio::awaitable<void> {
    using Clock = std::chrono::steady_clock;
    // The server's own statement_timeout: an error of that statement, the connection still good.
    auto slow = co_await p.execute("SELECT pg_sleep(5)");
    if (slow) co_return ADD_FAILURE() << "pg_sleep(5) outlived a 500 ms statement_timeout";
    const auto* server = slow.error().find<platform::pg::ServerError>();
    if (server == nullptr) co_return ADD_FAILURE() << slow.error().to_string();
    EXPECT_EQ(server->sqlstate, "57014");
    EXPECT_EQ(p.stats().open, 1u);

    // Silent with the connection open: the client's deadline, 500 ms + 1 s; the cancel request
    // for the statement does not hold the caller.
    relay.frozen = true;
    auto start = Clock::now();
    auto frozen = co_await p.execute("SELECT 1");
    auto waited = Clock::now() - start;
    if (frozen) co_return ADD_FAILURE() << "a statement passed a frozen relay";
    EXPECT_EQ(frozen.error().to_string().find("database statement timed out: no answer from PostgreSQL at "), 0u)
        << frozen.error().to_string();
    EXPECT_GE(waited, std::chrono::milliseconds(1400));
    EXPECT_LT(waited, std::chrono::seconds(4));
    EXPECT_EQ(p.stats().open, 0u);

    // A new connection to a server that accepts and never answers: the connect time-out.
    relay.silent = true;
    start = Clock::now();
    auto never = co_await p.execute("SELECT 1");
    waited = Clock::now() - start;
    if (never) co_return ADD_FAILURE() << "connected through a silent relay";
    EXPECT_NE(never.error().to_string().find("timed out after 2 s without an answer"), std::string::npos)
        << never.error().to_string();
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(5));

    // And once the server answers again, the pool serves again.
    relay.silent = false;
    relay.frozen = false;
    auto back = co_await p.execute("SELECT 1 AS one");
    if (!back) co_return ADD_FAILURE() << back.error().to_string();
  }(p, relay));
}

}  // namespace

// The same connections through Debian's PgBouncer with its default configuration (session pooling;
// every startup parameter it does not know refused), started by
// testing/servers/launchers/postgres-pgbouncer in front of the plain cluster.
class PgBehindPgBouncer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("CALDRETH_TEST_PGBOUNCER_URL");
    if (url == nullptr) GTEST_SKIP() << "CALDRETH_TEST_PGBOUNCER_URL is not set: no PgBouncer to run through";
    bouncer_url_ = url;
    const char* direct = std::getenv("CALDRETH_TEST_PG_PLAIN_URL");
    ASSERT_NE(direct, nullptr) << "PgBouncer runs in front of the plain cluster: CALDRETH_TEST_PG_PLAIN_URL must be set";
    direct_url_ = direct;
  }

  Pool pool(const std::string& url, std::size_t max) { return pg_itest::pool(io_, url, max); }

  asio::io_context io_;
  std::string bouncer_url_;
  std::string direct_url_;
};

// The pool's connections, bound statements, the session's own state and a time-out all pass
// through PgBouncer, and the statement_timeout a DBA set for the role in this database stands.
// The database is this test's own, so that its setting touches no other test.
TEST_F(PgBehindPgBouncer, PoolStatementsAndTheRolesStatementTimeoutPassThroughSessionPooling) {
  const std::string db = unique_name("bouncer");
  auto direct = pool(direct_url_, 1);
  auto through = pool(pg_itest::with_database(bouncer_url_, db), 3);
  run(io_, [](Pool direct, Pool through, std::string db) -> asio::awaitable<void> {
    using Clock = std::chrono::steady_clock;
    CO_TRY(created, co_await direct.execute(fmt::format("CREATE DATABASE {}", db)));
    CO_TRY(role_setting, co_await direct.execute(
                             fmt::format("ALTER ROLE CURRENT_USER IN DATABASE {} SET statement_timeout = '700ms'", db)));

    {
      // Three connections at once, each a session of its own on the server.
      CO_TRY(a, co_await through.acquire());
      CO_TRY(b, co_await through.acquire());
      CO_TRY(c, co_await through.acquire());
      EXPECT_EQ(through.stats().open, 3u);
      std::set<std::int32_t> backends;
      for (auto* conn : {&a, &b, &c}) {
        CO_TRY(r, co_await (*conn)->execute("SELECT pg_backend_pid() AS pid, current_database() AS db, "
                                            "current_setting('statement_timeout') AS timeout, $1::int4 + 1 AS next",
                                            std::int32_t{41}));
        backends.insert(r[0].get<std::int32_t>("pid").value());
        EXPECT_EQ(r[0].get<std::string>("db").value(), db);
        EXPECT_EQ(r[0].get<std::string>("timeout").value(), "700ms");
        EXPECT_EQ(r[0].get<std::int32_t>("next").value(), 42);
      }
      EXPECT_EQ(backends.size(), 3u);

      // A session's state stays with its connection: a setting made by a plain statement, and the
      // advisory lock the withdrawal monitor holds for as long as its connection lives.
      CO_TRY(set, co_await a->execute("SET tcp_keepalives_idle = 15"));
      CO_TRY(locked, co_await a->execute("SELECT pg_try_advisory_lock(4242) AS ok"));
      EXPECT_TRUE(locked[0].get<bool>("ok").value());
      CO_TRY(shown, co_await a->execute("SELECT current_setting('tcp_keepalives_idle') AS idle, "
                                        "pg_advisory_unlock(4242) AS unlocked"));
      EXPECT_EQ(shown[0].get<std::string>("idle").value(), "15");
      EXPECT_TRUE(shown[0].get<bool>("unlocked").value());
    }
    EXPECT_EQ(through.stats().idle, 3u);

    // The role's time-out: the server cancels the statement, the connection goes on serving.
    const auto start = Clock::now();
    auto slow = co_await through.execute("SELECT pg_sleep(5)");
    const auto waited = Clock::now() - start;
    if (slow) co_return ADD_FAILURE() << "pg_sleep(5) outlived the role's 700 ms statement_timeout";
    const auto* server = slow.error().find<platform::pg::ServerError>();
    if (server == nullptr) co_return ADD_FAILURE() << slow.error().to_string();
    EXPECT_EQ(server->sqlstate, "57014");
    EXPECT_LT(waited, std::chrono::seconds(4));
    EXPECT_EQ(through.stats().open, 3u);
    CO_TRY(after, co_await through.execute("SELECT 1 AS one"));
    EXPECT_EQ(after[0].get<std::int32_t>("one").value(), 1);

    CO_TRY(dropped, co_await direct.execute(fmt::format("DROP DATABASE {} WITH (FORCE)", db)));
  }(direct, through, db));
}

// Server options are the URL's to ask for: a default PgBouncer refuses them, and says so in the
// error of the statement that needed the connection.
TEST_F(PgBehindPgBouncer, AUrlThatSetsServerOptionsGetsPgBouncersRefusal) {
  auto through = pool(bouncer_url_ + "?options=-c%20statement_timeout%3D5s", 1);
  run(io_, [](Pool through) -> asio::awaitable<void> {
    auto refused = co_await through.execute("SELECT 1");
    if (refused) co_return ADD_FAILURE() << "PgBouncer took a startup parameter it does not know";
    EXPECT_NE(refused.error().to_string().find("unsupported startup parameter: options"), std::string::npos)
        << refused.error().to_string();
  }(through));
}
