/*
 * Tests the table name check, the stored status texts, the SQL statement texts and the refusal of
 * bad table names by the repository's operations. The first three are plain function calls
 * compared with tables of cases. The refusal tests share a fixture that owns an event loop, a
 * reserved port and a pool aimed at that port; they look at the error text and at the number of
 * connections opened. No database is needed, because a bad name has to stop an operation before it
 * reaches the pool.
 */
#include "caldreth/repository.hpp"
#include "caldreth/repository_statements.hpp"
#include "caldreth/withdrawal_request_status.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace {

namespace asio = boost::asio;
using caldreth::MultichainReceiverRepository;
using caldreth::WithdrawalRequestStatus;
namespace sql = caldreth::repository_sql;

// A table name becomes part of the SQL text, since PostgreSQL takes no bind parameter in its
// place. The accepted names start with an ASCII letter or underscore and go on with letters,
// digits or underscores. A refusal repeats the name unchanged, while an empty name has its own
// message.
TEST(ValidateTableName, AcceptsAsciiIdentifiersOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> error;  // none: accepted
  };
  // The NUL case gives its lengths because a plain literal would end at the NUL and test just "t".
  // The prefix "Invalid table name: " has 20 characters, and the name's three make 23.
  const Case cases[] = {
      {"withdrawal_requests_devnet", std::nullopt},
      {"_a", std::nullopt},
      {"A1", std::nullopt},
      {"_", std::nullopt},
      {"WITHDRAWAL_REQUESTS_DEVNET", std::nullopt},
      {std::string(300, 'x'), std::nullopt},  // no length limit
      {"", "Table name is empty"},
      {"1withdrawals", "Invalid table name: 1withdrawals"},
      {"public.withdrawal_requests", "Invalid table name: public.withdrawal_requests"},
      {"withdrawal-requests", "Invalid table name: withdrawal-requests"},
      {"withdrawal requests", "Invalid table name: withdrawal requests"},
      {"withdrawal_requests ", "Invalid table name: withdrawal_requests "},
      {"r\xc3\xa9quests", "Invalid table name: r\xc3\xa9quests"},
      {"\"quoted\"", "Invalid table name: \"quoted\""},
      {"t; DROP TABLE x", "Invalid table name: t; DROP TABLE x"},
      {"t--", "Invalid table name: t--"},
      {"t'", "Invalid table name: t'"},
      {"t\n", "Invalid table name: t\n"},
      {std::string("t\0u", 3), std::string("Invalid table name: t\0u", 23)},
      {"$1", "Invalid table name: $1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = caldreth::validate_table_name(c.name);
    if (!c.error) {
      EXPECT_TRUE(valid) << valid.error().to_string();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().to_string(), *c.error);
    }
  }
}

TEST(WithdrawalRequestStatus, StoredTexts) {
  // Rows stand in the order of the enumerators' numbers, as the loop takes the row index for the
  // expected number. Renumbering an enumerator fails even when its text is still right.
  const std::pair<WithdrawalRequestStatus, const char*> cases[] = {
      {WithdrawalRequestStatus::Pending, "PENDING"},
      {WithdrawalRequestStatus::Completed, "COMPLETED"},
      {WithdrawalRequestStatus::Expired, "EXPIRED"},
      {WithdrawalRequestStatus::Claimed, "CLAIMED"},
      {WithdrawalRequestStatus::Failed, "FAILED"},
      {WithdrawalRequestStatus::Reprocessed, "REPROCESSED"},
      {WithdrawalRequestStatus::ClaimFailed, "CLAIM_FAILED"},
      {WithdrawalRequestStatus::ZeroBalanceExhausted, "ZERO_BALANCE_EXHAUSTED"},
  };
  for (std::uint8_t i = 0; i < 8; ++i) {
    const auto [status, text] = cases[i];
    EXPECT_EQ(static_cast<std::uint8_t>(status), i);
    EXPECT_EQ(caldreth::to_string(status), text);
    EXPECT_EQ(fmt::format("{}", status), text);
  }
  // 8 is the first number past the last one in the table; it has to throw rather than yield a
  // text.
  EXPECT_THROW((void)caldreth::to_string(static_cast<WithdrawalRequestStatus>(8)), std::invalid_argument);
}

