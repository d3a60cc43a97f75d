// The withdrawal monitor's state machine against the real PostgreSQL, RabbitMQ and ClickHouse, with
// the ledger node, Claim API and Slack webhook doubles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "caldreth/processors/reprocessing.hpp"
#include "caldreth/processors/withdrawal_monitor.hpp"
#include "caldreth/processors/withdrawal_request_account.hpp"
#include "caldreth/tests/monitor_world.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using caldreth::WithdrawalRequestStatus;
using caldreth_test::MonitorWorld;
using caldreth_test::OldRequest;
using caldreth_test::random_key;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr std::uint8_t kPending = 0, kCompleted = 1, kClaimed = 2, kFailed = 3;

std::int64_t now() { return caldreth::unix_now_secs(); }

// `at` lies within a few seconds after `expected` (the test's clock is read before the call).
MATCHER_P(AboutNowPlus, secs, "") {
  const std::int64_t lower = now() + secs - 120;  // the call may have taken a while on a busy machine
  return arg.has_value() && *arg >= lower && *arg <= now() + secs + 1;
}

class WithdrawalMonitorItest : public MonitorWorld {};

// The addresses whose accounts the node was asked for, one entry per read, one read at a time or
// many in one call.
std::vector<std::string> addresses_read(const testing::LedgerNode& node) {
  std::vector<std::string> out;
  for (const auto& call : node.calls("getAccountInfo")) out.emplace_back(call.params.as_array().at(0).as_string());
  for (const auto& call : node.calls("getMultipleAccounts")) {
    for (const auto& a : call.params.as_array().at(0).as_array()) out.emplace_back(a.as_string());
  }
  return out;
}


TEST_F(WithdrawalMonitorItest, PendingRowsFollowTheirRequestsOnTheLedger) {
  struct Case {
    std::string name;
    std::uint8_t onchain;
    std::int64_t account_valid_till;
    std::int64_t row_valid_till;
    std::optional<std::string> expected;  // none: left PENDING, nothing written
  };
  const std::int64_t t = now();
  const Case cases[] = {
      {"completed", kCompleted, t + 3600, t + 3600, "COMPLETED"},
      {"claimed", kClaimed, t + 3600, t + 3600, "CLAIMED"},
      {"failed", kFailed, t + 3600, t + 3600, "FAILED"},
      {"still pending", kPending, t + 3600, t + 3600, std::nullopt},
      {"account past its time", kPending, t - 1, t + 3600, "EXPIRED"},
      {"row past its time", kPending, t + 3600, t - 1, "EXPIRED"},
  };
  std::vector<std::string> pdas;
  for (const auto& c : cases) {
    const auto address = random_key();
    node.set_withdrawal_request(address, request_account(c.onchain, c.account_valid_till, random_key()));
    auto r = row_for(address, "PENDING", c.row_valid_till);
    r.error_message = "left by an earlier attempt";
    insert(r);
    pdas.push_back(r.withdrawal_request_pda);
  }
  // A request that is not on the ledger, and a row whose address is no address.
  const auto missing = random_key();
  insert(row_for(missing, "PENDING", t + 3600));
  auto bad = row_for(random_key(), "PENDING", t + 3600);
  bad.withdrawal_request_pda = "not-an-address-0OIl";
  insert(bad);

  auto done = run(caldreth::process_pending(services));
  ASSERT_TRUE(done) << done.error().to_string();

  std::vector<std::string> expected_lines;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto stored = row(pdas[i]);
    ASSERT_TRUE(stored);
    if (cases[i].expected) {
      EXPECT_EQ(stored->status, *cases[i].expected);
      EXPECT_EQ(stored->error_message, std::nullopt);
      EXPECT_THAT(status_changes(pdas[i]), ElementsAre(Pair("PENDING", *cases[i].expected)));
      expected_lines.push_back(
          fmt::format("INFO Withdrawal request {} status updated to {}", pdas[i], *cases[i].expected));
    } else {
      EXPECT_EQ(stored->status, "PENDING");
      EXPECT_EQ(stored->error_message, "left by an earlier attempt");
      EXPECT_THAT(status_changes(pdas[i]), IsEmpty());
    }
  }
  const auto lines = monitor_lines();
  for (const auto& l : expected_lines) EXPECT_THAT(lines, Contains(l));
  EXPECT_THAT(lines, Contains(StartsWith(fmt::format("WARN Failed to fetch withdrawal request {}, will retry later: ",
                                                     missing.to_string()))));
  EXPECT_THAT(lines, Contains("ERROR Invalid withdrawal_request_pda not-an-address-0OIl, skipping: Invalid Base58 "
                              "string"));
  EXPECT_THAT(lines, SizeIs(expected_lines.size() + 2));
  EXPECT_EQ(row(missing.to_string())->status, "PENDING");
  EXPECT_EQ(row(bad.withdrawal_request_pda)->status, "PENDING");
}

TEST_F(WithdrawalMonitorItest, FailedPendingUpdateEndsThatBatchOnlyAndTheCycleGoesOn) {
  const std::int64_t t = now();
  std::vector<std::string> pdas;
  for (int i = 0; i < 3; ++i) {
    const auto address = random_key();
    node.set_withdrawal_request(address, request_account(kCompleted, t + 3600, random_key()));
    insert(row_for(address, "PENDING", t + 3600));
    pdas.push_back(address.to_string());
  }
  refuse_writes("UPDATE", fmt::format("OLD.withdrawal_request_pda = '{}'", pdas[1]));
  // An EXPIRED row of the same cycle whose request is not on the ledger.
  const auto expired = random_key();
  insert(row_for(expired, "EXPIRED", t - 10));

  run(caldreth::run_monitor_cycle(services));

  EXPECT_EQ(row(pdas[0])->status, "COMPLETED");
  EXPECT_EQ(row(pdas[1])->status, "PENDING");
  EXPECT_EQ(row(pdas[2])->status, "PENDING");
  const auto lines = monitor_lines();
  EXPECT_THAT(lines, Contains(HasSubstr("WARN Withdrawal monitor pending processing failed: ")));
  EXPECT_THAT(lines, Not(Contains(HasSubstr(pdas[2]))));
  // The EXPIRED batch still ran: its row got its retry.
  const auto retried = row(expired.to_string());
  EXPECT_EQ(retried->retry_count, 1);
  EXPECT_THAT(retried->next_retry_at, AboutNowPlus(30));
  EXPECT_THAT(status_changes(expired.to_string()), ElementsAre(Pair("EXPIRED", "RETRY")));
}

TEST_F(WithdrawalMonitorItest, ClaimFailedRowIsResolvedOnceTheLedgerShowsTheClaim) {
  const std::int64_t t = now();
  const auto waiting = random_key();
  node.set_withdrawal_request(waiting, request_account(kPending, t - 100, random_key()));
  auto waiting_row = row_for(waiting, "CLAIM_FAILED", t - 100);
  waiting_row.error_message = "Claim API failed after 2 retries";
  insert(waiting_row);
  set_retry(waiting_row.withdrawal_request_pda, 4, t + 3600);  // not due: CLAIM_FAILED rows are looked at anyway

  const auto claimed = random_key();
  auto account = request_account(kClaimed, t - 100, random_key());
  account.ext_chain_withdraw_or_claim_tx_hash = "0xclaimtx";
  node.set_withdrawal_request(claimed, account);
  auto claimed_row = row_for(claimed, "CLAIM_FAILED", t - 100);
  claimed_row.error_message = "Claim API failed after 2 retries";
  claimed_row.deposit_tx_signature.reset();
  insert(claimed_row);
  set_retry(claimed_row.withdrawal_request_pda, 4, t + 3600);

  auto done = run(caldreth::process_claim_failed(services));
  ASSERT_TRUE(done) << done.error().to_string();

  const auto resolved = row(claimed.to_string());
  EXPECT_EQ(resolved->status, "CLAIMED");
  EXPECT_EQ(resolved->error_message, std::nullopt);
  EXPECT_EQ(resolved->retry_count, 0);
  EXPECT_EQ(resolved->next_retry_at, 0);
  EXPECT_THAT(status_changes(claimed.to_string()), ElementsAre(Pair("CLAIM_FAILED", "CLAIMED")));
  EXPECT_EQ(row(waiting.to_string())->status, "CLAIM_FAILED");
  EXPECT_THAT(status_changes(waiting.to_string()), IsEmpty());
  EXPECT_THAT(monitor_lines(),
              ElementsAre(fmt::format("INFO CLAIM_FAILED resolved: on-chain status is now Claimed, transitioning to "
                                      "CLAIMED withdrawal_request_pda={} external_tx=0xclaimtx",
                                      claimed.to_string())));
  EXPECT_THAT(alerts(),
              ElementsAre(fmt::format(
                  ":white_check_mark: *Claim Failed Resolved* :white_check_mark:\n\n*Network:* "
                  "`devnet`\n*Status:* `CLAIM_FAILED` -> `CLAIMED` (auto-detected)\n*Withdrawal Request "
                  "PDA:* `{}`\n*Multichain Receiver PDA:* `{}`\n*Quorix TX:* `{}`\n*External TX:* "
                  "`0xclaimtx`\n*Chain ID:* `8453`\n\n:arrows_counterclockwise: The withdrawal monitor "
                  "will now create a new withdrawal request automatically.",
                  claimed.to_string(), claimed_row.multichain_receiver_pda, claimed_row.quorix_tx_signature)));

  // Due at once: the CLAIMED batch of the next cycle takes it.
  auto due = run(services.repository->get_claimed_requests(100));
  ASSERT_TRUE(due);
  ASSERT_THAT(*due, SizeIs(1));
  EXPECT_EQ((*due)[0].withdrawal_request_pda, claimed.to_string());
}

