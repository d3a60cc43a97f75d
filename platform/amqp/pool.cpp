/*
 * Lends broker connections out through leases and keeps two records: a buffered element in
 * `slots_` for each place taken, and `idle_` with `size_` under the mutex. get() takes a slot
 * first and looks for a connection afterwards, while a lease gives these back in the opposite
 * order. A new connection is opened with no lock held.
 */
#include "platform/amqp/pool.hpp"

#include "platform/async/executor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace platform::amqp {

namespace asio = boost::asio;

std::size_t AmqpConnectionPool::default_max_size() {
  static const std::size_t size = 2 * std::size_t{platform::async::available_processors()};
  return size;
}

std::shared_ptr<AmqpConnectionPool> AmqpConnectionPool::create(asio::any_io_executor executor, std::string url,
                                                               std::size_t max_size) {
  return std::make_shared<AmqpConnectionPool>(Tag{}, std::move(executor), std::move(url), max_size);
}

// A `max_size` of 0 becomes 1, since without a buffer get() would wait for a receiver. `slots_`
// reads `max_size_`, so that member must stay declared before it.
AmqpConnectionPool::AmqpConnectionPool(Tag, asio::any_io_executor executor, std::string url, std::size_t max_size)
    : url_(std::move(url)), max_size_(std::max<std::size_t>(max_size, 1)), slots_(std::move(executor), max_size_) {}

AmqpConnectionPool::Lease::~Lease() {
  // A moved-from lease has a null `pool_` and returns nothing. The connection goes back before the
  // slot is freed, so a waiter let in by that slot finds it idle.
  if (pool_) {
    pool_->give_back(std::move(connection_));
    pool_->release_slot();
  }
}

std::size_t AmqpConnectionPool::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::size_t AmqpConnectionPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void AmqpConnectionPool::give_back(std::shared_ptr<AmqpBrokerConnection> connection) {
  if (!connection) return;
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(connection));
}

void AmqpConnectionPool::release_slot() {
  slots_.try_receive([](boost::system::error_code) {});
}

asio::awaitable<std::expected<AmqpConnectionPool::Lease, Error>> AmqpConnectionPool::get() {
  auto [ec] = co_await slots_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(Error(fmt::format("waiting for an AMQP connection: {}", ec.message())));
  // From here on this call holds a slot: the lease gives it back, or this guard on any other way out.
  auto self = shared_from_this();
  struct SlotGuard {
    AmqpConnectionPool* pool;
    bool armed = true;
    ~SlotGuard() {
      if (armed) pool->release_slot();
    }
  } slot{this};

  for (;;) {
    std::shared_ptr<AmqpBrokerConnection> candidate;
    bool usable = false;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) break;
      candidate = std::move(idle_.front());
      idle_.pop_front();
      usable = candidate->is_connected();
      if (!usable) --size_;
    }
    if (usable) {
      slot.armed = false;
      co_return Lease(self, std::move(candidate));
    }
    // Broken after a broker restart or a network fault: dropped for good (outside the lock, its
    // owner thread is joined on the way out).
  }

  auto uri = parse_amqp_uri(url_);
  if (!uri) co_return std::unexpected(uri.error());
  auto opened = co_await AmqpBrokerConnection::open(std::move(*uri));
  if (!opened) co_return std::unexpected(opened.error());
  {
    // Counted only once open: until then size() leaves this connection out although its slot is
    // taken.
    std::lock_guard lock(mutex_);
    ++size_;
  }
  slot.armed = false;
  co_return Lease(self, std::move(*opened));
}

}  // namespace platform::amqp
