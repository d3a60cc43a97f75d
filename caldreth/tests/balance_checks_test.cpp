// The start-up balance checks against the ledger node double and the Slack webhook double.
#include "caldreth/balance_checks.hpp"

#include "caldreth/slack_alerter.hpp"
#include "caldreth/tests/log_capture.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/base58.hpp"
#include "ledger/keypair.hpp"
#include "platform/http/engine.hpp"
#include "testing/ledger_node.hpp"
#include "testing/slack_webhook.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace caldreth {
namespace {

namespace asio = boost::asio;
using common::quorix_rpc_pool::kUsdcMint;
using common::quorix_rpc_pool::QuorixRpcPool;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds an Ed25519 key pair from a seed of 32 equal bytes and returns the base58 of the 64-byte
// secret key. In libsodium's layout that is the seed followed by the public key, so the text
// carries the whole pair. The same fill gives the same account in each run, and different fills
// give different accounts.
std::string keypair_text(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  std::array<std::uint8_t, 64> secret{};
  std::array<std::uint8_t, 32> public_key{};
  crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  return ledger::encode_base58(secret);
}

// Needs a valid key pair text, such as keypair_text returns: the parse result is dereferenced
// without a check.
ledger::Pubkey public_key(const std::string& text) { return ledger::Keypair::try_from_base58_string(text)->pubkey(); }

// The order of the members is the order of their construction: the key texts come before the
// addresses read from them, and the io_context before the engine that takes its executor.
class BalanceChecksTest : public ::testing::Test {
 protected:
  // Runs one whole start-up check against the doubles. run() returns once the context has no work
  // left, so the detached alert posts are over as well and a test can count them straight after.
  // The USDC threshold is in whole USDC, the native one in whole tokens.
  void check(std::string rpc_url, std::optional<std::string> webhook, std::uint64_t subsidy_threshold = 15000,
             double native_threshold = 10.0) {
    auto alerter = SlackAlerter::create(engine_, std::move(webhook));
    log_.clear();  // the alerter's own construction line
    const QuorixRpcPool pool = QuorixRpcPool::new_with_subsidy(
        engine_, {std::move(rpc_url)}, 3, 500ms, platform::config::SecretString(std::string(payer_text_)),
        std::optional<platform::config::SecretString>(platform::config::SecretString(std::string(subsidy_text_))));
    // The exception is held back until run() is over: the posts still drain before it reaches the
    // test.
    std::exception_ptr failure;
    asio::co_spawn(io_, check_balances_on_startup(pool, *alerter, "devnet", subsidy_threshold, native_threshold),
                   [&](std::exception_ptr e) { failure = e; });
    // An io_context that ran out of work stays stopped, and run() would then return at once. The
    // restart lets one test call check several times.
    io_.restart();
    io_.run();
    if (failure) std::rethrow_exception(failure);
  }

  // Lists the texts as the webhook recorded them, which need not be the order in which the alerts
  // were raised. A post without a `text` member makes at() throw.
  std::vector<std::string> alert_texts() const {
    std::vector<std::string> out;
    for (const auto& post : webhook_.posts()) out.emplace_back(post.json.at("text").as_string());
    return out;
  }

  const std::string payer_text_ = keypair_text(1);
  const std::string subsidy_text_ = keypair_text(2);
  const ledger::Pubkey payer_ = public_key(payer_text_);
  const ledger::Pubkey subsidy_payer_ = public_key(subsidy_text_);
  // The token account derived from the subsidy payer's wallet and the USDC mint. It serves to
  // plant raw account data at that address; add_token_account takes the wallet instead.
  const ledger::Pubkey usdc_account_ = QuorixRpcPool::get_associated_token_address(subsidy_payer_, kUsdcMint);

