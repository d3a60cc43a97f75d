// Deposits through the built service: consumed from the broker, forwarded on the ledger node
// double, recorded in PostgreSQL and ClickHouse and announced on the intent exchange.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/deposit_e2e.hpp"

namespace {

using deposit_e2e::DepositWorld;
using deposit_e2e::eventually;
using deposit_e2e::lines_with;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(DepositE2e, ADepositIsForwarded) {
  DepositWorld world;
  world.make_clickhouse_table();
  const auto receiver = world.add_receiver();
  auto service = world.start();
  const std::string tx = deposit_e2e::deposit_tx("deposit-e2e-forwarded");
  world.publish_deposit(receiver, tx, "span-forwarded");

  const auto intents = world.env.take_messages(world.intent_queue, 1);
  ASSERT_EQ(intents.size(), 1u) << service->output();

  // The subsidy: paid to the receiver's USDC account and recorded with its transfer.
  EXPECT_EQ(
      world.node.token_balance(testing::associated_token_address(receiver.address, common::quorix_rpc_pool::kUsdcMint)),
      ledger::U256(1'500'000));
  const auto subsidies = world.subsidy_rows();
  ASSERT_EQ(subsidies.size(), 1u);
  EXPECT_THAT(subsidies[0],
              ElementsAre(receiver.address.to_string(), std::string(common::quorix_rpc_pool::kUsdcMintText), "1500000",
                          world.node.transactions().at(0).signature.to_string(), "8453", tx));

  // The withdraw, its PENDING row and the request account it opened.
  const auto withdraws = world.withdraws();
  ASSERT_EQ(withdraws.size(), 1u);
  // The row's mark of an intent not yet published is cleared after the publish is confirmed,
  // which may be a moment after the intent reached the queue.
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(eventually([&] {
    rows = world.request_rows();
    return rows.size() == 1 && rows[0].size() > 6 && rows[0][6] == "NULL";
  })) << service->output();
  const auto request = ledger::Pubkey::from_str(rows[0][0]).value();
  const auto account = world.node.account(request);
  ASSERT_TRUE(account);
  std::int64_t valid_till = 0;
  std::memcpy(&valid_till, account->data.data() + 176, 8);
  EXPECT_THAT(rows[0],
              ElementsAre(request.to_string(), receiver.address.to_string(), withdraws[0].signature.to_string(), "8453",
                          "PENDING", std::to_string(valid_till), "NULL", "0", "NULL", tx));

  // The intent: the request account's bytes, routed by the chain id (the test queue is bound with
  // 8453 only).
  const auto json = boost::json::parse(intents[0]).as_object();
  EXPECT_EQ(json.at("type").as_string(), "Withdrawal");
  EXPECT_EQ(json.at("request_account_address").as_string(), request.to_string());
  EXPECT_EQ(json.at("quorix_tx_hash").as_string(), withdraws[0].signature.to_string());
  std::vector<std::uint8_t> bytes;
  for (const auto& v : json.at("request_account_data").as_array()) bytes.push_back(v.to_number<std::uint8_t>());
  EXPECT_EQ(bytes, account->data);

  // The ClickHouse deposit row, written by a detached task.
  std::vector<boost::json::object> events;
  ASSERT_TRUE(eventually([&] {
    events = world.clickhouse_rows();
    return !events.empty();
  })) << service->output();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("event_type").as_string(), "DEPOSIT");
  EXPECT_EQ(events[0].at("quorix_tx_id").as_string(), tx);
  EXPECT_EQ(events[0].at("destination_chain_id").to_number<std::uint32_t>(), 8453u);
  EXPECT_EQ(events[0].at("multichain_receiver_pda").as_string(), receiver.address.to_string());
  EXPECT_EQ(events[0].at("destination_address").as_string(), receiver.destination);
  EXPECT_EQ(events[0].at("mint_address").as_string(), deposit_e2e::kMint.to_string());
  EXPECT_EQ(events[0].at("deposit_amount_raw").as_string(), "2500000");
  EXPECT_EQ(events[0].at("network").as_string(), "devnet");

  EXPECT_EQ(world.slack.post_count(), 0u) << service->output();
  EXPECT_THAT(service->lines(),
              ::testing::Contains(fmt::format("INFO {}: Successfully processed deposit for PDA {}, tx "
                                              "signature: {}",
                                              deposit_e2e::kRoad, receiver.address, withdraws[0].signature)));
}

TEST(DepositE2e, TheSameDepositTwiceIsOneWithdrawal) {
  DepositWorld world;
  const auto receiver = world.add_receiver();
  auto service = world.start();
  world.publish_deposit(receiver, deposit_e2e::deposit_tx("deposit-e2e-twice"), "span-twice-1");
  ASSERT_EQ(world.env.take_messages(world.intent_queue, 1).size(), 1u) << service->output();
  // The first delivery is done once its row no longer waits for the intent (a copy that comes
  // while it is in flight is dropped as a duplicate, which is not what this test is about).
  ASSERT_TRUE(eventually([&] {
    const auto rows = world.request_rows();
    return rows.size() == 1 && rows[0][6] == "NULL";
  })) << service->output();
  // Delivered again (the indexer republished it): settled without a second withdrawal.
  world.publish_deposit(receiver, deposit_e2e::deposit_tx("deposit-e2e-twice"), "span-twice-2");
  ASSERT_TRUE(service->wait_for_line("Deposit already processed (withdrawal request exists)")) << service->output();

  EXPECT_EQ(world.withdraws().size(), 1u);
  EXPECT_EQ(world.request_rows().size(), 1u);
  EXPECT_EQ(world.subsidy_rows().size(), 1u);
  EXPECT_TRUE(world.env.take_messages(world.intent_queue, 1, 1s).empty());
}

TEST(DepositE2e, ReplayModeSkipsAnEmptyReceiverAndTriesOnce) {
  DepositWorld world;
  const auto empty = world.add_receiver(0);
  const auto refused = world.add_receiver();
  auto service = world.start({{"REPLAY_MODE", "true"}});

  world.publish_deposit(empty, deposit_e2e::deposit_tx("deposit-e2e-replay-empty"), "span-replay-empty");
  ASSERT_TRUE(service->wait_for_line("Replay mode: receiver ATA has zero balance, skipping historical deposit replay"))
      << service->output();
  EXPECT_EQ(world.node.call_count("sendTransaction"), 0u);

  world.node.fail_next_transactions(boost::json::string("AccountInUse"), 1, ledger::kDepositForwarderProgramId);
  world.publish_deposit(refused, deposit_e2e::deposit_tx("deposit-e2e-replay-refused"), "span-replay-refused");
  ASSERT_TRUE(service->wait_for_line("Replay mode: withdrawal attempt failed, acknowledging without retry"))
      << service->output();
  // One attempt, no subsidy, no alert, and the delivery acknowledged (never handed back).
  EXPECT_EQ(world.node.call_count("sendTransaction"), 1u);
  EXPECT_TRUE(world.subsidy_rows().empty());
  EXPECT_TRUE(world.request_rows().empty());
  EXPECT_EQ(world.slack.post_count(), 0u) << service->output();
  EXPECT_TRUE(lines_with(service->lines(), "Failed to process envelope").empty()) << service->output();
  EXPECT_EQ(lines_with(service->lines(), "Replay mode: skipping subsidy for historical deposit replay").size(), 1u);
}

}  // namespace
