/*
 * Runs caldreth::execute_multichain_withdraw against a ledger node double and compares its result
 * with what reached the chain, what was logged and which alerts were posted. A test may script
 * failures or delays on the node, then goes through execute(), whose pause hook can also run the
 * test's own action before the executor carries on. The node, the webhook and the pause counter
 * are shared by the calls within one test, so their counts are running totals. Whether a
 * withdrawal took place is read from the request account, whose address comes from the receiver
 * and the request id.
 */
#include "caldreth/processors/withdraw_executor.hpp"

#include "caldreth/processors/withdrawal_builder.hpp"
#include "caldreth/slack_alerter.hpp"
#include "caldreth/tests/withdrawal_fixture.hpp"
#include "common/bridge_withdrawal_request_pda.hpp"
#include "testing/slack_webhook.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using caldreth::ExecutedWithdraw;
using caldreth::WithdrawError;
using caldreth_test::kBase;
using caldreth_test::kDeposit;
using caldreth_test::kDestination;
using caldreth_test::lines_of;
using common::quorix_rpc_pool::QuorixRpcPool;
using testing::LedgerNode;
using ::testing::ElementsAre;

// The expected lines are logged under the deposit processor's name, not one taken from the header
// under test, so lines() has to ask for this target.
constexpr std::string_view kTarget = "caldreth::processors::multichain_deposit_processor";
constexpr std::string_view kNetwork = "devnet";

class WithdrawExecutorTest : public caldreth_test::WithdrawalTest {
 protected:
  // Builds the params through the real builder. The request id comes from a fixed deposit text and
  // the receiver, so repeated runs with the same params aim at the same request account. Clearing
  // the log last keeps the builder's lines out of later checks.
  WithdrawExecutorTest() {
    auto built = run(caldreth::build_withdraw_params(signing_pool, receiver, std::string(kDestination), mint, kBase,
                                                     caldreth::deposit_request_id("executor-test-deposit", receiver), 1.0));
    params = std::move(built.value());
    request_address = testing::withdrawal_request_address(receiver, params.request_id);
    log.clear();
  }

  // Every retry pause is counted and moves the chain on, so each attempt meets a new blockhash;
  // `between` acts at the pause when set.
  std::expected<ExecutedWithdraw, WithdrawError> execute(std::uint32_t attempts, bool with_alerts) {
    // Nothing is awaited here, so a pause costs no time. The blockhash moves on before `between`
    // runs, so a failure scripted there meets the next attempt. The fixture outlives the lambda's
    // use, as run() returns the finished result.
    caldreth::WithdrawRetryPause pause = [this]() -> asio::awaitable<void> {
      ++pauses;
      node.advance_blockhash();
      if (between) between();
      co_return;
    };
    std::optional<std::string> network;
    if (with_alerts) network.emplace(kNetwork);
    return run(caldreth::execute_multichain_withdraw(signing_pool, params, attempts, with_alerts ? alerter.get() : nullptr,
                                                     std::move(network), std::move(pause)));
  }

  // Exactly one withdrawal applied: the request account is open and holds the whole deposit.
  void expect_withdrawn_once() {
    // An ASSERT leaves this helper, not the test that called it. The two balances together show
    // one full move: 2,500,000 with the request account and 0 left with the receiver.
    const auto account = node.account(request_address);
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(account->data.size(), common::withdrawal_request_layout::kSize);
    EXPECT_EQ(node.token_balance(testing::associated_token_address(request_address, mint)), ledger::U256(kDeposit));
    EXPECT_EQ(node.token_balance(testing::associated_token_address(receiver, mint)), ledger::U256(0));
  }

  std::vector<std::string> alert_texts() const {
    std::vector<std::string> out;
    for (const auto& post : webhook.posts()) out.emplace_back(post.json.at("text").as_string());
    return out;
  }

  std::vector<std::string> lines() const { return lines_of(log, kTarget); }

