// The subsidy transfer against the ledger node double and the Slack webhook double.
#include "caldreth/processors/subsidy_transfer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "caldreth/tests/deposit_test_support.hpp"

namespace {

using caldreth::SubsidyTransfer;
using caldreth::try_send_subsidy;
using deposit_test::BlockhashAdvancer;
using deposit_test::lines_with;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kDeposit = "DepositTx1111111111111111111111111111111111";
constexpr std::string_view kTarget = "caldreth::processors::multichain_deposit_processor: ";

class SubsidyTransferTest : public deposit_test::DepositTestBase {
 protected:
  std::optional<SubsidyTransfer> send(std::uint64_t amount, const common::quorix_rpc_pool::QuorixRpcPool& via) {
    return run(try_send_subsidy(via, attempts, amount, 7, std::string(kDeposit), receiver, *alerter, "devnet"));
  }
  std::optional<SubsidyTransfer> send(std::uint64_t amount) { return send(amount, *pool); }

  std::vector<std::string> subsidy_lines() const { return lines_with(log.lines(), kTarget); }

  static std::string line(std::string_view level, std::string_view text) {
    return fmt::format("{} {}{}", level, kTarget, text);
  }

  const ledger::Pubkey receiver = deposit_test::public_key(0x33);
  // Shared by the deliveries of a test, as by those of a run.
  caldreth::OpenSubsidyAttempts attempts;
};

TEST_F(SubsidyTransferTest, PaysTheReceiverOnce) {
  const auto transfer = send(1'500'000);
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->usdc_mint, common::quorix_rpc_pool::kUsdcMintText);
  EXPECT_EQ(transfer->amount, 1'500'000u);
  EXPECT_EQ(usdc_of(receiver), ledger::U256(1'500'000));
  EXPECT_EQ(usdc_of(deposit_test::public_key(deposit_test::kSubsidyPayerSeed)),
            ledger::U256(deposit_test::kSubsidyPayerUsdc - 1'500'000));
  const auto sent = node.transactions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].signature, transfer->signature);
  // Both payers sign: the fee payer first.
  EXPECT_EQ(sent[0].transaction.message.account_keys.at(0), deposit_test::public_key(deposit_test::kPayerSeed));
  EXPECT_THAT(
      subsidy_lines(),
      ElementsAre(line("INFO", fmt::format("Attempting 1.5 USDC subsidy transfer to multichain receiver {}", receiver)),
                  line("INFO", fmt::format("Subsidy transfer confirmed: {}", transfer->signature))));
  EXPECT_EQ(webhook.post_count(), 0u);
}

TEST_F(SubsidyTransferTest, NoSubsidyPayerMeansNoSubsidyAndNoLine) {
  const auto without = make_pool(false);
  EXPECT_EQ(send(1'000'000, *without), std::nullopt);
  EXPECT_TRUE(subsidy_lines().empty());
  EXPECT_EQ(node.call_count(), 0u);
}

// The confirmation gives up before the first transfer lands; the next attempt must find it
// instead of paying again.
TEST_F(SubsidyTransferTest, ATransferThatLandsAfterTheConfirmationTimedOutIsNotPaidTwice) {
  node.hold_next_transactions(1, 10);  // the pool polls 10 times per confirmation
  BlockhashAdvancer advancer(node, 3);
  const auto transfer = send(2'000'000);
  ASSERT_TRUE(transfer);
  node.release_held_transactions();

  EXPECT_EQ(node.call_count("sendTransaction"), 1u);
  const auto sent = node.transactions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(transfer->signature, sent[0].signature);
  EXPECT_EQ(usdc_of(receiver), ledger::U256(2'000'000));
  const auto lines = subsidy_lines();
  ASSERT_EQ(lines.size(), 3u) << deposit_test::concat(lines);
  EXPECT_EQ(lines[1], line("WARN", fmt::format("Subsidy confirmation failed (attempt 1): Transaction confirmation "
                                               "timed out for signature: {}. Retrying...",
                                               sent[0].signature)));
  EXPECT_EQ(lines[2],
            line("INFO", fmt::format("Subsidy transfer confirmed: {} earlier_attempt=true", sent[0].signature)));
}