TEST_F(WithdrawalMonitorItest, FailedRowIsRepublishedWithItsRetryCountAndNextAttempt) {
  const std::int64_t t = now();
  const auto address = random_key();
  node.set_withdrawal_request(address, request_account(kFailed, t + 3600, random_key()));
  auto failed = row_for(address, "FAILED", t + 3600);
  insert(failed);
  set_retry(failed.withdrawal_request_pda, 4, t - 1);
  // A FAILED row whose request was completed after all.
  const auto done_address = random_key();
  node.set_withdrawal_request(done_address, request_account(kCompleted, t + 3600, random_key()));
  insert(row_for(done_address, "FAILED", t + 3600));
  // One that is not due yet.
  const auto later = random_key();
  node.set_withdrawal_request(later, request_account(kFailed, t + 3600, random_key()));
  insert(row_for(later, "FAILED", t + 3600));
  set_retry(later.to_string(), 1, t + 25);

  run(caldreth::run_monitor_cycle(services));

  const auto intents = take_intents();
  ASSERT_THAT(intents, SizeIs(1));
  const auto& intent = intents[0].as_object();
  EXPECT_EQ(intent.at("type").as_string(), "Withdrawal");
  EXPECT_EQ(intent.at("request_account_address").as_string(), failed.withdrawal_request_pda);
  EXPECT_EQ(intent.at("quorix_tx_hash").as_string(), failed.quorix_tx_signature);
  EXPECT_THAT(intent.at("request_account_data").as_array(), SizeIs(672));
  EXPECT_EQ(intent.at("deserialized_execution_data").at("status").as_string(), "Failed");

  const auto republished = row(failed.withdrawal_request_pda);
  EXPECT_EQ(republished->status, "FAILED");
  EXPECT_EQ(republished->retry_count, 5);
  EXPECT_THAT(republished->next_retry_at, AboutNowPlus(30));
  EXPECT_THAT(status_changes(failed.withdrawal_request_pda), ElementsAre(Pair("FAILED", "REPUBLISHED")));
  EXPECT_EQ(row(done_address.to_string())->status, "COMPLETED");
  EXPECT_THAT(status_changes(done_address.to_string()), ElementsAre(Pair("FAILED", "COMPLETED")));
  EXPECT_EQ(row(later.to_string())->retry_count, 1);

  const auto lines = monitor_lines();
  EXPECT_THAT(lines, Contains(fmt::format("INFO Republished intent for existing withdrawal request "
                                          "withdrawal_request_pda={} chain_id=8453",
                                          failed.withdrawal_request_pda)));
  EXPECT_THAT(lines, Contains(fmt::format("INFO Request processed successfully withdrawal_request_pda={}",
                                          failed.withdrawal_request_pda)));
  EXPECT_THAT(lines, Contains(fmt::format("INFO Request on-chain status changed, updated DB withdrawal_request_pda={} "
                                          "expected=FAILED actual=COMPLETED",
                                          done_address.to_string())));
}

// More rows of a status than one batch holds: a cycle pages through all of them. The oldest 100
// PENDING rows stay pending, so a cycle that read only the first page would never reach the others;
// the FAILED rows fill two pages of their own.
TEST_F(WithdrawalMonitorItest, EveryRowOfAStatusIsLookedAtInEachCycle) {
  const std::int64_t t = now();
  const auto add = [&](std::uint8_t onchain, const char* status) {
    const auto address = random_key();
    node.set_withdrawal_request(address, request_account(onchain, t + 3600, random_key()));
    insert(row_for(address, status, t + 3600));
  };
  for (int i = 0; i < 100; ++i) add(kPending, "PENDING");
  for (int i = 0; i < 150; ++i) add(kCompleted, "PENDING");
  for (int i = 0; i < 120; ++i) add(kCompleted, "FAILED");
  const std::size_t reads_before = node.call_count("getAccountInfo");
  const std::size_t pages_before = node.call_count("getMultipleAccounts");

  run(caldreth::run_monitor_cycle(services));

  const auto counts = sql("SELECT status, COUNT(*)::TEXT FROM withdrawal_requests_devnet GROUP BY status ORDER BY status");
  std::vector<std::pair<std::string, std::string>> by_status;
  for (std::size_t i = 0; i < counts.size(); ++i) by_status.emplace_back(*counts[i].raw(0), *counts[i].raw(1));
  EXPECT_THAT(by_status, ElementsAre(Pair("COMPLETED", "270"), Pair("PENDING", "100")));
  // Every PENDING row's account was read once in the cycle, a page in one call: none twice, none
  // skipped. The FAILED rows are read one at a time.
  EXPECT_EQ(node.call_count("getMultipleAccounts") - pages_before, 3U);
  auto read = addresses_read(node);
  std::sort(read.begin(), read.end());
  EXPECT_EQ(std::adjacent_find(read.begin(), read.end()), read.end());
  EXPECT_EQ(read.size(), 250U + 120U);
  EXPECT_EQ(node.call_count("getAccountInfo") - reads_before, 120U);
}

