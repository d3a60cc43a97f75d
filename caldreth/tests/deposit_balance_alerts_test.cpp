// The per-deposit balance checks against the ledger node double and the Slack webhook double.
#include "caldreth/processors/deposit_balance_alerts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "caldreth/tests/deposit_test_support.hpp"

namespace {

using caldreth::check_and_alert_payer_native_balance;
using caldreth::check_and_alert_subsidy_balance;
using deposit_test::lines_with;
using ::testing::ElementsAre;

// Ends in a colon and a space so that it fits between the level and the message in the expected
// lines; lines() uses it to pick out this target.
constexpr std::string_view kTarget = "caldreth::processors::multichain_deposit_processor: ";

// Each helper runs one check to its end against the doubles, so a test sets the balance, calls the
// helper and then compares log lines and webhook posts.
class DepositBalanceAlertsTest : public deposit_test::DepositTestBase {
 protected:
  void check_payer(double threshold) {
    run(check_and_alert_payer_native_balance(*pool, *alerter, "devnet", threshold));
  }
  void check_subsidy(std::uint64_t threshold) {
    run(check_and_alert_subsidy_balance(*pool, *alerter, "devnet", threshold));
  }
  // Lines logged under other targets are left out, so that "no lines" means the check itself was
  // quiet.
  std::vector<std::string> lines() const { return lines_with(log.lines(), kTarget); }

