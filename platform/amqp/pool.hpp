#pragma once

// A pool of broker connections to one URL: opened on demand, checked for the connected state
// before reuse, idle ones reused oldest first, their number bounded. No time limits anywhere: a
// caller waits for a free slot for as long as it takes.
//
// Threads: callers on any thread. The idle list is guarded by a mutex, the slots are a concurrent
// channel, and every wait completes on the caller's executor. Each connection is driven by its own
// owner thread (client.hpp), so an operation crosses to that thread and back.

#include "platform/amqp/client.hpp"
#include "platform/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace platform::amqp {

class AmqpConnectionPool : public std::enable_shared_from_this<AmqpConnectionPool> {
 public:
  // A connection taken from the pool; it goes back, idle, when the lease is dropped.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    [[nodiscard]] AmqpBrokerConnection& connection() const { return *connection_; }

   private:
    friend class AmqpConnectionPool;
    Lease(std::shared_ptr<AmqpConnectionPool> pool, std::shared_ptr<AmqpBrokerConnection> connection)
        : pool_(std::move(pool)), connection_(std::move(connection)) {}
    std::shared_ptr<AmqpConnectionPool> pool_;
    std::shared_ptr<AmqpBrokerConnection> connection_;
  };

  // Contacts no broker; the URL is parsed each time a connection is opened.
  static std::shared_ptr<AmqpConnectionPool> create(boost::asio::any_io_executor executor, std::string url,
                                                    std::size_t max_size = default_max_size());

  // Twice the processors available to the process, counted once.
  [[nodiscard]] static std::size_t default_max_size();

  AmqpConnectionPool(const AmqpConnectionPool&) = delete;
  AmqpConnectionPool& operator=(const AmqpConnectionPool&) = delete;

  // Waits for a free slot, then takes the oldest idle connection that is still connected (dropping
  // the broken ones it meets) or opens a new one.
  boost::asio::awaitable<std::expected<Lease, Error>> get();

  [[nodiscard]] std::size_t max_size() const { return max_size_; }
  // Connections that exist: idle plus handed out.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t idle() const;

 private:
  struct Tag {};

 public:
  AmqpConnectionPool(Tag, boost::asio::any_io_executor executor, std::string url, std::size_t max_size);

 private:
  void give_back(std::shared_ptr<AmqpBrokerConnection> connection);
  void release_slot();

  std::string url_;
  std::size_t max_size_;
  // One buffered element per handed-out connection: a send waits, in order, while all are taken.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<AmqpBrokerConnection>> idle_;
  std::size_t size_ = 0;
};

}  // namespace platform::amqp
