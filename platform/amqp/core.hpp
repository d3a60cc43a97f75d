#pragma once

// The meeting point of one broker connection's owner thread and the coroutines that use it.

#include "platform/amqp/session.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace platform::amqp::detail {

class Core {
 public:
  using Task = std::move_only_function<void(Session&)>;

  Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  // Runs `task` on the owner thread. Once that thread has finished, the task runs at once on the
  // calling thread against a closed session, so every operation fails instead of hanging.
  void submit(Task task);
  // Asks the owner thread to close the connection and finish.
  void request_stop();
  // The owner thread's body; returns after `request_stop`.
  void run();

  [[nodiscard]] bool connected() const { return connected_.load(std::memory_order_acquire); }

 private:
  void wake();
  // Runs one step of the owner thread; an exception out of it fails the connection.
  template <class F>
  void guarded(F&& step) noexcept;

  std::mutex mutex_;
  std::deque<Task> tasks_;
  bool stop_ = false;
  bool finished_ = false;
  int wake_fd_ = -1;
  std::atomic<bool> connected_{false};
  Session session_;       // owner thread only
  Session closed_;  // what late tasks see: never alive, never changed
};

}  // namespace platform::amqp::detail