  testing::SlackWebhook webhook;
  // Created from the webhook's URL, so `webhook` has to be declared above it: members are
  // initialised in declaration order.
  std::shared_ptr<caldreth::SlackAlerter> alerter = caldreth::SlackAlerter::create(engine, webhook.url());
  common::quorix_rpc_pool::MultichainWithdrawParams params;
  // Belongs to the current params.request_id. A test that assigns another id must derive this
  // again before it compares an address or calls expect_withdrawn_once().
  ledger::Pubkey request_address;
  int pauses = 0;
  std::function<void()> between;
};

TEST_F(WithdrawExecutorTest, LandsOnTheFirstAttempt) {
  auto done = execute(3, true);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  const auto sent = node.transactions();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_TRUE(sent[0].landed);
  EXPECT_FALSE(sent[0].err.has_value());
  EXPECT_EQ(done->signature, sent[0].signature);
  EXPECT_EQ(done->request_address, request_address);
  expect_withdrawn_once();
  const std::string sig = sent[0].signature.to_string();
  EXPECT_THAT(lines(), ElementsAre("INFO Withdrawal transaction sent with signature: " + sig,
                                   "INFO Withdrawal transaction confirmed: " + sig));
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(webhook.post_count(), 0U);
}

TEST_F(WithdrawExecutorTest, RetryableFailuresAreRetriedWithAFreshBlockhashUntilOneLands) {
  // Attempt 1 reaches no endpoint; attempt 2 fails on chain with an error retrying may cure;
  // attempt 3 lands.
  node.fail_next("sendTransaction", 1, LedgerNode::Failure::http(503, "busy"));
  // This failure is spent on a transaction the node takes in. Attempt 1 is refused with 503 before
  // that, so the error falls on attempt 2.
  node.fail_next_transactions(json::parse(R"({"InstructionError":[1,{"Custom":6001}]})"));
  auto done = execute(3, true);
  ASSERT_TRUE(done.has_value()) << done.error().display();

  const auto sent = node.transactions();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_TRUE(sent[0].err.has_value());
  EXPECT_FALSE(sent[1].err.has_value());
  EXPECT_EQ(done->signature, sent[1].signature);
  // A retry is a newly signed transaction. With the old blockhash and the same params it would be
  // the failed transaction again, signature included.
  EXPECT_NE(sent[0].transaction.message.recent_blockhash, sent[1].transaction.message.recent_blockhash);
  EXPECT_EQ(node.call_count("getLatestBlockhash"), 3U);
  EXPECT_EQ(node.call_count("sendTransaction"), 3U);
  EXPECT_EQ(pauses, 2);
  expect_withdrawn_once();

  const std::string first = sent[0].signature.to_string();
  const std::string second = sent[1].signature.to_string();
  EXPECT_THAT(lines(),
              ElementsAre("WARN Failed to send withdrawal transaction attempt=1 max_transaction_retries=3 "
                          "error=All RPC endpoints failed to send transaction",
                          "INFO Withdrawal transaction sent with signature: " + first,
                          "WARN Withdrawal confirmation failed attempt=2 max_transaction_retries=3 "
                          "error=Transaction failed with error: InstructionError(1, Custom(6001))",
                          "INFO Withdrawal transaction sent with signature: " + second,
                          "INFO Withdrawal transaction confirmed: " + second));
  EXPECT_EQ(webhook.post_count(), 0U);
}