// A writer adds PENDING rows while the PENDING step runs: the step reads the rows that were there
// when it began, each once, and ends; the new rows wait for the next cycle.
TEST_F(WithdrawalMonitorItest, RowsInsertedWhileAStepRunsWaitForTheNextCycle) {
  const std::int64_t t = now();
  std::vector<std::string> initial;
  for (int i = 0; i < 150; ++i) {
    const auto address = random_key();
    node.set_withdrawal_request(address, request_account(kPending, t + 3600, random_key()));
    insert(row_for(address, "PENDING", t + 3600));
    initial.push_back(address.to_string());
  }
  node.set_delay("getAccountInfo", 3ms);
  node.set_delay("getMultipleAccounts", 200ms);
  std::vector<std::string> added;
  bool step_done = false;
  std::size_t added_during_step = 0;
  // Outlives the coroutine it makes, which outlives the step. It begins once the step has read
  // the node, that is after the step began.
  const auto writer = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (addresses_read(node).empty()) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    while (!step_done) {
      const auto address = random_key();
      node.set_withdrawal_request(address, request_account(kPending, t + 3600, random_key()));
      auto inserted = co_await services.repository->insert_withdrawal_request(row_for(address, "PENDING", t + 3600));
      if (!inserted) throw std::runtime_error(inserted.error().to_string());
      added.push_back(address.to_string());
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  run([&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
    auto done = co_await caldreth::process_pending(services);
    if (!done) throw std::runtime_error(done.error().to_string());
    added_during_step = added.size();
    step_done = true;
  }());
  node.clear_scripts();
  ASSERT_GT(added_during_step, 10U);

  auto read = addresses_read(node);
  std::sort(read.begin(), read.end());
  auto expected = initial;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(read, expected);

  // The next step reaches them.
  const std::size_t reads_before = addresses_read(node).size();
  auto done = run(caldreth::process_pending(services));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(addresses_read(node).size() - reads_before, initial.size() + added.size());
}

// The PENDING rows of a page are read together. A page whose answer does not match it (a gateway
// that cuts the list) is read one row at a time like any other failed page, so that its rows reach
// their outcome in the same step; a node that refuses the method is read one row at a time, which
// the monitor says once.
TEST_F(WithdrawalMonitorItest, PendingPagesAreReadTogetherAndAMismatchedAnswerIsReadRowByRow) {
  const std::int64_t t = now();
  std::vector<std::string> pdas;
  for (int i = 0; i < 150; ++i) {
    const auto address = random_key();
    node.set_withdrawal_request(address, request_account(kCompleted, t + 3600, random_key()));
    auto r = row_for(address, "PENDING", t + 3600);
    insert(r);
    pdas.push_back(r.withdrawal_request_pda);
  }
  // Oldest first, ties by address: the first page's rows.
  std::vector<std::string> order = all_pdas();
  const std::set<std::string> first_page(order.begin(), order.begin() + 100);
  node.fail_next("getMultipleAccounts", 1,
                 testing::LedgerNode::Failure::http(
                     200, R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":1},"value":[null]}})"));

  auto done = run(caldreth::process_pending(services));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(node.call_count("getMultipleAccounts"), 2U);
  EXPECT_EQ(node.call_count("getAccountInfo"), 100U);
  std::vector<std::string> read_alone;
  for (const auto& call : node.calls("getAccountInfo")) read_alone.emplace_back(call.params.as_array().at(0).as_string());
  EXPECT_EQ(std::set<std::string>(read_alone.begin(), read_alone.end()), first_page);
  for (const auto& pda : order) EXPECT_EQ(row(pda)->status, "COMPLETED") << pda;
  const auto lines = monitor_lines();
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Failed to fetch the withdrawal requests of"))));
  EXPECT_THAT(lines, Contains(fmt::format("INFO Withdrawal request {} status updated to COMPLETED", order.front())));
  EXPECT_THAT(lines, Contains(fmt::format("INFO Withdrawal request {} status updated to COMPLETED", order.back())));

  // A node that does not serve the method: the rows are read one by one, and the monitor says so once.
  sql("UPDATE withdrawal_requests_devnet SET status = 'PENDING'");
  node.fail_next("getMultipleAccounts", 10, testing::LedgerNode::Failure::rpc_error(-32601, "Method not found"));
  log.clear();
  done = run(caldreth::process_pending(services));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(node.call_count("getMultipleAccounts"), 3U);
  EXPECT_EQ(node.call_count("getAccountInfo"), 250U);
  for (const auto& pda : order) EXPECT_EQ(row(pda)->status, "COMPLETED") << pda;
  const auto refused = monitor_lines();
  EXPECT_EQ(std::count_if(refused.begin(), refused.end(),
                          [](const std::string& l) { return l.find("does not serve getMultipleAccounts") != l.npos; }),
            1);
  EXPECT_THAT(refused, Contains(StartsWith("WARN The ledger node does not serve getMultipleAccounts, reading "
                                           "withdrawal requests one at a time: RPC request failed: ")));

  // Remembered for the process: later steps ask the node for it no more and say nothing more of it.
  for (int i = 0; i < 3; ++i) {
    const auto address = random_key();
    node.set_withdrawal_request(address, request_account(kCompleted, t + 3600, random_key()));
    insert(row_for(address, "PENDING", t + 3600));
  }
  log.clear();
  for (int cycle = 0; cycle < 2; ++cycle) {
    done = run(caldreth::process_pending(services));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  EXPECT_EQ(node.call_count("getMultipleAccounts"), 3U);
  EXPECT_EQ(node.call_count("getAccountInfo"), 253U);
  EXPECT_THAT(monitor_lines(), Not(Contains(HasSubstr("getMultipleAccounts"))));
  for (const auto& pda : all_pdas()) EXPECT_EQ(row(pda)->status, "COMPLETED") << pda;
}

// A page the node refuses with HTTP 429 after the client's own retries is not read row by row (each
// read would meet the same limit, at a call each): its rows wait for the next cycle, with the line
// of a page left, and the step goes on with the next page.
TEST_F(WithdrawalMonitorItest, ARateLimitedPendingPageIsLeftToTheNextCycle) {
  const std::int64_t t = now();
  for (int i = 0; i < 150; ++i) {
    const auto address = random_key();
    node.set_withdrawal_request(address, request_account(kCompleted, t + 3600, random_key()));
    insert(row_for(address, "PENDING", t + 3600));
  }
  const std::vector<std::string> order = all_pdas();
  const std::set<std::string> first_page(order.begin(), order.begin() + 100);
  // The first request and the client's five retries.
  node.fail_next("getMultipleAccounts", 6, testing::LedgerNode::Failure::too_many_requests("0"));

  auto done = run(caldreth::process_pending(services));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(node.call_count("getMultipleAccounts"), 7U);
  EXPECT_EQ(node.call_count("getAccountInfo"), 0U);
  for (const auto& pda : order) EXPECT_EQ(row(pda)->status, first_page.contains(pda) ? "PENDING" : "COMPLETED") << pda;
  const auto lines = monitor_lines();
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("WARN Failed to fetch the withdrawal requests of 100 PENDING rows, "
                                               "will retry later: RPC request failed: "),
                                    HasSubstr("429"))));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Failed to fetch withdrawal request "))));

  log.clear();
  done = run(caldreth::process_pending(services));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(node.call_count("getMultipleAccounts"), 8U);
  EXPECT_EQ(node.call_count("getAccountInfo"), 0U);
  for (const auto& pda : order) EXPECT_EQ(row(pda)->status, "COMPLETED") << pda;
}

// A node that serves the method but refuses a page (a smaller limit than the page, a gateway's
// status or code): the refused page's rows are read one at a time, so every PENDING row reaches
// its outcome in the one step, with the lines of a read of its own.
TEST_F(WithdrawalMonitorItest, APendingPageTheNodeRefusesIsReadRowByRowInTheSameStep) {
  using Failure = testing::LedgerNode::Failure;
  struct Case {
    std::string name;
    std::optional<std::size_t> limit;  // the node's limit on one call, else every call fails so
    std::optional<Failure> failure;
    std::size_t read_row_by_row;  // of the 121 rows
  };
  const Case cases[] = {
      {"a limit of 50 (-32602)", 50, std::nullopt, 100},
      {"HTTP 413", std::nullopt, Failure::http(413, "Request Entity Too Large"), 121},
      {"HTTP 403", std::nullopt, Failure::http(403, "Forbidden"), 121},
      {"a gateway's code", std::nullopt, Failure::rpc_error(-32005, "request limit exceeded"), 121},
  };
  const std::int64_t t = now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM withdrawal_requests_devnet");
    // 120 rows with every outcome, and one whose request is not on the ledger: two pages.
    struct Row {
      std::string pda;
      std::string expected;
    };
    std::vector<Row> rows;
    for (int i = 0; i < 120; ++i) {
      const auto address = random_key();
      const std::uint8_t onchain = std::array{kCompleted, kClaimed, kFailed, kPending, kPending}[i % 5];
      const std::int64_t valid_till = i % 5 == 3 ? t - 1 : t + 3600;
      node.set_withdrawal_request(address, request_account(onchain, valid_till, random_key()));
      insert(row_for(address, "PENDING", t + 3600));
      rows.push_back({address.to_string(), std::array<std::string, 5>{"COMPLETED", "CLAIMED", "FAILED", "EXPIRED",
                                                                      "PENDING"}[i % 5]});
    }
    const auto missing = random_key();
    insert(row_for(missing, "PENDING", t + 3600));
    node.clear_scripts();
    node.set_multiple_accounts_limit(c.limit.value_or(100));
    if (c.failure) node.fail_next("getMultipleAccounts", 1000, *c.failure);
    const std::size_t reads_before = node.call_count("getAccountInfo");
    log.clear();

    auto done = run(caldreth::process_pending(services));
    ASSERT_TRUE(done) << done.error().to_string();

    for (const auto& r : rows) EXPECT_EQ(row(r.pda)->status, r.expected) << r.pda;
    EXPECT_EQ(row(missing.to_string())->status, "PENDING");
    EXPECT_EQ(node.call_count("getAccountInfo") - reads_before, c.read_row_by_row);
    const auto lines = monitor_lines();
    EXPECT_THAT(lines, Contains(StartsWith(fmt::format("WARN Failed to fetch withdrawal request {}, will retry later: ",
                                                       missing.to_string()))));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("status updated to") != l.npos; }),
              96);
    EXPECT_THAT(lines, Not(Contains(HasSubstr("does not serve getMultipleAccounts"))));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Withdrawal monitor pending processing failed"))));
  }
  node.set_multiple_accounts_limit(100);
}

TEST_F(WithdrawalMonitorItest, ExpiredRowWhoseRequestIsStillValidGoesBackToPending) {
  const std::int64_t t = now();
  const auto address = random_key();
  node.set_withdrawal_request(address, request_account(kPending, t + 3600, random_key()));
  auto r = row_for(address, "EXPIRED", t + 3600);
  r.error_message = "Claim timed out";
  insert(r);

  const auto records = run(services.repository->get_expired_requests(100));
  ASSERT_TRUE(records);
  run(caldreth::process_requests_concurrent(*records, services, WithdrawalRequestStatus::Expired));

  EXPECT_EQ(row(r.withdrawal_request_pda)->status, "PENDING");
  EXPECT_EQ(row(r.withdrawal_request_pda)->error_message, std::nullopt);
  EXPECT_THAT(status_changes(r.withdrawal_request_pda), ElementsAre(Pair("EXPIRED", "PENDING")));
  EXPECT_THAT(monitor_lines(), Contains(fmt::format("INFO Request status changed withdrawal_request_pda={} "
                                                    "new_status=PENDING",
                                                    r.withdrawal_request_pda)));
  EXPECT_EQ(claim_api.claim_count(), 0U);
}