  const ledger::Pubkey payer = deposit_test::public_key(deposit_test::kPayerSeed);
  const ledger::Pubkey subsidy_payer = deposit_test::public_key(deposit_test::kSubsidyPayerSeed);
  // The USDC sits in the token account derived from owner and mint, not under the payer's own key,
  // so the tests change the balance at this address.
  const ledger::Pubkey subsidy_usdc =
      testing::associated_token_address(subsidy_payer, common::quorix_rpc_pool::kUsdcMint);
};

TEST_F(DepositBalanceAlertsTest, PayerAtTheThresholdIsQuietOneLamportLessAlerts) {
  // One QRX is 10^9 lamports, so this is exactly 10. The alert needs a balance strictly below the
  // threshold.
  node.set_lamports(payer, 10'000'000'000);
  check_payer(10.0);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(webhook.post_count(), 0u);

  node.set_lamports(payer, 9'999'999'999);
  check_payer(10.0);
  EXPECT_THAT(lines(), ElementsAre(fmt::format("WARN {}Payer native balance is low payer={} balance_sol=9.999999999 "
                                               "threshold_sol=10",
                                               kTarget, payer)));
  ASSERT_EQ(webhook.post_count(), 1u);
  // The message rounds to four decimals, so 9.999999999 appears as 10.0000 and looks equal to the
  // threshold; only the log line shows the difference.
  EXPECT_EQ(slack_texts()[0],
            fmt::format(":fuelpump: *Payer Native Balance Low* :fuelpump:\n\n*Network:* `devnet`\n*Account:* `{}`\n"
                        "*Current Balance:* `10.0000 QRX`\n*Alert Threshold:* `10.0000 QRX`\n\n:point_right: Please "
                        "request gas in `#gas-station` and refill with native tokens to ensure transactions can be "
                        "sent.",
                        payer));
}

TEST_F(DepositBalanceAlertsTest, EveryLowCheckAlertsAgain) {
  node.set_lamports(payer, 500'000'000);
  // The check keeps no memory of earlier alerts: three low readings give three lines and three
  // posts.
  for (int i = 0; i < 3; ++i) check_payer(10.0);
  EXPECT_EQ(lines().size(), 3u);
  EXPECT_EQ(webhook.post_count(), 3u);
}

TEST_F(DepositBalanceAlertsTest, UnreadablePayerBalanceIsOnlyLogged) {
  node.fail_next("getBalance", 1, testing::LedgerNode::Failure::http(500, "down"));
  check_payer(10.0);
  const auto found = lines();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(found[0], ::testing::StartsWith(fmt::format("WARN {}Failed to fetch payer native balance: ", kTarget)));
  // A failed read is not taken for a zero balance here, unlike in the USDC check, so nobody is
  // alerted.
  EXPECT_EQ(webhook.post_count(), 0u);
}

TEST_F(DepositBalanceAlertsTest, SubsidyPayerUsdcBelowTheThreshold) {
  // Whole USDC are compared: 14'999'999'999 / 10^6 is cut down to 14999, which is below 15000.
  node.set_token_balance(subsidy_usdc, ledger::U256(14'999'999'999));  // 14999.999999 USDC: 14999 whole
  check_subsidy(15000);
  EXPECT_THAT(lines(), ElementsAre(fmt::format(
                           "WARN {}Subsidy payer USDC balance is low: 14999 USDC (threshold: 15000 USDC)", kTarget)));
  ASSERT_EQ(webhook.post_count(), 1u);
  EXPECT_EQ(slack_texts()[0].find(":warning: *Subsidy Payer USDC Balance Low*"), 0u) << slack_texts()[0];
  EXPECT_NE(slack_texts()[0].find(subsidy_payer.to_string()), std::string::npos);

  // Clears the log only. The webhook count runs on, so the 1 expected below means that no second
  // post was made.
  log.clear();
  node.set_token_balance(subsidy_usdc, ledger::U256(15'000'000'000));
  check_subsidy(15000);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(webhook.post_count(), 1u);
}

TEST_F(DepositBalanceAlertsTest, MissingUsdcAccountReadsAsZero) {
  // Asserted because the test would prove nothing if there had been no account to remove.
  ASSERT_TRUE(node.remove_account(subsidy_usdc));
  check_subsidy(1);
  EXPECT_THAT(lines(), ElementsAre(fmt::format("WARN {}Subsidy payer USDC balance is low: 0 USDC (threshold: 1 USDC)",
                                               kTarget)));
  log.clear();
  // Zero is not below zero, so a threshold of 0 never alerts, even with no account.
  check_subsidy(0);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(webhook.post_count(), 1u);
}

TEST_F(DepositBalanceAlertsTest, HugeUsdcSaturates) {
  // Even divided by 10^6 this is far beyond 64 bits. Against the largest threshold only a result
  // of exactly the 64-bit maximum stays quiet; a wrapped value, or one clamped before the
  // division, would be lower and log a warning.
  node.set_token_balance(subsidy_usdc, ledger::U256::max());
  check_subsidy(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(lines().empty());
}

// A read that fails counts as empty, as a missing account does: the operator hears of it.
TEST_F(DepositBalanceAlertsTest, FailedUsdcReadReadsAsZero) {
  node.fail_next("getAccountInfo", 1, testing::LedgerNode::Failure::http(500));
  check_subsidy(15000);
  EXPECT_THAT(lines(), ElementsAre(fmt::format(
                           "WARN {}Subsidy payer USDC balance is low: 0 USDC (threshold: 15000 USDC)", kTarget)));
  // The failed read goes the whole way to an alert, and the message shows the balance as 0.
  ASSERT_EQ(webhook.post_count(), 1u);
  EXPECT_NE(slack_texts()[0].find("*Current Balance:* `0 USDC`"), std::string::npos) << slack_texts()[0];
}

TEST_F(DepositBalanceAlertsTest, SilentWhenTheUsdcAccountIsNoTokenAccount) {
  // Data that is no token account: neither a line nor an alert.
  node.set_account(subsidy_usdc, testing::program_account(ledger::kTokenProgramId, {1, 2, 3}));
  // The account can be read but its three bytes cannot be parsed, which is kept apart from a
  // missing account or a failed read: those two count as 0 and would alert at this threshold.
  check_subsidy(15000);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(webhook.post_count(), 0u);

  const auto without = make_pool(false);
  run(check_and_alert_subsidy_balance(*without, *alerter, "devnet", 15000));
  EXPECT_TRUE(lines().empty());
}

}  // namespace