// Tells two outcomes of an on-chain failure apart. InvalidAccountData and InvalidAccountOwner stop
// the executor after one attempt with WithdrawalFailed; InsufficientFundsForFee uses up the
// attempts and ends in RetriesExhausted. Either way a call posts one alert, not one per attempt,
// and the wording tells which outcome it was.
TEST_F(WithdrawExecutorTest, ConfirmationErrorsThatRetryingCannotCureEndTheAttemptsAtOnce) {
  struct Case {
    std::string_view error;  // the TransactionError as the status meta writes it
    std::string_view text;   // its debug form
    bool is_final;
  };
  const Case cases[] = {
      {R"({"InstructionError":[1,"InvalidAccountData"]})", "InstructionError(1, InvalidAccountData)", true},
      {R"({"InstructionError":[0,"InvalidAccountOwner"]})", "InstructionError(0, InvalidAccountOwner)", true},
      {R"("InsufficientFundsForFee")", "InsufficientFundsForFee", false},
  };
  const std::string receiver_text = receiver.to_string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    webhook.answer_with(200);
    const std::size_t posts_before = webhook.post_count();
    const int pauses_before = pauses;
    node.fail_next_transactions(json::parse(c.error), 3);
    // A new blockhash, or the first attempt would be the earlier case's transaction again.
    node.advance_blockhash();
    auto done = execute(3, true);
    ASSERT_FALSE(done.has_value());
    const std::string text = "Transaction failed with error: " + std::string(c.text);
    const auto texts = alert_texts();
    ASSERT_EQ(texts.size(), posts_before + 1);
    if (c.is_final) {
      EXPECT_EQ(done.error().kind(), WithdrawError::Kind::WithdrawalFailed);
      EXPECT_EQ(done.error().display(), "Withdrawal failed: " + text);
      EXPECT_EQ(pauses, pauses_before);
      EXPECT_EQ(texts.back(), ":x: *Withdrawal Transaction Failed* :x:\n\n*Network:* `devnet`\n*Context:* "
                              "```multichain_receiver_pda: " + receiver_text + "\nchain_id: 8453\ndestination: " +
                                  std::string(kDestination) + "```\n*Error:* ```" + text +
                                  "```\n\n:warning: Please investigate this withdrawal failure.");
    } else {
      EXPECT_EQ(done.error().kind(), WithdrawError::Kind::RetriesExhausted);
      EXPECT_EQ(done.error().display(), "Transaction failed after 3 retries: " + text);
      // Three attempts make three pauses, as the last failure is followed by one too. That final
      // pause gives a slow transaction a last chance to show up before the call gives up.
      EXPECT_EQ(pauses, pauses_before + 3);
      EXPECT_EQ(texts.back(), ":repeat: *Max Retries Exceeded* :repeat:\n\n*Network:* `devnet`\n*Operation:* "
                              "`Withdrawal Transaction`\n*Context:* `multichain_receiver_pda: " + receiver_text +
                                  ", chain_id: 8453, destination: " + std::string(kDestination) +
                                  "`\n*Retries:* `3`\n*Last Error:* ```" + text +
                                  "```\n\n:warning: This operation has failed after maximum retry attempts.");
    }
    // A final error uses one of the three scripted failures. The two left over must go, or they
    // would add to those scripted for the next case.
    node.clear_scripts();
  }
  // Every attempt failed on chain: nothing was withdrawn.
  EXPECT_FALSE(node.account(request_address).has_value());
}

TEST_F(WithdrawExecutorTest, ReplayModeMakesOneAttemptAndAlertsNobody) {
  node.fail_next("sendTransaction", 1, LedgerNode::Failure::http(503, "busy"));
  auto done = execute(1, false);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), WithdrawError::Kind::RetriesExhausted);
  EXPECT_EQ(done.error().retries(), 1U);
  EXPECT_EQ(done.error().text(), "All RPC endpoints failed to send transaction");
  EXPECT_EQ(done.error().display(), "Transaction failed after 1 retries: All RPC endpoints failed to send transaction");
  EXPECT_EQ(done.error().debug(),
            R"(RetriesExhausted { retries: 1, last_error: "All RPC endpoints failed to send transaction" })");
  EXPECT_EQ(node.call_count("sendTransaction"), 1U);
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(lines().size(), 1U);

  // An alerter without a network (or none at all) sends nothing either.
  node.fail_next("sendTransaction", 1, LedgerNode::Failure::http(503, "busy"));
  // Goes past execute() because that ties the alerter and the network together, and this call
  // needs one without the other. Its own pause leaves `pauses` and the blockhash alone.
  caldreth::WithdrawRetryPause no_wait = []() -> asio::awaitable<void> { co_return; };
  done = run(caldreth::execute_multichain_withdraw(signing_pool, params, 1, alerter.get(), std::nullopt, std::move(no_wait)));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(webhook.post_count(), 0U);

  // No attempt at all: nothing is sent.
  done = execute(0, true);
  ASSERT_FALSE(done.has_value());
  // With 0 attempts there is no last error to quote, hence "Unknown error". The call still alerts,
  // which is the one post below; the 2 sends are those of the two earlier calls.
  EXPECT_EQ(done.error().display(), "Transaction failed after 0 retries: Unknown error");
  EXPECT_EQ(node.call_count("sendTransaction"), 2U);
  EXPECT_EQ(webhook.post_count(), 1U);
}

