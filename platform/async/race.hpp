#pragma once

// Racing coroutines: every task runs at once, the first usable result wins, and every task still
// running is then cancelled and awaited before the race returns. A task that throws never wins.
// The tasks run as children of the awaiting coroutine, as told in join.hpp: on its strand (or a
// new one when it runs on a bare executor), cancelled only there, and the awaiting coroutine is
// resumed only after every one of them has ended. Cancelling the awaiting coroutine cancels every
// task still running.

#include "platform/async/join.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::async {

template <class T>
using RaceResult = detail::JoinResult<T>;

// Tasks of one type; `usable(const T&)` tells a winning result. Without a winner every task has
// run to its end. The result lists every task's end in the order in which they ended (a loser
// ends after the winner, usually by its cancellation).
template <class T, class UsableResult>
boost::asio::awaitable<RaceResult<T>> race(std::vector<boost::asio::awaitable<T>> tasks, UsableResult usable,
                                           Placement placement = Placement::owner_strand) {
  static_assert(!std::is_void_v<T>, "a race of tasks without results has nothing to tell the winner by");
  if (tasks.size() == 1) {
    // Nobody to cancel: awaited in place.
    RaceResult<T> result;
    Outcome<T> outcome = co_await detail::settle_one(std::move(tasks.front()));
    if (outcome && usable(*outcome)) result.winner = 0;
    result.completions.push_back(Completion<T>{0, std::move(outcome)});
    co_return result;
  }
  detail::Usable<T> accepts = [usable = std::move(usable)](const Outcome<T>& outcome) mutable {
    return outcome && usable(*outcome);
  };
  co_return co_await detail::join<T>(std::move(tasks), placement, std::move(accepts));
}

namespace detail {

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <std::size_t I, class Variant, class T>
boost::asio::awaitable<Variant> tagged(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return Variant(std::in_place_index<I>);
  } else {
    T value = co_await std::move(task);
    co_return Variant(std::in_place_index<I>, std::move(value));
  }
}

template <class Variant, class... T, std::size_t... I>
std::vector<boost::asio::awaitable<Variant>> tag_all(std::index_sequence<I...>, boost::asio::awaitable<T>... tasks) {
  std::vector<boost::asio::awaitable<Variant>> tagged_tasks;
  tagged_tasks.reserve(sizeof...(T));
  (tagged_tasks.push_back(tagged<I, Variant>(std::move(tasks))), ...);
  return tagged_tasks;
}

}  // namespace detail

// Tasks of any types: the first to return (rather than throw) wins; its position is the
// variant's index, a task without a result gives std::monostate. When every task threw, the
// exception of the first to end is rethrown.
template <class... T>
  requires(sizeof...(T) >= 2)
boost::asio::awaitable<std::variant<detail::ValueOf<T>...>> race(boost::asio::awaitable<T>... tasks) {
  using Variant = std::variant<detail::ValueOf<T>...>;
  std::vector<boost::asio::awaitable<Variant>> tagged =
      detail::tag_all<Variant>(std::index_sequence_for<T...>{}, std::move(tasks)...);
  detail::Usable<Variant> returned = [](const Outcome<Variant>& outcome) { return outcome.has_value(); };
  RaceResult<Variant> result =
      co_await detail::join<Variant>(std::move(tagged), Placement::owner_strand, std::move(returned));
  for (auto& completion : result.completions) {
    if (result.winner && completion.index == *result.winner) co_return std::move(*completion.outcome);
  }
  std::rethrow_exception(result.completions.front().outcome.error());
}

}  // namespace platform::async
