#include "platform/pg/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace platform::pg {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// A caller waiting for a connection. Whoever gives one back hands it over under the pool's lock
// (granted, with the connection, or with none: room to open one) and then signals.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : signal(executor, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> signal;
  bool granted = false;
  std::unique_ptr<Connection> conn;
};

struct PoolState {
  PoolState(asio::any_io_executor executor, ConnectConfig config, std::size_t max)
      : executor(std::move(executor)), config(std::make_shared<const ConnectConfig>(std::move(config))), max(max) {}

  // Takes back a connection, or with none the room of one that was closed or never opened; the
  // longest waiting caller gets it first.
  void give_back(std::unique_ptr<Connection> conn) {
    if (conn && !conn->reusable()) conn.reset();
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      if (!waiters.empty()) {
        next = std::move(waiters.front());
        waiters.pop_front();
        next->granted = true;
        next->conn = std::move(conn);
      } else if (conn) {
        idle.push_back(std::move(conn));
      } else {
        --open;
      }
    }
    if (next) next->signal.try_send(error_code());
  }

  const asio::any_io_executor executor;
  const std::shared_ptr<const ConnectConfig> config;
  const std::size_t max;

  std::mutex mutex;
  std::deque<std::unique_ptr<Connection>> idle;  // the earliest returned in front
  std::size_t open = 0;                          // open or being opened
  std::deque<std::shared_ptr<Waiter>> waiters;   // in the order they asked
};

}  // namespace detail

namespace {

// Leaves the queue, or passes on what was granted meanwhile, unless the wait ended with the
// connection taken. Also runs when the waiting coroutine is destroyed or throws.
struct WaitGuard {
  std::shared_ptr<detail::PoolState> state;
  std::shared_ptr<detail::Waiter> waiter;
  bool done = false;

  WaitGuard(std::shared_ptr<detail::PoolState> s, std::shared_ptr<detail::Waiter> w)
      : state(std::move(s)), waiter(std::move(w)) {}
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  ~WaitGuard() { abandon(); }

  void abandon() {
    if (done) return;
    done = true;
    std::unique_ptr<Connection> conn;
    bool granted = false;
    {
      std::lock_guard lock(state->mutex);
      granted = waiter->granted;
      if (granted) {
        conn = std::move(waiter->conn);
      } else {
        std::erase(state->waiters, waiter);
      }
    }
    if (granted) state->give_back(std::move(conn));
  }
};

// Room for one connection being opened: given back unless the connection was made.
struct RoomGuard {
  std::shared_ptr<detail::PoolState> state;
  bool filled = false;

  explicit RoomGuard(std::shared_ptr<detail::PoolState> s) : state(std::move(s)) {}
  RoomGuard(const RoomGuard&) = delete;
  RoomGuard& operator=(const RoomGuard&) = delete;
  ~RoomGuard() {
    if (!filled) state->give_back(nullptr);
  }
};

}  // namespace

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
  conn_.reset();
}

Pool::Pool(asio::any_io_executor executor, ConnectConfig config, std::size_t max_connections)
    : state_(std::make_shared<detail::PoolState>(std::move(executor), std::move(config),
                                                 std::max<std::size_t>(max_connections, 1))) {}

asio::awaitable<std::expected<PooledConnection, Error>> Pool::acquire() const {
  const auto state = state_;
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  std::unique_ptr<Connection> conn;
  bool room = false;
  std::shared_ptr<detail::Waiter> waiter;
  std::vector<std::unique_ptr<Connection>> dead;
  {
    std::lock_guard lock(state->mutex);
    // Nobody overtakes a waiting caller.
    if (state->waiters.empty()) {
      while (!conn && !state->idle.empty()) {
        auto c = std::move(state->idle.front());
        state->idle.pop_front();
        if (c->still_open()) {
          conn = std::move(c);
        } else {
          dead.push_back(std::move(c));
          --state->open;
        }
      }
      if (!conn && state->open < state->max) {
        ++state->open;
        room = true;
      }
    }
    if (!conn && !room) {
      waiter = std::make_shared<detail::Waiter>(caller);
      state->waiters.push_back(waiter);
    }
  }
  dead.clear();

  if (waiter) {
    WaitGuard guard(state, waiter);
    auto [ec] = co_await waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      guard.abandon();
      co_return std::unexpected(Error("cancelled while waiting for a database connection"));
    }
    std::lock_guard lock(state->mutex);
    conn = std::move(waiter->conn);
    room = !conn;
    guard.done = true;
  }

  if (room) {
    RoomGuard guard(state);
    auto opened = co_await Connection::open(caller, state->config);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    guard.filled = true;
    conn = std::move(*opened);
  } else {
    conn->attach_to(caller);
  }
  co_return PooledConnection(state, std::move(conn));
}

asio::awaitable<std::expected<Result, Error>> Pool::execute(std::string sql, std::vector<Param> params) const {
  auto conn = co_await acquire();
  if (!conn) co_return std::unexpected(std::move(conn).error());
  co_return co_await (*conn)->execute(std::move(sql), std::move(params));
}

PoolStats Pool::stats() const {
  std::lock_guard lock(state_->mutex);
  return PoolStats{state_->open, state_->idle.size(), state_->waiters.size()};
}

std::size_t Pool::max_connections() const { return state_->max; }

const std::string& Pool::display() const { return state_->config->display(); }

}  // namespace platform::pg