TEST_F(WithdrawalMonitorItest, OutcomesAreAppliedChunkByChunkInRowOrder) {
  const std::int64_t t = now();
  std::vector<caldreth::WithdrawalRequestRecord> records;
  for (int i = 0; i < 23; ++i) {
    auto r = row_for(random_key(), "FAILED", t + 3600);  // no request on the ledger: every read fails
    insert(r);
    records.push_back(r);
  }
  auto bad = row_for(random_key(), "FAILED", t + 3600);
  bad.multichain_receiver_pda = "short";
  insert(bad);
  records.push_back(bad);

  run(caldreth::process_requests_concurrent(records, services, WithdrawalRequestStatus::Failed));

  // Each chunk's reads all come before its outcomes, and its outcomes before the next chunk's reads.
  std::vector<std::string> kinds;
  for (const auto& line : monitor_lines()) {
    if (line.starts_with("WARN Failed to fetch withdrawal request, will retry later")) kinds.push_back("read");
    if (line.starts_with("WARN Invalid PDA, removing from retry tracking")) kinds.push_back("read");
    if (line.starts_with("INFO Incremented retry count, scheduled next retry") ||
        line.starts_with("INFO Request status changed")) {
      kinds.push_back("apply");
    }
  }
  std::vector<std::string> expected;
  for (const std::size_t n : {10, 10, 4}) {
    expected.insert(expected.end(), n, "read");
    expected.insert(expected.end(), n, "apply");
  }
  EXPECT_EQ(kinds, expected);
  std::vector<std::string> applied;
  for (const auto& line : monitor_lines()) {
    if (line.starts_with("INFO Incremented retry count, scheduled next retry") ||
        line.starts_with("INFO Request status changed")) {
      const auto at = line.find("withdrawal_request_pda=") + 23;
      applied.push_back(line.substr(at, line.find(' ', at) - at));
    }
  }
  std::vector<std::string> in_order;
  for (const auto& r : records) in_order.push_back(r.withdrawal_request_pda);
  EXPECT_EQ(applied, in_order);

  EXPECT_EQ(row(records[0].withdrawal_request_pda)->retry_count, 1);
  EXPECT_EQ(row(records[22].withdrawal_request_pda)->retry_count, 1);
  // An address that is not one is reported and left alone.
  EXPECT_EQ(row(bad.withdrawal_request_pda)->retry_count, 0);
  EXPECT_THAT(status_changes(bad.withdrawal_request_pda), ElementsAre(Pair("FAILED", "INVALID_PDA")));
  EXPECT_THAT(monitor_lines(),
              Contains(fmt::format("WARN Invalid PDA, removing from retry tracking withdrawal_request_pda={} "
                                   "error=Invalid multichain_receiver_pda: String is the wrong size",
                                   bad.withdrawal_request_pda)));
}

TEST_F(WithdrawalMonitorItest, TaskLogsItsStartAndRunsTheFirstCycleAtOnce) {
  const auto address = random_key();
  node.set_withdrawal_request(address, request_account(kCompleted, now() + 3600, random_key()));
  insert(row_for(address, "PENDING", now() + 3600));

  // As start-up spawns it, the claim service its own. The test ends it by cancelling it.
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(context,
                 caldreth::run_withdrawal_monitor(services.repository, services.pool, services.withdrawal_claim_api_url,
                                                  services.publisher, services.slack_alerter, services.network,
                                                  services.clickhouse_metrics),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  context.restart();
  const std::string updated =
      fmt::format("INFO Withdrawal request {} status updated to COMPLETED", address.to_string());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto seen = [&] {
    const auto lines = monitor_lines();
    return std::find(lines.begin(), lines.end(), updated) != lines.end();
  };
  while (std::chrono::steady_clock::now() < deadline && !seen()) {
    context.run_one_for(100ms);
  }
  stop.emit(asio::cancellation_type::terminal);
  while (!ended && std::chrono::steady_clock::now() < deadline) context.run_one_for(100ms);
  ASSERT_TRUE(ended);

  const auto lines = monitor_lines();
  ASSERT_THAT(lines, Not(IsEmpty()));
  EXPECT_EQ(lines[0],
            "INFO Withdrawal monitor started with DB-persisted retry tracking poll_interval_ms=10000 "
            "poll_batch_size=100 max_concurrent=10");
  EXPECT_THAT(lines, Contains(updated));
  EXPECT_EQ(row(address.to_string())->status, "COMPLETED");
}

class ReprocessingItest : public MonitorWorld {
 protected:
  // The one row the reprocessing added, besides `old`.
  std::optional<caldreth_test::StoredRow> new_row_besides(const OldRequest& old) {
    std::optional<caldreth_test::StoredRow> found;
    for (const auto& pda : all_pdas()) {
      if (pda == old.record.withdrawal_request_pda) continue;
      EXPECT_FALSE(found) << "more than one new row";
      found = row(pda);
    }
    return found;
  }
};

TEST_F(ReprocessingItest, ClaimedRequestIsReplacedByANewWithdrawalWithoutAClaim) {
  const auto old = old_request(kClaimed, "CLAIMED", now() - 100);

  run(caldreth::run_monitor_cycle(services));

  EXPECT_EQ(claim_api.claim_count(), 0U);
  const auto fresh = new_row_besides(old);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, "PENDING");
  EXPECT_EQ(fresh->record.multichain_receiver_pda, old.record.multichain_receiver_pda);
  EXPECT_EQ(fresh->record.chain_id, static_cast<std::int32_t>(kChain));
  EXPECT_EQ(fresh->record.deposit_tx_signature, std::nullopt);
  EXPECT_EQ(fresh->retry_count, 0);
  EXPECT_EQ(fresh->next_retry_at, std::nullopt);
  const auto new_address = ledger::Pubkey::from_str(fresh->record.withdrawal_request_pda);
  ASSERT_TRUE(new_address);
  const auto new_account = node.account(*new_address);
  ASSERT_TRUE(new_account);
  // The new request's own valid_till, and the funds moved to it.
  std::int64_t valid_till = 0;
  std::memcpy(&valid_till, new_account->data.data() + 176, 8);
  EXPECT_EQ(fresh->record.valid_till, valid_till);
  EXPECT_EQ(node.token_balance(old.receiver_ata), ledger::U256(0));

  const auto marked = row(old.record.withdrawal_request_pda);
  EXPECT_EQ(marked->status, "REPROCESSED");
  EXPECT_EQ(marked->reprocessed_to_pda, fresh->record.withdrawal_request_pda);
  EXPECT_EQ(marked->reprocessed_tx_signature, fresh->record.quorix_tx_signature);
  EXPECT_THAT(status_changes(old.record.withdrawal_request_pda), ElementsAre(Pair("CLAIMED", "REPROCESSED")));

  const auto intents = take_intents();
  ASSERT_THAT(intents, SizeIs(1));
  EXPECT_EQ(intents[0].at("request_account_address").as_string(), fresh->record.withdrawal_request_pda);
  EXPECT_EQ(intents[0].at("quorix_tx_hash").as_string(), fresh->record.quorix_tx_signature);
  EXPECT_EQ(intents[0].at("deserialized_execution_data").at("destination_address").as_string(),
            old.account.destination_address);
  EXPECT_THAT(monitor_lines(),
              Contains(fmt::format("INFO Created new withdrawal request old_pda={} new_pda={} new_tx={} "
                                   "needed_claim=false",
                                   old.record.withdrawal_request_pda, fresh->record.withdrawal_request_pda,
                                   fresh->record.quorix_tx_signature)));
  EXPECT_THAT(alerts(), IsEmpty());
}

TEST_F(ReprocessingItest, EmptyReceiverIsDeferredWithBackoffAndFinallyExhausted) {
  const auto old = old_request(kClaimed, "CLAIMED", now() - 100, ledger::U256(0));
  const std::string& pda = old.record.withdrawal_request_pda;
  const std::string ata = old.receiver_ata.to_string();

  run(caldreth::run_monitor_cycle(services));
  auto deferred = row(pda);
  EXPECT_EQ(deferred->status, "CLAIMED");
  EXPECT_EQ(deferred->retry_count, 1);
  EXPECT_THAT(deferred->next_retry_at, AboutNowPlus(30));
  EXPECT_EQ(
      deferred->error_message,
      fmt::format("Zero-balance deferral (attempts=1, age_secs=30, receiver_ata={}, onchain_status=CLAIMED)", ata));
  ASSERT_THAT(alerts(), SizeIs(1));
  EXPECT_THAT(alerts()[0], HasSubstr("*Error Type:* `Zero Balance Deferral (First Seen)`"));
  EXPECT_THAT(monitor_lines(),
              Contains(fmt::format("WARN Zero balance and withdrawal not yet completed — deferring retry "
                                   "withdrawal_request_pda={} receiver={} receiver_ata={} onchain_status=CLAIMED",
                                   pda, old.receiver.to_string(), ata)));

  // Not due yet: nothing happens.
  log.clear();
  run(caldreth::run_monitor_cycle(services));
  EXPECT_EQ(row(pda)->retry_count, 1);
  EXPECT_THAT(monitor_lines(), IsEmpty());

  // Three retries later (of any cause), due: attempt 5, 300 s.
  set_retry(pda, 4, now() - 1);
  run(caldreth::run_monitor_cycle(services));
  EXPECT_EQ(row(pda)->retry_count, 5);
  EXPECT_THAT(row(pda)->next_retry_at, AboutNowPlus(300));
  EXPECT_EQ(alerts().size(), 1U);

  // Attempt 15: an estimated hour of deferral.
  set_retry(pda, 14, now() - 1);
  run(caldreth::run_monitor_cycle(services));
  const auto exhausted = row(pda);
  const std::string text = fmt::format(
      "Zero-balance deferral exhausted (attempts=15, age_secs=3750, max_retries=20, max_age_secs=3600, "
      "receiver_ata={}, onchain_status=CLAIMED)",
      ata);
  EXPECT_EQ(exhausted->status, "ZERO_BALANCE_EXHAUSTED");
  EXPECT_EQ(exhausted->error_message, text);
  EXPECT_EQ(exhausted->retry_count, 14);
  ASSERT_THAT(alerts(), SizeIs(2));
  EXPECT_EQ(alerts()[1],
            fmt::format(":rotating_light: *Critical Error* :rotating_light:\n\n*Network:* `devnet`\n*Error Type:* "
                        "`Zero Balance Exhausted`\n*Context:* `withdrawal_request_pda: {}\nmultichain_receiver_pda: "
                        "{}\nquorix_tx_signature: {}\nchain_id: 8453\nstatus: CLAIMED\nretry_count: "
                        "14\ndeposit_tx_signature: {}`\n*Error:* ```{}```\n\n:warning: Immediate attention may be "
                        "required.",
                        pda, old.record.multichain_receiver_pda, old.record.quorix_tx_signature,
                        *old.record.deposit_tx_signature, text));
  EXPECT_THAT(status_changes(pda), UnorderedElementsAre(Pair("CLAIMED", "RETRY"), Pair("CLAIMED", "RETRY"),
                                                        Pair("CLAIMED", "ZERO_BALANCE_EXHAUSTED")));
  EXPECT_THAT(take_intents(), IsEmpty());
  EXPECT_EQ(all_pdas().size(), 1U);

  // An end state: no batch selects it again.
  log.clear();
  run(caldreth::run_monitor_cycle(services));
  EXPECT_THAT(monitor_lines(), IsEmpty());
}

