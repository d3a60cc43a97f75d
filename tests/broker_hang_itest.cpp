// Brokers that hang instead of going away: a RabbitMQ node of the test's own frozen (SIGSTOP, its
// sockets open and silent) or blocking publishers (its memory alarm), first under the publisher
// alone, then under the built service while deposits flow. The connection lives through each hang,
// so no message may arrive twice; each hang is said at WARN within its time-out.
//
// The hangs last a few seconds (E2E_HANG_SECONDS, 3 unless set) and the service's broker URL asks
// for heartbeats every 10 s and a socket time-out of 1 s (E2E_AMQP_QUERY replaces that query; empty:
// the defaults), so that each case takes seconds; the measurements of long hangs set both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <fmt/ranges.h>

#include <cstdlib>
#include <iostream>
#include <map>

#include "caldreth/tests/log_capture.hpp"
#include "common/clients/amqp_publisher.hpp"
#include "ledger/program_ids.hpp"
#include "tests/deposit_e2e.hpp"
#include "tests/own_server.hpp"

namespace {

namespace asio = boost::asio;
using deposit_e2e::DepositWorld;
using deposit_e2e::eventually;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

std::size_t deposit_count() {
  const char* n = std::getenv("E2E_DEPOSITS");
  return n != nullptr && std::atoi(n) > 0 ? static_cast<std::size_t>(std::atoi(n)) : 20;
}

std::chrono::seconds hang_length() {
  const char* n = std::getenv("E2E_HANG_SECONDS");
  return std::chrono::seconds(n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 3);
}

std::string amqp_query() {
  const char* q = std::getenv("E2E_AMQP_QUERY");
  if (q == nullptr) return "?heartbeat=10&socket_timeout=1000";
  return *q == '\0' ? std::string() : fmt::format("?{}", q);
}

template <class T>
T must(std::expected<T, platform::Error> value, const char* what) {
  if (!value) throw std::runtime_error(fmt::format("{}: {}", what, value.error()));
  return std::move(*value);
}

void must(std::expected<void, platform::Error> value, const char* what) {
  if (!value) throw std::runtime_error(fmt::format("{}: {}", what, value.error()));
}

// A publisher on the test's own node with the given retry settings, and a queue of the test's that
// receives what it publishes with routing key 7.
std::optional<common::AmqpPublisher> publisher_and_queue(e2e::ServiceEnvironment& env, const std::string& queue,
                                                         common::AmqpPublishRetry retry) {
  const std::string exchange = env.broker().name("intents");
  auto publisher = env.run([&]() -> asio::awaitable<std::optional<common::AmqpPublisher>> {
    co_return must(co_await common::AmqpPublisher::create(env.broker().url() + "?heartbeat=10&socket_timeout=500",
                                                          exchange, common::ExchangeKind::direct(), {}),
                   "publisher");
  }());
  publisher->set_retry(std::move(retry));
  env.declare_queue(queue, exchange, "7");
  return publisher;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

// The two hangs, as the test's own node gets them and lets them go.
struct Hang {
  const char* name;
  void (*begin)(e2e::OwnServer&);
  void (*end)(e2e::OwnServer&);
  const char* warning;  // what the log says of it within its time-out
};

const Hang kFrozen{
    "frozen", [](e2e::OwnServer& s) { s.pause(); }, [](e2e::OwnServer& s) { s.resume(); },
    "No verdict from the broker for "};
const Hang kMemoryAlarm{
    "memory alarm", [](e2e::OwnServer&) { amqp_itest::rabbitmqctl("set_vm_memory_high_watermark 0"); },
    [](e2e::OwnServer&) { amqp_itest::rabbitmqctl("set_vm_memory_high_watermark 0.4"); },
    "WARN platform::amqp: broker blocked publishing: "};

// Twenty publishes start while the broker is frozen for three seconds; a verdict then takes seconds
// instead of milliseconds, far beyond the least time an attempt waits. Each message is confirmed
// and queued once: the late verdicts were awaited on their channel, nothing was published again.
// A method the frozen broker does not answer (a channel to open) fails within the socket time-out.
TEST(BrokerHang, LateConfirmationsOfAFrozenBrokerAreAwaitedNotPublishedAgain) {
  e2e::OwnServer rabbitmq("rabbitmq");
  rabbitmq.export_to_environment();
  e2e::ServiceEnvironment env({.own_vhost = false, .database = false});
  caldreth_test::LogCapture logs("info");
  const std::string queue = env.broker().name("seen");
  common::AmqpPublishRetry retry;
  retry.confirm_timeout = 1s;
  retry.keep_trying_for = 30s;
  retry.backoff = {100ms};
  auto publisher = publisher_and_queue(env, queue, retry);
  std::size_t failed = 0;
  std::optional<std::chrono::steady_clock::duration> channel_failed_after;
  std::string channel_error;
  env.run([&]() -> asio::awaitable<int> {
    must(co_await publisher->publish_message("warm-up", std::string("7")), "warm-up");
    const auto ex = co_await asio::this_coro::executor;
    auto other = must(common::AmqpConnection::create(ex, env.broker().url() + "?heartbeat=10&socket_timeout=500",
                                                     std::nullopt, std::nullopt),
                      "connection");
    must(co_await other.get_channel(), "a channel before the freeze");
    rabbitmq.pause();
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          const auto start = std::chrono::steady_clock::now();
          auto channel = co_await other.get_channel();
          if (!channel) {
            channel_failed_after = std::chrono::steady_clock::now() - start;
            channel_error = channel.error().to_string();
          }
        },
        asio::detached);
    std::size_t done = 0;
    for (int i = 0; i < 20; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto sent = co_await publisher->publish_message(fmt::format("m{}", i), std::string("7"));
            if (!sent) ++failed;
            ++done;
          },
          asio::detached);
    }
    co_await pause_for(3s);
    rabbitmq.resume();
    for (int i = 0; i < 600 && done < 20; ++i) co_await pause_for(50ms);
    EXPECT_EQ(done, 20u);
    co_return 0;
  }());
  EXPECT_EQ(failed, 0u);
  std::map<std::string, int> seen;
  for (const auto& body : env.take_messages(queue, 100, 3s)) ++seen[body];
  EXPECT_EQ(seen.size(), 21u) << fmt::format("{}", seen);
  for (const auto& [body, times] : seen) EXPECT_EQ(times, 1) << body;
  const auto lines = logs.lines();
  EXPECT_THAT(lines, Contains(HasSubstr("WARN platform::amqp: No verdict from the broker for ")));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Publish not confirmed (attempt"))));
  EXPECT_LT(channel_failed_after.value_or(1h), 2s);
  EXPECT_THAT(channel_error, HasSubstr("no answer from the broker within 500 ms"));
}

