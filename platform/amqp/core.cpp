#include "platform/amqp/core.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace platform::amqp::detail {

Core::Core() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  session_.set_connected_flag(&connected_);
}

Core::~Core() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Core::wake() {
  std::uint64_t one = 1;
  // A full counter still wakes the reader; nothing else can go wrong with an eventfd write.
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Core::submit(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_) {
      // A queue that already holds a task has a wake-up on the way (or is about to be taken by
      // the owner thread, which empties it whole): one write wakes it for a burst.
      const bool first = tasks_.empty();
      tasks_.push_back(std::move(task));
      if (first) wake();
      return;
    }
  }
  // Operations on a session that is not alive return at once without touching it.
  task(closed_);
}

void Core::request_stop() {
  std::lock_guard lock(mutex_);
  stop_ = true;
  wake();
}

template <class F>
void Core::guarded(F&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    session_.fail(Error(e.what()).context(fmt::format("AMQP connection to {} failed on its own thread", session_.where())));
  } catch (...) {
    session_.fail(Error("unknown exception").context(fmt::format("AMQP connection to {} failed on its own thread", session_.where())));
  }
}

void Core::run() {
  using Clock = std::chrono::steady_clock;
  // When the session last read the socket and did its timed work (heartbeats, the broker's
  // silence, late confirmations): it does so whenever the socket has data and at least once per
  // idle wait.
  Clock::time_point pumped = Clock::now();
  auto pump = [&](bool readable) {
    guarded([&] { session_.pump(readable); });
    pumped = Clock::now();
  };
  auto next_pump = [&] {
    Clock::time_point at = pumped + session_.idle_wait();
    if (const auto due = session_.next_due(); due && *due < at) at = *due;
    return at;
  };
  bool stopping = false;
  while (!stopping) {
    std::deque<Task> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(tasks_);
      stopping = stop_;
    }
    // A fault of this thread (such as an allocation that fails while a call or a frame is handled)
    // fails the connection, whose users then reconnect; it must not end the process.
    for (auto& task : batch) {
      guarded([&] { task(session_); });
      // Frames that arrived during a blocking call wait inside the library, where the socket's
      // readiness does not show them: they are handled before the next request, so that a later
      // channel cannot inherit a closed channel's stragglers. What is still in the socket is read
      // once the poll below sees it.
      if (session_.holds_unread_input()) pump(false);
    }
    if (stopping) break;

    if (Clock::now() >= next_pump()) pump(false);
    bool drained = true;
    guarded([&] {
      drained = session_.flush_sinks();
      session_.flush_held();
    });

    // Publishes held back for want of room in the socket go out once it takes data again.
    const short events = session_.wants_to_write() ? POLLIN | POLLOUT : POLLIN;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {session_.socket_fd(), events, 0}};
    int count = fds[1].fd >= 0 ? 2 : 1;
    // A consumer that has not caught up is retried soon; otherwise sleep until something happens
    // or the timed work is due.
    const auto due = std::chrono::ceil<std::chrono::milliseconds>(next_pump() - Clock::now());
    auto wait = std::max(std::chrono::milliseconds(0), drained ? due : std::min(due, std::chrono::milliseconds(10)));
    int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait.count()));
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      std::uint64_t value = 0;
      [[maybe_unused]] auto n = ::read(wake_fd_, &value, sizeof value);
    }
    if (ready > 0 && count == 2 && (fds[1].revents & ~POLLOUT) != 0) pump(true);
  }

  session_.shutdown();
  std::deque<Task> late;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    late.swap(tasks_);
  }
  for (auto& task : late) task(session_);
}

}  // namespace platform::amqp::detail