TEST_F(ReprocessingItest, EmptyReceiverOfARequestCompletedMeanwhileClosesTheRow) {
  // The caller read the request as Claimed; by the time the empty receiver is found, the ledger
  // says Completed.
  const auto old = old_request(kCompleted, "CLAIMED", now() - 100, ledger::U256(0));
  auto as_read = old.account;
  as_read.status = kClaimed;
  const auto bytes = as_read.encode();
  auto account = caldreth::processors::WithdrawalRequestWithData::from_data({bytes.begin(), bytes.end()});
  ASSERT_TRUE(account) << account.error().to_string();

  auto completed = run(caldreth::create_new_withdrawal(services, old.record, *account, old.address, old.receiver,
                                                       /*needed_claim=*/false));
  ASSERT_TRUE(completed) << completed.error().to_string();
  EXPECT_EQ(*completed, caldreth::ReprocessOutcome::completed);

  const auto& pda = old.record.withdrawal_request_pda;
  EXPECT_EQ(row(pda)->status, "COMPLETED");
  EXPECT_EQ(row(pda)->error_message, std::nullopt);
  EXPECT_THAT(monitor_lines(), ElementsAre(fmt::format("INFO Zero balance but withdrawal already completed on-chain, "
                                                       "marking as completed withdrawal_request_pda={}",
                                                       pda)));
  EXPECT_TRUE(node.transactions().empty());
}

TEST_F(ReprocessingItest, UnreadableReceiverBalanceIsAnOrdinaryRetryNotADeferral) {
  const auto old = old_request(kClaimed, "CLAIMED", now() - 100, std::nullopt);
  // Something that is no token account where the receiver's token account should be.
  node.set_account(old.receiver_ata,
                   testing::program_account(ledger::kTokenProgramId, std::vector<std::uint8_t>(7, 1)));

  run(caldreth::run_monitor_cycle(services));

  const auto retried = row(old.record.withdrawal_request_pda);
  EXPECT_EQ(retried->status, "CLAIMED");
  EXPECT_EQ(retried->retry_count, 1);
  EXPECT_THAT(retried->next_retry_at, AboutNowPlus(30));
  EXPECT_THAT(retried->error_message, ::testing::Optional(StartsWith(fmt::format(
                                          "Receiver balance read failed for {}: ", old.receiver_ata.to_string()))));
  EXPECT_THAT(alerts(), IsEmpty());
  EXPECT_THAT(monitor_lines(), Not(Contains(HasSubstr("Zero-balance"))));
  EXPECT_THAT(status_changes(old.record.withdrawal_request_pda), ElementsAre(Pair("CLAIMED", "RETRY")));
}

TEST_F(ReprocessingItest, UnreadableNewRequestIsRaisedAndTheOldRowIsNeverWithdrawnAgain) {
  const auto old = old_request(kClaimed, "CLAIMED", now() - 100);
  // The withdraw is held until the test has made every later account read fail.
  node.hold_next_transactions();
  std::thread breaker([&] {
    if (!node.wait_for_calls("sendTransaction", 1, 30s)) return;
    node.fail_next("getAccountInfo", 100, testing::LedgerNode::Failure::http(503, "unavailable"));
    node.release_held_transactions();
  });
  run(caldreth::run_monitor_cycle(services));
  breaker.join();
  node.clear_scripts();

  ASSERT_EQ(node.transactions().size(), 1U);
  const auto tx = node.transactions()[0].signature.to_string();
  const auto marked = row(old.record.withdrawal_request_pda);
  EXPECT_EQ(marked->status, "REPROCESSED");
  EXPECT_EQ(marked->reprocessed_tx_signature, tx);
  ASSERT_TRUE(marked->reprocessed_to_pda);
  const std::string new_pda = *marked->reprocessed_to_pda;
  EXPECT_EQ(all_pdas().size(), 1U);
  EXPECT_THAT(take_intents(), IsEmpty());

  const auto lines = monitor_lines();
  EXPECT_THAT(lines, Contains(StartsWith(fmt::format(
                         "ERROR CRITICAL: Failed to read new withdrawal request {} after 3 attempts. On-chain "
                         "withdrawal exists (tx: {}) but will NOT be tracked by withdrawal_monitor: ",
                         new_pda, tx))));
  ASSERT_THAT(alerts(), SizeIs(1));
  EXPECT_THAT(alerts()[0], HasSubstr("*Error Type:* `New Request Read Failed (Reprocessed Withdrawal)`"));
  EXPECT_THAT(alerts()[0], HasSubstr(fmt::format("new_withdrawal_request_pda: {}\nold_withdrawal_request_pda: {}",
                                                 new_pda, old.record.withdrawal_request_pda)));
  EXPECT_THAT(alerts()[0], HasSubstr("Manual DB insertion of the new withdrawal request and intent publish required."));

  // No later cycle sends a second withdraw for it.
  set_retry(old.record.withdrawal_request_pda, 0, 0);
  run(caldreth::run_monitor_cycle(services));
  EXPECT_EQ(node.transactions().size(), 1U);
}

// The old row cannot be marked: after its retries, the critical line and alert, and the row is
// tried again later. That attempt finds the replacement on the ledger and recorded: it sends
// nothing, publishes nothing more, and marks the old row.
TEST_F(ReprocessingItest, FailedMarkIsRaisedWithTheStatementToRunAsStoredAndDoneByTheNextAttempt) {
  const auto old = old_request(kClaimed, "CLAIMED", now() - 100);
  refuse_writes("UPDATE", "NEW.status = 'REPROCESSED'");

  run(caldreth::run_monitor_cycle(services));

  const auto& old_pda = old.record.withdrawal_request_pda;
  EXPECT_EQ(row(old_pda)->status, "CLAIMED");
  const auto fresh = new_row_besides(old);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->error_message, std::nullopt);  // its intent is published
  EXPECT_THAT(take_intents(), SizeIs(1));
  const auto lines = monitor_lines();
  for (int attempt : {1, 2}) {
    EXPECT_THAT(lines, Contains(StartsWith(
                           fmt::format("WARN Failed to mark {} as reprocessed (attempt {}/2): ", old_pda, attempt))));
  }
  EXPECT_THAT(lines,
              Contains(fmt::format("ERROR CRITICAL: Failed to mark old PDA {} as reprocessed after 4 retries. New "
                                   "withdrawal exists (PDA: {}, tx: {}) but old record will be retried, "
                                   "creating duplicate on-chain withdrawals.",
                                   old_pda, fresh->record.withdrawal_request_pda, fresh->record.quorix_tx_signature)));
  ASSERT_THAT(alerts(), SizeIs(1));
  EXPECT_THAT(alerts()[0], HasSubstr(fmt::format("Manual DB update required: SET status='REPROCESSED' WHERE "
                                                 "withdrawal_request_pda='{}'```",
                                                 old_pda)));
  EXPECT_THAT(alerts()[0], HasSubstr("*Error Type:* `Mark Reprocessed Failed`"));
  // Not a success: a retry of the old row.
  EXPECT_EQ(row(old_pda)->retry_count, 1);
  EXPECT_THAT(status_changes(old_pda), ElementsAre(Pair("CLAIMED", "RETRY")));

  sql("DROP TRIGGER refuse_write ON withdrawal_requests_devnet");
  set_retry(old_pda, 1, 0);
  run(caldreth::run_monitor_cycle(services));
  EXPECT_EQ(row(old_pda)->status, "REPROCESSED");
  EXPECT_EQ(row(old_pda)->reprocessed_to_pda, fresh->record.withdrawal_request_pda);
  EXPECT_EQ(node.transactions().size(), 1U);
  EXPECT_THAT(take_intents(), IsEmpty());
  EXPECT_THAT(monitor_lines(), Contains(HasSubstr("Replacement of this request is already open on the ledger: "
                                                  "claiming and sending nothing")));
}