// The broker blocks publishing (its memory alarm) for longer than a publish may take: the block is
// said once at WARN, each publish ends within its time (none holds its caller until the alarm is
// over), and nothing arrives twice once the broker takes publishes again; one published after that
// is confirmed as usual.
TEST(BrokerHang, ABlockedBrokerIsSaidOnceAndAPublishEndsWithinItsTime) {
  e2e::OwnServer rabbitmq("rabbitmq");
  rabbitmq.export_to_environment();
  e2e::ServiceEnvironment env({.own_vhost = false, .database = false});
  caldreth_test::LogCapture logs("info");
  const std::string queue = env.broker().name("seen");
  common::AmqpPublishRetry retry;
  retry.confirm_timeout = 500ms;
  retry.keep_trying_for = 2s;
  retry.backoff = {100ms};
  auto publisher = publisher_and_queue(env, queue, retry);
  std::vector<std::string> errors;
  std::chrono::steady_clock::duration longest{};
  env.run([&]() -> asio::awaitable<int> {
    must(co_await publisher->publish_message("warm-up", std::string("7")), "warm-up");
    kMemoryAlarm.begin(rabbitmq);
    std::size_t done = 0;
    const auto ex = co_await asio::this_coro::executor;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto sent = co_await publisher->publish_message(fmt::format("m{}", i), std::string("7"));
            longest = std::max(longest, std::chrono::steady_clock::now() - start);
            if (!sent) errors.push_back(sent.error().to_string());
            ++done;
          },
          asio::detached);
    }
    for (int i = 0; i < 160 && done < 5; ++i) co_await pause_for(50ms);
    kMemoryAlarm.end(rabbitmq);
    EXPECT_EQ(done, 5u);
    must(co_await publisher->publish_message("after", std::string("7")), "after the alarm");
    co_return 0;
  }());
  EXPECT_LT(longest, 4s);
  EXPECT_FALSE(errors.empty());
  for (const auto& e : errors) {
    EXPECT_THAT(e, HasSubstr("[AmqpPublisherClient] Failed to publish message to amqp due to: "));
    EXPECT_THAT(e, testing::AnyOf(HasSubstr("not sent within 2 s: the broker blocked publishing: "),
                                  HasSubstr("no confirmation from the broker within 2 s")));
  }
  std::map<std::string, int> seen;
  for (const auto& body : env.take_messages(queue, 100, 3s)) ++seen[body];
  EXPECT_EQ(seen["warm-up"], 1);
  EXPECT_EQ(seen["after"], 1);
  for (const auto& [body, times] : seen) EXPECT_EQ(times, 1) << body;
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find(kMemoryAlarm.warning) != std::string::npos; }),
            1);
}

