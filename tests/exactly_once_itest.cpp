// Every deposit forwarded exactly once, whatever fails on the way: the built service against the
// real PostgreSQL and RabbitMQ (servers of the test's own where a case takes them down) and the
// ledger node double, with N deposits per case for distinct receivers (E2E_DEPOSITS, 20 unless
// set). Each case ends when every deposit has its row and its intent, or at its time limit, and
// counts per deposit: forwarded once (one withdraw that landed, one row, one intent, at most one
// subsidy), lost (no withdraw, no row or no intent), doubled (a second withdraw or subsidy on the
// ledger) and repeated (the intent of its one request published twice, which only a broker that
// went down between storing a message and confirming it may cause). It prints the counts
// ("[exactly once] <case>: ...").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/ranges.h>

#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <set>

#include "caldreth/tests/pg_test_schema.hpp"
#include "ledger/program_ids.hpp"
#include "tests/deposit_e2e.hpp"
#include "tests/own_server.hpp"

namespace {

using deposit_e2e::DepositWorld;
using deposit_e2e::eventually;
using deposit_e2e::lines_with;
using deposit_e2e::Receiver;
using namespace std::chrono_literals;

std::size_t deposit_count() {
  const char* n = std::getenv("E2E_DEPOSITS");
  return n != nullptr && std::atoi(n) > 0 ? static_cast<std::size_t>(std::atoi(n)) : 20;
}

struct Deposit {
  Receiver receiver;
  std::string tx_id;
};

// What the ledger, the database and the intent queue hold for each deposit of a case.
class ExactlyOnce {
 public:
  ExactlyOnce(DepositWorld& world, std::string name) : world_(world), name_(std::move(name)) {
    for (std::size_t i = 0; i < deposit_count(); ++i) {
      deposits_.push_back({world_.add_receiver(), deposit_e2e::deposit_tx(fmt::format("{}-deposit-{}", name_, i))});
    }
  }

  [[nodiscard]] const std::vector<Deposit>& deposits() const { return deposits_; }

  // Publishes deposits [from, to) (all by default).
  void publish(std::size_t from = 0, std::size_t to = std::numeric_limits<std::size_t>::max()) {
    to = std::min(to, deposits_.size());
    for (std::size_t i = from; i < to; ++i) {
      world_.publish_deposit(deposits_[i].receiver, deposits_[i].tx_id, fmt::format("span-{}", deposits_[i].tx_id));
    }
  }

  [[nodiscard]] std::size_t rows() { return world_.request_rows().size(); }

  // Takes the intents that have come so far.
  void collect_intents(std::chrono::milliseconds wait = 200ms) {
    for (auto& body : world_.env.take_messages(world_.intent_queue, 1000, wait)) {
      const auto intent = boost::json::parse(body);
      ++intents_[std::string(intent.at("request_account_address").as_string())];
    }
  }

  // Waits until every deposit has its row and an intent, then for stragglers (a second intent).
  bool wait_until_forwarded(std::chrono::seconds limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      collect_intents(500ms);
      if (intents_.size() >= deposits_.size() && rows() >= deposits_.size()) break;
    }
    std::this_thread::sleep_for(1s);
    collect_intents(1s);
    return intents_.size() >= deposits_.size() && rows() >= deposits_.size();
  }

  struct Counts {
    std::size_t once = 0;
    std::size_t lost = 0;
    std::size_t doubled = 0;
    std::size_t repeated = 0;
    std::size_t subsidy_doubled = 0;  // of the doubled: a second subsidy, the withdraw once
    std::vector<std::string> problems;
  };