// The new row cannot be written: after its retries, the critical line and alert; the old row is
// marked REPROCESSED with its link all the same, so that it is never withdrawn again, and the
// outcome says so instead of a success.
TEST_F(ReprocessingItest, FailedInsertOfTheNewRowIsRaisedNothingIsPublishedAndTheOldRowIsClosed) {
  const auto old = old_request(kClaimed, "CLAIMED", now() - 100);
  refuse_writes("INSERT", "NEW.deposit_tx_signature IS NULL");

  run(caldreth::run_monitor_cycle(services));

  ASSERT_EQ(node.transactions().size(), 1U);
  const auto tx = node.transactions()[0].signature.to_string();
  const auto closed = row(old.record.withdrawal_request_pda);
  EXPECT_EQ(closed->status, "REPROCESSED");
  EXPECT_EQ(closed->reprocessed_tx_signature, tx);
  EXPECT_TRUE(closed->reprocessed_to_pda.has_value());
  EXPECT_EQ(all_pdas().size(), 1U);
  EXPECT_THAT(take_intents(), IsEmpty());
  const auto lines = monitor_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Failed to insert new withdrawal request") != std::string::npos; }),
            4);
  EXPECT_THAT(lines,
              Contains(AllOf(StartsWith("ERROR CRITICAL: Failed to insert reprocessed withdrawal request after 4 "
                                        "retries for PDA "),
                             HasSubstr(fmt::format("On-chain withdrawal exists (tx: {}) but will NOT be tracked "
                                                   "by withdrawal_monitor.",
                                                   tx)))));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Request processed successfully"))));
  EXPECT_THAT(lines, Contains(fmt::format("INFO Request status changed withdrawal_request_pda={} new_status=REPROCESSED",
                                          old.record.withdrawal_request_pda)));
  ASSERT_THAT(alerts(), SizeIs(1));
  EXPECT_THAT(alerts()[0], HasSubstr("*Error Type:* `DB Insert Failed (Reprocessed Withdrawal)`"));
  EXPECT_THAT(alerts()[0], HasSubstr("Manual DB insertion required."));
  EXPECT_THAT(status_changes(old.record.withdrawal_request_pda), ElementsAre(Pair("CLAIMED", "REPROCESSED")));
}

// An attempt cut short after its replacement withdraw landed (here: neither row could be written)
// leaves the old row due; the next attempt finds the replacement on the ledger and records it,
// with its intent, without claiming or sending again.
TEST_F(ReprocessingItest, AReplacementFoundOnTheLedgerIsRecordedNotSentAgain) {
  const auto old = old_request(kClaimed, "CLAIMED", now() - 100);
  refuse_writes("INSERT OR UPDATE", "NEW.deposit_tx_signature IS NULL OR NEW.status = 'REPROCESSED'");
  run(caldreth::run_monitor_cycle(services));
  ASSERT_EQ(node.transactions().size(), 1U);
  EXPECT_EQ(row(old.record.withdrawal_request_pda)->status, "CLAIMED");
  EXPECT_EQ(all_pdas().size(), 1U);

  sql("DROP TRIGGER refuse_write ON withdrawal_requests_devnet");
  set_retry(old.record.withdrawal_request_pda, 1, 0);
  run(caldreth::run_monitor_cycle(services));

  EXPECT_EQ(node.transactions().size(), 1U);
  const auto fresh = new_row_besides(old);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, "PENDING");
  EXPECT_EQ(fresh->record.quorix_tx_signature, node.transactions()[0].signature.to_string());
  EXPECT_EQ(fresh->error_message, std::nullopt);
  EXPECT_THAT(take_intents(), SizeIs(1));
  EXPECT_EQ(row(old.record.withdrawal_request_pda)->status, "REPROCESSED");
}

// The old request as the monitor hands it over.
caldreth::processors::WithdrawalRequestWithData account_of(const OldRequest& old) {
  const auto bytes = old.account.encode();
  auto account = caldreth::processors::WithdrawalRequestWithData::from_data({bytes.begin(), bytes.end()});
  EXPECT_TRUE(account) << account.error().to_string();
  return account.value_or(caldreth::processors::WithdrawalRequestWithData());
}

// The replacement's row was written by an earlier attempt that could not mark the old row. A
// look-up of that row that fails once is tried again: the row is found, not written a second
// time, and nothing is reported missing.
TEST_F(ReprocessingItest, FailedLookUpOfTheNewRowIsTriedAgainNotTakenAsNoRow) {
  const auto old = old_request(kClaimed, "CLAIMED", now() - 100);
  refuse_writes("UPDATE", "NEW.status = 'REPROCESSED'");
  run(caldreth::run_monitor_cycle(services));
  sql("DROP TRIGGER refuse_write ON withdrawal_requests_devnet");
  const auto fresh = new_row_besides(old);
  ASSERT_TRUE(fresh);
  ASSERT_THAT(take_intents(), SizeIs(1));
  const auto alerts_before = alerts().size();

  // The same table behind a view whose first read fails.
  sql("CREATE SEQUENCE reads_seen");
  sql("CREATE FUNCTION first_read_fails() RETURNS BOOLEAN LANGUAGE plpgsql VOLATILE AS $$ BEGIN IF "
      "nextval('reads_seen') = 1 THEN RAISE EXCEPTION 'read refused by the test'; END IF; RETURN TRUE; END $$");
  sql("CREATE VIEW flaky_withdrawal_requests AS SELECT * FROM withdrawal_requests_devnet WHERE first_read_fails()");
  auto flaky = services;
  flaky.repository = repository_over("flaky_withdrawal_requests");
  log.clear();

  auto outcome = run(caldreth::create_new_withdrawal(flaky, old.record, account_of(old), old.address, old.receiver,
                                                     /*needed_claim=*/false));

  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, caldreth::ReprocessOutcome::replaced);
  EXPECT_EQ(node.transactions().size(), 1U);
  EXPECT_EQ(all_pdas().size(), 2U);
  EXPECT_EQ(row(old.record.withdrawal_request_pda)->reprocessed_to_pda, fresh->record.withdrawal_request_pda);
  const auto lines = monitor_lines();
  EXPECT_THAT(lines, Contains(StartsWith(fmt::format(
                         "WARN Failed to look up new withdrawal request for PDA {} (attempt 1/2): ",
                         fresh->record.withdrawal_request_pda))));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Failed to insert"))));
  EXPECT_EQ(alerts().size(), alerts_before);
  EXPECT_THAT(take_intents(), IsEmpty());
}

// An earlier attempt sent the replacement and wrote nothing. The look-up that finds it on the
// ledger holds its account: that is what is recorded and published, with no second read that
// could fail and ask a person to do what is done here.
TEST_F(ReprocessingItest, AReplacementFoundOnTheLedgerIsRecordedFromTheAccountItsLookUpRead) {
  const auto old = old_request(kClaimed, "CLAIMED", now() - 100);
  refuse_writes("INSERT OR UPDATE", "NEW.deposit_tx_signature IS NULL OR NEW.status = 'REPROCESSED'");
  run(caldreth::run_monitor_cycle(services));
  sql("DROP TRIGGER refuse_write ON withdrawal_requests_devnet");
  ASSERT_EQ(node.transactions().size(), 1U);
  const auto alerts_before = alerts().size();
  const auto reads_before = node.call_count("getAccountInfo");

  // Every account read after the look-up and the listing of the opening transaction fails.
  node.set_delay("getSignaturesForAddress", 300ms, 1);
  std::thread breaker([&] {
    if (!node.wait_for_calls("getSignaturesForAddress", 1, 30s)) return;
    node.fail_next("getAccountInfo", 100, testing::LedgerNode::Failure::http(503, "unavailable"));
  });
  auto outcome = run(caldreth::create_new_withdrawal(services, old.record, account_of(old), old.address,
                                                     old.receiver, /*needed_claim=*/false));
  breaker.join();
  node.clear_scripts();

  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, caldreth::ReprocessOutcome::replaced);
  EXPECT_EQ(node.call_count("getAccountInfo") - reads_before, 1U);
  const auto fresh = new_row_besides(old);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, "PENDING");
  EXPECT_EQ(fresh->error_message, std::nullopt);
  EXPECT_THAT(take_intents(), SizeIs(1));
  EXPECT_EQ(alerts().size(), alerts_before);
}

}  // namespace

