// The service's pool against the throwaway clusters that testing/servers/launchers/postgres starts:
// a TLS cluster under a throwaway CA and a plain one, both with SCRAM-SHA-256.
#include "common/pg_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <set>

namespace {

namespace asio = boost::asio;
using common::PgPool;
using platform::pg::PooledConnection;

// An unset variable comes back as an empty string, so SetUp can reject unset and empty values with
// one check.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Runs a coroutine to its end on the calling thread and hands back its result, rethrowing what it
// threw. The restart is needed because an earlier run leaves the context stopped: run() would then
// return at once and get() would wait forever. Other work queued on the context is run too before
// this returns.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

// Lets the other coroutines on a one-thread context run until `done` holds.
template <class Pred>
asio::awaitable<void> until(Pred done) {
  while (!done()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Adds a parameter whether or not the URL already has a query: "?" starts one, "&" extends it.
std::string with_query(const std::string& url, const std::string& query) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

// The tests' pools and coroutines share this fixture's context. Most tests drive it from the test
// thread through run(), which is what lets them wait for a pool state with until(); one test runs
// it from four threads.
class PgPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = env("CALDRETH_TEST_PG_URL");
    plain_url_ = env("CALDRETH_TEST_PG_PLAIN_URL");
    ca_ = env("CALDRETH_TEST_PG_CA");
    other_ca_ = env("CALDRETH_TEST_PG_OTHER_CA");
    password_ = env("CALDRETH_TEST_PG_PASSWORD");
    if (url_.empty() || plain_url_.empty() || ca_.empty() || other_ca_.empty() || password_.empty()) {
      GTEST_FAIL() << "CALDRETH_TEST_PG_URL, _PLAIN_URL, _CA, _OTHER_CA and _PASSWORD must be set: run the "
                      "integration tests under testing/servers/with-servers (scripts/test does)";
    }
    // The setting belongs to the process and outlasts a test, so a test that trusted the other CA
    // must not affect the next one.
    trust(ca_);
  }

  // SSL_CERT_FILE is where OpenSSL looks for its default CA certificates. Call this before making
  // the pool whose connections should use it; an earlier value is overwritten.
  static void trust(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }

  // Making a pool does not yet log in to the server: a wrong password or an untrusted certificate
  // shows up at the first acquire or execute, which is where the tests look for it.
  PgPool pool(const std::string& url) {
    auto p = common::create_pg_pool(io_.get_executor(), url);
    EXPECT_TRUE(p) << p.error().to_string();
    return std::move(*p);
  }

  // Whether a statement over `url` runs, and on a TLS connection; the error text otherwise.
  std::expected<bool, std::string> connects_with_tls(const std::string& url) {
    auto p = pool(url);
    return run(io_, [](PgPool p) -> asio::awaitable<std::expected<bool, std::string>> {
      auto conn = co_await p.acquire();
      if (!conn) co_return std::unexpected(conn.error().to_string());
      // Asks the server how it sees this very connection, so the answer does not rest on the
      // client's word alone.
      auto r = co_await (*conn)->execute("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
      if (!r) co_return std::unexpected(r.error().to_string());
      auto ssl = (*r)[0].get<bool>("ssl");
      // A null answer or a mismatch with the client becomes an error, so a returned true or false
      // is one that both ends agree on.
      if (!ssl || *ssl != (*conn)->uses_tls()) co_return std::unexpected(std::string("server and client disagree on TLS"));
      co_return *ssl;
    }(std::move(p)));
  }

  // Borrows a connection for one statement and gives it back, so two calls in a row show whether
  // the pool reused it. Returns -1 on failure, which is never a real pid.
  static asio::awaitable<int> backend_pid(PgPool p) {
    auto r = co_await p.execute("SELECT pg_backend_pid() AS pid");
    co_return r ? (*r)[0].get<std::int32_t>("pid").value_or(-1) : -1;
  }

  // Waits until the backend is gone, so its goodbye is on the socket.
  static asio::awaitable<void> terminate(PgPool killer, int pid) {
    // The second argument makes the server wait up to 60000 ms for the backend to exit; true means
    // that it is gone, not merely signalled.
    auto r = co_await killer.execute("SELECT pg_terminate_backend($1, 60000) AS gone", pid);
    if (!r) co_return ADD_FAILURE() << r.error().to_string();
    EXPECT_TRUE((*r)[0].get<bool>("gone").value_or(false));
  }

  // The pools are locals of the tests and so are destroyed before this context.
  asio::io_context io_;
  std::string url_, plain_url_, ca_, other_ca_, password_;
};

TEST_F(PgPoolTest, TlsIsVerifiedAgainstTheTrustedCa) {
  // prefer and require verify too: libpq's own meaning of them would take any certificate.
  for (const std::string& url : {url_, with_query(url_, "sslmode=prefer"), with_query(url_, "sslmode=require"),
                                 with_query(url_, "sslmode=verify-full")}) {
    SCOPED_TRACE(url);
    auto tls = connects_with_tls(url);
    ASSERT_TRUE(tls) << tls.error();
    EXPECT_TRUE(*tls);
  }
}

// A failed check must end in an error even under prefer, where falling back to a plain connection
// would hide it.
TEST_F(PgPoolTest, UntrustedIssuerOrWrongHostIsAnErrorNotAPlainConnection) {
  trust(other_ca_);
  for (const std::string& url : {url_, with_query(url_, "sslmode=prefer"), with_query(url_, "sslmode=require")}) {
    SCOPED_TRACE(url);
    auto tls = connects_with_tls(url);
    ASSERT_FALSE(tls) << "connected although the server's issuer is not trusted";
    EXPECT_NE(tls.error().find("certificate verify failed"), std::string::npos) << tls.error();
    // The URL carries the password, so the error text must not repeat it.
    EXPECT_EQ(tls.error().find(password_), std::string::npos) << tls.error();
  }

  // The right issuer, but the certificate is for localhost and the connection names another host.
  trust(ca_);
  std::string other_host = url_;
  // 11 is the length of "@localhost:", so the user, password, port and database stay as they were.
  other_host.replace(other_host.find("@localhost:"), 11, "@db.caldreth.invalid:");
  // hostaddr supplies the address to connect to, so the made-up name needs no lookup and is used
  // just for the certificate check.
  auto tls = connects_with_tls(with_query(other_host, "hostaddr=127.0.0.1"));
  ASSERT_FALSE(tls) << "connected although the certificate names another host";
  EXPECT_NE(tls.error().find("does not match host name \"db.caldreth.invalid\""), std::string::npos) << tls.error();
}

TEST_F(PgPoolTest, ServerWithoutTlsGetsAPlainConnection) {
  // With no sslmode in the URL, a server that does not offer TLS is accepted without it.
  auto tls = connects_with_tls(plain_url_);
  ASSERT_TRUE(tls) << tls.error();
  EXPECT_FALSE(*tls);

  // Where TLS is demanded, a server without it is refused.
  for (const char* mode : {"sslmode=require", "sslmode=verify-full"}) {
    auto demanded = connects_with_tls(with_query(plain_url_, mode));
    ASSERT_FALSE(demanded) << mode;
    EXPECT_NE(demanded.error().find("server does not support SSL"), std::string::npos) << demanded.error();
  }
}

TEST_F(PgPoolTest, SslmodeDisableIsPlainEvenWhereTlsIsOffered) {
  // Any verification would fail under this CA, as the untrusted issuer test shows, so connecting
  // proves that none took place.
  trust(other_ca_);  // no certificate is looked at
  auto tls = connects_with_tls(with_query(url_, "sslmode=disable"));
  ASSERT_TRUE(tls) << tls.error();
  EXPECT_FALSE(*tls);
}

TEST_F(PgPoolTest, WrongPasswordIsAClearErrorWithoutThePassword) {
  const std::string wrong = "Wr0ng-" + password_.substr(0, 6) + "-pass";
  std::string url = url_;
  // Only the password inside the URL changes, so the failure comes from authentication and not
  // from the host or the user.
  url.replace(url.find(password_), password_.size(), wrong);
  auto p = pool(url);
  const std::string text = run(io_, [](PgPool p) -> asio::awaitable<std::string> {
    auto r = co_await p.execute("SELECT 1");
    co_return r ? std::string() : r.error().to_string();
  }(p));
  ASSERT_FALSE(text.empty()) << "a wrong password was accepted";
  EXPECT_NE(text.find("password authentication failed for user \"caldreth_test\""), std::string::npos) << text;
  // Takes what lies between the last colon and the last slash: "localhost:5433/name" gives 5433.
  // This needs a URL with a port and with no later colon or slash in a query.
  const std::string port = url_.substr(url_.rfind(':') + 1, url_.rfind('/') - url_.rfind(':') - 1);
  EXPECT_NE(text.find("failed to connect to PostgreSQL at postgres://localhost:" + port + "/caldreth_test"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(wrong), std::string::npos) << text;
  EXPECT_EQ(text.find(password_), std::string::npos) << text;
  // The slot of the failed connection is free again.
  EXPECT_EQ(p.stats().open, 0u);
}

// Takes all sixteen connections, queues three callers in a fixed order, then gives connections
// back one at a time and checks who gets them.
TEST_F(PgPoolTest, SixteenConnectionsAtMostAndWaitersServedInOrder) {
  auto p = pool(url_);
  ASSERT_EQ(p.max_connections(), 16u);
  run(io_, [](PgPool p) -> asio::awaitable<void> {
    std::vector<PooledConnection> held;
    // A set, so that sixteen entries prove sixteen different backends.
    std::set<int> pids;
    for (int i = 0; i < 16; ++i) {
      auto conn = co_await p.acquire();
      EXPECT_TRUE(conn) << conn.error().to_string();
      if (!conn) co_return;
      pids.insert((*conn)->backend_pid());
      held.push_back(std::move(*conn));
    }
    EXPECT_EQ(pids.size(), 16u);

    // Three more callers queue up, in a known order.
    auto ex = co_await asio::this_coro::executor;
    // The waiting coroutines refer to these locals, so this coroutine must not end before they do;
    // the final wait for 16 idle connections sees to that.
    std::vector<int> served;
    std::vector<int> served_pids;
    for (int i = 0; i < 3; ++i) {
      // The lambda is passed uncalled, so co_spawn keeps it and its captures alive while the
      // coroutine runs. The index is copied because the loop variable moves on.
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        auto conn = co_await p.acquire();
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        served.push_back(i);
        auto r = co_await (*conn)->execute("SELECT pg_backend_pid() AS pid");
        if (r) served_pids.push_back((*r)[0].get<std::int32_t>("pid").value_or(-1));
        // Hold it until the end so that each returned connection serves exactly one waiter.
        co_await until([&] { return served.size() == 3; });
      }, asio::detached);
      // Spawning only schedules the caller. Waiting until it is in the queue before starting the
      // next one is what fixes the order 0, 1, 2.
      co_await until([&] { return p.stats().waiting == static_cast<std::size_t>(i + 1); });
    }
    EXPECT_EQ(p.stats().open, 16u);
    EXPECT_TRUE(served.empty());

    // Each connection given back goes to the longest waiting caller.
    for (int i = 0; i < 3; ++i) {
      // Destroying the handle gives the connection back. It passes straight to a waiter, so the
      // open count stays at 16.
      held.erase(held.begin());
      co_await until([&] { return served.size() == static_cast<std::size_t>(i + 1); });
      EXPECT_EQ(p.stats().open, 16u);
    }
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
    co_await until([&] { return served_pids.size() == 3; });
    for (int pid : served_pids) EXPECT_TRUE(pids.contains(pid)) << "a waiter got a new connection beyond 16";
    // Thirteen are still held here and the three waiters have the rest; all sixteen come back as
    // idle.
    held.clear();
    co_await until([&] { return p.stats().idle == 16; });
  }(p));
  EXPECT_EQ(p.stats().open, 16u);
  EXPECT_EQ(p.stats().waiting, 0u);
}

// 64 callers with 20 statements each make 1280 statements on four threads, far more callers than
// connections, so queueing and handing over happen across threads.
TEST_F(PgPoolTest, CallersOnManyThreadsShareSixteenConnections) {
  auto p = pool(url_);
  std::atomic<int> ok{0};
  std::atomic<std::size_t> most_open{0};
  constexpr int callers = 64;
  constexpr int statements = 20;
  for (int c = 0; c < callers; ++c) {
    // The lambda is called at once and destroyed at the end of the statement, so everything goes
    // in as parameters, which live in the coroutine's frame; captures would dangle. The atomics
    // are passed by reference and outlive the threads joined below.
    asio::co_spawn(io_, [](PgPool p, int c, std::atomic<int>& ok, std::atomic<std::size_t>& most_open) -> asio::awaitable<void> {
      for (int i = 0; i < statements; ++i) {
        auto r = co_await p.execute("SELECT $1 + $2 AS n", std::int32_t{c}, std::int32_t{i});
        std::size_t open = p.stats().open;
        // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop ends
        // when the value is stored or another thread has stored one at least as large.
        for (std::size_t seen = most_open.load(); open > seen && !most_open.compare_exchange_weak(seen, open);) {
        }
        // The sum depends on caller and round, which helps to catch a result delivered to the
        // wrong caller.
        if (r && (*r)[0].get<std::int32_t>("n").value_or(-1) == c + i) ++ok;
      }
    }(p, c, ok, most_open), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([this] { io_.run(); });
  // The counters are read after the join, when no coroutine is running any more.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), callers * statements);
  EXPECT_LE(most_open.load(), 16u);
  EXPECT_EQ(p.stats().waiting, 0u);
  // How many connections were opened depends on timing, so the check is that none is still in use,
  // not that there are 16.
  EXPECT_EQ(p.stats().open, p.stats().idle);
}

// The cancelled caller stands ahead of another one, so a stale entry left in the queue would take
// the next free connection and the second caller would never be served.
TEST_F(PgPoolTest, CancelledWaiterLeavesTheQueueAndTakesNothing) {
  auto p = pool(url_);
  run(io_, [](PgPool p) -> asio::awaitable<void> {
    std::vector<PooledConnection> held;
    for (int i = 0; i < 16; ++i) {
      auto conn = co_await p.acquire();
      if (!conn) co_return ADD_FAILURE() << conn.error().to_string();
      held.push_back(std::move(*conn));
    }
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal cancel;
    std::optional<std::string> cancelled_error;
    bool second_served = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto conn = co_await p.acquire();
      // "served" marks the wrong result, a connection handed to the cancelled caller.
      cancelled_error = conn ? std::string("served") : conn.error().to_string();
    }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await until([&] { return p.stats().waiting == 1; });
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto conn = co_await p.acquire();
      second_served = conn.has_value();
    }, asio::detached);
    co_await until([&] { return p.stats().waiting == 2; });

    // Sent once both callers are known to be queued, so it reaches the first while it is waiting.
    cancel.emit(asio::cancellation_type::terminal);
    co_await until([&] { return cancelled_error.has_value(); });
    EXPECT_EQ(*cancelled_error, "cancelled while waiting for a database connection");
    EXPECT_EQ(p.stats().waiting, 1u);

    held.pop_back();
    co_await until([&] { return second_served; });
    EXPECT_EQ(p.stats().waiting, 0u);
    // The second caller got the returned connection, not a newly opened one.
    EXPECT_EQ(p.stats().open, 16u);
  }(p));
}

