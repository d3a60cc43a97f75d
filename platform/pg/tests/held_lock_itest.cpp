// Writes that wait on a live server behind a table lock another session holds (a migration, a
// VACUUM FULL, a long transaction), against the plain cluster of testing/servers/launchers/postgres
// and through the PgBouncer of postgres-pgbouncer at Debian's defaults. Whatever ends such a write,
// the server's statement_timeout or the client's deadline where the time-out is off, nothing of it
// stays on the server: no backend goes on waiting, the role's backends stay within the pool, and
// once the lock goes nothing commits.
#include "platform/async/when_all.hpp"
#include "platform/pg/pool.hpp"
#include "platform/pg/tests/itest_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::pg::Pool;
using pg_itest::pool;
using pg_itest::run;
using pg_itest::with_database;

enum class Route { direct, pgbouncer };

struct Case {
  const char* name;
  Route route;
  // What a DBA set for the role in the test's database; none: no time-out anywhere.
  std::optional<const char*> role_timeout;
  // Writers, one per pooled connection, and the time-outs each of them meets in a row.
  int writers;
  int rounds;
  // The connection's deadline, and whether the server ends each write (its statement_timeout,
  // SQLSTATE 57014) rather than the client's deadline.
  std::chrono::milliseconds deadline;
  bool server_ends_it;
  std::chrono::milliseconds server_time_out;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string required(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) throw std::runtime_error(fmt::format("{} is not set: run under testing/servers/with-servers", name));
  return value;
}

struct Backends {
  std::int64_t all = 0;
  std::int64_t waiting = 0;  // for a lock
  std::int64_t active = 0;
};

// The client backends of database `db` but the lock holder's.
asio::awaitable<std::optional<Backends>> backends(Pool& admin, const std::string& db, std::int32_t holder) {
  auto r = co_await admin.execute(
      "SELECT count(*) AS n, count(*) FILTER (WHERE wait_event_type = 'Lock') AS waiting, "
      "count(*) FILTER (WHERE state = 'active') AS active FROM pg_stat_activity "
      "WHERE datname = $1 AND pid <> $2 AND backend_type = 'client backend'",
      db, holder);
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    co_return std::nullopt;
  }
  co_return Backends{*(*r)[0].get<std::int64_t>("n"), *(*r)[0].get<std::int64_t>("waiting"),
                     *(*r)[0].get<std::int64_t>("active")};
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Until `done(backends)` holds, at most `limit`.
template <class Done>
asio::awaitable<bool> backends_until(Pool& admin, const std::string& db, std::int32_t holder, Done done,
                                     std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto seen = co_await backends(admin, db, holder);
    if (seen && done(*seen)) co_return true;
    if (Clock::now() > until) co_return false;
    co_await pause(50ms);
  }
}

class StatementBehindAHeldLock : public ::testing::TestWithParam<Case> {};

