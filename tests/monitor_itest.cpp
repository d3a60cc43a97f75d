// The withdrawal monitor of the built service, end to end: rows in PostgreSQL, requests on the
// ledger node double, claims at the Claim API double, intents on the test broker and alerts at the
// Slack webhook double. The service's own 10-second cycle moves the rows; the tests move time by
// writing next_retry_at and retry_count, never by waiting out a back-off.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/token_metadata.hpp"
#include "testing/claim_api.hpp"
#include "testing/ledger_node.hpp"
#include "testing/slack_webhook.hpp"
#include "tests/service_environment.hpp"
#include "tests/service_process.hpp"

namespace {

using e2e::ServiceEnvironment;
using e2e::ServiceProcess;
using e2e::random_key;
using e2e::unix_now;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Used as the chain id in the ledger accounts and the rows, and as text for the key under which
// the intent queue is declared.
constexpr std::uint32_t kChain = 8453;
// Status codes as the ledger account stores them. The row keeps its own status as text, and the
// two may disagree: several tests start from such a disagreement, for example kClaimed on the
// ledger against PENDING in the row.
constexpr std::uint8_t kPending = 0, kCompleted = 1, kClaimed = 2, kFailed = 3;
constexpr std::uint64_t kLamportsPerToken = 1'000'000'000;
// Two cycles of the monitor and then some: a row that is due is handled within this time.
constexpr auto kCycles = 60s;

// One withdrawal-request row as stored.
struct Row {
  // The text status from the table, not one of the numeric ledger codes above.
  std::string status;
  std::optional<std::string> error_message;
  // Read through COALESCE, so a row whose count is NULL and a row whose count is 0 look the same
  // here.
  std::int32_t retry_count = 0;
  // Set once the request has been replaced: the key of the new row, which row() can look up in
  // turn.
  std::optional<std::string> reprocessed_to_pda;
  std::optional<std::string> reprocessed_tx_signature;
  std::string quorix_tx_signature;
};

// A request on the ledger and its row: the receiver of a fresh destination, its funds, the request
// account.
struct Request {
  ledger::Pubkey receiver;
  ledger::Pubkey address;
  // The text form of address. The table, the intents, the claims and the log lines identify a
  // request by it, while the node double takes address itself.
  std::string pda;
};

// Fixture that runs a real service process per test against its own doubles. A test seeds a
// request with request(), lets the service's cycle act on it, polls the row with wait_for_row() or
// wait_for_status(), then checks what reached the doubles through intents(), alerts(), the claim
// double and node.transactions(). Rows change in another process, so state the service has yet to
// write has to be waited for, not read once.
class MonitorEndToEnd : public ::testing::Test {
 protected:
  // The order matters: the ledger is filled before the service starts, the service is up before
  // the queue is declared, and tests add rows only after that. A fatal failure here skips the test
  // body, but GoogleTest still calls TearDown.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // A healthy start: both payers funded above their thresholds.
    node.set_lamports(env.payer().pubkey, 50 * kLamportsPerToken);
    node.set_lamports(env.subsidy_payer().pubkey, 50 * kLamportsPerToken);
    node.add_token_account(env.subsidy_payer().pubkey, common::quorix_rpc_pool::kUsdcMint,
                           ledger::U256(20'000'000'000));
    node.add_chain_config(kChain, 250);
    testing::MintSpec spec;
    spec.supply = 1'000'000'000'000;
    // The last argument maps chain ids to token addresses. The entry under "1", which derived_from
    // points to, is the same address that request() writes as external_token_address; the entry
    // for kChain is a different one.
    spec.metadata = ledger::TokenMetadata{random_key(),
                                          mint,
                                          "USD Coin",
                                          "USDC",
                                          "",
                                          {{"derived_from", "1"},
                                           {"1", "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48"},
                                           {std::to_string(kChain), "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913"}}};
    node.add_mint(mint, spec);

    // Starts from the environment's usual variables and then points the claim and alert URLs at
    // the doubles, so that the tests can script the replies and read what was sent.
    auto vars = env.variables(node.url());
    vars["WITHDRAWAL_CLAIM_API_URL"] = claim_api.claim_url();
    vars["SLACK_WEBHOOK_URL"] = slack.url();
    service.emplace(ServiceProcess::Options{.env = vars});
    ASSERT_TRUE(service->wait_for_line("Started consuming messages from")) << service->output();
    ASSERT_TRUE(service->wait_for_line("Withdrawal monitor started with DB-persisted retry tracking"))
        << service->output();
    // Rows are written only now, with the intent queue bound: nothing the monitor publishes is lost.
    env.declare_queue(intent_queue, env.intent_exchange(), std::to_string(kChain));
  }

  // Runs after each test, whatever path it took: neither the payer's key text nor the webhook's
  // secret may appear in what the service printed. Both streams are joined so that a match on
  // either one counts.
  void TearDown() override {
    // The service is still empty when SetUp failed before emplacing it, and then there is no
    // output to search.
    if (!service) return;
    const std::string all = service->stdout_text() + service->stderr_text();
    EXPECT_THAT(all, ::testing::Not(HasSubstr(env.payer().text)));
    EXPECT_THAT(all, ::testing::Not(HasSubstr(std::string(testing::SlackWebhook::secret()))));
  }

  // A request of `amount` on the ledger with `onchain` status and `valid_till`, and its row.
  Request request(std::uint8_t onchain, const std::string& row_status, std::int64_t valid_till,
                  std::uint64_t amount = 2'500'000) {
    Request r;
    // The counter is padded to 40 hex digits, so the first request of a test goes to 0x followed
    // by 39 zeros and a 1. Counting up gives each request of a test its own destination, and with
    // it a separate receiver to fund.
    const std::string destination = fmt::format("0x{:040x}", ++destinations_);
    r.receiver = node.add_multichain_receiver(destination, kChain);
    // An amount of 0 leaves the receiver with no token account at all, rather than with an account
    // that holds zero.
    if (amount > 0) node.add_token_account(r.receiver, mint, ledger::U256(amount));
    r.address = random_key();
    r.pda = r.address.to_string();
    testing::WithdrawalRequestAccount account;
    account.status = onchain;
    account.user = r.receiver;
    account.external_chain_id = kChain;
    account.valid_till = valid_till;
    // Created 24 hours before it expires. With valid_till 60 seconds in the past, the request is
    // thus one day and one minute old.
    account.created_at = valid_till - 86400;
    account.request_id = "00112233445566778899aabbccddeeff";
    account.payer = env.payer().pubkey;
    account.mint = mint;
    account.external_token_address = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48";
    account.destination_address = destination;
    account.amount = amount;
    account.nett_amount = amount;
    // The account goes on the ledger before the row is inserted. The service is already cycling,
    // and the other order would let it pick up a row whose account does not exist yet.
    node.set_withdrawal_request(r.address, account);
    // retry_count and next_retry_at are not given, so a new row starts with the table's defaults.
    // The two signatures are readable made-up strings, told apart by the first eight characters of
    // the pda.
    env.database().sql(
        "INSERT INTO withdrawal_requests_devnet (withdrawal_request_pda, multichain_receiver_pda, "
        "quorix_tx_signature, chain_id, status, valid_till, deposit_tx_signature) VALUES ($1, $2, $3, $4, $5, $6, "
        "$7)",
        r.pda, r.receiver.to_string(), "DepositWithdrawSig" + r.pda.substr(0, 8), static_cast<std::int32_t>(kChain),
        row_status, valid_till, "DepositTx" + r.pda.substr(0, 8));
    return r;
  }

  std::optional<Row> row(const std::string& pda) {
    auto r = env.database().sql(
        "SELECT status, error_message, COALESCE(retry_count, 0), reprocessed_to_pda, "
        "reprocessed_tx_signature, quorix_tx_signature FROM withdrawal_requests_devnet WHERE "
        "withdrawal_request_pda = $1",
        pda);
    if (r.empty()) return std::nullopt;
    Row out;
    out.status = *r[0].get<std::string>(0);
    // Asking for an optional keeps a NULL column as nullopt; the outer dereference unwraps the
    // result of the read itself.
    out.error_message = *r[0].get<std::optional<std::string>>(1);
    out.retry_count = *r[0].get<std::int32_t>(2);
    out.reprocessed_to_pda = *r[0].get<std::optional<std::string>>(3);
    out.reprocessed_tx_signature = *r[0].get<std::optional<std::string>>(4);
    out.quorix_tx_signature = *r[0].get<std::string>(5);
    return out;
  }

  // Waits until the row satisfies `done`; the row as last read.
  std::optional<Row> wait_for_row(const std::string& pda, const std::function<bool(const Row&)>& done,
                                  std::chrono::milliseconds timeout = kCycles) {
    // A steady clock keeps the time-out right even if the system's wall clock is adjusted during
    // the test.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<Row> last;
    while (std::chrono::steady_clock::now() < deadline) {
      // The row is read before the first sleep, so a condition that already holds returns at once.
      // With 200 ms between reads, a state that lasts for less can be missed: wait for states that
      // stay.
      last = row(pda);
      if (last && done(*last)) return last;
      std::this_thread::sleep_for(200ms);
    }
    // This records a failure but does not stop the test. The caller goes on with the last row
    // read, or with nullopt if the row was never found.
    ADD_FAILURE() << "row " << pda << " did not get there; last status " << (last ? last->status : "(none)") << "\n"
                  << service->output();
    return last;
  }
  std::optional<Row> wait_for_status(const std::string& pda, std::string_view status) {
    return wait_for_row(pda, [&](const Row& r) { return r.status == status; });
  }

  // Makes the row due at once, as if its back-off had passed, with this retry count.
  void make_due(const std::string& pda, std::int32_t retry_count) {
    // NOW() is the database's clock, so the test host's clock plays no part in whether the row is
    // due. The count stands for attempts already made: with 14 written here, the next one is
    // reported as attempt 15.
    env.database().sql(
        "UPDATE withdrawal_requests_devnet SET retry_count = $2, next_retry_at = NOW() - INTERVAL '1 second' "
        "WHERE withdrawal_request_pda = $1",
        pda, retry_count);
  }

  std::vector<boost::json::value> intents(std::size_t count) {
    std::vector<boost::json::value> out;
    // Waits up to kCycles for the messages. A body that is not valid JSON makes parse throw, which
    // fails the test. Callers check the size before they index the result.
    for (const auto& body : env.take_messages(intent_queue, count, kCycles)) out.push_back(boost::json::parse(body));
    return out;
  }

  // Texts in the order of slack.posts(). Wait with slack.wait_for_posts(n) before indexing, since
  // a row can show its new status before the alert has arrived.
  std::vector<std::string> alerts() const {
    std::vector<std::string> out;
    for (const auto& post : slack.posts()) out.emplace_back(post.json.at("text").as_string());
    return out;
  }

  // Declaration order counts: env comes first because intent_queue is built from it, and service
  // comes last so that it is destroyed first, while the database, broker and doubles it talks to
  // still exist.
  ServiceEnvironment env;
  testing::LedgerNode node;
  testing::ClaimApi claim_api;
  testing::SlackWebhook slack;
  ledger::Pubkey mint = random_key();
  std::string intent_queue = env.broker().name("intents-8453");
  std::optional<ServiceProcess> service;

 private:
  int destinations_ = 0;
};

// The deadline is an hour away, so a cycle that runs before the status changes has no expiry to
// act on. Completion is a change to the row alone: no transaction is sent.
TEST_F(MonitorEndToEnd, PendingRequestIsFollowedToCompleted) {
  const auto r = request(kPending, "PENDING", unix_now() + 3600);
  // The external side completes it.
  node.set_withdrawal_request_status(r.address, kCompleted);

  const auto done = wait_for_status(r.pda, "COMPLETED");
  EXPECT_EQ(done->error_message, std::nullopt);
  EXPECT_TRUE(service->wait_for_line(fmt::format("Withdrawal request {} status updated to COMPLETED", r.pda)));
  EXPECT_TRUE(node.transactions().empty());
}

// The request is still pending on the ledger but its deadline passed a minute ago, so the funds
// have to be claimed back before a new withdrawal can be made.
TEST_F(MonitorEndToEnd, ExpiredRequestIsClaimedAndReplacedByANewWithdrawal) {
  const auto r = request(kPending, "PENDING", unix_now() - 60);

  const auto old = wait_for_status(r.pda, "REPROCESSED");
  ASSERT_TRUE(old && old->reprocessed_to_pda);
  const auto claims = claim_api.claims();
  ASSERT_THAT(claims, SizeIs(1));
  EXPECT_EQ(claims[0].request_account_address, r.pda);
  EXPECT_THAT(claim_api.traces(), ElementsAre(r.pda));

  const auto fresh = row(*old->reprocessed_to_pda);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, "PENDING");
  // One signature ties the steps together: the old row's reprocessed signature, the new row's own,
  // the single transaction on the node and the hash in the published intent must all be equal.
  EXPECT_EQ(fresh->quorix_tx_signature, old->reprocessed_tx_signature);
  ASSERT_THAT(node.transactions(), SizeIs(1));
  EXPECT_EQ(node.transactions()[0].signature.to_string(), fresh->quorix_tx_signature);

