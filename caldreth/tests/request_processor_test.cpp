#include "caldreth/processors/request_processor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "caldreth/processors/reprocessing.hpp"
#include "caldreth/tests/log_capture.hpp"

namespace {

using caldreth::WithdrawalRequestStatus;
using ledger::RequestStatus;

TEST(MappedRequestStatus, PendingExpiresStrictlyAfterEitherValidTill) {
  struct Case {
    RequestStatus onchain;
    std::int64_t account_valid_till;
    std::int64_t row_valid_till;
    WithdrawalRequestStatus expected;
  };
  constexpr std::int64_t now = 1'700'000'000;
  const Case cases[] = {
      {RequestStatus::Pending, now, now, WithdrawalRequestStatus::Pending},
      {RequestStatus::Pending, now + 60, now + 60, WithdrawalRequestStatus::Pending},
      {RequestStatus::Pending, now - 1, now - 1, WithdrawalRequestStatus::Expired},
      // Either one being past is enough.
      {RequestStatus::Pending, now + 60, now - 1, WithdrawalRequestStatus::Expired},
      {RequestStatus::Pending, now - 1, now + 60, WithdrawalRequestStatus::Expired},
      // Only a pending request expires.
      {RequestStatus::Completed, now - 100, now - 100, WithdrawalRequestStatus::Completed},
      {RequestStatus::Claimed, now + 100, now + 100, WithdrawalRequestStatus::Claimed},
      {RequestStatus::Failed, now - 100, now + 100, WithdrawalRequestStatus::Failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caldreth::mapped_request_status(c.onchain, c.account_valid_till, c.row_valid_till, now), c.expected)
        << ledger::request_status_name(c.onchain) << " " << c.account_valid_till - now << " " << c.row_valid_till - now;
  }
}

caldreth::WithdrawalRequestRecord old_row() {
  caldreth::WithdrawalRequestRecord r;
  r.withdrawal_request_pda = "OldPda";
  r.multichain_receiver_pda = "RecvPda";
  r.quorix_tx_signature = "OldSig";
  r.chain_id = 1;
  r.status = "EXPIRED";
  r.valid_till = 1'700'000'000;
  r.error_message = "Claim timed out";
  r.retry_count = 3;
  r.next_retry_at = 1'700'000'100;
  r.deposit_tx_signature = "DepositSig";
  return r;
}

TEST(CriticalAlertContext, ListsTheRowAndNamesAMissingDeposit) {
  auto r = old_row();
  EXPECT_EQ(caldreth::critical_alert_context(r),
            "withdrawal_request_pda: OldPda\nmultichain_receiver_pda: RecvPda\nquorix_tx_signature: OldSig\nchain_id: "
            "1\nstatus: EXPIRED\nretry_count: 3\ndeposit_tx_signature: DepositSig");
  r.deposit_tx_signature.reset();
  r.chain_id = -5;
  EXPECT_EQ(caldreth::critical_alert_context(r),
            "withdrawal_request_pda: OldPda\nmultichain_receiver_pda: RecvPda\nquorix_tx_signature: OldSig\nchain_id: "
            "-5\nstatus: EXPIRED\nretry_count: 3\ndeposit_tx_signature: N/A");
}

TEST(ReplacementRecord, IsANewPendingRowOfTheSameReceiverWithoutDeposit) {
  // The chain comes from the old request on the ledger, not from the old row.
  const auto r = caldreth::replacement_record(old_row(), "NewPda", "NewSig", 4'000'000'000U, 1'800'000'000);
  caldreth::WithdrawalRequestRecord expected;
  expected.withdrawal_request_pda = "NewPda";
  expected.multichain_receiver_pda = "RecvPda";
  expected.quorix_tx_signature = "NewSig";
  expected.chain_id = static_cast<std::int32_t>(4'000'000'000U);
  expected.status = "PENDING";
  expected.valid_till = 1'800'000'000;
  EXPECT_EQ(r, expected);
}

// Runs `calls` monitor passes over `row_count` rows whose address does not decode (so each request
// ends without a single wait), spawned on `executor` over `io`, with `threads` threads running `io`;
// gives how many passes ended without an exception.
int passes_that_end(boost::asio::io_context& io, const boost::asio::any_io_executor& executor, int threads,
                    std::size_t row_count, int calls) {
  caldreth_test::LogCapture quiet("error");
  const caldreth::MonitorServices nothing_reached;
  auto row = old_row();
  row.withdrawal_request_pda = "not a key";
  const std::vector<caldreth::WithdrawalRequestRecord> rows(row_count, row);
  std::atomic<int> finished{0};
  for (int i = 0; i < calls; ++i) {
    boost::asio::co_spawn(executor,
                          caldreth::process_requests_concurrent(rows, nothing_reached, WithdrawalRequestStatus::Expired),
                          [&](const std::exception_ptr& failure) {
                            if (!failure) ++finished;
                          });
  }
  std::vector<std::thread> runners;
  for (int t = 0; t < threads; ++t) runners.emplace_back([&io] { io.run(); });
  for (auto& t : runners) t.join();
  return finished.load();
}

TEST(ProcessRequestsConcurrent, ChunksWhoseRequestsAllEndAtOnceOnManyThreads) {
  // Many chunks whose requests all end at once run from the bare executor of a context with eight
  // threads. Every chunk must be collected whole.
  boost::asio::io_context io(8);
  EXPECT_EQ(passes_that_end(io, io.get_executor(), 8, 10, 1000), 1000);
}

// An executor over an io_context whose posting thread lingers after every post: work it hands on
// is finished by the other threads before the poster takes its next step, which widens any window
// in which the poster still touches what that work frees.
struct LingeringExecutor {
  boost::asio::io_context::executor_type inner;
  bool never_blocks = false;

  template <class F>
  void execute(F&& f) const {
    if (!never_blocks) {
      inner.execute(std::forward<F>(f));
      return;
    }
    boost::asio::require(inner, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  [[nodiscard]] LingeringExecutor require(boost::asio::execution::blocking_t::never_t) const { return {inner, true}; }
  [[nodiscard]] LingeringExecutor require(boost::asio::execution::blocking_t::possibly_t) const {
    return {inner, false};
  }
  [[nodiscard]] boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return inner.context();
  }
  [[nodiscard]] boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_blocks ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                        : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  friend bool operator==(const LingeringExecutor&, const LingeringExecutor&) noexcept = default;
};

TEST(ProcessRequestsConcurrent, ChunksThatEndWhileTheirLaunchStillRunsOnOtherThreads) {
  // The requests of a chunk end at once; the thread that launched them lingers after each post, so
  // the other threads collect the whole chunk and resume the caller before the launch returns.
  boost::asio::io_context io(4);
  const boost::asio::any_io_executor lingering(LingeringExecutor{io.get_executor()});
  EXPECT_EQ(passes_that_end(io, lingering, 4, 25, 40), 40);
}

}  // namespace
