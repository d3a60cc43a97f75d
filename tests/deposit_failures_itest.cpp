// Deposits through the built service when a peer fails: a withdraw the ledger refuses, a subsidy
// payer without USDC, a ledger node that fails for a while.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "caldreth/processors/withdrawal_builder.hpp"
#include "ledger/program_ids.hpp"
#include "tests/deposit_e2e.hpp"

namespace {

using deposit_e2e::DepositWorld;
using deposit_e2e::eventually;
using deposit_e2e::lines_with;
using ::testing::HasSubstr;
using ::testing::Not;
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

// Deposits that could never be recorded: two whose transaction id is its signature with base58
// text appended, and one whose receiver is mapped to a destination longer than the request
// account's field. Each is refused before anything is paid or sent, with a short warning, and
// reported as dropped (a CRITICAL line and a "Deposit Dropped" alert naming the field, its value
// cut short, and saying that nothing was paid): its funds sit in the receiver, and a replay of
// the same envelope is refused again. The next usable deposit is forwarded as ever.
TEST(DepositE2e, ADepositWhoseIdIsNoSignatureIsNotPaid) {
  DepositWorld world;
  const auto first = world.add_receiver();
  const auto second = world.add_receiver();
  const auto receiver = world.add_receiver();
  const deposit_e2e::Receiver far{deposit_test::public_key(0x7e), "0x" + std::string(127, 'f')};
  world.env.database().sql(
      "INSERT INTO multichain_receiver_devnet (pda_address, destination_address, chain_id) VALUES ($1, $2, $3)",
      far.address.to_string(), far.destination, static_cast<std::int32_t>(deposit_e2e::kChainId));
  auto service = world.start();
  const std::string signature = deposit_e2e::deposit_tx("deposit-e2e-long-id");
  const std::string far_tx = deposit_e2e::deposit_tx("deposit-e2e-long-destination");
  world.publish_deposit(first, signature + std::string(3 << 10, 'z'), "span-long-id-1");
  world.publish_deposit(second, signature + std::string(900 << 10, 'z'), "span-long-id-2");
  world.publish_deposit(far, far_tx, "span-long-destination");
  world.publish_deposit(receiver, signature, "span-usable");
  ASSERT_EQ(world.env.take_messages(world.intent_queue, 1).size(), 1u) << service->output();

  EXPECT_EQ(lines_with(service->lines(), "Unusable deposit envelope, acknowledging without processing: quorix_tx_id is "
                                         "not a transaction signature value=" + signature)
                .size(),
            2u);
  EXPECT_EQ(lines_with(service->lines(), "Unusable mapping, acknowledging without processing: destination_address is "
                                         "longer than 128 bytes deposit_tx=" + far_tx)
                .size(),
            1u);
  // Reported as dropped, the ids and the destination cut short.
  const auto dropped = lines_with(service->lines(), "CRITICAL: Deposit ");
  ASSERT_EQ(dropped.size(), 3u) << service->output().substr(0, 20000);
  for (const auto& line : dropped) {
    EXPECT_THAT(line, HasSubstr("was dropped without processing and is NOT forwarded")) << line;
    EXPECT_THAT(line, HasSubstr("Nothing was paid or sent for it")) << line;
    EXPECT_LT(line.size(), 2048u) << line;
  }
  EXPECT_EQ(lines_with(dropped, "quorix_tx_id is not a transaction signature").size(), 2u);
  EXPECT_EQ(lines_with(dropped, "Deposit " + far_tx + " was dropped without processing and is NOT forwarded: "
                                "destination_address is longer than 128 bytes").size(),
            1u);
  // One subsidy and one withdraw, both of the usable deposit.
  EXPECT_EQ(world.withdraws().size(), 1u);
  EXPECT_EQ(world.subsidy_rows().size(), 1u);
  EXPECT_EQ(world.request_rows().size(), 1u);
  std::size_t longest = 0;
  for (const auto& line : service->lines()) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 16u << 10);

  ASSERT_TRUE(eventually([&] { return world.slack.post_count() >= 3; })) << service->output().substr(0, 20000);
  std::this_thread::sleep_for(200ms);
  const auto texts = world.slack_texts();
  ASSERT_EQ(texts.size(), 3u);
  std::size_t by_id = 0;
  for (const auto& text : texts) {
    EXPECT_THAT(text, HasSubstr("*Error Type:* `Deposit Dropped`"));
    EXPECT_THAT(text, HasSubstr("Nothing was paid or sent"));
    EXPECT_LT(text.size(), 4096u);
    if (text.find("refused_field: quorix_tx_id") != std::string::npos) {
      ++by_id;
      EXPECT_THAT(text, HasSubstr("deposit_tx_signature: " + signature + "zzz"));
      EXPECT_THAT(text, HasSubstr(" more bytes)"));
    } else {
      EXPECT_THAT(text, HasSubstr(fmt::format("deposit_tx_signature: {}\nmultichain_receiver_pda: {}\nchain_id: {}\n"
                                              "refused_field: destination_address\ndestination_address: {}",
                                              far_tx, far.address, deposit_e2e::kChainId, far.destination)));
    }
  }
  EXPECT_EQ(by_id, 2u);
}