TEST_F(PgPoolTest, ConnectionsClosedByTheServerAreReplaced) {
  auto p = pool(url_);
  // A pool of its own, so the terminating statement does not run on the connection it is meant to
  // end and does not change the counts of `p`.
  auto killer = pool(url_);
  run(io_, [](PgPool p, PgPool killer) -> asio::awaitable<void> {
    // An idle connection whose backend was terminated is found closed and replaced.
    const int first = co_await backend_pid(p);
    if (first <= 0) co_return ADD_FAILURE() << "no backend pid";
    co_await terminate(killer, first);
    const int second = co_await backend_pid(p);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    // The dead connection gave up its slot; if it were still counted, this would be 2.
    EXPECT_EQ(p.stats().open, 1u);

    // A connection lost while held fails its statement, is dropped when given back, and the next
    // caller gets a fresh one.
    {
      // The scope ends the loan: the connection goes back at the closing brace, before the open
      // count is checked.
      auto conn = co_await p.acquire();
      if (!conn) co_return ADD_FAILURE() << conn.error().to_string();
      co_await terminate(killer, (*conn)->backend_pid());
      auto r = co_await (*conn)->execute("SELECT 1");
      EXPECT_FALSE(r);
      EXPECT_FALSE((*conn)->reusable());
    }
    EXPECT_EQ(p.stats().open, 0u);
    const int third = co_await backend_pid(p);
    EXPECT_GT(third, 0);
    EXPECT_NE(third, second);
    EXPECT_EQ(p.stats().open, 1u);
  }(p, killer));
}

// Returned with a transaction open, a connection would run the next caller's statements inside it,
// so the pool must close it rather than keep it idle.
TEST_F(PgPoolTest, ConnectionLeftInATransactionIsNotReused) {
  auto p = pool(url_);
  run(io_, [](PgPool p) -> asio::awaitable<void> {
    int pid = 0;
    {
      auto conn = co_await p.acquire();
      if (!conn) co_return ADD_FAILURE() << conn.error().to_string();
      pid = (*conn)->backend_pid();
      EXPECT_TRUE(co_await (*conn)->execute("BEGIN"));
    }
    // 0 open means the connection was closed on return; a reused one would still count as 1.
    EXPECT_EQ(p.stats().open, 0u);
    EXPECT_NE(co_await backend_pid(p), pid);
  }(p));
}

}  // namespace