// What the intent queue and the database hold for each deposit of a case.
class Forwarding {
 public:
  Forwarding(DepositWorld& world, std::string name) : world_(world), name_(std::move(name)) {
    for (std::size_t i = 0; i < deposit_count(); ++i) {
      deposits_.push_back({world_.add_receiver(), deposit_e2e::deposit_tx(fmt::format("{}-deposit-{}", name_, i))});
    }
  }

  [[nodiscard]] std::size_t size() const { return deposits_.size(); }

  // Deposits [from, to).
  void publish(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < std::min(to, deposits_.size()); ++i) {
      world_.publish_deposit(deposits_[i].receiver, deposits_[i].tx_id, "span-" + deposits_[i].tx_id);
    }
  }

  [[nodiscard]] std::size_t rows() { return world_.request_rows().size(); }
  [[nodiscard]] std::size_t announced() const { return intents_.size(); }

  void collect_intents(std::chrono::milliseconds wait) {
    for (auto& body : world_.env.take_messages(world_.intent_queue, 1000, wait)) {
      ++intents_[std::string(boost::json::parse(body).at("request_account_address").as_string())];
    }
  }

  // Until every deposit has its row and an intent, or was raised as not announced (`critical`);
  // then a little longer, for a second copy.
  void wait_until_settled(const e2e::ServiceProcess& service, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      collect_intents(500ms);
      if (intents_.size() + critical(service) >= deposits_.size() && rows() >= deposits_.size()) break;
    }
    std::this_thread::sleep_for(1s);
    collect_intents(1s);
  }

  static std::size_t critical(const e2e::ServiceProcess& service) {
    return deposit_test::lines_with(service.lines(), "CRITICAL: Failed to publish withdrawal intent").size();
  }

  // Every deposit forwarded once (its row and one intent) or, where the hang outlasted the publish
  // budget, raised as not announced (its CRITICAL line names its receiver; one whose intent had been
  // written before the broker said it blocks may still arrive later); no intent twice.
  void expect_once(const e2e::ServiceProcess& service, std::chrono::milliseconds said_after) {
    std::map<std::string, std::string> row_of;
    for (const auto& row : world_.request_rows()) row_of[row[9]] = row[0];
    std::size_t once = 0;
    std::size_t lost = 0;
    std::size_t twice = 0;
    std::size_t silent = 0;
    std::vector<std::string> problems;
    const auto raised_lines = deposit_test::lines_with(service.lines(), "CRITICAL: Failed to publish withdrawal intent");
    for (const auto& d : deposits_) {
      const auto row = row_of.find(d.tx_id);
      const std::size_t announced = row == row_of.end() ? 0 : intents_[row->second];
      once += row != row_of.end() && announced == 1 ? 1 : 0;
      lost += row == row_of.end() || announced == 0 ? 1 : 0;
      twice += announced > 1 ? 1 : 0;
      const bool raised = std::any_of(raised_lines.begin(), raised_lines.end(), [&](const std::string& line) {
        return line.find(d.receiver.address.to_string()) != std::string::npos;
      });
      silent += (row == row_of.end() || announced == 0) && !raised ? 1 : 0;
      if (row == row_of.end() || announced != 1) {
        problems.push_back(fmt::format("{}: {} row, {} intents", d.tx_id, row == row_of.end() ? 0 : 1, announced));
      }
    }
    std::cout << fmt::format(
        "[broker hang] {}: {} deposits, forwarded once {}, not announced {} (lost silently {}), CRITICAL lines {}, "
        "intent twice {}, hang said after {} ms\n",
        name_, deposits_.size(), once, lost, silent, raised_lines.size(), twice, said_after.count());
    const std::string detail = fmt::format("{}\n{}", fmt::join(problems, "\n"), service.output());
    EXPECT_EQ(twice, 0u) << detail;
    EXPECT_EQ(silent, 0u) << detail;
    if (hang_length() < 50s) {
      EXPECT_EQ(once, deposits_.size()) << detail;
    }
  }

 private:
  struct Deposit {
    deposit_e2e::Receiver receiver;
    std::string tx_id;
  };
  DepositWorld& world_;
  std::string name_;
  std::vector<Deposit> deposits_;
  std::map<std::string, std::size_t> intents_;
};