// A send that every endpoint refused may still have reached one: its signature is looked up first.
TEST_F(SubsidyTransferTest, ARefusedSendIsLookedUpBeforeTheNextAttempt) {
  // The chain moves on, so that the refused transaction's blockhash expires and it can be paid again.
  node.set_block_interval(5ms);
  node.fail_next("sendTransaction", 1, testing::LedgerNode::Failure::http(503));
  BlockhashAdvancer advancer(node, 3);
  const auto transfer = send(1'000'000);
  ASSERT_TRUE(transfer);
  EXPECT_EQ(node.call_count("sendTransaction"), 2u);
  EXPECT_EQ(usdc_of(receiver), ledger::U256(1'000'000));
  const auto lookups = node.calls("getTransaction");
  ASSERT_GE(lookups.size(), 2u);
  // The first lookup is for the refused transaction, before the second send.
  EXPECT_NE(lookups[0].params.as_array().at(0).as_string(), transfer->signature.to_string());
  EXPECT_THAT(subsidy_lines(), ::testing::Contains(line("WARN",
                                                        "Failed to send subsidy tx (attempt 1): All RPC endpoints "
                                                        "failed to send transaction. Retrying...")));
}

// The first transfer lands, but no endpoint shows it for a while, longer than its confirmation
// waits: the transfer waits until its blockhash can no longer be used, looks once more, finds it,
// and pays nothing more.
TEST_F(SubsidyTransferTest, ATransferThatLandedUnseenIsWaitedForAndNotPaidTwice) {
  node.set_block_interval(20ms);  // a blockhash lasts 3 s
  node.hide_next_transactions(1, 2s);
  const auto transfer = send(1'000'000);
  ASSERT_TRUE(transfer);
  const auto sent = node.transactions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(transfer->signature, sent[0].signature);
  EXPECT_EQ(usdc_of(receiver), ledger::U256(1'000'000));
  const auto lines = subsidy_lines();
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(line(
                         "INFO", "Waiting until the earlier subsidy attempts can no longer land before paying again"))))
      << deposit_test::concat(lines);
  EXPECT_THAT(lines, ::testing::Contains(line(
                         "INFO", fmt::format("Subsidy transfer confirmed: {} earlier_attempt=true", sent[0].signature))));
}

// The transfer lands while no look-up of it succeeds, so the delivery pays nothing more and goes
// on; the next delivery of the same deposit (the first one failed further on) must settle that
// transaction before paying, not pay again. Here it finds it landed; one that stays unknown is
// waited out as within one delivery.
TEST_F(SubsidyTransferTest, ATransferWhoseLookUpFailedIsSettledByTheNextDeliveryNotPaidAgain) {
  node.fail_next("getTransaction", 1000, testing::LedgerNode::Failure::http(503));
  EXPECT_EQ(send(1'000'000), std::nullopt);
  const auto sent = node.transactions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(usdc_of(receiver), ledger::U256(1'000'000));
  EXPECT_THAT(subsidy_lines(), ::testing::Contains(::testing::StartsWith(line(
                                   "WARN", "Failed to check earlier subsidy attempts, skipping subsidy to avoid "
                                           "potential duplicate"))));
  ASSERT_EQ(attempts.of(kDeposit).size(), 1u);
  EXPECT_EQ(attempts.of(kDeposit)[0].signature, sent[0].signature);

  node.clear_scripts();
  log.clear();
  const auto transfer = send(1'000'000);
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->signature, sent[0].signature);
  EXPECT_EQ(node.call_count("sendTransaction"), 1u);
  EXPECT_EQ(usdc_of(receiver), ledger::U256(1'000'000));
  EXPECT_THAT(subsidy_lines(), ::testing::Contains(line("INFO", fmt::format("Subsidy transfer confirmed: {} "
                                                                            "earlier_attempt=true",
                                                                            sent[0].signature))));
  // Landed, it stays known until the payment is recorded (the caller drops it then).
  EXPECT_EQ(attempts.of(kDeposit).size(), 1u);
}

// A transaction known to have failed, or past its blockhash and never seen, is settled and
// forgotten; a landed one stays until the caller has recorded it.
TEST_F(SubsidyTransferTest, FailedAndExpiredAttemptsAreForgotten) {
  node.set_block_interval(5ms);  // a blockhash lasts 750 ms
  node.fail_next_transactions(boost::json::string("AccountInUse"), 3);
  EXPECT_EQ(send(1'000'000), std::nullopt);
  EXPECT_EQ(node.call_count("sendTransaction"), 3u);
  EXPECT_EQ(attempts.size(), 0u);

  node.hold_next_transactions(1);  // never lands
  const auto transfer = send(1'000'000);
  ASSERT_TRUE(transfer);
  const auto sent = node.transactions();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(transfer->signature, sent[4].signature);
  EXPECT_EQ(usdc_of(receiver), ledger::U256(1'000'000));
  const auto kept = attempts.of(kDeposit);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].signature, sent[4].signature);
}

