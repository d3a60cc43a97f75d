// Deposits through the built service when a peer fails: a withdraw the ledger refuses, a subsidy
// payer without USDC, a ledger node that fails for a while.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "ledger/program_ids.hpp"
#include "tests/deposit_e2e.hpp"

namespace {

using deposit_e2e::DepositWorld;
using deposit_e2e::eventually;
using deposit_e2e::lines_with;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Refused on every delivery: each one alerts and is handed back, until the sixth is dropped. The
// subsidy is paid once, on the first.
TEST(DepositE2e, AWithdrawRefusedOnChainIsRetriedThenDropped) {
  DepositWorld world;
  const auto receiver = world.add_receiver();
  world.node.fail_next_transactions(boost::json::parse(R"({"InstructionError": [1, "InvalidAccountData"]})"), 100,
                                    ledger::kDepositForwarderProgramId);
  auto service = world.start();
  const std::string tx = deposit_e2e::deposit_tx("deposit-e2e-refused");
  world.publish_deposit(receiver, tx, "span-refused");
  ASSERT_TRUE(service->wait_for_line("Exceeded max NACK retries (5). ACKing message to drop.")) << service->output();
  // The drop's own line comes just after the consumer's.
  ASSERT_TRUE(service->wait_for_line("CRITICAL: Deposit " + tx + " was dropped")) << service->output();

  EXPECT_EQ(world.withdraws().size(), 6u);
  EXPECT_EQ(lines_with(service->lines(),
                       "Failed to process envelope: Withdrawal failed: Withdrawal failed: Transaction "
                       "failed with error: InstructionError(1, InvalidAccountData)")
                .size(),
            6u)
      << service->output();
  // Dropped: a line and an alert that name the deposit and the manual step.
  EXPECT_EQ(lines_with(service->lines(),
                       "ERROR caldreth: CRITICAL: Deposit " + tx +
                           " was dropped after 6 failed deliveries and is NOT forwarded")
                .size(),
            1u)
      << service->output();
  ASSERT_TRUE(eventually([&] { return world.slack.post_count() >= 7; })) << service->output();
  // Posts are sent by tasks of their own, so the last failure's alert and the drop's may reach the
  // webhook in either order: the drop's is told by its type.
  auto texts = world.slack_texts();
  ASSERT_EQ(texts.size(), 7u);
  const auto dropped = std::stable_partition(texts.begin(), texts.end(), [](const std::string& text) {
    return text.find("*Error Type:* `Deposit Dropped`") == std::string::npos;
  });
  ASSERT_EQ(texts.end() - dropped, 1) << "exactly one drop alert";
  for (std::size_t i = 0; i < 6; ++i) EXPECT_THAT(texts[i], StartsWith(":x: *Withdrawal Transaction Failed* :x:"));
  EXPECT_THAT(texts[6], HasSubstr(fmt::format("deposit_tx_signature: {}\nmultichain_receiver_pda: "
                                              "{}\nchain_id: {}",
                                              tx, receiver.address, deposit_e2e::kChainId)));
  EXPECT_THAT(texts[6], HasSubstr("replay the deposit with the service in replay mode (REPLAY_MODE=true)"));
  EXPECT_EQ(world.subsidy_rows().size(), 1u);
  EXPECT_EQ(
      lines_with(service->lines(), "Subsidy already recorded for this deposit, skipping to avoid duplicate").size(),
      5u);
  EXPECT_TRUE(world.request_rows().empty());
  EXPECT_TRUE(world.env.take_messages(world.intent_queue, 1, 1s).empty());
}

// The subsidy payer holds no USDC: the withdrawal goes on without subsidy, and the subsidy alert
// is posted once, then held back while Slack accepted an alert less than 300 s ago.
TEST(DepositE2e, ASubsidyPayerWithoutFundsRaisesTheRateLimitedAlert) {
  DepositWorld world;
  world.node.set_token_balance(
      testing::associated_token_address(world.env.subsidy_payer().pubkey, common::quorix_rpc_pool::kUsdcMint),
      ledger::U256(0));
  // The ledger's answer names the lack of funds (a bare token program code would be retried).
  world.node.fail_next_transactions(boost::json::value{{"InstructionError", {1, "InsufficientFunds"}}}, 2,
                                    ledger::kTokenProgramId);
  const auto first = world.add_receiver();
  const auto second = world.add_receiver();
  // No low-balance alert of its own: it would hold the subsidy alert back too.
  auto service = world.start({{"SUBSIDY_BALANCE_ALERT_THRESHOLD", "0"}});

  const std::string first_tx = deposit_e2e::deposit_tx("deposit-e2e-unfunded-1");
  world.publish_deposit(first, first_tx, "span-unfunded-1");
  ASSERT_EQ(world.env.take_messages(world.intent_queue, 1).size(), 1u) << service->output();
  world.publish_deposit(second, deposit_e2e::deposit_tx("deposit-e2e-unfunded-2"), "span-unfunded-2");
  ASSERT_EQ(world.env.take_messages(world.intent_queue, 1).size(), 1u) << service->output();

  EXPECT_EQ(world.request_rows().size(), 2u);
  EXPECT_TRUE(world.subsidy_rows().empty());
  EXPECT_EQ(lines_with(service->lines(),
                       "CRITICAL: Subsidy transfer failed! Error: Transaction failed with error: "
                       "InstructionError(1, InsufficientFunds). Subsidy payer may have insufficient balance.")
                .size(),
            2u)
      << service->output();
  const auto texts = world.slack_texts();
  ASSERT_EQ(texts.size(), 1u) << service->output();
  EXPECT_THAT(texts[0], StartsWith(":rotating_light: *CRITICAL: Subsidy Transfer Failed* :rotating_light:"));
  EXPECT_THAT(texts[0], HasSubstr("deposit_tx: " + first_tx));
  EXPECT_EQ(lines_with(service->lines(), "Skipping Slack alert due to rate limiting").size(), 1u) << service->output();
}

// A deposit whose transaction id is its signature with base58 text appended could never be
// recorded: it is acknowledged with one short warning, and nothing is paid or sent for it. The
// next usable deposit is forwarded as ever.
TEST(DepositE2e, ADepositWhoseIdIsNoSignatureIsNotPaid) {
  DepositWorld world;
  const auto first = world.add_receiver();
  const auto second = world.add_receiver();
  const auto receiver = world.add_receiver();
  auto service = world.start();
  const std::string signature = deposit_e2e::deposit_tx("deposit-e2e-long-id");
  world.publish_deposit(first, signature + std::string(3 << 10, 'z'), "span-long-id-1");
  world.publish_deposit(second, signature + std::string(900 << 10, 'z'), "span-long-id-2");
  world.publish_deposit(receiver, signature, "span-usable");
  ASSERT_EQ(world.env.take_messages(world.intent_queue, 1).size(), 1u) << service->output();

  EXPECT_EQ(lines_with(service->lines(), "Unusable deposit envelope, acknowledging without processing: quorix_tx_id is "
                                         "not a transaction signature value=" + signature)
                .size(),
            2u);
  // One subsidy and one withdraw, both of the usable deposit.
  EXPECT_EQ(world.withdraws().size(), 1u);
  EXPECT_EQ(world.subsidy_rows().size(), 1u);
  EXPECT_EQ(world.request_rows().size(), 1u);
  std::size_t longest = 0;
  for (const auto& line : service->lines()) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 16u << 10);
  EXPECT_EQ(world.slack.post_count(), 0u);
}