TEST_P(StatementBehindAHeldLock, EndsOnTheServerAndNeverCommits) {
  const Case& c = GetParam();
  const std::string direct_url = required("CALDRETH_TEST_PG_PLAIN_URL");
  std::string tested_url = direct_url;
  if (c.route == Route::pgbouncer) {
    const char* bouncer = std::getenv("CALDRETH_TEST_PGBOUNCER_URL");
    if (bouncer == nullptr) GTEST_SKIP() << "CALDRETH_TEST_PGBOUNCER_URL is not set: no PgBouncer to run through";
    tested_url = bouncer;
  }
  const std::string db = pg_itest::unique_name("held_lock");
  asio::io_context io;
  auto admin = pool(io, direct_url + "?sslmode=disable", 2);
  auto owner = pool(io, with_database(direct_url, db, "?sslmode=disable"), 2);
  auto tested = pool(io, with_database(tested_url, db, "?sslmode=disable"), static_cast<std::size_t>(c.writers));

  run(io, [](const Case& c, Pool admin, Pool owner, Pool tested, std::string db) -> asio::awaitable<void> {
    CO_TRY(created, co_await admin.execute(fmt::format("CREATE DATABASE {}", db)));
    // The test cluster ends the backend of a client that went away within a second; a server at
    // its defaults never does, and a backend waiting for a lock then waits on.
    CO_TRY(unchecked, co_await admin.execute(fmt::format("ALTER DATABASE {} SET client_connection_check_interval = 0", db)));
    if (c.role_timeout) {
      CO_TRY(set, co_await admin.execute(fmt::format("ALTER ROLE CURRENT_USER IN DATABASE {} SET statement_timeout = '{}'",
                                                     db, *c.role_timeout)));
    }
    CO_TRY(table, co_await owner.execute("CREATE TABLE t (id int4 PRIMARY KEY)"));

    // The lock, held in an open transaction.
    CO_TRY(holder, co_await owner.acquire());
    CO_TRY(holder_pid_row, co_await holder->execute("SELECT pg_backend_pid() AS pid"));
    const std::int32_t holder_pid = *holder_pid_row[0].get<std::int32_t>("pid");
    CO_TRY(begun, co_await holder->execute("BEGIN"));
    CO_TRY(locked, co_await holder->execute("LOCK TABLE t IN ACCESS EXCLUSIVE MODE"));

    {
      CO_TRY(conn, co_await tested.acquire());
      EXPECT_EQ(conn->statement_deadline(), c.deadline);
    }

    struct Progress {
      int writers_done = 0;
      std::int64_t peak = 0;
    } progress;
    auto writer = [](const Case& c, Pool tested, int w, Progress& progress) -> asio::awaitable<void> {
      for (int round = 0; round < c.rounds; ++round) {
        const auto start = Clock::now();
        auto inserted = co_await tested.execute("INSERT INTO t (id) VALUES ($1)", std::int32_t{w * 100 + round});
        const auto took = Clock::now() - start;
        SCOPED_TRACE(fmt::format("writer {} round {}: {} ms", w, round,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        if (inserted) {
          ADD_FAILURE() << "a write passed the held lock";
          continue;
        }
        const auto* server = inserted.error().find<platform::pg::ServerError>();
        if (c.server_ends_it) {
          EXPECT_TRUE(server != nullptr && server->sqlstate == "57014") << inserted.error().to_string();
          EXPECT_GE(took, c.server_time_out - 100ms);
          EXPECT_LT(took, c.deadline);
        } else {
          EXPECT_EQ(server, nullptr) << inserted.error().to_string();
          EXPECT_EQ(inserted.error().to_string().find("database statement timed out: no answer from PostgreSQL at "), 0u)
              << inserted.error().to_string();
          EXPECT_GE(took, c.deadline);
          EXPECT_LT(took, c.deadline + 1s);
        }
      }
      ++progress.writers_done;
    };
    // The role's backends, sampled while the writers wait.
    auto sampler = [](const Case& c, Pool admin, std::string db, std::int32_t holder, Progress& progress)
        -> asio::awaitable<void> {
      while (progress.writers_done < c.writers) {
        if (const auto seen = co_await backends(admin, db, holder)) progress.peak = std::max(progress.peak, seen->all);
        co_await pause(250ms);
      }
    };
    std::vector<asio::awaitable<void>> tasks;
    for (int w = 0; w < c.writers; ++w) tasks.push_back(writer(c, tested, w, progress));
    tasks.push_back(sampler(c, admin, db, holder_pid, progress));
    co_await platform::async::when_all(std::move(tasks));

    if (c.route == Route::direct) {
      EXPECT_LE(progress.peak, c.writers) << "the role's backends outgrew the pool of " << c.writers;
    }
    // Nothing of the writes waits on the server any more (the server passes a cancel request on
    // to the backend, which ends its wait a moment later).
    const bool none_waiting = co_await backends_until(
        admin, db, holder_pid, [](const Backends& b) { return b.waiting == 0; }, 5s);
    EXPECT_TRUE(none_waiting) << "a write given up on still waits for the lock on the server";

    // Once the lock goes, whatever still ran would commit at once: nothing does.
    CO_TRY(committed, co_await holder->execute("COMMIT"));
    const bool settled = co_await backends_until(
        admin, db, holder_pid, [](const Backends& b) { return b.active == 0; }, 10s);
    EXPECT_TRUE(settled);
    CO_TRY(rows, co_await owner.execute("SELECT count(*) AS n FROM t"));
    EXPECT_EQ(*rows[0].get<std::int64_t>("n"), 0) << "a write the client was told had failed committed later";

    holder.release();
    CO_TRY(dropped, co_await admin.execute(fmt::format("DROP DATABASE {} WITH (FORCE)", db)));
  }(c, admin, owner, tested, db));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatementBehindAHeldLock,
    ::testing::Values(
        // The session gets 30 s from the client: the server ends each write, over three time-outs
        // in a row on every pooled connection.
        Case{"NoTimeOutAnywhere", Route::direct, std::nullopt, 4, 3, 33s, true, 30s},
        // A DBA's longer time-out is waited out, not cut at the client's 33 s.
        Case{"ARolesSixtySeconds", Route::direct, "60s", 1, 1, 66s, true, 60s},
        // No limit, set on purpose: the client's deadline ends the write and cancels it.
        Case{"ARolesZeroOnPurpose", Route::direct, "0", 1, 1, 33s, false, 0s},
        Case{"NoTimeOutAnywhereThroughPgBouncer", Route::pgbouncer, std::nullopt, 1, 1, 33s, true, 30s},
        // PgBouncer passes the cancel request on to the server session it gave the connection.
        Case{"ARolesZeroThroughPgBouncer", Route::pgbouncer, "0", 1, 1, 33s, false, 0s}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