TEST_F(WithdrawExecutorTest, BlockhashFailureEndsTheCallAtOnce) {
  node.fail_next_transactions(json::parse(R"({"InstructionError":[1,{"Custom":1}]})"));
  // Attempt 1 needs a blockhash of its own, so the failure is scripted at the pause; set
  // beforehand, it would stop the call before anything was sent. Attempt 1 fails on chain with an
  // error that allows a retry, and attempt 2 meets the 500.
  between = [this] { node.fail_next("getLatestBlockhash", 1, LedgerNode::Failure::http(500, "down")); };
  auto done = execute(3, true);
  ASSERT_FALSE(done.has_value());
  // Not RetriesExhausted, though 3 attempts were allowed: without a blockhash no transaction can
  // be built, and the error goes to the caller as it is, with no alert.
  EXPECT_EQ(done.error().kind(), WithdrawError::Kind::Other);
  EXPECT_EQ(done.error().display(), "All RPC endpoints failed to get latest blockhash");
  EXPECT_EQ(node.call_count("sendTransaction"), 1U);
  EXPECT_EQ(webhook.post_count(), 0U);
}

TEST_F(WithdrawExecutorTest, RetryAfterATimeOutFindsTheEarlierTransactionLandedAndSendsNoOther) {
  // The first withdraw is not seen during the 10 polls of its confirmation; it lands when next
  // looked up, which is before the second attempt would be sent.
  node.hold_next_transactions(1, 10);
  // The 10 held polls match the 10 after which the fixture's pool gives up, so attempt 1 times out
  // although its transaction has not failed. A time-out says nothing about the outcome, which is
  // why the signature is looked up before another send.
  auto done = execute(3, true);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  const auto sent = node.transactions();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_TRUE(sent[0].landed);
  EXPECT_EQ(done->signature, sent[0].signature);
  EXPECT_EQ(done->request_address, request_address);
  EXPECT_EQ(node.call_count("sendTransaction"), 1U);
  // The look-up comes before the next blockhash is fetched, so a single fetch shows that attempt 2
  // was not even prepared.
  EXPECT_EQ(node.call_count("getLatestBlockhash"), 1U);
  expect_withdrawn_once();
  const std::string sig = sent[0].signature.to_string();
  EXPECT_THAT(lines(), ElementsAre("INFO Withdrawal transaction sent with signature: " + sig,
                                   "WARN Withdrawal confirmation failed attempt=1 max_transaction_retries=3 "
                                   "error=Transaction confirmation timed out for signature: " + sig,
                                   "INFO Withdrawal transaction of an earlier attempt landed, not sending another: " + sig,
                                   "INFO Withdrawal transaction confirmed: " + sig));
  EXPECT_EQ(webhook.post_count(), 0U);
}

// The first withdraw stays unseen until the pause lands it, and the look-up of its transaction
// before the second attempt fails: the request account, read next, is open, so the withdrawal is
// the first attempt's and no second one is sent.
TEST_F(WithdrawExecutorTest, AnEarlierAttemptThatCannotBeLookedUpIsFoundByItsRequestAccount) {
  node.hold_next_transactions(1);
  // Both steps belong to the same pause: the release opens the request account, and the failed
  // getTransaction takes away the look-up by signature. That leaves the account as the sign that
  // attempt 1 succeeded.
  between = [this] {
    node.release_held_transactions();
    node.fail_next("getTransaction", 1, LedgerNode::Failure::http(500, "down"));
  };
  auto done = execute(2, true);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  const auto sent = node.transactions();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_FALSE(sent[0].err.has_value());
  EXPECT_EQ(done->signature, sent[0].signature);
  expect_withdrawn_once();
  EXPECT_EQ(webhook.post_count(), 0U);
  const auto logged = lines();
  EXPECT_THAT(logged, ::testing::Contains(::testing::StartsWith(
                          "WARN Failed to look up an earlier withdrawal transaction signature=" +
                          sent[0].signature.to_string())));
  EXPECT_THAT(logged, ::testing::Contains(fmt::format(
                          "INFO Withdrawal request {} is open on the ledger: an earlier attempt landed, not sending "
                          "another signature={}",
                          request_address, sent[0].signature)));
  EXPECT_EQ(logged.back(), "INFO Withdrawal transaction confirmed: " + sent[0].signature.to_string());
}