namespace {

class ClaimingItest : public MonitorWorld {};

TEST_F(ClaimingItest, ExpiredRequestIsClaimedThroughTheClaimApiAndReplaced) {
  const auto old = old_request(kPending, "PENDING", now() - 100);
  const auto& old_pda = old.record.withdrawal_request_pda;

  // PENDING finds it expired; the EXPIRED batch of the same cycle claims and replaces it.
  run(caldreth::run_monitor_cycle(services));

  const auto claims = claim_api.claims();
  ASSERT_THAT(claims, SizeIs(1));
  EXPECT_EQ(claims[0].body, fmt::format(R"({{"requestAccountAddress":"{}"}})", old_pda));
  EXPECT_THAT(claim_api.traces(), ElementsAre(old_pda));
  const auto marked = row(old_pda);
  EXPECT_EQ(marked->status, "REPROCESSED");
  ASSERT_TRUE(marked->reprocessed_to_pda);
  const auto fresh = row(*marked->reprocessed_to_pda);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, "PENDING");
  EXPECT_EQ(fresh->record.quorix_tx_signature, marked->reprocessed_tx_signature);
  EXPECT_THAT(status_changes(old_pda),
              UnorderedElementsAre(Pair("PENDING", "EXPIRED"), Pair("EXPIRED", "REPROCESSED")));
  const auto intents = take_intents();
  ASSERT_THAT(intents, SizeIs(1));
  EXPECT_EQ(intents[0].at("request_account_address").as_string(), fresh->record.withdrawal_request_pda);
  EXPECT_THAT(monitor_lines(), Contains(HasSubstr("needed_claim=true")));
}

// Two instances over one database (each with connections of its own, as two processes have): in
// each round, one of them starts its cycle and the other tries while it runs. Only one cycle runs
// per round: the FAILED row's intent goes out once per due time, and the EXPIRED row is claimed
// and replaced once (one replacement withdraw, one new row).
TEST_F(ClaimingItest, TwoInstancesOverOneDatabaseRunOneMonitorCycleAtATime) {
  const std::int64_t t = now();
  const auto failed_address = random_key();
  node.set_withdrawal_request(failed_address, request_account(kFailed, t + 3600, random_key()));
  const auto failed = row_for(failed_address, "FAILED", t + 3600);
  insert(failed);
  const auto old = old_request(kPending, "EXPIRED", t - 100);

  auto other_pool = common::create_pg_pool(context.get_executor(), test_schema().url());
  ASSERT_TRUE(other_pool) << other_pool.error().to_string();
  caldreth::MonitorServices other = services;
  other.repository = std::make_shared<caldreth::MultichainReceiverRepository>(
      *other_pool, "multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidy_payments_devnet");

  // `first` runs a cycle; `second` tries once the first has reached the node, that is while it
  // holds the lock. Which of them ran.
  const auto round = [&](const caldreth::MonitorServices& first, const caldreth::MonitorServices& second) {
    std::vector<bool> ran(2, false);
    const std::size_t calls_before = node.call_count();
    // Outlives the coroutine it makes.
    const auto later = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (node.call_count() == calls_before) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      ran[1] = co_await caldreth::run_monitor_cycle_if_alone(second);
    };
    run([&]() -> asio::awaitable<void> {
      asio::co_spawn(co_await asio::this_coro::executor, later(), asio::detached);
      ran[0] = co_await caldreth::run_monitor_cycle_if_alone(first);
    }());
    return ran;
  };

  EXPECT_EQ(round(services, other), (std::vector<bool>{true, false}));
  auto intents = take_intents();
  ASSERT_THAT(intents, SizeIs(2));
  EXPECT_EQ(claim_api.claim_count(), 1U);
  EXPECT_THAT(node.transactions(), SizeIs(1));
  const auto marked = row(old.record.withdrawal_request_pda);
  EXPECT_EQ(marked->status, "REPROCESSED");
  ASSERT_TRUE(marked->reprocessed_to_pda);
  EXPECT_THAT(all_pdas(), UnorderedElementsAre(failed.withdrawal_request_pda, old.record.withdrawal_request_pda,
                                               *marked->reprocessed_to_pda));
  EXPECT_THAT(status_changes(failed.withdrawal_request_pda), ElementsAre(Pair("FAILED", "REPUBLISHED")));

  // The FAILED row's next due time, the other instance first: the lock was given back.
  set_retry(failed.withdrawal_request_pda, 1, t - 1);
  EXPECT_EQ(round(other, services), (std::vector<bool>{true, false}));
  intents = take_intents();
  ASSERT_THAT(intents, SizeIs(1));
  EXPECT_EQ(intents[0].at("request_account_address").as_string(), failed.withdrawal_request_pda);
  EXPECT_EQ(row(failed.withdrawal_request_pda)->retry_count, 2);
  EXPECT_THAT(node.transactions(), SizeIs(1));
  EXPECT_EQ(claim_api.claim_count(), 1U);
}

// Waits on the caller's executor until `done()` holds, or `timeout` has passed; whether it holds.
template <class Done>
asio::awaitable<bool> eventually(const Done& done, std::chrono::milliseconds timeout = 20s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// The backends holding the monitor's lock over this test's table (the key's high half is the
// monitor's marker "moni", its low half the table's oid).
constexpr std::string_view kLockHolders =
    "FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = 1836019305::OID "
    "AND objid = 'withdrawal_requests_devnet'::REGCLASS::OID AND objsubid = 1";

// Two instances over one database. The server ends the first one's lock session while its cycle
// waits on the ledger node (an operator's pg_terminate_backend; an idle_session_timeout or a proxy
// has the same effect), and the second instance then takes the lock and runs its cycle. The first
// cycle ends at its next check with one WARN naming its step and writes, claims, sends and
// publishes nothing more; so each row is handled once: each FAILED row's intent republished once,
// each EXPIRED row claimed once and replaced once (one withdraw, one new row, one intent).
TEST_F(ClaimingItest, ACycleWhoseLockSessionEndsStopsAndTheNextHolderHandlesEachRowOnce) {
  struct Case {
    std::string step;         // where the first cycle waits when its lock goes
    std::string stalled;      // the node method it waits on
    std::size_t stalled_calls;
    std::size_t expired_rows;
    std::size_t failed_rows;
    // When the node answers the first cycle: while the second instance's claims of the EXPIRED
    // rows wait for their traces, or once the second cycle has ended.
    bool resumes_during_claims;
  };
  const Case cases[] = {
      // The PENDING page's read; the claims of the second instance's EXPIRED rows take a while,
      // so that a first cycle that went on would find those rows still due.
      {"pending", "getMultipleAccounts", 1, 2, 2, true},
      // The first account reads of three FAILED rows, made by three tasks at once; a first cycle
      // that went on would republish them a second time.
      {"failed", "getAccountInfo", 3, 0, 3, false},
  };
  auto other_pool = common::create_pg_pool(context.get_executor(), test_schema().url());
  ASSERT_TRUE(other_pool) << other_pool.error().to_string();
  caldreth::MonitorServices other = services;
  other.repository = std::make_shared<caldreth::MultichainReceiverRepository>(
      *other_pool, "multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidy_payments_devnet");
  auto slow_trace = testing::ClaimApi::trace(testing::ClaimApi::event(true));
  slow_trace.delay = 3s;
  claim_api.set_default_trace_reply(slow_trace);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const std::int64_t t = now();
    std::vector<OldRequest> expired;
    for (std::size_t i = 0; i < c.expired_rows; ++i) expired.push_back(old_request(kPending, "EXPIRED", t - 100));
    std::vector<std::string> failed;
    for (std::size_t i = 0; i < c.failed_rows; ++i) {
      const auto address = random_key();
      node.set_withdrawal_request(address, request_account(kFailed, t + 3600, random_key()));
      insert(row_for(address, "FAILED", t + 3600));
      failed.push_back(address.to_string());
    }
    // A PENDING row still pending on the ledger: the PENDING step has a page to read.
    const auto pending = random_key();
    node.set_withdrawal_request(pending, request_account(kPending, t + 3600, random_key()));
    insert(row_for(pending, "PENDING", t + 3600));
    const std::size_t claims_before = claim_api.claim_count();
    const std::size_t transactions_before = node.transactions().size();
    const std::size_t rows_before = all_pdas().size();
    log.clear();

    // The first cycle waits on the node until the test opens the gate, its lock ended meanwhile.
    const std::size_t stalled_before = node.call_count(c.stalled);
    node.hold_answers(c.stalled, c.stalled_calls);
    std::vector<bool> ran(2, false);
    bool first_ended = false, second_ended = false;
    const auto first = [&]() -> asio::awaitable<void> {
      ran[0] = co_await caldreth::run_monitor_cycle_if_alone(services);
      first_ended = true;
    };
    const auto second = [&]() -> asio::awaitable<void> {
      ran[1] = co_await caldreth::run_monitor_cycle_if_alone(other);
      second_ended = true;
    };
    const auto scenario = [&]() -> asio::awaitable<void> {
      asio::co_spawn(co_await asio::this_coro::executor, first(), asio::detached);
      const bool stalled = co_await eventually([&] { return node.call_count(c.stalled) >= stalled_before + c.stalled_calls; });
      EXPECT_TRUE(stalled) << "the first cycle never reached the node";
      auto ended = co_await test_schema().pool().execute(fmt::format("SELECT pg_terminate_backend(pid) {}", kLockHolders));
      EXPECT_TRUE(ended && ended->size() == 1) << "no lock session to end";
      // The backend ends, and with it the lock, a moment after it is told to.
      bool free = false;
      for (int i = 0; i < 5000 && !free; ++i) {
        auto holders = co_await test_schema().pool().execute(fmt::format("SELECT pid {}", kLockHolders));
        free = holders && holders->empty();
        asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(free);
      asio::co_spawn(co_await asio::this_coro::executor, second(), asio::detached);
      const auto resume = [&] {
        return c.resumes_during_claims ? claim_api.claim_count() >= claims_before + c.expired_rows : second_ended;
      };
      EXPECT_TRUE(co_await eventually(resume)) << "the second cycle never got that far";
      node.release_held_answers();
      const auto both_ended = [&] { return first_ended && second_ended; };
      EXPECT_TRUE(co_await eventually(both_ended));
    };
    run(scenario());
    node.clear_scripts();

    EXPECT_EQ(ran, (std::vector<bool>{true, true}));
    const auto lines = monitor_lines();
    const auto count = [&](const std::string& start) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
    };
    EXPECT_EQ(count(fmt::format("WARN Withdrawal monitor lost its lock during the {} step, ending the cycle", c.step)),
              1);
    EXPECT_EQ(count("WARN Withdrawal monitor lost its lock"), 1);
    EXPECT_EQ(count("WARN Withdrawal monitor could not release its lock: "), 1);

    std::map<std::string, int> published;
    for (const auto& intent : take_intents()) ++published[std::string(intent.at("request_account_address").as_string())];
    for (const auto& pda : failed) {
      EXPECT_EQ(published[pda], 1) << pda;
      EXPECT_EQ(row(pda)->retry_count, 1) << pda;
    }
    EXPECT_EQ(claim_api.claim_count() - claims_before, c.expired_rows);
    for (const auto& old : expired) {
      const auto& pda = old.record.withdrawal_request_pda;
      const auto claims = claim_api.claims();
      EXPECT_EQ(std::count_if(claims.begin(), claims.end(),
                              [&](const auto& claim) { return claim.request_account_address == pda; }),
                1)
          << pda;
      const auto marked = row(pda);
      EXPECT_EQ(marked->status, "REPROCESSED") << pda;
      ASSERT_TRUE(marked->reprocessed_to_pda) << pda;
      EXPECT_EQ(published[*marked->reprocessed_to_pda], 1) << pda;
      EXPECT_EQ(row(*marked->reprocessed_to_pda)->error_message, std::nullopt) << pda;
    }
    EXPECT_EQ(node.transactions().size() - transactions_before, c.expired_rows);
    EXPECT_EQ(all_pdas().size() - rows_before, c.expired_rows);
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Failed to insert new withdrawal request"))));
    EXPECT_THAT(alerts(), IsEmpty());
  }
}