// The service forwards deposits while its broker hangs for a while: it waits the hang out on the
// same connection and forwards every deposit once; the hang is said. The deposits would all be
// through before a hang could begin, so the withdraws of all but the first two are held on the
// ledger until the hang has begun: their rows and intents come while it lasts.
void deposits_through_a_hang(const Hang& hang) {
  e2e::OwnServer rabbitmq("rabbitmq");
  rabbitmq.export_to_environment();
  DepositWorld world;
  Forwarding c(world, hang.name);
  auto service = world.start({{"AMQP_URL", world.env.broker().url() + amqp_query()}});
  c.publish(0, 2);
  // Once an intent is through, the publisher's connection and channel are open: the hang meets
  // publishes waiting for their verdicts.
  ASSERT_TRUE(eventually(
      [&] {
        c.collect_intents(100ms);
        return c.announced() >= 1;
      },
      60s))
      << service->output();
  // As many as the service takes in at once (its prefetch); a larger case keeps a backlog queued.
  const std::size_t in_flight = std::min<std::size_t>(c.size() - 2, 32);
  world.node.hold_next_transactions(in_flight, std::nullopt, ledger::kDepositForwarderProgramId);
  c.publish(2, c.size());
  ASSERT_TRUE(eventually([&] { return world.withdraws().size() >= 2 + in_flight; }, 60s)) << service->output();
  hang.begin(rabbitmq);
  world.node.release_held_transactions();
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> said_after;
  while (std::chrono::steady_clock::now() - start < hang_length()) {
    if (!said_after && !deposit_test::lines_with(service->lines(), hang.warning).empty()) {
      said_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(50ms);
  }
  hang.end(rabbitmq);
  c.wait_until_settled(*service, hang_length() + 120s);
  EXPECT_TRUE(said_after.has_value()) << "not said while it lasted: " << hang.warning << "\n" << service->output();
  c.expect_once(*service, said_after.value_or(std::chrono::milliseconds(-1)));
}

TEST(BrokerHangE2e, FrozenBrokerWhileDepositsFlow) { deposits_through_a_hang(kFrozen); }

TEST(BrokerHangE2e, BrokerMemoryAlarmWhileDepositsFlow) { deposits_through_a_hang(kMemoryAlarm); }

}  // namespace
