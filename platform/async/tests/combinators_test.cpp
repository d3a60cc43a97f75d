// The combinators on a context run by several threads, with children that end at once, late,
// with an exception, or only when cancelled. Whatever the mix, a combinator returns only after
// every child it started has ended, a race's winner is the first usable result, and nothing is
// left behind (AddressSanitizer and ThreadSanitizer see every access).
#include "platform/async/bounded_for_each.hpp"
#include "platform/async/executor.hpp"
#include "platform/async/race.hpp"
#include "platform/async/when_all.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace async = platform::async;

enum class Kind { now, late, throws_now, throws_late, until_cancelled };

// Counts the children whose frames are alive; a combinator must leave it where it found it.
struct Alive {
  explicit Alive(std::atomic<int>& n) : count(n) { ++count; }
  Alive(const Alive&) = delete;
  Alive& operator=(const Alive&) = delete;
  ~Alive() { --count; }
  std::atomic<int>& count;
};

asio::awaitable<void> yield_a_few(int times) {
  const auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < times; ++i) co_await asio::post(executor, asio::use_awaitable);
}

asio::awaitable<int> child(Kind kind, int value, std::atomic<int>& alive) {
  const Alive guard(alive);
  switch (kind) {
    case Kind::now:
      co_return value;
    case Kind::late:
      co_await yield_a_few(3 + value % 4);
      co_return value;
    case Kind::throws_now:
      throw std::runtime_error("child failed");
    case Kind::throws_late:
      co_await yield_a_few(1 + value % 3);
      throw std::runtime_error("child failed late");
    case Kind::until_cancelled: {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
      co_return value;
    }
  }
  co_return value;
}

// Runs `count` copies of `make(i)` as detached parents on `threads` threads, half of them on the
// bare executor and half on strands, and returns once every one has finished.
template <class Make>
void run_parents(int count, int threads, Make make) {
  asio::io_context io(threads);
  std::atomic<int> failed{0};
  for (int i = 0; i < count; ++i) {
    const asio::any_io_executor where =
        i % 2 == 0 ? asio::any_io_executor(io.get_executor()) : asio::any_io_executor(asio::make_strand(io));
    asio::co_spawn(where, make(i), [&failed](const std::exception_ptr& failure) {
      if (failure) ++failed;
    });
  }
  std::vector<std::thread> runners;
  for (int t = 0; t < threads; ++t) runners.emplace_back([&io] { io.run(); });
  for (auto& runner : runners) runner.join();
  EXPECT_EQ(failed.load(), 0) << "a parent ended by an exception";
}

Kind kind_of(int n) { return static_cast<Kind>(n % 5); }

