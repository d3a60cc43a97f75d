#pragma once

// Bounded concurrency over a source of items: `body(item)` runs for every item that `next()`
// yields, at most `limit` bodies at a time, each a child on the owner's strand (the awaiting
// coroutine's strand, or a new one when it runs on a bare executor). `next()` is not called
// while `limit` bodies run. Returns once `next()` has yielded an empty optional and every body
// has ended.
//
// A body that throws: no further item is taken, the other bodies end, and the first such
// exception is rethrown; an exception of `next()` likewise. Cancelling the awaiting coroutine
// cancels a pending `next()` and the wait for a free place, never a body: a body that has started
// always runs to its end, and the call returns only after it.

#include "platform/async/executor.hpp"
#include "platform/async/join.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace platform::async {

namespace detail {

// The bodies in progress, counted on the owner's strand. Each body that ends leaves a signal; the
// loop waits for one only when the count may have changed.
struct Tally {
  Tally(const boost::asio::any_io_executor& executor, std::size_t limit) : changed(executor, limit) {}
  boost::asio::experimental::channel<void(boost::system::error_code)> changed;
  std::size_t running = 0;
  std::exception_ptr failure;
};

class BodyEnded {
 public:
  explicit BodyEnded(std::shared_ptr<Tally> tally) : tally_(std::move(tally)) {}
  void operator()(const std::exception_ptr& failure) const {
    --tally_->running;
    if (failure && !tally_->failure) tally_->failure = failure;
    // A full buffer already wakes the loop.
    tally_->changed.try_send(boost::system::error_code());
  }

 private:
  std::shared_ptr<Tally> tally_;
};

template <class Next, class Body>
boost::asio::awaitable<void> bounded_loop(std::size_t limit, Next& next, Body& body) {
  const boost::asio::any_io_executor owner = co_await boost::asio::this_coro::executor;
  auto tally = std::make_shared<Tally>(owner, limit);
  std::exception_ptr failure;
  try {
    for (;;) {
      while (tally->running >= limit && !tally->failure) {
        co_await tally->changed.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      if (tally->failure) break;
      auto item = co_await next();
      if (!item) break;
      ++tally->running;
      boost::asio::co_spawn(owner, body(std::move(*item)), boost::asio::bind_executor(owner, BodyEnded(tally)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The bodies are waited for also when the caller is being cancelled: these waits take no
  // cancellation.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  while (tally->running > 0) {
    co_await tally->changed.async_receive(
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                            boost::asio::as_tuple(boost::asio::use_awaitable)));
  }
  co_await boost::asio::this_coro::throw_if_cancelled(true);
  if (failure) std::rethrow_exception(failure);
  if (tally->failure) std::rethrow_exception(tally->failure);
}

}  // namespace detail

template <class Next, class Body>
boost::asio::awaitable<void> bounded_for_each(std::size_t limit, Next next, Body body) {
  if (limit == 0) limit = 1;
  if (runs_serially(co_await boost::asio::this_coro::executor)) {
    co_await detail::bounded_loop(limit, next, body);
    co_return;
  }
  // On a bare executor the loop itself moves to a strand, as one child.
  std::vector<boost::asio::awaitable<void>> loop;
  loop.push_back(detail::bounded_loop(limit, next, body));
  detail::Usable<void> never = [](const Outcome<void>&) { return false; };
  detail::JoinResult<void> joined = co_await detail::join<void>(std::move(loop), Placement::owner_strand, std::move(never));
  if (auto& outcome = joined.completions.front().outcome; !outcome) std::rethrow_exception(outcome.error());
}

}  // namespace platform::async
