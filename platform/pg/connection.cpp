#include "platform/pg/connection.hpp"

#include "platform/async/race.hpp"
#include "platform/pg/cancel.hpp"
#include "platform/pg/expiry.hpp"
#include "platform/pg/host_addresses.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <chrono>
#include <limits>

namespace platform::pg {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// libpq prints notices (and the reason a server gives before it closes an idle connection) on
// standard error unless told otherwise; they carry nothing a caller acts on.
void ignore_notice(void*, const char*) {}

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;

// A socket of libpq's, registered with Asio for one wait and released (never closed) after it.
class BorrowedSocket {
 public:
  explicit BorrowedSocket(const asio::any_io_executor& executor) : socket_(executor) {}
  BorrowedSocket(const BorrowedSocket&) = delete;
  BorrowedSocket& operator=(const BorrowedSocket&) = delete;
  ~BorrowedSocket() {
    if (socket_.is_open()) socket_.release();
  }
  asio::posix::stream_descriptor& get() { return socket_; }

 private:
  asio::posix::stream_descriptor socket_;
};

Error cancelled_or(const error_code& ec) {
  if (ec == asio::error::operation_aborted) return Error("cancelled while waiting for the database");
  return Error(ec.message()).context("waiting for the database connection");
}

struct Attempt {
  ConnPtr conn;
  std::optional<BackendKey> key;
};

// Sends the cancel request for a statement given up on, then closes its connection: in that
// order, since a pooler passes a request on only for a client connection it still has (PgBouncer
// forgets the key of a client that went, and its server session waits on). Bounded by
// kCancelBound: a server that does not answer keeps the connection open that long and no longer.
asio::awaitable<void> cancel_then_close(asio::any_io_executor executor, CancelTarget target, ConnPtr conn) {
  co_await send_cancel(executor, target);
  conn.reset();
}

// One connection attempt, with the backend's key read from its start-up. The error is libpq's
// message as it came, so the caller can tell a server without TLS from every other failure.
asio::awaitable<std::expected<Attempt, std::string>> attempt(
    asio::any_io_executor executor, const std::vector<std::pair<std::string, std::string>>& keywords) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : keywords) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  ConnPtr conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) co_return std::unexpected(std::string("out of memory"));
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  if (PQstatus(conn.get()) == CONNECTION_BAD) co_return std::unexpected(std::string(PQerrorMessage(conn.get())));
  StartupTrace trace(conn.get());

  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) co_return std::unexpected(std::string(PQerrorMessage(conn.get())));
    const int fd = PQsocket(conn.get());
    if (fd < 0) co_return std::unexpected(std::string(PQerrorMessage(conn.get())));
    {
      // libpq closes and opens sockets between steps (the next address, the plain retry of a
      // host), and a new one may get the old number: register afresh for every wait.
      BorrowedSocket socket(executor);
      error_code ec;
      socket.get().assign(fd, ec);
      if (ec) co_return std::unexpected(ec.message());
      auto wait = status == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                                  : asio::posix::stream_descriptor::wait_write;
      auto [wait_ec] = co_await socket.get().async_wait(wait, asio::as_tuple(asio::use_awaitable));
      if (wait_ec) co_return std::unexpected(cancelled_or(wait_ec).to_string());
    }
    status = PQconnectPoll(conn.get());
  }
  auto key = trace.finish();
  co_return Attempt{std::move(conn), key};
}