  caldreth_test::LogCapture log_{"info"};
  asio::io_context io_;
  platform::http::Engine engine_{io_.get_executor()};
  testing::LedgerNode node_;
  testing::SlackWebhook webhook_;
};

TEST_F(BalanceChecksTest, BalancesAtTheirThresholdsAreReportedAsInfo) {
  node_.set_lamports(payer_, 10'000'000'000);
  node_.set_lamports(subsidy_payer_, 123'456'789'012);
  node_.add_token_account(subsidy_payer_, kUsdcMint, ledger::U256(15'000'000'000));
  check(node_.url(), webhook_.url());

  EXPECT_THAT(log_.lines(), ElementsAre("INFO caldreth: Payer native balance: 10.0000 QRX (threshold: 10.0000 QRX)",
                                        "INFO caldreth: Subsidy Payer native balance: 123.4568 QRX (threshold: 10.0000 QRX)",
                                        "INFO caldreth: Subsidy payer USDC balance: 15000 USDC (threshold: 15000 USDC)"));
  EXPECT_EQ(webhook_.post_count(), 0U);
}

TEST_F(BalanceChecksTest, LowBalancesLogAnErrorAndRaiseOneAlertEach) {
  node_.set_lamports(payer_, 9'999'960'000);  // 9.99996: low, yet shown as 10.0000
  node_.set_lamports(subsidy_payer_, 1'500'000'000);
  // One base unit short of the threshold: the division by 10^6 drops the fraction, so
  // 14'999'999'999 becomes 14999, which is below 15000.
  node_.add_token_account(subsidy_payer_, kUsdcMint, ledger::U256(14'999'999'999));
  check(node_.url(), webhook_.url());

  // The posts run detached: their own lines fall anywhere among the checks' lines, and they may
  // reach the webhook in any order (sorted, the three texts fall in the order raised).
  std::vector<std::string> own;
  std::size_t sent = 0;
  for (const auto& line : log_.lines()) {
    if (line == "INFO caldreth::slack_alerter: Slack alert sent successfully") ++sent;
    else own.push_back(line);
  }
  EXPECT_EQ(sent, 3U);
  EXPECT_THAT(
      own,
      ElementsAre("ERROR caldreth: WARNING: Payer native balance is low: 10.0000 QRX (threshold: 10.0000 QRX). Please refill!",
                  "ERROR caldreth: WARNING: Subsidy Payer native balance is low: 1.5000 QRX (threshold: 10.0000 QRX). Please refill!",
                  "ERROR caldreth: WARNING: Subsidy payer USDC balance is low: 14999 USDC (threshold: 15000 USDC). Please refill!"));
  auto texts = alert_texts();
  // ':fuelpump:' sorts before ':warning:', which puts the USDC alert last whatever the order of
  // arrival.
  std::sort(texts.begin(), texts.end());
  ASSERT_EQ(texts.size(), 3U);
  EXPECT_EQ(texts[0], fmt::format(":fuelpump: *Payer Native Balance Low* :fuelpump:\n\n*Network:* `devnet`\n*Account:* "
                                  "`{}`\n*Current Balance:* `10.0000 QRX`\n*Alert Threshold:* `10.0000 QRX`\n\n"
                                  ":point_right: Please request gas in `#gas-station` and refill with native tokens to "
                                  "ensure transactions can be sent.",
                                  payer_.to_string()));
  EXPECT_THAT(texts[1], HasSubstr(fmt::format("*Account:* `{}`", subsidy_payer_.to_string())));
  // The refill line depends on the account: the payer's alert names the gas channel, the subsidy
  // payer's does not.
  EXPECT_THAT(texts[1], HasSubstr(":point_right: Please refill with native tokens to ensure transactions can be sent."));
  // The subsidy payer's wallet is shown, not its token account.
  EXPECT_EQ(texts[2], fmt::format(":warning: *Subsidy Payer USDC Balance Low* :warning:\n\n*Network:* `devnet`\n"
                                  "*Account:* `{}`\n*Current Balance:* `14999 USDC`\n*Alert Threshold:* `15000 USDC`\n\n"
                                  ":point_right: Please refill the subsidy account soon to avoid failed subsidy transfers.",
                                  subsidy_payer_.to_string()));
}

// Both native balances are 20 tokens, above the threshold of 10, so the USDC balance alone is low.
// No token account is added, and its absence reads as 0 USDC instead of a failed fetch.
TEST_F(BalanceChecksTest, AMissingUsdcAccountIsEmptyAndWithoutWebhookTheAlertIsLogged) {
  node_.set_lamports(payer_, 20'000'000'000);
  node_.set_lamports(subsidy_payer_, 20'000'000'000);
  check(node_.url(), std::nullopt);

  const auto lines = log_.lines();
  // Two native balances, the USDC error, and the alert's own text, logged at WARN because there is
  // no webhook to post it to.
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[2], "ERROR caldreth: WARNING: Subsidy payer USDC balance is low: 0 USDC (threshold: 15000 USDC). Please refill!");
  EXPECT_THAT(lines[3], HasSubstr("WARN caldreth::slack_alerter: "));
  EXPECT_THAT(lines[3], HasSubstr("*Current Balance:* `0 USDC`"));
}

// A native balance that cannot be read is a warning, never a low balance; a USDC account that
// cannot be read counts as empty, so that the alert reaches a person.
TEST_F(BalanceChecksTest, AFailedNativeReadIsAWarningAFailedUsdcReadIsEmpty) {
  // Every read fails: both native reads and the USDC account read.
  node_.fail_next(testing::LedgerNode::kAnyMethod, 100, testing::LedgerNode::Failure::http(503, "down"));
  check(node_.url(), webhook_.url());

  const auto lines = log_.lines();
  std::vector<std::string> own;
  for (const auto& line : lines) {
    // rfind with position 0 can match at the start of the line alone, so this is a prefix test.
    // The checks' own warnings begin with "WARN caldreth:" and are kept.
    if (line.rfind("WARN common::", 0) != 0) own.push_back(line);  // the pool's per-endpoint lines
  }
  ASSERT_EQ(own.size(), 4U) << ::testing::PrintToString(lines);
  EXPECT_THAT(own[0], HasSubstr("WARN caldreth: Failed to fetch Payer native balance: "));
  EXPECT_THAT(own[1], HasSubstr("WARN caldreth: Failed to fetch Subsidy Payer native balance: "));
  EXPECT_EQ(own[2],
            "ERROR caldreth: WARNING: Subsidy payer USDC balance is low: 0 USDC (threshold: 15000 USDC). Please refill!");
  // The line of the post has a fixed place here: the one alert is raised by the last check, after
  // which no further line of the checks can follow.
  EXPECT_EQ(own[3], "INFO caldreth::slack_alerter: Slack alert sent successfully");
  const auto texts = alert_texts();
  // One post, not three: the two failed native reads raise no alert.
  ASSERT_EQ(texts.size(), 1U);
  EXPECT_THAT(texts[0], HasSubstr("*Current Balance:* `0 USDC`"));
}

TEST_F(BalanceChecksTest, UsdcAccountDataThatIsNoTokenAccountIsAFetchWarning) {
  node_.set_lamports(payer_, 20'000'000'000);
  node_.set_lamports(subsidy_payer_, 20'000'000'000);
  // The account exists and belongs to the token program, but three bytes cannot be unpacked.
  // Unlike a missing or unreadable account, this does not count as 0 USDC, so no low balance is
  // logged and no alert is raised.
  node_.set_account(usdc_account_, testing::program_account(ledger::kTokenProgramId, {1, 2, 3}));
  check(node_.url(), webhook_.url());

  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_THAT(lines[2], HasSubstr("WARN caldreth: Failed to fetch subsidy payer USDC balance: Failed to unpack token account"));
  EXPECT_EQ(webhook_.post_count(), 0U);
}

TEST_F(BalanceChecksTest, ThresholdsOfZeroNegativeOrNotANumberFindNothingLow) {
  for (const double threshold : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    check(node_.url(), webhook_.url(), 0, threshold);  // no native balance at all, no USDC account
  }
  for (const auto& line : log_.lines()) EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
  // The webhook double is not emptied between the rounds, so this count covers all three
  // thresholds.
  EXPECT_EQ(webhook_.post_count(), 0U);
}

// The conversions behind the checks: lamports over 10^9 as a double, and USDC base units over 10^6
// as an integer that drops the fraction, so 999'999 gives 0.
TEST(BalanceUnits, NativeTokensAndWholeUsdc) {
  EXPECT_EQ(native_tokens(0), 0.0);
  EXPECT_EQ(native_tokens(1'500'000'000), 1.5);
  EXPECT_EQ(whole_usdc(ledger::U256(14'999'999'999)), 14999U);
  EXPECT_EQ(whole_usdc(ledger::U256(15'000'000'000)), 15000U);
  EXPECT_EQ(whole_usdc(ledger::U256(999'999)), 0U);
  // 2^64 * 10^6 base units are 2^64 USDC: one more than u64 holds.
  const ledger::U256 just_over = ledger::U256::from_halves(ledger::Uint128(1'000'000) << 64, 0);
  // The quotient is held at the largest u64 instead of being cut to its low 64 bits: 2^64 cut that
  // way would be 0 and would make a huge balance look empty.
  EXPECT_EQ(whole_usdc(just_over), UINT64_MAX);
  EXPECT_EQ(whole_usdc(ledger::U256::max()), UINT64_MAX);
  const ledger::U256 just_fits = ledger::U256::from_halves((ledger::Uint128(1'000'000) << 64) - 1, 0);
  EXPECT_EQ(whole_usdc(just_fits), UINT64_MAX);  // (2^64 * 10^6 - 1) / 10^6 = 2^64 - 1
}

}  // namespace
}  // namespace caldreth