TEST_F(SubsidyTransferTest, ThreeBlockhashFailuresEndWithoutSubsidyOrAlert) {
  node.fail_next("getLatestBlockhash", 3, testing::LedgerNode::Failure::http(500));
  EXPECT_EQ(send(1'000'000), std::nullopt);
  EXPECT_EQ(node.call_count("sendTransaction"), 0u);
  const auto lines = subsidy_lines();
  ASSERT_EQ(lines.size(), 5u) << deposit_test::concat(lines);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(lines[static_cast<std::size_t>(n)],
              line("WARN", fmt::format("Failed to get blockhash for subsidy tx (attempt {}): All RPC endpoints failed "
                                       "to get latest blockhash",
                                       n)));
  }
  EXPECT_EQ(lines[4],
            line("WARN", "Subsidy transfer failed after 3 retries. Proceeding with withdrawal without subsidy."));
  EXPECT_EQ(webhook.post_count(), 0u);
}

TEST_F(SubsidyTransferTest, AFailureOnTheLedgerIsRetriedWithANewTransaction) {
  node.fail_next_transactions(boost::json::string("AccountInUse"), 1);
  BlockhashAdvancer advancer(node, 3);
  const auto transfer = send(1'000'000);
  ASSERT_TRUE(transfer);
  const auto sent = node.transactions();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(transfer->signature, sent[1].signature);
  EXPECT_EQ(usdc_of(receiver), ledger::U256(1'000'000));
  EXPECT_THAT(subsidy_lines(),
              ::testing::Contains(line("WARN",
                                       "Subsidy confirmation failed (attempt 1): Transaction failed with error: "
                                       "AccountInUse. Retrying...")));
  EXPECT_EQ(webhook.post_count(), 0u);
}

// The ledger says the subsidy payer's funds are short: one attempt, an ERROR line and the alert,
// which is then held back for 300 s after Slack accepted it.
TEST_F(SubsidyTransferTest, AnEmptySubsidyPayerRaisesTheRateLimitedAlert) {
  boost::json::value short_funds = {{"InstructionError", {1, "InsufficientFunds"}}};
  node.fail_next_transactions(short_funds, 3);
  EXPECT_EQ(send(1'500'000), std::nullopt);
  EXPECT_EQ(node.call_count("sendTransaction"), 1u);
  const std::string error = "Transaction failed with error: InstructionError(1, InsufficientFunds)";
  EXPECT_THAT(subsidy_lines(),
              ::testing::Contains(line("ERROR", "CRITICAL: Subsidy transfer failed! Error: " + error +
                                                    ". Subsidy payer may have insufficient balance. Proceeding with "
                                                    "withdrawal without subsidy.")));
  ASSERT_EQ(webhook.post_count(), 1u);
  EXPECT_EQ(slack_texts()[0],
            fmt::format(":rotating_light: *CRITICAL: Subsidy Transfer Failed* :rotating_light:\n\n*Network:* "
                        "`devnet`\n*Context:* ```multichain_receiver_pda: {}\nchain_id: 7\ndeposit_tx: {}\n"
                        "subsidy_amount: 1.5 USDC```\n*Error:* ```{}```\n\n:warning: *Action Required:* The subsidy "
                        "payer may have insufficient USDC balance. Please check and refill the subsidy account "
                        "immediately.\n\n_Note: Withdrawals are still being processed without subsidy._",
                        receiver, kDeposit, error));

  now += 299s;
  log.clear();
  node.advance_blockhash();
  EXPECT_EQ(send(1'500'000), std::nullopt);
  EXPECT_EQ(webhook.post_count(), 1u);
  EXPECT_THAT(log.lines(),
              ::testing::Contains("WARN caldreth::slack_alerter: Skipping Slack alert due to rate limiting"));

  now += 1s;
  node.advance_blockhash();
  EXPECT_EQ(send(1'500'000), std::nullopt);
  EXPECT_EQ(webhook.post_count(), 2u);
}