// The texts the server receives, byte for byte: line breaks and indentation included.
TEST(RepositoryStatements, TextsWithTheTableNamePutIn) {
  // The part shared by the queries that read request rows. It ends right after the table name, so
  // each tail begins with its own line break.
  const std::string select =
      "\nSELECT withdrawal_request_pda, multichain_receiver_pda, quorix_tx_signature, chain_id, status, valid_till, "
      "error_message, retry_count, EXTRACT(EPOCH FROM next_retry_at)::BIGINT as next_retry_at, reprocessed_to_pda, "
      "reprocessed_tx_signature, deposit_tx_signature\nFROM T_1";
  // $2 stands before $1 in the text, but parameters are bound by number: $1 is the limit and $2
  // the status. A row without next_retry_at counts as due at once.
  const std::string due =
      "\nWHERE status = $2\n  AND (next_retry_at IS NULL OR next_retry_at <= NOW())\nORDER BY updated_at ASC\nLIMIT $1\n";
  // Both inserts name deposit_tx_signature as conflict target, which PostgreSQL accepts only with
  // a matching unique index or constraint. A second insert for the same deposit then raises no
  // error and shows as 0 affected rows.
  const std::pair<std::function<std::string(std::string_view)>, std::string> cases[] = {
      {sql::get_mapping, "SELECT destination_address, chain_id FROM T_1 WHERE pda_address = $1"},
      {sql::has_subsidy_for_deposit, "SELECT EXISTS(SELECT 1 FROM T_1 WHERE deposit_tx_signature = $1)"},
      {sql::insert_subsidy_payment,
       "\nINSERT INTO T_1\n    (multichain_receiver_pda, quorix_mint, subsidy_amount, quorix_tx_signature, chain_id, "
       "deposit_tx_signature)\nVALUES\n    ($1, $2, $3, $4, $5, $6)\nON CONFLICT (deposit_tx_signature) DO NOTHING\n"},
      {sql::get_withdrawal_request_by_deposit, select + "\nWHERE deposit_tx_signature = $1\nLIMIT 1\n"},
      {sql::insert_withdrawal_request,
       "\nINSERT INTO T_1\n    (withdrawal_request_pda, multichain_receiver_pda, quorix_tx_signature, chain_id, status, "
       "valid_till, error_message, retry_count, next_retry_at, deposit_tx_signature)\nVALUES\n    ($1, $2, $3, $4, $5, "
       "$6, $7, ($8::INTEGER), to_timestamp($9::DOUBLE PRECISION), $10)\nON CONFLICT (deposit_tx_signature) DO NOTHING\n"},
      {sql::get_pending_requests, select + "\nWHERE status = $2\nORDER BY created_at ASC\nLIMIT $1\n"},
      {sql::get_due_requests, select + due},
      {sql::get_claim_failed_requests, select + "\nWHERE status = $2\nORDER BY updated_at ASC\nLIMIT $1\n"},
      {sql::update_request_status_and_error,
       "UPDATE T_1 SET status = $1, error_message = $2, updated_at = NOW() WHERE withdrawal_request_pda = $3"},
      {sql::increment_retry_count,
       "UPDATE T_1 SET retry_count = $1, next_retry_at = to_timestamp($2), updated_at = NOW() WHERE "
       "withdrawal_request_pda = $3"},
      {sql::mark_as_reprocessed,
       "UPDATE T_1 SET status = $1, reprocessed_to_pda = $2, reprocessed_tx_signature = $3, updated_at = NOW() WHERE "
       "withdrawal_request_pda = $4"},
  };
  for (const auto& [statement, text] : cases) EXPECT_EQ(statement("T_1"), text);
}

// A pool whose server does not exist: any statement that reached for a connection would fail
// with the connection error, and would show in the pool's count of opened connections.
class RefusedTableName : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, and the bound socket keeps it taken for the
  // fixture's life, so that no other process starts to answer there.
  RefusedTableName() : reserved_(io_) {
    reserved_.open(asio::ip::tcp::v4());
    reserved_.bind({asio::ip::make_address("127.0.0.1"), 0});
    auto pool = common::create_pg_pool(
        io_.get_executor(), fmt::format("postgres://caldreth:pw@127.0.0.1:{}/bridge", reserved_.local_endpoint().port()));
    EXPECT_TRUE(pool);
    pool_.emplace(std::move(*pool));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = asio::co_spawn(io_, std::move(task), asio::use_future);
    // A finished run() leaves the context stopped. Without restart() the next run() would return
    // at once and get() would block for ever.
    io_.restart();
    io_.run();
    return result.get();
  }

  // Declared first because the socket and the pool both use it; members are destroyed in reverse
  // order, so it also goes last.
  asio::io_context io_;
  asio::ip::tcp::socket reserved_;  // bound, never listening: nobody answers on its port
  std::optional<common::PgPool> pool_;
};