  const auto published = intents(1);
  ASSERT_THAT(published, SizeIs(1));
  EXPECT_EQ(published[0].at("request_account_address").as_string(), *old->reprocessed_to_pda);
  EXPECT_EQ(published[0].at("quorix_tx_hash").as_string(), fresh->quorix_tx_signature);
  EXPECT_TRUE(service->wait_for_line(
      fmt::format("Created new withdrawal request old_pda={} new_pda={}", r.pda, *old->reprocessed_to_pda)));
}

// The ledger says claimed although the row says PENDING and the deadline is an hour off. The
// ledger's status decides: the request is replaced straight away, and the Claim API gets no call.
TEST_F(MonitorEndToEnd, ClaimedRequestIsReplacedWithoutAClaim) {
  const auto r = request(kClaimed, "PENDING", unix_now() + 3600);

  const auto old = wait_for_status(r.pda, "REPROCESSED");
  ASSERT_TRUE(old && old->reprocessed_to_pda);
  EXPECT_EQ(claim_api.claim_count(), 0U);
  EXPECT_EQ(row(*old->reprocessed_to_pda)->status, "PENDING");
  const auto published = intents(1);
  ASSERT_THAT(published, SizeIs(1));
  EXPECT_EQ(published[0].at("request_account_address").as_string(), *old->reprocessed_to_pda);
}

// A failed request keeps its identity: the same pda and the stored signature are published again,
// with no new transaction and no new row key. What changes is the retry count, from 0 to 1 and
// then to 2.
TEST_F(MonitorEndToEnd, FailedRequestIsRepublishedWithItsRetryCount) {
  const auto r = request(kFailed, "FAILED", unix_now() + 3600);

  auto first = intents(1);
  ASSERT_THAT(first, SizeIs(1));
  EXPECT_EQ(first[0].at("request_account_address").as_string(), r.pda);
  EXPECT_EQ(first[0].at("quorix_tx_hash").as_string(), row(r.pda)->quorix_tx_signature);
  // Receiving the intent does not prove that the row has been updated. Without this wait, the
  // service's own write for the first attempt could land after make_due and push next_retry_at
  // into the future again.
  wait_for_row(r.pda, [](const Row& x) { return x.retry_count == 1; });

  // Thirty seconds later, as far as the row can tell.
  make_due(r.pda, 1);
  auto second = intents(1);
  ASSERT_THAT(second, SizeIs(1));
  EXPECT_EQ(second[0].at("request_account_address").as_string(), r.pda);
  const auto republished = wait_for_row(r.pda, [](const Row& x) { return x.retry_count == 2; });
  EXPECT_EQ(republished->status, "FAILED");
  EXPECT_TRUE(node.transactions().empty());
}

// The request is claimed but its receiver holds nothing, so there is nothing to withdraw again.
// The monitor first defers it, with one alert, and later gives it up with a second.
TEST_F(MonitorEndToEnd, EmptyReceiverIsDeferredAndFinallyGivenUp) {
  const auto r = request(kClaimed, "CLAIMED", unix_now() - 60, /*amount=*/0);

  const auto deferred = wait_for_row(r.pda, [](const Row& x) { return x.retry_count == 1; });
  EXPECT_EQ(deferred->status, "CLAIMED");
  EXPECT_THAT(deferred->error_message,
              ::testing::Optional(StartsWith("Zero-balance deferral (attempts=1, age_secs=30, receiver_ata=")));
  ASSERT_TRUE(slack.wait_for_posts(1));
  EXPECT_THAT(alerts()[0], HasSubstr("Zero Balance Deferral (First Seen)"));

  // The receiver stays empty through the whole schedule: at attempt 15 it is given up.
  make_due(r.pda, 14);
  // It is the age that ends the deferral: 15 attempts are below max_retries=20, but 3750 seconds
  // exceed max_age_secs=3600. The age follows from the retry count and not from the clock, since
  // the test moved the count to 14 without waiting an hour.
  const auto exhausted = wait_for_status(r.pda, "ZERO_BALANCE_EXHAUSTED");
  EXPECT_THAT(exhausted->error_message,
              ::testing::Optional(StartsWith("Zero-balance deferral exhausted (attempts=15, age_secs=3750, "
                                             "max_retries=20, max_age_secs=3600, receiver_ata=")));
  // The second post must be the one about exhaustion, so index 1 also shows that no other alert
  // came between the two.
  ASSERT_TRUE(slack.wait_for_posts(2));
  EXPECT_THAT(alerts()[1], HasSubstr("*Error Type:* `Zero Balance Exhausted`"));
  EXPECT_TRUE(service->wait_for_line("CRITICAL: Zero-balance deferral limit reached, manual intervention required"));
  EXPECT_TRUE(node.transactions().empty());
}

TEST_F(MonitorEndToEnd, FailingClaimApiIsMarkedAndLaterResolved) {
  // The replies are queued before the row exists, because the service may claim as soon as it sees
  // the row. Two are needed: the error is final after the second failed call.
  claim_api.push_claim_reply(testing::ClaimApi::claim_error(503, "claims paused"));
  claim_api.push_claim_reply(testing::ClaimApi::claim_error(503, "claims paused"));
  const auto r = request(kPending, "EXPIRED", unix_now() - 60);

  const auto failed = wait_for_status(r.pda, "CLAIM_FAILED");
  EXPECT_EQ(failed->error_message,
            fmt::format("Claim API failed after 2 retries for {}: Claim API error 503 Service Unavailable: claims "
                        "paused",
                        r.pda));
  ASSERT_TRUE(slack.wait_for_posts(1));
  EXPECT_THAT(alerts()[0], HasSubstr("*Error Type:* `Claim Failed`"));
  EXPECT_TRUE(node.transactions().empty());

  // The claim is made by other means; the monitor notices, then replaces the request.
  node.set_withdrawal_request_status(r.address, kClaimed);
  const auto replaced = wait_for_status(r.pda, "REPROCESSED");
  ASSERT_TRUE(replaced && replaced->reprocessed_to_pda);
  // Still the two failed calls from before: the replacement went ahead without a third claim.
  EXPECT_EQ(claim_api.claim_count(), 2U);
  ASSERT_TRUE(slack.wait_for_posts(2));
  EXPECT_THAT(alerts()[1], StartsWith(":white_check_mark: *Claim Failed Resolved* :white_check_mark:"));
  const auto published = intents(1);
  ASSERT_THAT(published, SizeIs(1));
  EXPECT_EQ(published[0].at("request_account_address").as_string(), *replaced->reprocessed_to_pda);
}

}  // namespace