  Counts count() {
    Counts c;
    std::map<std::string, std::string> row_of;  // deposit -> request address
    for (const auto& row : world_.request_rows()) row_of[row[9]] = row[0];
    const auto transactions = world_.node.transactions();
    for (const auto& d : deposits_) {
      const auto usdc_account =
          testing::associated_token_address(d.receiver.address, common::quorix_rpc_pool::kUsdcMint);
      std::size_t withdrawn = 0;
      std::size_t subsidised = 0;
      for (const auto& tx : transactions) {
        if (!tx.landed || tx.err) continue;
        const auto& keys = tx.transaction.message.account_keys;
        const auto names = [&](const ledger::Pubkey& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
        if (names(ledger::kDepositForwarderProgramId)) {
          withdrawn += names(d.receiver.address) ? 1 : 0;
        } else if (names(usdc_account)) {
          ++subsidised;
        }
      }
      const auto row = row_of.find(d.tx_id);
      const std::size_t announced = row == row_of.end() ? 0 : intents_[row->second];
      const bool lost = withdrawn == 0 || row == row_of.end() || announced == 0;
      const bool doubled = withdrawn > 1 || subsidised > 1;
      c.subsidy_doubled += withdrawn <= 1 && subsidised > 1 ? 1 : 0;
      const bool repeated = announced > 1;
      c.repeated += repeated ? 1 : 0;
      if (!lost && !doubled && !repeated) {
        ++c.once;
        continue;
      }
      c.lost += lost ? 1 : 0;
      c.doubled += doubled ? 1 : 0;
      if (!lost && !doubled) ++c.once;
      c.problems.push_back(fmt::format("{}: {} withdraws, {} row, {} intents, {} subsidies", d.tx_id, withdrawn,
                                       row == row_of.end() ? 0 : 1, announced, subsidised));
    }
    return c;
  }

  // Counts, prints and checks: every deposit forwarded exactly once; an intent published twice
  // only where `repeats_allowed` (a broker restart: the one request's intent, which its executor
  // finds executed the second time).
  void expect_exactly_once(const std::string& output = {}, bool repeats_allowed = false) {
    const Counts c = count();
    std::cout << fmt::format("[exactly once] {}: {} deposits, forwarded once {}, lost {}, doubled {}, intent repeated {}\n",
                             name_, deposits_.size(), c.once, c.lost, c.doubled, c.repeated);
    const std::string problems = fmt::format("{}", fmt::join(c.problems, "\n"));
    EXPECT_EQ(c.once, deposits_.size()) << problems << "\n" << output;
    if (!repeats_allowed) {
      EXPECT_EQ(c.repeated, 0u) << problems << "\n" << output;
    }
  }

  // The same after a kill. A subsidy that the killed run had sent but not yet recorded (counted from
  // its output `killed`, as in flight at the kill) is found on the ledger by the run that takes
  // the deposit over, recorded and not paid again; every withdraw is still made once.
  void expect_exactly_once_after_kill(const std::string& killed, const std::string& output) {
    const Counts c = count();
    std::size_t in_flight = 0;
    for (const auto& d : deposits_) {
      const bool sent = killed.find(fmt::format("subsidy transfer to multichain receiver {}", d.receiver.address)) !=
                        std::string::npos;
      const bool recorded = killed.find(fmt::format("for deposit {}\n", d.tx_id)) != std::string::npos;
      in_flight += sent && !recorded ? 1 : 0;
    }
    std::cout << fmt::format(
        "[exactly once] {}: {} deposits, forwarded once {}, lost {}, doubled {} (subsidies paid again that were in flight "
        "at the kill: {} of {} in flight), intent repeated {}\n",
        name_, deposits_.size(), c.once, c.lost, c.doubled, c.subsidy_doubled, in_flight, c.repeated);
    const std::string problems = fmt::format("{}", fmt::join(c.problems, "\n"));
    EXPECT_EQ(c.lost, 0u) << problems << "\n" << output;
    EXPECT_EQ(c.doubled, 0u) << problems << "\n" << output;
    // An intent is not checked for repeats here: a run killed after the broker confirmed an intent
    // and before the row says so leaves the next delivery to publish it again (as after a broker
    // restart, the intent's executor finds the request executed the second time).
  }

 private:
  DepositWorld& world_;
  std::string name_;
  std::vector<Deposit> deposits_;
  std::map<std::string, std::size_t> intents_;  // request address -> intents seen
};

// The service's own log, for failure messages.
std::string output_of(const std::vector<const e2e::ServiceProcess*>& services) {
  std::string out;
  for (const auto* s : services) out += s->output();
  return out;
}

// The outage cases stand on the launcher's server keeping what it confirmed: a commit the client
// was told of is there after the server was stopped at once and started again. (With commits
// confirmed before their WAL was written, the last rows of a stopped server were lost, and the
// PostgreSQL outage case waited in vain for rows the service had written.)
TEST(ExactlyOnceE2e, AConfirmedCommitSurvivesTheLaunchersStopAndStart) {
  e2e::OwnServer postgres("postgres");
  postgres.export_to_environment();
  boost::asio::io_context io;
  caldreth_test::PgTestSchema schema(io, "own_server_itest");
  ASSERT_TRUE(schema.ready());
  schema.sql("CREATE TABLE confirmed (n integer PRIMARY KEY)");
  constexpr int kRows = 200;
  for (int n = 0; n < kRows; ++n) schema.sql("INSERT INTO confirmed VALUES ($1)", static_cast<std::int32_t>(n));
  postgres.stop();
  postgres.start();
  EXPECT_EQ(schema.sql("SELECT count(*)::text FROM confirmed")[0].raw(0), std::to_string(kRows));
}

// PostgreSQL goes away while deposits are being forwarded and comes back: the deliveries that
// meet the outage wait and come back, and every deposit is forwarded once.
TEST(ExactlyOnceE2e, PostgresqlDownForAWhile) {
  e2e::OwnServer postgres("postgres");
  postgres.export_to_environment();
  DepositWorld world;
  ExactlyOnce c(world, "pg-down");
  auto service = world.start({{"REDELIVERY_DELAYS", "1s,2s,3s,5s,8s"}});
  c.publish();
  ASSERT_TRUE(eventually([&] { return c.rows() >= c.deposits().size() / 3; }, 60s)) << service->output();
  postgres.stop();
  std::this_thread::sleep_for(3s);
  postgres.start();
  ASSERT_TRUE(c.wait_until_forwarded()) << service->output();
  c.expect_exactly_once(service->output());
}

// The ledger node refuses every connection for a while. A subsidy transfer can land while the
// connection it was sent on is reset and its look-up then fail: the delivery pays nothing more,
// and the next delivery of the deposit settles that transfer before it pays.
TEST(ExactlyOnceE2e, LedgerNodeRefusingConnectionsForAWhile) {
  DepositWorld world;
  ExactlyOnce c(world, "node-down");
  auto service = world.start({{"REDELIVERY_DELAYS", "1s,2s,3s,5s,8s"}});
  c.publish();
  ASSERT_TRUE(eventually([&] { return c.rows() >= c.deposits().size() / 3; }, 60s)) << service->output();
  world.node.refuse_connections();
  std::this_thread::sleep_for(3s);
  world.node.accept_connections();
  ASSERT_TRUE(c.wait_until_forwarded()) << service->output();
  c.expect_exactly_once(service->output());
}

// The broker restarts (its durable queues and persistent messages kept) while deposits are being
// forwarded: no intent is lost to it.
TEST(ExactlyOnceE2e, RabbitmqRestarted) {
  e2e::OwnServer rabbitmq("rabbitmq");
  rabbitmq.export_to_environment();
  DepositWorld world;
  ExactlyOnce c(world, "mq-restart");
  auto service = world.start();
  c.publish();
  ASSERT_TRUE(eventually([&] { return c.rows() >= c.deposits().size() / 3; }, 60s)) << service->output();
  rabbitmq.stop();
  std::this_thread::sleep_for(3s);
  rabbitmq.start();
  ASSERT_TRUE(c.wait_until_forwarded()) << service->output();
  c.expect_exactly_once(service->output(), /*repeats_allowed=*/true);
}

// The service is killed (SIGKILL) while withdraws are in flight, and started again: the ones that
// land late and the ones that never did are each forwarded once.
TEST(ExactlyOnceE2e, ServiceKilledMidFlightAndRestarted) {
  DepositWorld world;
  ExactlyOnce c(world, "kill");
  auto service = world.start();
  const std::size_t third = c.deposits().size() / 3;
  c.publish(0, third);
  ASSERT_TRUE(eventually([&] { return c.rows() >= third; }, 60s)) << service->output();
  // The withdraws of the others stay in flight: sent, not yet landed, when the service dies.
  world.node.hold_next_transactions(1000, std::nullopt, ledger::kDepositForwarderProgramId);
  const std::size_t sent = world.node.call_count("sendTransaction");
  c.publish(third);
  ASSERT_TRUE(world.node.wait_for_calls("sendTransaction", sent + 5, 60s)) << service->output();
  service->kill(SIGKILL);
  service->wait_for_exit();
  world.node.clear_scripts();
  const std::string before = service->output();

  service = world.start();
  // The ones in flight land while the new run works (their blockhashes are still valid).
  world.node.release_held_transactions();
  ASSERT_TRUE(c.wait_until_forwarded()) << before << service->output();
  c.expect_exactly_once_after_kill(before, before + service->output());
}

// 20 transactions land but no endpoint shows them for longer than a confirmation waits (yet less
// than a blockhash lasts): neither the withdraws nor the subsidies among them are made again.
TEST(ExactlyOnceE2e, LandedTransactionsInvisibleForAWhile) {
  DepositWorld world;
  world.node.set_block_interval(150ms);  // a blockhash lasts 22.5 s; a confirmation waits 15 s
  ExactlyOnce c(world, "unseen");
  auto service = world.start();
  world.node.hide_next_transactions(20, 18s);
  c.publish();
  ASSERT_TRUE(c.wait_until_forwarded(180s)) << service->output();
  c.expect_exactly_once(service->output());
}

// The broker deletes the queue under the consumer: the service notices, declares it again and
// forwards what is published afterwards.
TEST(ExactlyOnceE2e, QueueDeletedUnderTheConsumer) {
  DepositWorld world;
  ExactlyOnce c(world, "queue-deleted");
  auto service = world.start();
  const std::size_t half = c.deposits().size() / 2;
  c.publish(0, half);
  ASSERT_TRUE(eventually([&] { return c.rows() >= half; }, 60s)) << service->output();
  world.env.broker().delete_queue(world.env.queue_name());
  ASSERT_TRUE(service->wait_for_line("WARN caldreth: AMQP consumer stream ended, reconnecting in 2s"))
      << service->output();
  ASSERT_TRUE(service->wait_for_lines("Started consuming messages from", 2)) << service->output();
  c.publish(half);
  ASSERT_TRUE(c.wait_until_forwarded()) << service->output();
  c.expect_exactly_once(service->output());
}

// The database refuses the rows for a while after their withdraws landed: the deliveries come
// back and the rows are written from what the ledger holds, with one withdraw each.
TEST(ExactlyOnceE2e, RowInsertsRefusedForAWhile) {
  DepositWorld world;
  ExactlyOnce c(world, "insert-refused");
  world.refuse_inserts("withdrawal_requests_devnet", "refuse_insert");
  auto service = world.start();
  c.publish();
  ASSERT_TRUE(service->wait_for_lines("Failed to insert withdrawal request record for PDA", 4)) << service->output();
  world.env.database().sql("DROP TRIGGER refuse_insert ON withdrawal_requests_devnet");
  ASSERT_TRUE(c.wait_until_forwarded()) << service->output();
  c.expect_exactly_once(service->output());
  EXPECT_TRUE(lines_with(service->lines(), "CRITICAL").empty()) << service->output();
}

// Two instances consume one queue over one database, as an operator scales out; one of them is
// killed while its withdraws are in flight. The other takes its deliveries over.
TEST(ExactlyOnceE2e, TwoInstancesOneKilledMidFlight) {
  DepositWorld world;
  ExactlyOnce c(world, "two");
  auto first = world.start();
  auto second = world.start();
  c.publish();
  ASSERT_TRUE(eventually([&] { return c.rows() >= c.deposits().size() / 3; }, 60s))
      << output_of({first.get(), second.get()});
  world.node.hold_next_transactions(1000, std::nullopt, ledger::kDepositForwarderProgramId);
  ASSERT_TRUE(first->wait_for_line("Withdrawal transaction sent with signature", 60s)) << first->output();
  const std::size_t sent = world.node.call_count("sendTransaction");
  ASSERT_TRUE(world.node.wait_for_calls("sendTransaction", sent + 3, 60s)) << output_of({first.get(), second.get()});
  first->kill(SIGKILL);
  first->wait_for_exit();
  const std::string killed = first->output();
  world.node.clear_scripts();
  world.node.release_held_transactions();
  ASSERT_TRUE(c.wait_until_forwarded()) << output_of({first.get(), second.get()});
  c.expect_exactly_once_after_kill(killed, output_of({first.get(), second.get()}));
}

}  // namespace