TEST_F(RefusedTableName, EveryOperationFailsBeforeTakingAConnection) {
  const std::string bad = "x; DROP TABLE withdrawal_requests_devnet";
  const std::string expected = "Invalid table name: " + bad;
  // Each operation against a repository whose table for that operation is the bad one.
  const MultichainReceiverRepository bad_mapping(*pool_, bad, "w", "s");
  // Each repository has one bad name beside two accepted ones. An operation that checked another
  // table's name would go on to the pool and report a connection error instead.
  const MultichainReceiverRepository bad_requests(*pool_, "m", bad, "s");
  const MultichainReceiverRepository bad_subsidy(*pool_, "m", "w", bad);

  // A success becomes a text too, so it shows as a mismatch instead of reading an error that is
  // not there.
  auto error_of = [](const auto& result) { return result ? std::string("(succeeded)") : result.error().to_string(); };
  EXPECT_EQ(error_of(run(bad_mapping.get_mapping("pda"))), expected);
  EXPECT_EQ(error_of(run(bad_subsidy.has_subsidy_for_deposit("tx"))), expected);
  EXPECT_EQ(error_of(run(bad_subsidy.insert_subsidy_payment({}))), expected);
  EXPECT_EQ(error_of(run(bad_requests.get_withdrawal_request_by_deposit("tx"))), expected);
  EXPECT_EQ(error_of(run(bad_requests.insert_withdrawal_request({}))), expected);
  EXPECT_EQ(error_of(run(bad_requests.get_pending_requests(100))), expected);
  EXPECT_EQ(error_of(run(bad_requests.get_expired_requests(100))), expected);
  EXPECT_EQ(error_of(run(bad_requests.get_failed_requests(100))), expected);
  EXPECT_EQ(error_of(run(bad_requests.get_claimed_requests(100))), expected);
  EXPECT_EQ(error_of(run(bad_requests.get_claim_failed_requests(100))), expected);
  EXPECT_EQ(error_of(run(bad_requests.update_request_status_and_error("pda", "COMPLETED", std::nullopt))), expected);
  EXPECT_EQ(error_of(run(bad_requests.increment_retry_count("pda", 1, 0))), expected);
  EXPECT_EQ(error_of(run(bad_requests.mark_as_reprocessed("pda", "new", "sig"))), expected);
  EXPECT_EQ(pool_->stats().open, 0u);

  const MultichainReceiverRepository empty_mapping(*pool_, "", "w", "s");
  EXPECT_EQ(error_of(run(empty_mapping.get_mapping("pda"))), "Table name is empty");
  EXPECT_EQ(pool_->stats().open, 0u);
}

// Names are checked in the order mapping, requests, subsidy, and the first bad one ends the check:
// in the third case the empty subsidy name goes unreported. The error is the option's name, a
// colon and the message of the name check.
TEST_F(RefusedTableName, StartUpCheckNamesTheOptionOfTheFirstBadName) {
  struct Case {
    std::string mapping, requests, subsidy;
    std::string error;  // empty: all accepted
  };
  const Case cases[] = {
      {"multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidy_payments_devnet", ""},
      {"multichain-receiver", "withdrawal_requests_devnet", "subsidy_payments_devnet",
       "multichain_receiver_table: Invalid table name: multichain-receiver"},
      {"m", "public.withdrawal_requests", "", "withdrawal_requests_table: Invalid table name: public.withdrawal_requests"},
      {"m", "w", "", "subsidy_payments_table: Table name is empty"},
  };
  for (const auto& c : cases) {
    const MultichainReceiverRepository repository(*pool_, c.mapping, c.requests, c.subsidy);
    auto valid = repository.validate_table_names();
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << valid.error().to_string();
    } else {
      ASSERT_FALSE(valid) << c.error;
      EXPECT_EQ(valid.error().to_string(), c.error);
    }
  }
  EXPECT_EQ(pool_->stats().open, 0u);
}

}  // namespace