// One attempt with the host names looked up first: libpq would look them up synchronously.
asio::awaitable<std::expected<Attempt, std::string>> resolved_attempt(asio::any_io_executor executor,
                                                                      Keywords keywords) {
  auto resolved = co_await resolve_host_addresses(executor, std::move(keywords));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return co_await attempt(executor, *resolved);
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// libpq's text when the server answered the TLS request with "no". Its messages are only
// translated in a program that sets a locale, which this service never does.
bool tls_refused(std::string_view message) {
  return message.find("server does not support SSL, but SSL was required") != std::string_view::npos;
}

Error result_error(const PGresult* r) {
  const char* sqlstate = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (sqlstate == nullptr || primary == nullptr) {
    std::string message = one_line(PQresultErrorMessage(r));
    return Error(message.empty() ? "the statement failed without a message" : message);
  }
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
  ServerError e{severity != nullptr ? severity : "ERROR", sqlstate, primary, detail != nullptr ? detail : ""};
  std::string text = fmt::format("{}: {} (SQLSTATE {})", e.severity, e.message, e.sqlstate);
  if (!e.detail.empty()) text += fmt::format(": {}", one_line(e.detail));
  return Error::typed(std::move(e), std::move(text));
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Connection::open(
    asio::any_io_executor executor, std::shared_ptr<const ConnectConfig> config) {
  const auto timeout = config->connect_timeout();
  if (timeout.count() == 0) co_return co_await open_now(std::move(executor), std::move(config));
  // A server that accepts the connection and then says nothing (a stopped process) would hold
  // libpq's asynchronous connect for ever: its own connect_timeout counts only in blocking calls.
  auto opened = co_await async::race(open_now(executor, config), expire_after(executor, timeout));
  if (opened.index() == 0) co_return std::move(std::get<0>(opened));
  if (!std::get<1>(opened)) co_return std::unexpected(cancelled_or(asio::error::operation_aborted));
  co_return std::unexpected(Error(fmt::format("timed out after {} without an answer", duration_text(timeout)))
                                .context(fmt::format("failed to connect to PostgreSQL at {}", config->display())));
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Connection::open_now(
    asio::any_io_executor executor, std::shared_ptr<const ConnectConfig> config) {
  std::expected<Attempt, std::string> made = std::unexpected(std::string());
  if (config->tls_policy() == TlsPolicy::disabled) {
    made = co_await resolved_attempt(executor, config->keywords(false));
  } else {
    made = co_await resolved_attempt(executor, config->keywords(true));
    if (!made && config->tls_policy() == TlsPolicy::verified_or_plain && tls_refused(made.error())) {
      made = co_await resolved_attempt(executor, config->keywords(false));
    }
  }
  const std::string context = fmt::format("failed to connect to PostgreSQL at {}", config->display());
  if (!made) co_return std::unexpected(Error(config->scrub(one_line(made.error()))).context(context));
  PGconn* conn = made->conn.get();
  if (PQsetnonblocking(conn, 1) != 0) {
    co_return std::unexpected(Error(config->scrub(one_line(PQerrorMessage(conn)))).context(context));
  }
  const int fd = PQsocket(conn);
  std::unique_ptr<Connection> c(new Connection(made->conn.release(), executor, std::move(config)));
  c->cancel_ = cancel_target(conn, made->key);
  error_code ec;
  c->socket_.assign(fd, ec);
  if (ec) co_return std::unexpected(Error(ec.message()).context(context));
  if (auto set = co_await c->set_statement_timeout(); !set) co_return std::unexpected(std::move(set).error().context(context));
  co_return c;
}

// What the session's statement_timeout is, from wherever it came (the string's options, the role,
// the database, the server's configuration): where none was set (its source is the default, no
// limit), the session gets 30 s, so that a statement waiting on a live server (a lock held by a
// migration, a long transaction) is ended by the server and nothing of it stays there. The client
// then waits a little longer than the time-out in effect, so that the server's cancellation
// (SQLSTATE 57014) comes first. One round trip; it happens by statement, not as a startup
// parameter, which a connection pooler would refuse.
asio::awaitable<std::expected<void, Error>> Connection::set_statement_timeout() {
  auto read = co_await execute(
      "SELECT setting, source, CASE WHEN source = 'default' THEN set_config('statement_timeout', '30000', false) END "
      "AS set FROM pg_settings WHERE name = 'statement_timeout'");
  if (!read) co_return std::unexpected(std::move(read).error().context("reading the session's statement_timeout"));
  if (read->size() != 1) co_return std::unexpected(Error("the server shows no statement_timeout setting"));
  const auto source = (*read)[0].get<std::string>("source");
  const auto setting = (*read)[0].get<std::string>("setting");
  if (!source || !setting) co_return std::unexpected(Error("the server's statement_timeout setting cannot be read"));
  std::int64_t timeout_ms = 30000;
  if (*source != "default") {
    const auto [end, parse_ec] = std::from_chars(setting->data(), setting->data() + setting->size(), timeout_ms);
    if (parse_ec != std::errc() || end != setting->data() + setting->size() || timeout_ms < 0) {
      co_return std::unexpected(Error(fmt::format("the server's statement_timeout {:?} is not a number of ms", *setting)));
    }
  }
  statement_deadline_ = deadline_for_statement_timeout(std::chrono::milliseconds(timeout_ms));
  co_return std::expected<void, Error>();
}

Connection::Connection(PGconn* conn, asio::any_io_executor executor, std::shared_ptr<const ConnectConfig> config)
    : conn_(conn), socket_(std::move(executor)), config_(std::move(config)),
      statement_deadline_(config_->statement_deadline()) {}

Connection::~Connection() {
  if (socket_.is_open()) socket_.release();
  PQfinish(conn_);
}

Error Connection::io_error(std::string_view what) {
  broken_ = true;
  std::string message = one_line(PQerrorMessage(conn_));
  if (message.empty()) message = "connection lost";
  return Error(config_->scrub(std::move(message))).context(fmt::format("database connection failed while {}", what));
}

asio::awaitable<std::expected<Result, Error>> Connection::execute(std::string sql, std::vector<Param> params) {
  const auto deadline = statement_deadline_;
  // The server cancels a slow statement itself (statement_timeout) a little before this; only a
  // server that cannot answer at all, or one whose time-out is off, gets here.
  auto executor = socket_.get_executor();
  auto done = co_await async::race(execute_now(std::move(sql), std::move(params)), expire_after(executor, deadline));
  const bool timed_out = done.index() == 1 && std::get<1>(done);
  if (std::exchange(in_flight_, false)) {
    // Given up with the statement on the server: it may go on running there (waiting for a lock,
    // then committing) unless it is cancelled, and what it did is unknown, so the connection is
    // not used again. The caller hears now; the cancel request goes out meanwhile.
    broken_ = true;
    if (cancel_) {
      if (socket_.is_open()) socket_.release();
      auto cancel = cancel_then_close(executor, *cancel_, ConnPtr(std::exchange(conn_, nullptr)));
      asio::co_spawn(executor, std::move(cancel), asio::detached);
    }
  }
  if (done.index() == 0) co_return std::move(std::get<0>(done));
  broken_ = true;
  if (!timed_out) co_return std::unexpected(cancelled_or(asio::error::operation_aborted));
  co_return std::unexpected(Error(fmt::format("no answer from PostgreSQL at {} within {}", config_->display(),
                                              duration_text(deadline)))
                                .context("database statement timed out"));
}

asio::awaitable<std::expected<Result, Error>> Connection::execute_now(std::string sql, std::vector<Param> params) {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) co_return std::unexpected(Error("the database connection is broken"));
  if (PQisBusy(conn_) || PQtransactionStatus(conn_) == PQTRANS_ACTIVE) {
    co_return std::unexpected(Error("the database connection is still running a statement"));
  }
  if (sql.find('\0') != std::string::npos) co_return std::unexpected(Error("the statement holds a NUL byte"));
  if (params.size() > std::numeric_limits<std::uint16_t>::max()) {
    co_return std::unexpected(Error(fmt::format("{} parameters are more than a statement can take", params.size())));
  }

  std::vector<std::string> texts(params.size());
  std::vector<const char*> values(params.size(), nullptr);
  std::vector<Oid> types(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    types[i] = params[i].type_oid();
    if (params[i].is_null()) continue;
    texts[i] = params[i].text();
    // The value goes as a C string: a NUL would cut it short without a word.
    if (texts[i].find('\0') != std::string::npos) {
      co_return std::unexpected(Error(fmt::format("parameter ${} holds a NUL byte, which PostgreSQL text cannot hold", i + 1)));
    }
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!params[i].is_null()) values[i] = texts[i].c_str();
  }

  if (PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(), nullptr,
                        nullptr, 0) == 0) {
    co_return std::unexpected(io_error("sending the statement"));
  }
  in_flight_ = true;

  // A statement larger than the socket buffer goes out in pieces; the server may answer (an
  // early error) before all of it is written, so read while waiting to write.
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) co_return std::unexpected(io_error("sending the statement"));
    auto ready = co_await async::race(
        socket_.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable)),
        socket_.async_wait(asio::posix::stream_descriptor::wait_write, asio::as_tuple(asio::use_awaitable)));
    const bool readable = ready.index() == 0;
    const error_code ec = readable ? std::get<0>(std::get<0>(ready)) : std::get<0>(std::get<1>(ready));
    if (ec) {
      broken_ = true;
      co_return std::unexpected(cancelled_or(ec));
    }
    if (readable && PQconsumeInput(conn_) == 0) co_return std::unexpected(io_error("sending the statement"));
  }

  std::optional<Result> result;
  std::optional<Error> error;
  for (;;) {
    bool done = false;
    while (!done && PQisBusy(conn_) == 0) {
      std::unique_ptr<PGresult, decltype(&PQclear)> r(PQgetResult(conn_), &PQclear);
      if (!r) {
        done = true;
        break;
      }
      switch (PQresultStatus(r.get())) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          if (!error) result = Result::from(r.get());
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          broken_ = true;
          co_return std::unexpected(Error("COPY is not supported on this connection"));
        default:
          if (!error) error = result_error(r.get());
          break;
      }
    }
    if (done) break;
    auto [ec] = co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) {
      broken_ = true;
      co_return std::unexpected(cancelled_or(ec));
    }
    if (PQconsumeInput(conn_) == 0) co_return std::unexpected(io_error("reading the result"));
  }
  in_flight_ = false;
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  if (error) co_return std::unexpected(std::move(*error));
  co_return result ? std::move(*result) : Result();
}

bool Connection::reusable() const {
  return !broken_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE &&
         PQisBusy(conn_) == 0;
}

bool Connection::still_open() {
  if (!reusable()) return false;
  // An idle connection gets nothing but notices; a terminated backend sends its reason and
  // closes. Read what is there, a few times over, and see whether the connection survived it.
  for (int round = 0; round < 4; ++round) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) return reusable();
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
    if (PQconsumeInput(conn_) == 0 || !reusable()) {
      broken_ = true;
      return false;
    }
    while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  }
  broken_ = true;
  return false;
}

void Connection::attach_to(const asio::any_io_executor& executor) {
  if (&asio::query(socket_.get_executor(), asio::execution::context) == &asio::query(executor, asio::execution::context)) {
    return;
  }
  const int fd = socket_.is_open() ? socket_.release() : PQsocket(conn_);
  asio::posix::stream_descriptor moved(executor);
  error_code ec;
  moved.assign(fd, ec);
  socket_ = std::move(moved);
  if (ec) broken_ = true;
}

int Connection::backend_pid() const { return PQbackendPID(conn_); }

bool Connection::uses_tls() const { return PQsslInUse(conn_) != 0; }

}  // namespace platform::pg