// A peer's text of megabytes (a balance that is an 8 MiB string, quoted whole by the typed reader's
// error) reaches the log cut short: every line stays under 16 KiB, and the deposit goes on.
TEST(DepositE2e, HugePeerTextsMakeNoLongLines) {
  DepositWorld world;
  const auto receiver = world.add_receiver();
  auto service = world.start();
  const std::string huge(8 << 20, 'x');
  world.node.fail_next("getBalance", 1,
                       testing::LedgerNode::Failure::http(
                           200, R"({"jsonrpc":"2.0","result":{"context":{"slot":1},"value":")" + huge + R"("},"id":0})"));
  world.publish_deposit(receiver, deposit_e2e::deposit_tx("deposit-e2e-huge-texts"), "span-huge-texts");
  ASSERT_EQ(world.env.take_messages(world.intent_queue, 1).size(), 1u) << service->output().substr(0, 20000);
  std::size_t longest = 0;
  std::size_t cut = 0;
  for (const auto& line : service->lines()) {
    longest = std::max(longest, line.size());
    if (line.find("xxxx… (") != std::string::npos) ++cut;
  }
  std::cout << fmt::format("[huge peer texts] longest line {} bytes, {} lines cut\n", longest, cut);
  EXPECT_LT(longest, 16u << 10);
  EXPECT_EQ(cut, 1u);
}

// Every call fails for a while: the deliveries are handed back and the deposit is forwarded once
// the node answers again, with one withdrawal.
TEST(DepositE2e, ALedgerNodeThatFailsForAWhileAndRecovers) {
  DepositWorld world;
  const auto receiver = world.add_receiver();
  auto service = world.start();
  world.node.fail_next(testing::LedgerNode::kAnyMethod, 8, testing::LedgerNode::Failure::http(503, "overloaded"));
  world.publish_deposit(receiver, deposit_e2e::deposit_tx("deposit-e2e-flaky"), "span-flaky");

  ASSERT_EQ(world.env.take_messages(world.intent_queue, 1).size(), 1u) << service->output();
  EXPECT_GE(lines_with(service->lines(), "Failed to process envelope").size(), 1u) << service->output();
  EXPECT_EQ(world.withdraws().size(), 1u);
  const auto rows = world.request_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "PENDING");
  EXPECT_EQ(world.subsidy_rows().size(), 1u);
  EXPECT_TRUE(lines_with(service->lines(), "CRITICAL").empty()) << service->output();
}

}  // namespace