// Only the ledger's error text tells of missing funds: a token program code or an account error
// at the transfer, whose text says nothing of funds, is retried like any other failure.
TEST_F(SubsidyTransferTest, ErrorCodesWithoutAFundsTextAreRetried) {
  const ledger::Pubkey payer_usdc = testing::associated_token_address(
      deposit_test::public_key(deposit_test::kSubsidyPayerSeed), common::quorix_rpc_pool::kUsdcMint);
  struct Case {
    std::string_view name;
    std::optional<boost::json::value> error;  // none: the token program's own failure
    std::string_view text;
  };
  const Case cases[] = {
      {"token program code 1 (USDC short)", std::nullopt, "InstructionError(1, Custom(1))"},
      {"uninitialized account at the transfer", boost::json::value{{"InstructionError", {1, "UninitializedAccount"}}},
       "InstructionError(1, UninitializedAccount)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    node.clear_scripts();
    const auto before = node.call_count("sendTransaction");
    const auto posts = webhook.post_count();
    if (c.error) {
      node.fail_next_transactions(*c.error, 3);
    } else {
      node.set_token_balance(payer_usdc, ledger::U256(10));
    }
    BlockhashAdvancer advancer(node, 3);
    EXPECT_EQ(send(1'500'000), std::nullopt);
    EXPECT_EQ(node.call_count("sendTransaction") - before, 3u);
    const auto lines = subsidy_lines();
    EXPECT_THAT(lines, ::testing::Contains(line("WARN", fmt::format("Subsidy confirmation failed (attempt 3): "
                                                                    "Transaction failed with error: {}. Retrying...",
                                                                    c.text))));
    EXPECT_THAT(lines, ::testing::Contains(line(
                           "WARN", "Subsidy transfer failed after 3 retries. Proceeding with withdrawal without subsidy.")));
    EXPECT_THAT(deposit_test::concat(lines), ::testing::Not(HasSubstr("CRITICAL")));
    EXPECT_EQ(webhook.post_count(), posts);
  }
}

TEST_F(SubsidyTransferTest, AFeePayerWithoutLamportsEndsAtOnce) {
  node.set_lamports(deposit_test::public_key(deposit_test::kPayerSeed), 0);
  EXPECT_EQ(send(1'000'000), std::nullopt);
  EXPECT_EQ(node.call_count("sendTransaction"), 1u);
  EXPECT_THAT(deposit_test::concat(subsidy_lines()),
              HasSubstr("CRITICAL: Subsidy transfer failed! Error: Transaction failed with error: "
                        "InsufficientFundsForFee."));
  EXPECT_EQ(webhook.post_count(), 1u);
}

TEST(UsdcText, ShortestWholeUsdc) {
  EXPECT_EQ(caldreth::usdc_text(1'500'000), "1.5");
  EXPECT_EQ(caldreth::usdc_text(2'000'000), "2");
  EXPECT_EQ(caldreth::usdc_text(250'000), "0.25");
  EXPECT_EQ(caldreth::usdc_text(0), "0");
  EXPECT_EQ(caldreth::usdc_text(1), "0.000001");
  EXPECT_EQ(caldreth::usdc_text(15'000'000'000'000'000'000u), "15000000000000");
}

}  // namespace

namespace {

using caldreth::OpenSubsidyAttempts;

ledger::Signature signature_of(std::uint8_t byte) {
  std::array<std::uint8_t, ledger::Signature::kBytes> bytes{};
  bytes.fill(byte);
  return ledger::Signature(bytes);
}

// Bounded: a new deposit in a full map takes the place of the one left untouched longest.
TEST(OpenSubsidyAttempts, KeepsAtMostItsCapacityForgettingTheLongestUntouched) {
  OpenSubsidyAttempts open(2);
  open.add("a", {signature_of(1), 10});
  open.add("b", {signature_of(2), 20});
  open.add("a", {signature_of(3), 30});  // "a" touched after "b"
  open.add("c", {signature_of(4), 40});
  EXPECT_EQ(open.size(), 2u);
  EXPECT_TRUE(open.of("b").empty());
  EXPECT_EQ(open.of("a"), (std::vector<OpenSubsidyAttempts::Attempt>{{signature_of(1), 10}, {signature_of(3), 30}}));
  EXPECT_EQ(open.of("c").size(), 1u);

  open.keep("a", {});
  EXPECT_TRUE(open.of("a").empty());
  open.drop("c");
  EXPECT_EQ(open.size(), 0u);
}

// A transfer found on the ledger is taken by one deposit only: not by a second one, nor while
// another deposit holds it as its own.
TEST(OpenSubsidyAttempts, ATransferBelongsToOneDepositAtATime) {
  OpenSubsidyAttempts open;
  open.add("sender", {signature_of(1), 10});
  EXPECT_TRUE(open.held_by_another("other", signature_of(1)));
  EXPECT_FALSE(open.held_by_another("sender", signature_of(1)));
  EXPECT_FALSE(open.claim("other", {signature_of(1), 0}));
  EXPECT_TRUE(open.of("other").empty());

  EXPECT_TRUE(open.claim("first", {signature_of(2), 0}));
  EXPECT_TRUE(open.claim("first", {signature_of(2), 0}));  // its own again: kept once
  EXPECT_EQ(open.of("first").size(), 1u);
  EXPECT_FALSE(open.claim("second", {signature_of(2), 0}));
  open.drop("first");
  EXPECT_TRUE(open.claim("second", {signature_of(2), 0}));
}

}  // namespace