// A cycle that is cancelled while it holds the lock (it waits on the node) still gives the lock
// back: otherwise its connection would go back to the pool still holding it, and no instance
// would take it again while that connection lives.
TEST_F(ClaimingItest, ACancelledCycleGivesTheLockBack) {
  const auto address = random_key();
  node.set_withdrawal_request(address, request_account(kPending, now() + 3600, random_key()));
  insert(row_for(address, "PENDING", now() + 3600));
  node.set_delay("getMultipleAccounts", 300ms);

  asio::cancellation_signal stop;
  bool ended = false;
  const std::size_t calls_before = node.call_count();
  asio::co_spawn(context, caldreth::run_monitor_cycle_if_alone(services),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, bool) { ended = true; }));
  context.restart();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (node.call_count() == calls_before && std::chrono::steady_clock::now() < deadline) context.run_one_for(10ms);
  ASSERT_GT(node.call_count(), calls_before);
  stop.emit(asio::cancellation_type::terminal);
  while (!ended && std::chrono::steady_clock::now() < deadline) context.run_one_for(10ms);
  ASSERT_TRUE(ended);
  context.run();
  node.clear_scripts();

  auto other_pool = common::create_pg_pool(context.get_executor(), test_schema().url());
  ASSERT_TRUE(other_pool) << other_pool.error().to_string();
  const caldreth::MultichainReceiverRepository other(*other_pool, "multichain_receiver_devnet",
                                                     "withdrawal_requests_devnet", "subsidy_payments_devnet");
  auto lock = run(other.try_lock_monitor());
  ASSERT_TRUE(lock) << lock.error().to_string();
  ASSERT_TRUE(*lock) << "the lock is still held";
  run((*lock)->unlock());
}

TEST_F(ClaimingItest, FailingClaimApiMarksClaimFailedUntilTheLedgerShowsTheClaim) {
  const auto old = old_request(kPending, "EXPIRED", now() - 100);
  const auto& old_pda = old.record.withdrawal_request_pda;
  claim_api.push_claim_reply(testing::ClaimApi::claim_error(500, "claim backend down"));
  claim_api.push_claim_reply(testing::ClaimApi::claim_error(502, "still down"));

  run(caldreth::run_monitor_cycle(services));

  const std::string error =
      fmt::format("Claim API failed after 2 retries for {}: Claim API error 502 Bad Gateway: still down", old_pda);
  auto failed = row(old_pda);
  EXPECT_EQ(failed->status, "CLAIM_FAILED");
  EXPECT_EQ(failed->error_message, error);
  EXPECT_EQ(failed->retry_count, 0);
  EXPECT_THAT(status_changes(old_pda), ElementsAre(Pair("EXPIRED", "CLAIM_FAILED")));
  EXPECT_THAT(monitor_lines(),
              Contains(fmt::format("ERROR CRITICAL: Marking as ClaimFailed - requires manual intervention pda={} "
                                   "error={}",
                                   old_pda, error)));
  ASSERT_THAT(alerts(), SizeIs(1));
  EXPECT_EQ(alerts()[0],
            fmt::format(":rotating_light: *Critical Error* :rotating_light:\n\n*Network:* `devnet`\n*Error Type:* "
                        "`Claim Failed`\n*Context:* `withdrawal_request_pda: {}\nmultichain_receiver_pda: "
                        "{}\nquorix_tx_signature: {}\nchain_id: 8453\nstatus: EXPIRED\nretry_count: "
                        "0\ndeposit_tx_signature: {}`\n*Error:* ```{}```\n\n:warning: Immediate attention may be "
                        "required.",
                        old_pda, old.record.multichain_receiver_pda, old.record.quorix_tx_signature,
                        *old.record.deposit_tx_signature, error));
  EXPECT_TRUE(node.transactions().empty());

  // While the ledger still shows it pending, nothing changes, however often the monitor looks.
  run(caldreth::run_monitor_cycle(services));
  EXPECT_EQ(row(old_pda)->status, "CLAIM_FAILED");
  EXPECT_EQ(claim_api.claim_count(), 2U);

  // Someone claims it by hand: the next cycle sees it, the one after replaces it without a claim.
  node.set_withdrawal_request_status(old.address, kClaimed);
  run(caldreth::run_monitor_cycle(services));
  EXPECT_EQ(row(old_pda)->status, "CLAIMED");
  EXPECT_THAT(alerts().back(), StartsWith(":white_check_mark: *Claim Failed Resolved* :white_check_mark:"));
  run(caldreth::run_monitor_cycle(services));
  EXPECT_EQ(row(old_pda)->status, "REPROCESSED");
  EXPECT_EQ(claim_api.claim_count(), 2U);
  EXPECT_THAT(take_intents(), SizeIs(1));
  EXPECT_EQ(node.transactions().size(), 1U);
}

TEST_F(ClaimingItest, ClaimThatFailsInItsTraceIsRetriedLater) {
  const auto old = old_request(kPending, "EXPIRED", now() - 100);
  const auto& old_pda = old.record.withdrawal_request_pda;
  claim_api.push_trace_reply(testing::ClaimApi::trace(testing::ClaimApi::event(true, "insufficient operator funds")));

  run(caldreth::run_monitor_cycle(services));

  const auto retried = row(old_pda);
  EXPECT_EQ(retried->status, "EXPIRED");
  EXPECT_EQ(retried->error_message, "Claim failed: insufficient operator funds");
  EXPECT_EQ(retried->retry_count, 1);
  EXPECT_THAT(retried->next_retry_at, AboutNowPlus(30));
  EXPECT_THAT(status_changes(old_pda), ElementsAre(Pair("EXPIRED", "RETRY")));
  EXPECT_THAT(alerts(), IsEmpty());
  EXPECT_TRUE(node.transactions().empty());

  // Due again: the claim goes through this time.
  set_retry(old_pda, 1, now() - 1);
  run(caldreth::run_monitor_cycle(services));
  EXPECT_EQ(row(old_pda)->status, "REPROCESSED");
  EXPECT_EQ(claim_api.claim_count(), 2U);
}

}  // namespace
