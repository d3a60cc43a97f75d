#pragma once

// What the combinators share: an awaiting coroutine (the parent) starts a set of child coroutines
// and resumes once every one of them has ended.
//
// - The state the parent and its children share is reference counted and outlives every child,
//   every cancellation handler and every handler posted on their behalf.
// - The children's ends are collected on the owner's strand: the parent's own executor when that
//   is a strand, else a new strand over it.
// - Cancellation reaches a child only on the strand the child runs on, and never after the child
//   has ended. A cancellation of the parent is passed on to every child still running.
// - The parent resumes on its own executor, after its cancellation slot has been cleared there.

#include "platform/async/executor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::async {

// What a child gave: its value, or the exception that ended it.
template <class T>
using Outcome = std::expected<T, std::exception_ptr>;

// One child's end: its position among the tasks given, and its outcome.
template <class T>
struct Completion {
  std::size_t index;
  Outcome<T> outcome;
};

// Where the children of a combinator run.
enum class Placement {
  // On the owner's strand, with the parent: they interleave at their waits and never run in
  // parallel with each other or with the parent.
  owner_strand,
  // Each on a strand of its own over the owner's io_context: they may run in parallel.
  own_strands,
};

namespace detail {

template <class T>
using Usable = std::move_only_function<bool(const Outcome<T>&)>;

template <class T>
struct JoinResult {
  // The position of the child whose outcome was usable first, if any.
  std::optional<std::size_t> winner;
  // Every child's end, in the order in which they ended.
  std::vector<Completion<T>> completions;
};

// One child: its cancellation signal and its outcome. Held by the shared state and by every
// handler that cancels the child, so that nothing emits into a signal that is gone.
template <class T>
struct Child {
  explicit Child(boost::asio::any_io_executor where) : executor(std::move(where)) {}
  const boost::asio::any_io_executor executor;
  // Emitted, and `ended` read and written, only on `executor`.
  boost::asio::cancellation_signal signal;
  bool ended = false;
  // Written on `executor` as the child ends; read on the owner's strand once its end is known there.
  std::optional<Outcome<T>> outcome;
};

template <class T>
boost::asio::awaitable<void> run_child(boost::asio::awaitable<T> task, std::shared_ptr<Child<T>> child) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      child->outcome.emplace();
    } else {
      T value = co_await std::move(task);
      child->outcome.emplace(std::move(value));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) child->outcome.emplace(std::unexpect, failure);
  child->ended = true;
}

template <class T>
class Join : public std::enable_shared_from_this<Join<T>> {
 public:
  using Finish = std::move_only_function<void(JoinResult<T>)>;

