#pragma once

#include "platform/error.hpp"
#include "platform/pg/cancel.hpp"
#include "platform/pg/config.hpp"
#include "platform/pg/param.hpp"
#include "platform/pg/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;

namespace platform::pg {

// One PostgreSQL connection driven by libpq's asynchronous API, its socket waited on by Asio.
// One statement at a time: a connection is used by one coroutine at a time (the pool hands it to
// one holder), and is not thread safe beyond that.
//
// A statement given up while in flight (its deadline passed, the coroutine was cancelled, the
// connection failed) leaves the connection broken, never reused, and the server is asked to cancel
// it by the protocol's cancel request before the connection is closed: a live server would
// otherwise go on running it, waiting for a lock and then committing, after the caller was told
// that it failed. The caller does not wait for that: the request and the close run detached on
// the connection's executor, within kCancelBound.
class Connection {
 public:
  // Opens a connection by the config's TLS policy: verified TLS first (verify-full against the
  // configured root file), then a plain connection only when the policy allows it and the server
  // said it has no TLS. Errors name the server by its display form, never with credentials. The
  // whole of it is bounded by the config's connect_timeout ("failed to connect to PostgreSQL at
  // ...: timed out after 30 s without an answer"). Its last step reads the session's
  // statement_timeout and, where none is set anywhere, sets 30 s: see statement_deadline().
  static boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> open(
      boost::asio::any_io_executor executor, std::shared_ptr<const ConnectConfig> config);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one statement with its values bound as parameters $1, $2, ... (the server derives the
  // types it does not get from the statement). A failure the server reports carries a
  // ServerError (its statement_timeout among them); a lost connection leaves the connection
  // broken. A server that does not answer within statement_deadline() fails the statement with
  // "database statement timed out: no answer from PostgreSQL at ... within 33 s", and the
  // statement is cancelled on the server (see above).
  boost::asio::awaitable<std::expected<Result, Error>> execute(std::string sql, std::vector<Param> params = {});
  // The same with the values as arguments: `co_await conn->execute("... $1, $2", pda, chain_id)`.
  // (g++ 12 cannot compile a braced list of values inside a co_await expression.)
  template <class... Args>
    requires(sizeof...(Args) > 0 && (std::constructible_from<Param, Args> && ...))
  boost::asio::awaitable<std::expected<Result, Error>> execute(std::string sql, Args&&... args) {
    return execute(std::move(sql), std::vector<Param>{Param(std::forward<Args>(args))...});
  }

  // Open, idle and outside a transaction: fit to be handed to the next user.
  [[nodiscard]] bool reusable() const;
  // reusable(), after reading whatever the server sent while the connection sat idle (a server
  // that closed the connection or terminated its backend shows here). Does not wait.
  [[nodiscard]] bool still_open();

  // Moves the socket's waits to the io_context of `executor` (nothing happens when it is already
  // there): the connection's next statements are then driven by the threads of that context.
  // Only between statements, by the connection's holder.
  void attach_to(const boost::asio::any_io_executor& executor);

  // How long a statement may wait for its answer: a little longer than the session's
  // statement_timeout as read at connect (33 s for the 30 s set where none was; 33 s too where the
  // time-out in effect is 0, no limit, for a server that does not answer at all).
  [[nodiscard]] std::chrono::milliseconds statement_deadline() const { return statement_deadline_; }

  [[nodiscard]] int backend_pid() const;
  [[nodiscard]] bool uses_tls() const;

 private:
  Connection(pg_conn* conn, boost::asio::any_io_executor executor, std::shared_ptr<const ConnectConfig> config);
  static boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> open_now(
      boost::asio::any_io_executor executor, std::shared_ptr<const ConnectConfig> config);
  boost::asio::awaitable<std::expected<Result, Error>> execute_now(std::string sql, std::vector<Param> params);
  boost::asio::awaitable<std::expected<void, Error>> set_statement_timeout();
  Error io_error(std::string_view what);

  // Null once handed to the cancel request of a statement given up on (libpq takes null as a
  // connection that is not open).
  pg_conn* conn_;
  // Borrowed: libpq owns the descriptor and closes it; released, never closed, by us.
  boost::asio::posix::stream_descriptor socket_;
  std::shared_ptr<const ConnectConfig> config_;
  std::optional<CancelTarget> cancel_;
  std::chrono::milliseconds statement_deadline_;
  // Sent and not yet answered in full.
  bool in_flight_ = false;
  bool broken_ = false;
};

}  // namespace platform::pg