TEST(Race, TheFirstUsableResultWinsAndEveryLoserIsAwaited) {
  struct Case {
    const char* name;
    std::vector<Kind> kinds;
    std::optional<std::size_t> winner;
  };
  const std::vector<Case> cases = {
      {"at once beats late", {Kind::late, Kind::now}, 1},
      {"the first of two at once", {Kind::now, Kind::now}, 0},
      {"late beats a failure", {Kind::throws_now, Kind::late}, 1},
      {"late beats a child that waits for its cancellation", {Kind::until_cancelled, Kind::late}, 1},
      {"an unusable result does not win", {Kind::now, Kind::late}, 1},  // value 0 is refused below
      {"no winner when all fail", {Kind::throws_now, Kind::throws_late}, std::nullopt},
      {"a single child", {Kind::late}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> alive{0};
    std::optional<async::RaceResult<int>> result;
    run_parents(1, 2, [&](int) -> asio::awaitable<void> {
      std::vector<asio::awaitable<int>> tasks;
      for (std::size_t i = 0; i < c.kinds.size(); ++i) tasks.push_back(child(c.kinds[i], static_cast<int>(i), alive));
      const bool refuse_zero = std::string(c.name).starts_with("an unusable");
      result = co_await async::race(std::move(tasks), [&](int v) { return !(refuse_zero && v == 0); });
      EXPECT_EQ(alive.load(), 0);
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->winner, c.winner);
    EXPECT_EQ(result->completions.size(), c.kinds.size());
  }
}

TEST(Race, ThousandsOfMixedRacesOnFourThreads) {
  std::atomic<int> alive{0};
  std::atomic<int> wrong{0};
  std::atomic<int> races{0};
  run_parents(64, 4, [&](int parent) -> asio::awaitable<void> {
    for (int round = 0; round < 40; ++round) {
      const int n = 2 + (parent + round) % 4;
      std::vector<asio::awaitable<int>> tasks;
      // Any mix, but one that ends with a value, so that the race has a winner to end on.
      for (int i = 0; i < n - 1; ++i) tasks.push_back(child(kind_of(parent * 7 + round * 3 + i), i, alive));
      tasks.push_back(child(round % 2 == 0 ? Kind::now : Kind::late, n - 1, alive));
      auto result = co_await async::race(std::move(tasks), [](int) { return true; });
      if (alive.load() < 0) ++wrong;
      if (result.completions.size() != static_cast<std::size_t>(n)) ++wrong;
      // The winner is the first to end with a value; nobody before it had one.
      if (!result.winner) ++wrong;
      for (const auto& completion : result.completions) {
        if (result.winner && completion.index == *result.winner) break;
        if (completion.outcome) ++wrong;
      }
      ++races;
    }
  });
  EXPECT_EQ(races.load(), 64 * 40);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(alive.load(), 0);
}

TEST(Race, OfTwoKindsReturnsTheWinnersPositionAndRethrowsWhenBothFail) {
  std::atomic<int> alive{0};
  std::atomic<int> wrong{0};
  run_parents(200, 4, [&](int parent) -> asio::awaitable<void> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    // A late value against a wait that only ends by its cancellation, in either order.
    if (parent % 2 == 0) {
      auto first = co_await async::race(child(Kind::late, parent, alive), forever.async_wait(asio::use_awaitable));
      if (first.index() != 0 || std::get<0>(first) != parent) ++wrong;
    } else {
      auto first = co_await async::race(forever.async_wait(asio::use_awaitable), child(Kind::late, parent, alive));
      if (first.index() != 1 || std::get<1>(first) != parent) ++wrong;
    }
    try {
      co_await async::race(child(Kind::throws_late, 1, alive), child(Kind::throws_now, 2, alive));
      ++wrong;
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) != "child failed") ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(alive.load(), 0);
}

TEST(Race, CancellingTheParentCancelsAndAwaitsNestedChildren) {
  std::atomic<int> alive{0};
  std::atomic<int> wrong{0};
  run_parents(300, 4, [&](int parent) -> asio::awaitable<void> {
    // The inner race's children end only when cancelled; the outer race cancels the inner one
    // as soon as its other side (at once or late) has a value.
    auto inner = [&]() -> asio::awaitable<int> {
      std::vector<asio::awaitable<int>> tasks;
      tasks.push_back(child(Kind::until_cancelled, 1, alive));
      tasks.push_back(child(Kind::until_cancelled, 2, alive));
      tasks.push_back(child(parent % 3 == 0 ? Kind::throws_late : Kind::until_cancelled, 3, alive));
      auto result = co_await async::race(std::move(tasks), [](int) { return true; });
      co_return result.winner ? 1 : 0;
    };
    auto outer = co_await async::race(inner(), child(parent % 2 == 0 ? Kind::now : Kind::late, 7, alive));
    if (outer.index() != 1) ++wrong;
    if (alive.load() < 0) ++wrong;
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(alive.load(), 0);
}

TEST(WhenAll, ResultsComeInInputOrderWhateverTheOrderOfEnding) {
  std::atomic<int> alive{0};
  std::atomic<int> wrong{0};
  std::atomic<int> joins{0};
  for (const auto placement : {async::Placement::owner_strand, async::Placement::own_strands}) {
    run_parents(64, 4, [&](int parent) -> asio::awaitable<void> {
      for (int round = 0; round < 20; ++round) {
        const int n = 1 + (parent + round) % 10;
        std::vector<asio::awaitable<int>> tasks;
        std::vector<Kind> kinds;
        for (int i = 0; i < n; ++i) {
          // No child that waits for a cancellation: nothing cancels a join's children.
          kinds.push_back(static_cast<Kind>((parent + round + i) % 4));
          tasks.push_back(child(kinds.back(), i, alive));
        }
        auto outcomes = co_await async::when_all(std::move(tasks), placement);
        if (outcomes.size() != kinds.size()) ++wrong;
        for (int i = 0; i < n; ++i) {
          const bool fails = kinds[i] == Kind::throws_now || kinds[i] == Kind::throws_late;
          if (fails != !outcomes[i].has_value()) ++wrong;
          if (!fails && *outcomes[i] != i) ++wrong;
        }
        ++joins;
      }
    });
  }
  EXPECT_EQ(joins.load(), 2 * 64 * 20);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(alive.load(), 0);
}

TEST(WhenAll, OwnStrandsRunChildrenInParallel) {
  // Two children that each wait until the other has started can only both finish when they run
  // on different strands at the same time.
  asio::io_context io(2);
  std::atomic<int> started{0};
  bool finished = false;
  auto meet = [&]() -> asio::awaitable<void> {
    ++started;
    while (started.load() < 2) std::this_thread::yield();
    co_return;
  };
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        std::vector<asio::awaitable<void>> tasks;
        tasks.push_back(meet());
        tasks.push_back(meet());
        auto outcomes = co_await async::when_all(std::move(tasks), async::Placement::own_strands);
        finished = outcomes[0].has_value() && outcomes[1].has_value();
      },
      asio::detached);
  std::thread other([&io] { io.run(); });
  io.run();
  other.join();
  EXPECT_TRUE(finished);
}

// A source of `count` numbers that yields on every call.
struct Numbers {
  int next_value = 0;
  int count;
  asio::awaitable<std::optional<int>> operator()() {
    co_await yield_a_few(1);
    if (next_value == count) co_return std::nullopt;
    co_return next_value++;
  }
};

TEST(BoundedForEach, NeverRunsMoreThanTheLimitAndEndsAfterEveryBody) {
  for (const std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{32}}) {
    SCOPED_TRACE(limit);
    std::atomic<int> alive{0};
    std::atomic<int> wrong{0};
    std::atomic<int> bodies{0};
    run_parents(16, 4, [&](int) -> asio::awaitable<void> {
      std::size_t in_progress = 0;
      std::size_t most = 0;
      int ran = 0;
      co_await async::bounded_for_each(limit, Numbers{0, 100}, [&](int value) -> asio::awaitable<void> {
        most = std::max(most, ++in_progress);
        ++ran;
        co_await child(kind_of(value) == Kind::now ? Kind::now : Kind::late, value, alive);
        --in_progress;
        ++bodies;
      });
      if (in_progress != 0 || ran != 100 || most > limit) ++wrong;
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(bodies.load(), 16 * 100);
    EXPECT_EQ(alive.load(), 0);
  }
}

TEST(BoundedForEach, AFailingBodyStopsTheIntakeAndIsRethrownAfterTheOthersEnded) {
  std::atomic<int> wrong{0};
  run_parents(32, 4, [&](int) -> asio::awaitable<void> {
    int started = 0;
    int ended = 0;
    try {
      co_await async::bounded_for_each(4, Numbers{0, 1000}, [&](int value) -> asio::awaitable<void> {
        ++started;
        co_await yield_a_few(1 + value % 3);
        ++ended;
        if (value == 10) throw std::runtime_error("body failed");
      });
      ++wrong;
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) != "body failed") ++wrong;
    }
    if (started != ended || started > 20) ++wrong;
  });
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BoundedForEach, CancellingTheCallerStopsTheIntakeButNoBody) {
  std::atomic<int> wrong{0};
  run_parents(64, 4, [&](int parent) -> asio::awaitable<void> {
    int started = 0;
    int ended = 0;
    auto loop = [&]() -> asio::awaitable<void> {
      co_await async::bounded_for_each(8, Numbers{0, 1'000'000}, [&](int) -> asio::awaitable<void> {
        ++started;
        co_await yield_a_few(3);
        ++ended;
      });
    };
    auto first = co_await async::race(loop(), yield_a_few(2 + parent % 5));
    if (first.index() != 1 || started != ended || started == 0) ++wrong;
  });
  EXPECT_EQ(wrong.load(), 0);
}

namespace strands {

using PlainStrand = async::IoStrand;

// Strands over an io_context are made over its concrete executor (held in place by the type-erased
// executor, no heap copy per wait), and stay strands: run by four threads, the handlers of one
// never overlap. A strand over some other executor is still one over that executor.
TEST(Strands, OverAnIoContextAreOfItsConcreteExecutorAndRunOneHandlerAtATime) {
  asio::io_context io(4);
  const asio::any_io_executor plain = io.get_executor();
  const asio::any_io_executor nested = asio::make_strand(plain);
  std::atomic<int> spawned_on_plain{-1};
  async::spawn_detached(
      plain,
      [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        spawned_on_plain = executor.target<PlainStrand>() != nullptr ? 1 : 0;
      },
      [](const std::exception_ptr&) {});
  const std::vector<asio::any_io_executor> made = {async::new_strand(plain), async::serial_executor(plain),
                                                   async::independent_strand(plain),
                                                   async::independent_strand(async::new_strand(plain))};
  for (const auto& strand : made) {
    EXPECT_NE(strand.target<PlainStrand>(), nullptr);
    EXPECT_TRUE(async::runs_serially(strand));
  }
  const auto over_strand = async::new_strand(nested);
  EXPECT_EQ(over_strand.target<PlainStrand>(), nullptr);
  EXPECT_TRUE(async::runs_serially(over_strand));

  std::array<std::atomic<int>, 4> inside{};
  std::atomic<int> overlaps{0};
  std::atomic<int> ran{0};
  for (int i = 0; i < 4000; ++i) {
    const std::size_t which = static_cast<std::size_t>(i) % made.size();
    asio::post(made[which], [&, which] {
      if (inside[which].fetch_add(1) != 0) ++overlaps;
      std::this_thread::yield();
      --inside[which];
      ++ran;
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  EXPECT_EQ(spawned_on_plain.load(), 1);
  EXPECT_EQ(ran.load(), 4000);
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace strands

}  // namespace

// The pools are sized by the processors the process may run on, not by the machine's: a process
// confined to one processor counts one.
TEST(AvailableProcessors, FollowsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(async::available_processors(), static_cast<unsigned>(CPU_COUNT(&all)));

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned confined = async::available_processors();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(confined, 1U);
}
