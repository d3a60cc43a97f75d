/*
 * Runs one cycle of the withdrawal monitor against an unreachable database and checks the log
 * lines it leaves. A helper builds the repository, varying just the withdrawal requests table
 * name, and returns the captured lines. Both tests compare the whole list in order, so a batch
 * that stopped the cycle or changed place would show.
 */
#include "caldreth/processors/withdrawal_monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "caldreth/repository.hpp"
#include "caldreth/tests/log_capture.hpp"
#include "common/pg_pool.hpp"

namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const std::string kPrefix = "WARN caldreth::processors::withdrawal_monitor: Withdrawal monitor ";

// One cycle over a database that cannot be reached (every status query fails); its lines.
std::vector<std::string> cycle_lines(const std::string& withdrawal_requests_table) {
  caldreth_test::LogCapture log("caldreth::processors=info");
  asio::io_context context;
  // Pool creation is expected to succeed even so; the failure comes later, inside the batches.
  auto pool = common::create_pg_pool(context.get_executor(), "postgresql://caldreth@127.0.0.1:1/caldreth");
  EXPECT_TRUE(pool.has_value()) << pool.error().to_string();
  caldreth::MonitorServices services;
  services.repository = std::make_shared<caldreth::MultichainReceiverRepository>(
      std::move(*pool), "multichain_receiver_devnet", withdrawal_requests_table, "subsidy_payments_devnet");
  asio::co_spawn(context, caldreth::run_monitor_cycle(services), asio::detached);
  // Blocks until the detached cycle has finished, so the lines read next are complete.
  context.run();
  return log.lines();
}

TEST(WithdrawalMonitorCycle, EveryBatchThatFailsIsLoggedAndTheNextOneRuns) {
  const std::string& prefix = kPrefix;
  EXPECT_THAT(
      cycle_lines("withdrawal_requests_devnet"),
      ElementsAre(StartsWith(prefix + "pending processing failed: "),
                  StartsWith(prefix + "expired processing failed: "), StartsWith(prefix + "failed processing failed: "),
                  StartsWith(prefix + "claimed processing failed: "),
                  StartsWith(prefix + "claim_failed processing failed: ")));
}

TEST(WithdrawalMonitorCycle, RefusedTableNameFailsEachBatchWithItsMessage) {
  const std::string& prefix = kPrefix;
  // This text comes from the check of the name, not from a connection attempt. It is fixed, so
  // whole lines can be compared where the other test matches prefixes.
  const std::string refused = " processing failed: Invalid table name: withdrawal-requests";
  EXPECT_THAT(cycle_lines("withdrawal-requests"),
              ElementsAre(prefix + "pending" + refused, prefix + "expired" + refused, prefix + "failed" + refused,
                          prefix + "claimed" + refused, prefix + "claim_failed" + refused));
}

}  // namespace
