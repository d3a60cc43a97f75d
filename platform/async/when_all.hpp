#pragma once

// Joining coroutines: every task runs at once and each runs to its end; the results come back in
// the order the tasks were given. The tasks run as children of the awaiting coroutine, as told in
// join.hpp, and a task that throws cancels nobody: its exception is its outcome. Cancelling the
// awaiting coroutine cancels every task still running.

#include "platform/async/join.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace platform::async {

template <class T>
boost::asio::awaitable<std::vector<Outcome<T>>> when_all(std::vector<boost::asio::awaitable<T>> tasks,
                                                         Placement placement = Placement::owner_strand) {
  std::vector<Outcome<T>> outcomes;
  outcomes.reserve(tasks.size());
  if (tasks.size() == 1) {
    // Nothing runs beside it: awaited in place.
    Outcome<T> outcome = co_await detail::settle_one(std::move(tasks.front()));
    outcomes.push_back(std::move(outcome));
    co_return outcomes;
  }
  const std::size_t count = tasks.size();
  detail::Usable<T> never = [](const Outcome<T>&) { return false; };
  detail::JoinResult<T> joined = co_await detail::join<T>(std::move(tasks), placement, std::move(never));
  std::vector<std::optional<Outcome<T>>> by_index(count);
  for (auto& completion : joined.completions) by_index[completion.index].emplace(std::move(completion.outcome));
  for (auto& outcome : by_index) outcomes.push_back(std::move(*outcome));
  co_return outcomes;
}

}  // namespace platform::async