// The subsidy table refuses every row while the rest of the database works: the subsidy and the
// withdraw land, and the withdrawal's row is held back while the subsidy's cannot be written, so
// every delivery is handed back. Given up after the last one, the deposit is reported as what it
// is: a landed withdraw (its request and transaction named) with no row and no intent, not a
// deposit left unforwarded. Replayed once the table takes rows again, it records the withdrawal
// (row and intent) and the landed subsidy, and pays nothing again.
TEST(DepositE2e, AWithdrawLandedWhileItsSubsidyCannotBeRecordedIsReportedAndRecordedByAReplay) {
  DepositWorld world;
  const auto receiver = world.add_receiver();
  world.refuse_inserts("subsidy_payments_devnet", "refuse_subsidy");
  auto service = world.start();
  const std::string tx = deposit_e2e::deposit_tx("deposit-e2e-unrecorded-subsidy");
  world.publish_deposit(receiver, tx, "span-unrecorded-subsidy");
  ASSERT_TRUE(service->wait_for_line("Exceeded max NACK retries (5). ACKing message to drop.")) << service->output();

  const auto withdraws = world.withdraws();
  ASSERT_EQ(withdraws.size(), 1u) << service->output();
  const std::string withdraw = withdraws[0].signature.to_string();
  const std::string request_id = caldreth::deposit_request_id(tx, receiver.address);
  const std::string request = common::quorix_rpc_pool::QuorixRpcPool::get_withdrawal_request_pda(
                                  receiver.address, std::vector<std::uint8_t>(request_id.begin(), request_id.end()))
                                  .to_string();
  const auto is_withdraw = [&](const testing::LedgerNode::SentTransaction& t) {
    return t.signature == withdraws[0].signature;
  };
  const auto transactions = world.node.transactions();
  ASSERT_EQ(transactions.size(), 2u) << "the subsidy and the withdraw";
  const std::string subsidy =
      (is_withdraw(transactions[0]) ? transactions[1] : transactions[0]).signature.to_string();

  ASSERT_TRUE(service->wait_for_line("CRITICAL: Failed to record subsidy payment after 6 deliveries"))
      << service->output();
  EXPECT_TRUE(lines_with(service->lines(), "is NOT forwarded").empty()) << service->output();
  const auto reported = lines_with(service->lines(), "CRITICAL: Failed to record subsidy payment after 6 deliveries");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_THAT(reported[0], HasSubstr(fmt::format("for deposit {}, so its withdrawal request {} is not recorded either. "
                                                 "On-chain withdrawal exists (tx: {})",
                                                 tx, request, withdraw)));
  EXPECT_THAT(reported[0], HasSubstr(fmt::format("subsidy sent on-chain (tx: {})", subsidy)));
  EXPECT_TRUE(world.request_rows().empty());
  EXPECT_TRUE(world.subsidy_rows().empty());
  EXPECT_TRUE(world.env.take_messages(world.intent_queue, 1, 500ms).empty());
  // The alert names the request and its transaction, as for a withdrawal whose row was refused.
  const auto untracked = [&] {
    std::vector<std::string> out;
    for (const auto& text : world.slack_texts()) {
      if (text.find("*Error Type:* `DB Insert Failed`") != std::string::npos) out.push_back(text);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !untracked().empty(); }, 10s)) << service->output();
  const auto alert = untracked();
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_THAT(alert[0], HasSubstr(fmt::format("withdrawal_request_pda: {}\nquorix_tx_signature: {}\n"
                                              "multichain_receiver_pda: {}\nchain_id: {}\ndeposit_tx_signature: {}\n"
                                              "subsidy_tx_signature: {}",
                                              request, withdraw, receiver.address, deposit_e2e::kChainId, tx, subsidy)));
  for (const auto& text : world.slack_texts()) EXPECT_THAT(text, Not(HasSubstr("Deposit Dropped")));

  // Replayed with the table mended, by a service in replay mode.
  service->kill(SIGKILL);
  service->wait_for_exit();
  world.env.database().sql("DROP TRIGGER refuse_subsidy ON subsidy_payments_devnet");
  auto replay = world.start({{"REPLAY_MODE", "true"}});
  world.publish_deposit(receiver, tx, "span-unrecorded-subsidy-replay");
  ASSERT_EQ(world.env.take_messages(world.intent_queue, 1).size(), 1u) << replay->output();
  const auto rows = world.request_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], request);
  EXPECT_EQ(rows[0][2], withdraw);
  const auto subsidies = world.subsidy_rows();
  ASSERT_EQ(subsidies.size(), 1u) << replay->output();
  EXPECT_EQ(subsidies[0][3], subsidy);
  EXPECT_EQ(subsidies[0][5], tx);
  EXPECT_EQ(world.node.transactions().size(), 2u) << "nothing paid or sent again";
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