// An earlier run of the same request (before a crash, on another instance) has withdrawn it: this
// run's attempt fails on chain, the request account is found open, and the earlier run's
// transaction, as the ledger lists it for the account, is the result. Nothing else is sent.
TEST_F(WithdrawExecutorTest, ARequestOpenedByAnEarlierRunIsThatRunsSuccess) {
  auto earlier = execute(1, false);
  ASSERT_TRUE(earlier.has_value()) << earlier.error().display();
  ASSERT_TRUE(earlier->signature.has_value());
  // Without a new blockhash the second run would build the very same transaction, with the same
  // signature, and could not fail on its own.
  node.advance_blockhash();
  log.clear();

  auto done = execute(3, true);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(done->signature, earlier->signature);
  EXPECT_EQ(done->request_address, request_address);
  const auto sent = node.transactions();
  ASSERT_EQ(sent.size(), 2U);
  ASSERT_TRUE(sent[1].err.has_value());
  // The chain refuses to open the request account a second time, which keeps one request from
  // being withdrawn twice. The executor finds the account open and stops, though 3 attempts were
  // allowed.
  EXPECT_EQ(json::serialize(*sent[1].err), R"({"InstructionError":[1,"AccountAlreadyInitialized"]})");
  expect_withdrawn_once();
  EXPECT_EQ(webhook.post_count(), 0U);
  EXPECT_THAT(lines(), ::testing::Contains(fmt::format(
                           "INFO Withdrawal request {} is open on the ledger: an earlier attempt landed, not sending "
                           "another signature={}",
                           request_address, *earlier->signature)));

  // Open, but no endpoint lists its transaction yet (a lagging node): still the success, without
  // the transaction.
  params.request_id.assign(32, 'e');
  request_address = testing::withdrawal_request_address(receiver, params.request_id);
  node.hide_next_transactions(1, std::chrono::hours(1));
  auto unseen = execute(1, false);
  ASSERT_TRUE(unseen.has_value()) << unseen.error().display();
  // The signature is optional because of this case: a caller has to test it before use, while
  // request_address is filled in here as well.
  EXPECT_FALSE(unseen->signature.has_value());
  EXPECT_EQ(unseen->request_address, request_address);
  EXPECT_EQ(node.transactions().size(), 3U);
}

TEST_F(WithdrawExecutorTest, LastAttemptTimingOutIsLookedUpOnceMoreBeforeFailing) {
  // Replay mode's single attempt: the withdraw lands just after its confirmation gave up.
  node.hold_next_transactions(1, 10);
  auto done = execute(1, false);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(node.call_count("sendTransaction"), 1U);
  // The single attempt is followed by a pause and then a look-up, which is where the landed
  // transaction is found. Without that step the call would report a failure for a withdrawal that
  // took place.
  EXPECT_EQ(pauses, 1);
  expect_withdrawn_once();

  // Never seen at all: the attempts are used up and the time-out is the last error.
  node.hold_next_transactions(1);
  // Under the old id the request account is already open, and the call would succeed. A new id
  // starts from nothing; request_address keeps its old value because no check below reads it.
  params.request_id.assign(32, 'f');
  done = execute(1, false);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), WithdrawError::Kind::RetriesExhausted);
  EXPECT_THAT(done.error().text(), ::testing::StartsWith("Transaction confirmation timed out for signature: "));
}

}  // namespace
