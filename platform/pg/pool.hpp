#pragma once

#include "platform/error.hpp"
#include "platform/pg/config.hpp"
#include "platform/pg/connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform::pg {

namespace detail {
struct PoolState;
}

// A connection taken from the pool; gives it back when destroyed. A connection that is broken,
// busy or left inside a transaction is closed instead, and its place goes to the next caller.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Connection> conn);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

  // Gives the connection back now.
  void release();

 private:
  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<Connection> conn_;
};

struct PoolStats {
  std::size_t open;     // connections open or being opened
  std::size_t idle;     // open and waiting in the pool
  std::size_t waiting;  // callers waiting for a connection
};

// A pool of at most `max_connections` connections. Connections are opened on demand; idle ones
// are handed out again the earliest returned first, after a check that they are still open (no
// test query); callers that find every connection in use wait, without a time-out, and are served
// in the order in which they asked. A handle: copies share the same connections.
//
// Threads: any coroutine on any io_context may use the pool at once. Its bookkeeping is guarded
// by one mutex, held only for list operations, never across a wait. A connection is handed out
// attached to the caller's io_context (opened there, or moved there when it last served another
// context), so that its statements complete on the caller's executor without waking another
// thread; every wait of `acquire` completes on the caller's executor too.
class Pool {
 public:
  Pool(boost::asio::any_io_executor executor, ConnectConfig config, std::size_t max_connections);

  // A connection for the caller's use, or the error of opening one (the next call tries again).
  // A caller cancelled while waiting leaves the queue and takes nothing with it.
  boost::asio::awaitable<std::expected<PooledConnection, Error>> acquire() const;

  // Takes a connection, runs one statement on it, gives it back.
  boost::asio::awaitable<std::expected<Result, Error>> execute(std::string sql, std::vector<Param> params = {}) const;
  // The same with the values as arguments: `co_await pool.execute("... $1, $2", pda, chain_id)`.
  // (g++ 12 cannot compile a braced list of values inside a co_await expression.)
  template <class... Args>
    requires(sizeof...(Args) > 0 && (std::constructible_from<Param, Args> && ...))
  boost::asio::awaitable<std::expected<Result, Error>> execute(std::string sql, Args&&... args) const {
    return execute(std::move(sql), std::vector<Param>{Param(std::forward<Args>(args))...});
  }

  [[nodiscard]] PoolStats stats() const;
  [[nodiscard]] std::size_t max_connections() const;
  // The server as shown in messages: no credentials, no query.
  [[nodiscard]] const std::string& display() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace platform::pg