  Join(boost::asio::any_io_executor owner, std::size_t count, Placement placement, Usable<T> usable)
      : owner_(std::move(owner)), usable_(std::move(usable)), ended_(count, false), remaining_(count) {
    children_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      children_.push_back(std::make_shared<Child<T>>(placement == Placement::own_strands ? independent_strand(owner_)
                                                                                          : owner_));
    }
    completions_.reserve(count);
  }

  // On the parent's thread, from the initiation: the parent's cancellation is watched from now
  // on, and the children start on the owner's strand.
  void start(std::vector<boost::asio::awaitable<T>> tasks, Finish finish, boost::asio::cancellation_slot parent) {
    finish_ = std::move(finish);
    if (parent.is_connected()) {
      // Posted, never run inside the parent's emit: the parent may be resumed (and its slot
      // cleared) from what the cancellation sets off.
      parent.assign([self = this->shared_from_this()](boost::asio::cancellation_type type) {
        boost::asio::post(self->owner_, [self, type] { self->cancel_children(type); });
      });
    }
    boost::asio::dispatch(owner_, [self = this->shared_from_this(), tasks = std::move(tasks)]() mutable {
      self->launch(std::move(tasks));
    });
  }

 private:
  // The end of child `index`, delivered on the owner's strand.
  class Ended {
   public:
    Ended(std::shared_ptr<Join> join, std::size_t index) : join_(std::move(join)), index_(index) {}
    void operator()(const std::exception_ptr& failure) { join_->child_ended(index_, failure); }

   private:
    std::shared_ptr<Join> join_;
    std::size_t index_;
  };

  void launch(std::vector<boost::asio::awaitable<T>> tasks) {
    ++depth_;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (children_[i]->executor == owner_) {
        spawn(i, std::move(tasks[i]));
      } else {
        // Posted, so that it starts on its own strand (co_spawn would run it here up to its
        // first wait) and so that its start comes before any cancellation sent there.
        boost::asio::post(children_[i]->executor,
                          [self = this->shared_from_this(), i, task = std::move(tasks[i])]() mutable {
                            self->spawn(i, std::move(task));
                          });
      }
    }
    --depth_;
    settle();
  }

  // On the child's executor.
  void spawn(std::size_t index, boost::asio::awaitable<T> task) {
    const auto& child = children_[index];
    boost::asio::co_spawn(child->executor, run_child<T>(std::move(task), child),
                          boost::asio::bind_cancellation_slot(
                              child->signal.slot(),
                              boost::asio::bind_executor(owner_, Ended(this->shared_from_this(), index))));
  }

  void child_ended(std::size_t index, const std::exception_ptr& failure) {
    Child<T>& child = *children_[index];
    std::optional<Outcome<T>> outcome = std::move(child.outcome);
    child.outcome.reset();
    if (!outcome) {
      // Only when the child's frame could not even be made.
      outcome.emplace(std::unexpect,
                      failure ? failure : std::make_exception_ptr(std::logic_error("a child ended without an outcome")));
    }
    ended_[index] = true;
    --remaining_;
    const bool wins = !winner_ && usable_(*outcome);
    completions_.push_back(Completion<T>{index, std::move(*outcome)});
    if (wins) {
      winner_ = index;
      cancel_children(boost::asio::cancellation_type::terminal);
    }
    settle();
  }

  // On the owner's strand: every child still running is cancelled on its own strand.
  void cancel_children(boost::asio::cancellation_type type) {
    if (finished_) return;
    ++depth_;
    for (std::size_t i = 0; i < children_.size(); ++i) {
      if (ended_[i]) continue;
      boost::asio::dispatch(children_[i]->executor, [child = children_[i], type] {
        if (!child->ended) child->signal.emit(type);
      });
    }
    --depth_;
    settle();
  }

  // Resumes the parent once every child has ended, outside any of this object's own loops.
  void settle() {
    if (depth_ > 0 || remaining_ > 0 || finished_) return;
    finished_ = true;
    Finish finish = std::move(finish_);
    finish(JoinResult<T>{winner_, std::move(completions_)});
  }

  const boost::asio::any_io_executor owner_;
  Usable<T> usable_;
  std::vector<std::shared_ptr<Child<T>>> children_;
  // From here on, touched only on the owner's strand.
  std::vector<bool> ended_;
  std::size_t remaining_;
  int depth_ = 0;
  bool finished_ = false;
  std::optional<std::size_t> winner_;
  std::vector<Completion<T>> completions_;
  Finish finish_;
};

// Resumes the parent on its own executor; its cancellation slot is cleared there first.
template <class Handler, class T>
class Resume {
 public:
  Resume(Handler handler, JoinResult<T> result, boost::asio::cancellation_slot slot)
      : handler_(std::move(handler)), result_(std::move(result)), slot_(slot) {}
  void operator()() {
    if (slot_.is_connected()) slot_.clear();
    std::move(handler_)(std::move(result_));
  }

 private:
  Handler handler_;
  JoinResult<T> result_;
  boost::asio::cancellation_slot slot_;
};

template <class T>
class JoinInit {
 public:
  explicit JoinInit(std::shared_ptr<Join<T>> join) : join_(std::move(join)) {}

  template <class Handler>
  void operator()(Handler&& handler, std::vector<boost::asio::awaitable<T>> tasks) const {
    using Decayed = std::decay_t<Handler>;
    const boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
    typename Join<T>::Finish finish = [handler = Decayed(std::forward<Handler>(handler)),
                                       slot](JoinResult<T> result) mutable {
      const auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::dispatch(executor, Resume<Decayed, T>(std::move(handler), std::move(result), slot));
    };
    join_->start(std::move(tasks), std::move(finish), slot);
  }

 private:
  std::shared_ptr<Join<T>> join_;
};

// Runs every task as a child and returns once all have ended. The first outcome that `usable`
// accepts wins, and every child still running is then cancelled (terminal cancellation).
template <class T>
boost::asio::awaitable<JoinResult<T>> join(std::vector<boost::asio::awaitable<T>> tasks, Placement placement,
                                           Usable<T> usable) {
  if (tasks.empty()) co_return JoinResult<T>{};
  const boost::asio::any_io_executor parent = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<Join<T>>(serial_executor(parent), tasks.size(), placement, std::move(usable));
  JoinInit<T> init(std::move(state));
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(JoinResult<T>)>(
      std::move(init), boost::asio::use_awaitable, std::move(tasks));
}

// One task awaited in place, its exception caught.
template <class T>
boost::asio::awaitable<Outcome<T>> settle_one(boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return Outcome<T>();
    } else {
      T value = co_await std::move(task);
      co_return Outcome<T>(std::move(value));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Outcome<T>(std::unexpect, failure);
}

}  // namespace detail
}  // namespace platform::async
