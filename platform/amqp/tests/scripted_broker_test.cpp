// The client against a broker whose frames the test orders: returns and acknowledgements that
// cover several messages, some of them given up already, and a broker that blocks publishing.
#include "platform/amqp/client.hpp"
#include "platform/amqp/tests/scripted_broker.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using platform::amqp::AmqpBrokerConnection;
using platform::amqp::AmqpConfirmation;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

template <class T>
T must(std::expected<T, platform::Error> value, const char* what) {
  if (!value) throw std::runtime_error(fmt::format("{}: {}", what, value.error().to_string()));
  return std::move(*value);
}

// Runs the coroutine to its end on a context of two threads.
template <class F>
void run(F make) {
  asio::io_context io;
  auto done = asio::co_spawn(io, make(), asio::use_future);
  std::thread a([&io] { io.run(); });
  std::thread b([&io] { io.run(); });
  const bool finished = done.wait_for(60s) == std::future_status::ready;
  io.stop();
  a.join();
  b.join();
  if (!finished) throw std::runtime_error("the test's coroutine did not finish");
  done.get();
}

asio::awaitable<std::shared_ptr<AmqpBrokerConnection>> connect(const amqp_test::ScriptedBroker& broker) {
  co_return must(co_await AmqpBrokerConnection::open(must(platform::amqp::parse_amqp_uri(broker.url()), "url")),
                 "connect");
}

asio::awaitable<AmqpConfirmation> publish(AmqpBrokerConnection& c, std::string body, std::chrono::milliseconds timeout) {
  platform::amqp::AmqpPublishOptions options{.mandatory = true, .immediate = false};
  platform::amqp::AmqpProperties properties;
  co_return must(co_await c.publish_confirmed("intents", "7", options, properties, std::move(body), timeout),
                 "publish");
}

// The verdict as a test compares it: "ok" or the error's text.
asio::awaitable<std::string> verdict(AmqpConfirmation& confirmation) {
  auto outcome = co_await confirmation.wait();
  co_return outcome ? std::string("ok") : outcome.error().to_string();
}

const std::string kReturned =
    "the broker returned the message as unroutable: 312 NO_ROUTE (exchange 'intents', routing key '7')";

// A return carries no delivery tag: it belongs to the message whose content it carries, whichever
// acknowledgement then covers it, and whether or not messages beside it were given up.
TEST(AmqpReturns, AReturnIsMatchedToTheMessageItCarries) {
  struct Case {
    std::string name;
    std::vector<std::string> bodies;   // published in this order on one channel, all to the same route
    std::size_t given_up = 0;          // the first ones wait 300 ms and are given up before any verdict
    std::string returned;              // the body the broker returns
    std::vector<std::pair<std::uint64_t, bool>> acks;  // then: delivery tag, multiple
    std::vector<std::string> expected;  // the verdicts of the messages not given up
  };
  const std::vector<Case> cases = {
      {"the return of a message given up, acknowledged with a later one", {"first", "second"}, 1, "first",
       {{2, true}}, {"ok"}},
      {"the return of the later one, acknowledged with one given up", {"first", "second"}, 1, "second",
       {{2, true}}, {kReturned}},
      {"a return ahead of the acknowledgement of earlier messages", {"a", "b", "c"}, 0, "c",
       {{2, true}, {3, false}}, {"ok", "ok", kReturned}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    amqp_test::ScriptedBroker broker;
    run([&]() -> asio::awaitable<void> {
      auto connection = co_await connect(broker);
      std::vector<AmqpConfirmation> waiting;
      for (std::size_t i = 0; i < c.bodies.size(); ++i) {
        auto confirmation = co_await publish(*connection, c.bodies[i], i < c.given_up ? 300ms : 10s);
        if (i < c.given_up) {
          const std::string gone = co_await verdict(confirmation);
          EXPECT_EQ(gone, "no confirmation from the broker within 300 ms");
        } else {
          waiting.push_back(std::move(confirmation));
        }
      }
      EXPECT_TRUE(broker.wait_for_publishes(c.bodies.size()));
      const std::uint16_t channel = broker.publishes().front().channel;
      broker.send_return(channel, 312, "NO_ROUTE", "intents", "7", c.returned);
      for (const auto& [tag, multiple] : c.acks) broker.send_ack(channel, tag, multiple);
      std::vector<std::string> verdicts;
      for (auto& confirmation : waiting) verdicts.push_back(co_await verdict(confirmation));
      EXPECT_EQ(verdicts, c.expected);
    });
  }
}

// The log lines of platform::amqp while it lives, as "LEVEL message".
class AmqpLines {
 public:
  AmqpLines() : state_(std::make_shared<State>()) {
    platform::log::Settings settings;
    settings.filter = platform::log::Filter::parse("platform::amqp=info").filter;
    settings.colours = false;
    settings.sink = [state = state_](std::string_view line) {
      line.remove_prefix(std::min(line.find(' '), line.size()));
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      const std::lock_guard lock(state->mutex);
      state->lines.emplace_back(line);
    };
    platform::log::install(std::move(settings));
  }
  ~AmqpLines() {
    platform::log::Settings quiet;
    quiet.colours = false;
    platform::log::install(std::move(quiet));
  }
  // The lines about the broker blocking, without their fields.
  [[nodiscard]] std::vector<std::string> blocking() const {
    const std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& line : state_->lines) {
      if (line.find("blocked publishing") == std::string::npos) continue;
      out.push_back(line.substr(0, line.find(" broker=")));
    }
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

asio::awaitable<void> until(const std::function<bool()>& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 500 && !done(); ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// A broker blocks every connection when it runs short of memory or disk, those that only consume
// too. The block is a warning only where it holds publishes back: on a connection that publishes,
// or once a publish has to wait for it. Elsewhere it is said at INFO.
TEST(AmqpBlocked, IsAWarningOnlyWhereItHoldsPublishesBack) {
  AmqpLines lines;
  amqp_test::ScriptedBroker broker;
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await connect(broker);
    broker.send_blocked("low on memory");
    co_await until([&] { return !lines.blocking().empty(); });
    EXPECT_THAT(lines.blocking(), ElementsAre("INFO platform::amqp: broker blocked publishing: low on memory"));

    // A publish now waits for the broker: that is worth a warning, once.
    auto held = co_await publish(*connection, "held", 300ms);
    auto again = co_await publish(*connection, "held too", 300ms);
    EXPECT_THAT(co_await verdict(held), HasSubstr("not sent within 300 ms: the broker blocked publishing: low on memory"));
    EXPECT_THAT(co_await verdict(again), HasSubstr("not sent within 300 ms"));
    broker.send_unblocked();
    co_await until([&] { return lines.blocking().size() >= 3; });

    // Once it has published, the connection is a publishing one: the next block is a warning at once.
    auto sent = co_await publish(*connection, "sent", 10s);
    EXPECT_TRUE(broker.wait_for_publishes(1));
    broker.send_ack(broker.publishes().front().channel, 1, false);
    EXPECT_EQ(co_await verdict(sent), "ok");
    broker.send_blocked("low on disk");
    co_await until([&] { return lines.blocking().size() >= 4; });
  });
  EXPECT_THAT(lines.blocking(), ElementsAre("INFO platform::amqp: broker blocked publishing: low on memory",
                                            "WARN platform::amqp: broker blocked publishing: low on memory",
                                            "INFO platform::amqp: broker unblocked publishing",
                                            "WARN platform::amqp: broker blocked publishing: low on disk"));
}

}  // namespace
