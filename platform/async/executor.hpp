#pragma once

// Where coroutines run. Every task of the service runs on a strand, so that nothing a task owns is
// ever touched by two threads at once; these helpers keep it that way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

namespace platform::async {

// An io_context's executor that schedules what it is given as a continuation of the handler
// running on the calling thread: posted from one of the io_context's own threads, the work waits
// in that thread's queue for the handler to return instead of waking an idle thread to take it.
// A strand over it runs its next handler on the thread that made it ready, so that the hops of
// one task (a wait's completion, a resumption) stay on one thread; work from any other thread is
// queued and wakes a thread as before.
using ContinuingExecutor = decltype(boost::asio::prefer(std::declval<boost::asio::io_context::executor_type>(),
                                                        boost::asio::execution::relationship.continuation));

// The strand that `new_strand` makes over an io_context.
using IoStrand = boost::asio::strand<ContinuingExecutor>;

// Whether `executor` runs one handler at a time: a strand (of an io_context or of any executor).
[[nodiscard]] bool runs_serially(const boost::asio::any_io_executor& executor) noexcept;

// `executor` itself when it runs one handler at a time, else a new strand over it.
[[nodiscard]] boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& executor);

// A new strand over `executor`. Over an io_context's own executor the strand is an `IoStrand`, of
// a concrete type that an any_io_executor holds in place: a strand over the type-erased executor
// is too large for that, and is copied to the heap again by every copy and every work-tracking
// `prefer` of every wait on it.
[[nodiscard]] boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

// A new strand over the io_context (or bare executor) beneath `executor`, independent of any
// strand `executor` itself is: handlers on it may run in parallel with those of `executor`.
[[nodiscard]] boost::asio::any_io_executor independent_strand(const boost::asio::any_io_executor& executor);

// The processors this process may run on (its CPU affinity mask; every online processor when the
// mask cannot be read), at least one. A process confined with taskset or a cpuset gets a worker
// pool and pools sized to what it has, not to the machine.
[[nodiscard]] unsigned available_processors() noexcept;

// Starts a detached task on a strand of its own over `executor`; `completion` gets what co_spawn
// gives (the exception, and the value of a task that has one) on that strand.
template <class Task, class Completion>
void spawn_detached(const boost::asio::any_io_executor& executor, Task&& task, Completion&& completion) {
  boost::asio::co_spawn(new_strand(executor), std::forward<Task>(task),
                        std::forward<Completion>(completion));
}

}  // namespace platform::async
