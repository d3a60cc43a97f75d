// The repository against the throwaway PostgreSQL cluster of testing/servers/launchers/postgres.
// Each test gets a schema of its own, with the tables of testing/schema.sql loaded into it.
#include "caldreth/repository.hpp"
#include "caldreth/tests/pg_test_schema.hpp"
#include "testing/tcp_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <sstream>

namespace caldreth {
// Readable failures.
void PrintTo(const WithdrawalRequestRecord& r, std::ostream* os) {
  // An empty optional prints as "none", so a missing error or deposit can be told apart from an
  // empty text in a failure message.
  auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("none"); };
  *os << fmt::format("{{{} {} {} chain {} {} valid_till {} error {} retries {} next {} reprocessed {} {} deposit {}}}",
                     r.withdrawal_request_pda, r.multichain_receiver_pda, r.quorix_tx_signature, r.chain_id, r.status,
                     r.valid_till, opt(r.error_message), r.retry_count, opt(r.next_retry_at), opt(r.reprocessed_to_pda),
                     opt(r.reprocessed_tx_signature), opt(r.deposit_tx_signature));
}
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads have to stay in the
// namespace of the types they print; moved elsewhere, they would no longer be picked up.
void PrintTo(const ReceiverMapping& m, std::ostream* os) { *os << m.destination_address << " on " << m.chain_id; }
}  // namespace caldreth

namespace {

namespace asio = boost::asio;
using caldreth::MultichainReceiverRepository;
using caldreth::ReceiverMapping;
using caldreth::SubsidyPaymentRecord;
using caldreth::WithdrawalRequestRecord;
using common::PgPool;
using ::testing::HasSubstr;
using caldreth_test::schema_statements;
using caldreth_test::source_root;

// An unset variable and one set to nothing both come back as the empty string. The null check
// matters because constructing a std::string from a null pointer is undefined.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Whole seconds since the epoch by this machine's clock. The tests keep their due times minutes or
// an hour away from it, so a small difference from the database's clock does not change which rows
// count as due.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds a row with no error, no retries and no retry time, so a test sets just the fields it is
// about. The transaction signature is derived from the address, which keeps it different for rows
// with different addresses: "PdaBare" gives "SigPdaBare".
WithdrawalRequestRecord record(std::string pda, std::optional<std::string> deposit, std::string status = "PENDING") {
  WithdrawalRequestRecord r;
  r.withdrawal_request_pda = std::move(pda);
  r.multichain_receiver_pda = "Receiver1111111111111111111111111111111111";
  // Reads the field and not the parameter, which was moved from two lines above.
  r.quorix_tx_signature = "Sig" + r.withdrawal_request_pda;
  r.chain_id = 7;
  r.status = std::move(status);
  r.valid_till = 1'900'000'000;
  r.deposit_tx_signature = std::move(deposit);
  return r;
}

// Keeps the order of the records, so comparing the result with a list of addresses checks the sort
// order as well as the selection.
std::vector<std::string> pdas(const std::vector<WithdrawalRequestRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.withdrawal_request_pda);
  return out;
}

// Gives each test a freshly named schema and a repository on it. Two pools are used: admin_
// connects with the plain URL and creates and drops the schema, while pool_ has its search_path
// set to that schema and carries the tables. SetUp has to go in that order, since the schema name
// is part of the second pool's URL. All coroutines run on io_, driven by the thread that calls
// run().
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string url = env("CALDRETH_TEST_PG_URL");
    const std::string ca = env("CALDRETH_TEST_PG_CA");
    // GTEST_FAIL returns from SetUp at once, and GoogleTest then skips the test body but still
    // calls TearDown. At that point neither pool exists and schema_ is empty.
    if (url.empty() || ca.empty()) {
      GTEST_FAIL() << "CALDRETH_TEST_PG_URL and CALDRETH_TEST_PG_CA must be set: run the integration tests under "
                      "testing/servers/with-servers (scripts/test does)";
    }
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);

    std::random_device rd;
    // Two 32-bit draws give 16 hex digits, so test processes sharing one cluster get different
    // schemas in practice. The name is all lower case, digits and underscores, so it can stand
    // unquoted in SQL and inside a URL.
    schema_ = fmt::format("repository_test_{:08x}{:08x}", rd(), rd());
    admin_.emplace(make_pool(url));
    // Runs through admin_, because pool_ is not yet set; see the choice made in sql().
    sql("CREATE SCHEMA " + schema_);
    // Unqualified names of this test's connections resolve in its own schema.
    const std::string sep = url.find('?') == std::string::npos ? "?" : "&";
    // Decoded, the option reads "-c search_path=<schema>", which PostgreSQL applies when a
    // connection starts. Every connection of this pool therefore gets it, whichever one a
    // statement lands on. The separator depends on whether the URL already has a query part.
    pool_.emplace(make_pool(url + sep + "options=-c%20search_path%3D" + schema_));
    // pool_ is set by now, so sql() uses it and the unqualified table names of the file are
    // created in the test's schema.
    for (const auto& statement : schema_statements(source_root() / "testing/schema.sql")) sql(statement);
    repository_.emplace(*pool_, "multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidy_payments_devnet");
  }

  void TearDown() override {
    // After a SetUp that stopped early there is no admin pool and nothing to drop.
    if (admin_ && !schema_.empty()) {
      // CASCADE also removes the extra tables that some tests create, such as loose_mapping, so
      // tests need no cleanup of their own.
      auto dropped = run(admin_->execute("DROP SCHEMA " + schema_ + " CASCADE"));
      EXPECT_TRUE(dropped) << dropped.error().to_string();
    }
  }

  PgPool make_pool(const std::string& url) {
    auto p = common::create_pg_pool(io_.get_executor(), url);
    EXPECT_TRUE(p) << p.error().to_string();
    return std::move(*p);
  }

  // Drives one coroutine to its end from ordinary code and returns its result; an exception that
  // leaves the coroutine is rethrown by get(). It must not be called from inside a coroutine on
  // io_, which would run the context from within itself; the lock test awaits its statements
  // directly for that reason.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = asio::co_spawn(io_, std::move(task), asio::use_future);
    // Once run() has returned for lack of work the context counts as stopped, and another run()
    // would return immediately. Without the restart the second call of this helper would wait on a
    // future that nothing completes.
    io_.restart();
    // Returns when the context has no work left, so coroutines spawned detached along the way have
    // finished too.
    io_.run();
    return result.get();
  }

  // A statement of the test's own on the test schema; fails the test when it fails.
  template <class... Args>
  platform::pg::Result sql(std::string text, Args&&... args) {
    // A statement without arguments goes through pool_ once that exists and through admin_ before,
    // which is how SetUp creates the schema. A statement with arguments needs pool_, so it may be
    // used only after SetUp has set it.
    auto r = [&] {
      if constexpr (sizeof...(Args) == 0) {
        return run((pool_ ? *pool_ : *admin_).execute(text));
      } else {
        return run(pool_->execute(text, std::forward<Args>(args)...));
      }
    }();
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    // After a failure the test goes on with an empty result. Callers that index a row should check
    // the size first, as text_of does.
    return r ? std::move(*r) : platform::pg::Result();
  }

  // One text column of one row, "NULL" for NULL.
  std::string text_of(const std::string& query, const std::string& pda) {
    auto r = sql(query, pda);
    // A wrong number of rows becomes a text such as "(0 rows)", which shows up in the comparison
    // of the caller instead of an access past the end.
    if (r.size() != 1) return fmt::format("({} rows)", r.size());
    const auto& v = r[0].raw(0);
    return v ? *v : "NULL";
  }

  // Unwraps a result and records a test failure if it holds an error. The test is not stopped: the
  // caller gets a default value, for instance an empty optional, which the ASSERT_TRUE after many
  // of the calls then catches. For void there is nothing to return.
  template <class T>
  static T ok(std::expected<T, platform::Error> r) {
    EXPECT_TRUE(r) << r.error().to_string();
    if constexpr (!std::is_void_v<T>) return r ? std::move(*r) : T{};
  }

  using Query = MultichainReceiverRepository::Awaitable<caldreth::RequestPage> (MultichainReceiverRepository::*)(
      std::int64_t, std::optional<caldreth::RequestPageKey>, std::optional<caldreth::RequestPageBound>) const;
  // Each page's addresses, page by page, until a page says it was the last.
  std::vector<std::vector<std::string>> pages(Query query, std::int64_t size,
                                              const std::optional<caldreth::RequestPageBound>& until) {
    std::vector<std::vector<std::string>> out;
    std::optional<caldreth::RequestPageKey> after;
    // The bound of 20 pages keeps a cursor that makes no progress from looping forever. It also
    // means a test must not expect more than 20 pages.
    for (int guard = 0; guard < 20; ++guard) {
      auto page = ok(run(((*repository_).*query)(size, after, until)));
      // The page is recorded before the check for a next one, so an empty last page appears in the
      // result. A full page does not say it was the last: five rows read with size 5 give one page
      // of five and then an empty one.
      out.push_back(pdas(page.records));
      if (!page.next) break;
      after = page.next;
    }
    return out;
  }

  // Members are destroyed in reverse order: the repository first, then the pools, and last the
  // context whose executor the pools were created with. Keep io_ ahead of the others.
  asio::io_context io_;
  std::string schema_;
  std::optional<PgPool> admin_, pool_;
  std::optional<MultichainReceiverRepository> repository_;
};

TEST_F(RepositoryTest, WithdrawalRequestRoundTripsThroughInsertAndRead) {
  auto full = record("PdaFull", "DepositFull");
  full.error_message = "first attempt failed";
  full.retry_count = 3;
  full.next_retry_at = 1'700'000'123;
  full.chain_id = -1;  // 0xFFFFFFFF: the column is signed, the chain id is its bits
  // The largest 64-bit value shows that the column and the parameter both keep the full width.
  full.valid_till = std::numeric_limits<std::int64_t>::max();
  full.reprocessed_to_pda = "not written by the insert";
  full.reprocessed_tx_signature = "nor this";
  ok(run(repository_->insert_withdrawal_request(full)));

  auto read = ok(run(repository_->get_withdrawal_request_by_deposit("DepositFull")));
  ASSERT_TRUE(read);
  // The insert is given both reprocessed fields but is expected to leave them out, so they must
  // read back as empty while everything else matches.
  auto expected = full;
  expected.reprocessed_to_pda.reset();
  expected.reprocessed_tx_signature.reset();
  EXPECT_EQ(*read, expected);
  // AT TIME ZONE 'UTC' makes the text independent of the session's time zone. 1'700'000'000 is
  // 2023-11-14 22:13:20 UTC, and the further 123 seconds give 22:15:23. This looks at the stored
  // value itself, so an offset that cancelled out between insert and read would still be seen.
  EXPECT_EQ(text_of("SELECT next_retry_at AT TIME ZONE 'UTC' FROM withdrawal_requests_devnet WHERE "
                    "withdrawal_request_pda = $1",
                    "PdaFull"),
            "2023-11-14 22:15:23");

  // The deposit road's row: no error, count 0, no retry time.
  ok(run(repository_->insert_withdrawal_request(record("PdaBare", "DepositBare"))));
  read = ok(run(repository_->get_withdrawal_request_by_deposit("DepositBare")));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, record("PdaBare", "DepositBare"));
  EXPECT_EQ(text_of("SELECT next_retry_at FROM withdrawal_requests_devnet WHERE withdrawal_request_pda = $1", "PdaBare"),
            "NULL");

  EXPECT_EQ(ok(run(repository_->get_withdrawal_request_by_deposit("NoSuchDeposit"))), std::nullopt);
}

TEST_F(RepositoryTest, TextThatLooksLikeSqlIsStoredVerbatim) {
  // Covers a closing quote with a second statement, an always-true condition, parameter markers,
  // backslashes, both kinds of quotes, line breaks and tabs, and UTF-8 sequences of two and four
  // bytes.
  const std::vector<std::string> texts = {
      "'); DROP TABLE withdrawal_requests_devnet; --",
      "x' OR '1'='1",
      "$1 $2 \\ \\\\ '' \"quoted\" ;",
      "line one\nline two\ttab",
      "caf\xc3\xa9 \xf0\x9f\x9a\xa8",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // The same text goes into the text columns and is also the key of each later lookup and
    // update, so it passes through conditions as well as through stored values.
    auto r = record(texts[i], texts[i]);
    r.multichain_receiver_pda = texts[i];
    r.quorix_tx_signature = texts[i];
    r.status = texts[i];
    r.error_message = texts[i];
    ok(run(repository_->insert_withdrawal_request(r)));
    auto read = ok(run(repository_->get_withdrawal_request_by_deposit(texts[i])));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, r);

    // Each write adds a different suffix, so a value that landed in the wrong column would show.
    // The status FAILED is replaced by the following call, which leaves the error text alone.
    ok(run(repository_->update_request_status_and_error(texts[i], "FAILED", texts[i] + "!")));
    ok(run(repository_->mark_as_reprocessed(texts[i], texts[i] + "?", texts[i] + "#")));
    read = ok(run(repository_->get_withdrawal_request_by_deposit(texts[i])));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, "REPROCESSED");
    EXPECT_EQ(read->error_message, texts[i] + "!");
    EXPECT_EQ(read->reprocessed_to_pda, texts[i] + "?");
    EXPECT_EQ(read->reprocessed_tx_signature, texts[i] + "#");

    ok(run(repository_->insert_subsidy_payment({texts[i], texts[i], 1, texts[i], 1, texts[i]})));
    EXPECT_TRUE(ok(run(repository_->has_subsidy_for_deposit(texts[i]))));
    // Looked up before the mapping is inserted: a text that changed the meaning of the condition,
    // like the second one, could match rows left by earlier rounds.
    EXPECT_EQ(ok(run(repository_->get_mapping(texts[i]))), std::nullopt);
    sql("INSERT INTO multichain_receiver_devnet (pda_address, destination_address, chain_id) VALUES ($1, $2, 1)",
        texts[i], texts[i] + "@");
    EXPECT_EQ(ok(run(repository_->get_mapping(texts[i]))), (ReceiverMapping{texts[i] + "@", 1}));
  }
  // Every table is still there, with one row per text.
  for (const char* table : {"withdrawal_requests_devnet", "subsidy_payments_devnet", "multichain_receiver_devnet"}) {
    // count(*) is a 64-bit integer in PostgreSQL; the cast lets it be read as the 32-bit type
    // asked for below.
    auto count = sql(std::string("SELECT count(*)::INTEGER FROM ") + table);
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(count[0].get<std::int32_t>(std::size_t{0}).value_or(-1), static_cast<std::int32_t>(texts.size())) << table;
  }
}

TEST_F(RepositoryTest, InsertsConflictOnTheDepositOnly) {
  // The same deposit twice, even concurrently: one row, the first one's; every call succeeds.
  ok(run(repository_->insert_withdrawal_request(record("PdaFirst", "DepositA"))));
  // A different address and status with the same deposit: the call reports success, yet the row
  // that was there first stays as it was.
  ok(run(repository_->insert_withdrawal_request(record("PdaSecond", "DepositA", "FAILED"))));
  std::vector<std::future<std::expected<void, platform::Error>>> racing;
  // Nothing runs yet. The 40 inserts are queued on io_ and start together when the context runs,
  // so they overlap at the server instead of following one another.
  for (int i = 0; i < 40; ++i) {
    racing.push_back(asio::co_spawn(
        io_, repository_->insert_withdrawal_request(record(fmt::format("PdaRace{}", i), "DepositRace")), asio::use_future));
  }
  io_.restart();
  io_.run();
  // run() has returned, so the futures are ready. Which of the 40 rows was stored is not
  // determined, and so only the number of rows for this deposit is checked below.
  for (auto& f : racing) ok(f.get());

  auto a = ok(run(repository_->get_withdrawal_request_by_deposit("DepositA")));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->withdrawal_request_pda, "PdaFirst");
  EXPECT_EQ(a->status, "PENDING");
  auto counts = sql(
      "SELECT count(*) FILTER (WHERE deposit_tx_signature = 'DepositA')::INTEGER, "
      "count(*) FILTER (WHERE deposit_tx_signature = 'DepositRace')::INTEGER FROM withdrawal_requests_devnet");
  EXPECT_EQ(counts[0].get<std::int32_t>(std::size_t{0}).value_or(-1), 1);
  EXPECT_EQ(counts[0].get<std::int32_t>(std::size_t{1}).value_or(-1), 1);

  // Rows of replacements carry no deposit: NULLs never conflict.
  ok(run(repository_->insert_withdrawal_request(record("PdaNoDeposit1", std::nullopt))));
  ok(run(repository_->insert_withdrawal_request(record("PdaNoDeposit2", std::nullopt))));
  // The four are PdaFirst, the one row of the race, and the two without a deposit. PdaSecond would
  // have been FAILED, but it was not stored at all.
  EXPECT_EQ(pdas(ok(run(repository_->get_pending_requests(100)))).size(), 4u);

  // Subsidy payments likewise.
  EXPECT_FALSE(ok(run(repository_->has_subsidy_for_deposit("DepositA"))));
  ok(run(repository_->insert_subsidy_payment({"Receiver", "Mint", 1'500'000, "SubsidySig1", 7, "DepositA"})));
  EXPECT_TRUE(ok(run(repository_->has_subsidy_for_deposit("DepositA"))));
  // A second payment for the same deposit differs in every other field and is dropped without an
  // error; SubsidySig2 is missing from the rows expected below.
  ok(run(repository_->insert_subsidy_payment({"Other", "Mint2", 9, "SubsidySig2", 8, "DepositA"})));
  ok(run(repository_->insert_subsidy_payment({"Receiver", "Mint", -1, "SubsidySig3", 7, std::nullopt})));
  ok(run(repository_->insert_subsidy_payment({"Receiver", "Mint", std::numeric_limits<std::int64_t>::max(),
                                              "SubsidySig4", -2, std::nullopt})));
  // Joins each row into one text so that whole rows can be compared at once. The coalesce is
  // needed because || with a NULL operand yields NULL for the entire line, and the ORDER BY fixes
  // the order of the comparison.
  auto rows = sql(
      "SELECT multichain_receiver_pda || '|' || quorix_mint || '|' || subsidy_amount || '|' || quorix_tx_signature || "
      "'|' || chain_id || '|' || coalesce(deposit_tx_signature, 'NULL') FROM subsidy_payments_devnet ORDER BY "
      "quorix_tx_signature");
  std::vector<std::string> got;
  for (const auto row : rows) got.push_back(row.raw(0).value_or("NULL"));
  EXPECT_EQ(got, (std::vector<std::string>{"Receiver|Mint|1500000|SubsidySig1|7|DepositA",
                                           "Receiver|Mint|-1|SubsidySig3|7|NULL",
                                           "Receiver|Mint|9223372036854775807|SubsidySig4|-2|NULL"}));
}

TEST_F(RepositoryTest, StatusQueriesFilterByStatusAndDueTimeInTheirOrder) {
  // An hour ahead, so rows with this retry time do not become due while the test runs.
  const std::int64_t future = unix_now() + 3600;
  // name, status, created_at, updated_at, next_retry_at (seconds from now, none = NULL)
  struct Row {
    const char* pda;
    const char* status;
    const char* created_at;
    const char* updated_at;
    std::optional<std::int64_t> next_retry_at;
  };
  // Creation and update times of the pending rows run in opposite directions, so sorting by the
  // wrong column would reverse the result. Rows that are not due mostly carry the oldest update
  // time of their status: a missing due check would put ExpiredNotDue, of 2023, at the front. A
  // retry time of 0 is the epoch and therefore due.
  const Row rows[] = {
      {"PendingNew", "PENDING", "2024-03-01", "2024-01-01", std::nullopt},
      {"PendingOld", "PENDING", "2024-01-01", "2024-03-01", future},  // pending rows ignore the retry time
      {"PendingMid", "PENDING", "2024-02-01", "2024-02-01", 0},
      {"ExpiredDueLate", "EXPIRED", "2024-01-01", "2024-03-01", 0},
      {"ExpiredDueEarly", "EXPIRED", "2024-03-01", "2024-01-01", std::nullopt},
      {"ExpiredNotDue", "EXPIRED", "2023-01-01", "2023-01-01", future},
      {"FailedDue", "FAILED", "2024-01-01", "2024-01-01", unix_now() - 5},
      {"FailedNotDue", "FAILED", "2024-01-01", "2023-01-01", future},
      {"ClaimedDue", "CLAIMED", "2024-01-01", "2024-01-01", std::nullopt},
      {"ClaimedNotDue", "CLAIMED", "2024-01-01", "2023-01-01", future},
      {"ClaimFailedLate", "CLAIM_FAILED", "2024-01-01", "2024-02-01", std::nullopt},
      {"ClaimFailedNotDue", "CLAIM_FAILED", "2024-01-01", "2024-01-01", future},  // returned all the same
      {"Completed", "COMPLETED", "2020-01-01", "2020-01-01", std::nullopt},
      {"Reprocessed", "REPROCESSED", "2020-01-01", "2020-01-01", std::nullopt},
  };
  for (const auto& r : rows) {
    auto rec = record(r.pda, std::string("Deposit") + r.pda, r.status);
    rec.next_retry_at = r.next_retry_at;
    ok(run(repository_->insert_withdrawal_request(rec)));
    // The repository's insert is given neither time, so both are set afterwards by direct SQL.
    sql("UPDATE withdrawal_requests_devnet SET created_at = $1::TIMESTAMP, updated_at = $2::TIMESTAMP WHERE "
        "withdrawal_request_pda = $3",
        r.created_at, r.updated_at, r.pda);
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(pdas(ok(run(repository_->get_pending_requests(100)))), (V{"PendingOld", "PendingMid", "PendingNew"}));
  // The limit applies after sorting: PendingNew was inserted first but is the newest by creation
  // time, and is the one left out.
  EXPECT_EQ(pdas(ok(run(repository_->get_pending_requests(2)))), (V{"PendingOld", "PendingMid"}));
  EXPECT_EQ(pdas(ok(run(repository_->get_expired_requests(100)))), (V{"ExpiredDueEarly", "ExpiredDueLate"}));
  EXPECT_EQ(pdas(ok(run(repository_->get_failed_requests(100)))), (V{"FailedDue"}));
  EXPECT_EQ(pdas(ok(run(repository_->get_claimed_requests(100)))), (V{"ClaimedDue"}));
  // ClaimFailedNotDue comes first because of its update time, although its retry time is an hour
  // away; this query does not look at the retry time.
  EXPECT_EQ(pdas(ok(run(repository_->get_claim_failed_requests(100)))), (V{"ClaimFailedNotDue", "ClaimFailedLate"}));
  EXPECT_EQ(pdas(ok(run(repository_->get_claim_failed_requests(0)))), V{});

  // The negative limit reaches the caller as an error with PostgreSQL's own wording, and is not
  // taken as zero or as no limit.
  auto negative = run(repository_->get_pending_requests(-1));
  ASSERT_FALSE(negative);
  EXPECT_THAT(negative.error().to_string(), HasSubstr("LIMIT must not be negative"));
}

TEST_F(RepositoryTest, LimitKeepsTheLeastRecentlyUpdatedDueRows) {
  // 150 due FAILED rows, updated one minute apart in a shuffled order of insertion.
  std::vector<int> order(150);
  for (int i = 0; i < 150; ++i) order[i] = i;
  // The fixed seed repeats the same order in each run. Shuffling matters because rows inserted in
  // ascending order might come back that way even without a sort.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i : order) {
    const std::string pda = fmt::format("Failed{:03}", i);
    ok(run(repository_->insert_withdrawal_request(record(pda, "Deposit" + pda, "FAILED"))));
    // Row i gets the time i minutes after midnight: Failed000 is the oldest, and Failed149 stands
    // at 02:29.
    sql("UPDATE withdrawal_requests_devnet SET updated_at = TIMESTAMP '2024-01-01' + make_interval(mins => $1) "
        "WHERE withdrawal_request_pda = $2",
        i, pda);
  }
  std::vector<std::string> oldest;
  for (int i = 0; i < 100; ++i) oldest.push_back(fmt::format("Failed{:03}", i));
  // With 150 due rows and a limit of 100, rows 000 to 099 must come back in that order. Taking any
  // 100 rows first and sorting them afterwards would fail here.
  EXPECT_EQ(pdas(ok(run(repository_->get_failed_requests(100)))), oldest);
}

// Pages in the queries' order, ties of the order time broken by address: every row once, none
// twice, also where a page boundary falls between rows of the same time; the filters still hold.
TEST_F(RepositoryTest, PagesReachEveryRowOnceInTheQueryOrder) {
  const std::int64_t future = unix_now() + 3600;
  // name, status, order time (created_at for PENDING, updated_at for the others), next_retry_at
  struct Row {
    const char* pda;
    const char* status;
    const char* at;
    std::optional<std::int64_t> next_retry_at;
  };
  // P1 and P2 share a time, as do P3 and P4, and E1 and E2. In each pair the row with the higher
  // address appears in the table before the other at least for E2 and E1, so insertion order does
  // not give the expected result.
  const Row rows[] = {
      {"P3", "PENDING", "2024-01-02 00:00:00.000001", future}, {"P1", "PENDING", "2024-01-01", std::nullopt},
      {"P5", "PENDING", "2024-01-03", std::nullopt},            {"P2", "PENDING", "2024-01-01", std::nullopt},
      {"P4", "PENDING", "2024-01-02 00:00:00.000001", 0},       {"E2", "EXPIRED", "2024-01-01", std::nullopt},
      {"E1", "EXPIRED", "2024-01-01", 0},                       {"E3", "EXPIRED", "2023-01-01", future},
      {"E4", "EXPIRED", "2024-02-01", std::nullopt},            {"C1", "CLAIM_FAILED", "2024-01-01", future},
  };
  for (const auto& r : rows) {
    auto rec = record(r.pda, std::string("Deposit") + r.pda, r.status);
    rec.next_retry_at = r.next_retry_at;
    ok(run(repository_->insert_withdrawal_request(rec)));
    sql("UPDATE withdrawal_requests_devnet SET created_at = $1::TIMESTAMP, updated_at = $1::TIMESTAMP WHERE "
        "withdrawal_request_pda = $2",
        r.at, r.pda);
  }
  using V = std::vector<std::string>;
  const auto paged = [&](Query query, std::int64_t size) { return pages(query, size, std::nullopt); };
  // The microsecond of P3 and P4 has to survive in the page key. If the key after P4 were cut to
  // whole seconds, both rows would compare as later than it and the third page would return them
  // again.
  EXPECT_EQ(paged(&MultichainReceiverRepository::get_pending_requests_page, 2),
            (std::vector<V>{{"P1", "P2"}, {"P3", "P4"}, {"P5"}}));
  // A page filled exactly cannot tell that nothing follows, so an empty one comes after it.
  EXPECT_EQ(paged(&MultichainReceiverRepository::get_pending_requests_page, 5),
            (std::vector<V>{{"P1", "P2", "P3", "P4", "P5"}, {}}));
  // With one row to a page the boundary falls between E1 and E2, which have the same time; the
  // address in the key is what carries the query on to E2. E3 is the oldest but is not due, so it
  // is skipped.
  EXPECT_EQ(paged(&MultichainReceiverRepository::get_expired_requests_page, 1),
            (std::vector<V>{{"E1"}, {"E2"}, {"E4"}, {}}));
  EXPECT_EQ(paged(&MultichainReceiverRepository::get_claim_failed_requests_page, 100), (std::vector<V>{{"C1"}}));
  // No matching row still gives one page, empty and without a next key.
  EXPECT_EQ(paged(&MultichainReceiverRepository::get_failed_requests_page, 100), (std::vector<V>{{}}));
}

// The order columns may be NULL (the service never reads them): such rows come last, as ASC puts
// them, and the pages go on past them, also where a page boundary falls among them.
TEST_F(RepositoryTest, RowsWhoseOrderColumnIsNullComeLastAndArePagedPast) {
  // Lets the updates below store NULL. The change stays within this test, whose schema is its own.
  sql("ALTER TABLE withdrawal_requests_devnet ALTER COLUMN created_at DROP NOT NULL, "
      "ALTER COLUMN updated_at DROP NOT NULL");
  const struct {
    const char* pda;
    const char* status;
    std::optional<std::string> at;
  } rows[] = {
      {"P1", "PENDING", "2024-01-01"}, {"N2", "PENDING", std::nullopt}, {"N1", "PENDING", std::nullopt},
      {"P2", "PENDING", "2024-01-02"}, {"N3", "PENDING", std::nullopt}, {"E2", "EXPIRED", std::nullopt},
      {"E1", "EXPIRED", "2024-01-01"}, {"C1", "CLAIM_FAILED", std::nullopt},
  };
  for (const auto& r : rows) {
    ok(run(repository_->insert_withdrawal_request(record(r.pda, std::string("Deposit") + r.pda, r.status))));
    sql("UPDATE withdrawal_requests_devnet SET created_at = $1::TIMESTAMP, updated_at = $1::TIMESTAMP WHERE "
        "withdrawal_request_pda = $2",
        r.at, std::string(r.pda));
  }
  using V = std::vector<std::string>;
  using R = MultichainReceiverRepository;
  EXPECT_EQ(pages(&R::get_pending_requests_page, 2, std::nullopt), (std::vector<V>{{"P1", "P2"}, {"N1", "N2"}, {"N3"}}));
  // Crosses every boundary one row at a time: from the last timed row P2 to the first without a
  // time, and then between rows without a time, where the address alone marks the position.
  EXPECT_EQ(pages(&R::get_pending_requests_page, 1, std::nullopt),
            (std::vector<V>{{"P1"}, {"P2"}, {"N1"}, {"N2"}, {"N3"}, {}}));
  EXPECT_EQ(pages(&R::get_expired_requests_page, 1, std::nullopt), (std::vector<V>{{"E1"}, {"E2"}, {}}));
  EXPECT_EQ(pages(&R::get_claim_failed_requests_page, 100, std::nullopt), (std::vector<V>{{"C1"}}));

  // A pass whose last row has a NULL time: rows added after it wait, those before it do not.
  const auto until = ok(run(repository_->get_pending_requests_bound()));
  ASSERT_TRUE(until);
  EXPECT_EQ(until->last, (caldreth::RequestPageKey{"2024-01-02 00:00:00", "P2"}));
  EXPECT_EQ(until->last_without_time, "N3");
  for (const char* pda : {"N0", "N9", "P9"}) {
    ok(run(repository_->insert_withdrawal_request(record(pda, std::string("Deposit") + pda))));
  }
  // N0 and N9 lose their creation time, while P9 keeps the one it got when inserted, which is
  // later than P2's.
  sql("UPDATE withdrawal_requests_devnet SET created_at = NULL WHERE withdrawal_request_pda IN ('N0', 'N9')");
  // N0 sorts before N3 and is therefore returned even though it was added after the bound was
  // taken. N9 lies past N3, and P9 past P2, so both are left for a later pass. The last page is
  // full, hence the empty one after it.
  EXPECT_EQ(pages(&R::get_pending_requests_page, 2, until), (std::vector<V>{{"P1", "P2"}, {"N0", "N1"}, {"N2", "N3"}, {}}));
}

// A pass reaches the rows that matched its query when it began: not a row inserted after, nor one
// that an update moved behind its last row, nor one that became due after.
TEST_F(RepositoryTest, APassEndsAtTheRowsThatMatchedWhenItBegan) {
  const std::int64_t future = unix_now() + 3600;
  const struct {
    const char* pda;
    const char* status;
    const char* at;
    std::optional<std::int64_t> next_retry_at;
  } rows[] = {
      {"P1", "PENDING", "2024-01-01", std::nullopt}, {"P2", "PENDING", "2024-01-02", future},
      {"E1", "EXPIRED", "2024-01-01", 0},            {"E2", "EXPIRED", "2024-01-02", std::nullopt},
      {"E3", "EXPIRED", "2024-01-03", future},       {"E4", "EXPIRED", "2024-01-04", std::nullopt},
  };
  for (const auto& r : rows) {
    auto rec = record(r.pda, std::string("Deposit") + r.pda, r.status);
    rec.next_retry_at = r.next_retry_at;
    ok(run(repository_->insert_withdrawal_request(rec)));
    sql("UPDATE withdrawal_requests_devnet SET created_at = $1::TIMESTAMP, updated_at = $1::TIMESTAMP WHERE "
        "withdrawal_request_pda = $2",
        std::string(r.at), std::string(r.pda));
  }
  using V = std::vector<std::string>;
  using R = MultichainReceiverRepository;
  // Both bounds are taken before the rows are changed below; their use afterwards shows what they
  // hold back.
  const auto pending = ok(run(repository_->get_pending_requests_bound()));
  const auto expired = ok(run(repository_->get_expired_requests_bound()));
  ASSERT_TRUE(pending && expired);
  EXPECT_EQ(pending->last, (caldreth::RequestPageKey{"2024-01-02 00:00:00", "P2"}));
  // E4 is the last due row. E3 has a retry time in the future and does not count at this point.
  EXPECT_EQ(expired->last, (caldreth::RequestPageKey{"2024-01-04 00:00:00", "E4"}));
  EXPECT_EQ(expired->last_without_time, std::nullopt);
  // Without a matching row there is no bound at all, which a caller must tell apart from a bound:
  // passing an empty one to a page query means no end.
  EXPECT_EQ(ok(run(repository_->get_failed_requests_bound())), std::nullopt);

  // After the pass began: a new row, a row updated (it moves to the end of its order), a row that
  // becomes due.
  ok(run(repository_->insert_withdrawal_request(record("P3", "DepositP3"))));
  // The status stays EXPIRED, but the call renews the update time, which moves E1 from the front
  // of the order to behind E4.
  ok(run(repository_->update_request_status_and_error("E1", "EXPIRED", "tried")));
  // Changes only the retry time, so E3 keeps its place between E2 and E4.
  sql("UPDATE withdrawal_requests_devnet SET next_retry_at = NOW() WHERE withdrawal_request_pda = 'E3'");

  EXPECT_EQ(pages(&R::get_pending_requests_page, 1, pending), (std::vector<V>{{"P1"}, {"P2"}, {}}));
  // E1 is past the end of the pass. E3 is not, as it stands before E4, so the position alone would
  // not keep it out: whether a row is due has to be judged as of the moment the bound was taken.
  EXPECT_EQ(pages(&R::get_expired_requests_page, 1, expired), (std::vector<V>{{"E2"}, {"E4"}, {}}));
  // Without an end, the pages reach all of them.
  EXPECT_EQ(pages(&R::get_pending_requests_page, 100, std::nullopt), (std::vector<V>{{"P1", "P2", "P3"}}));
  // E1 is last because its update time is now the newest; E3 appears in its old place, since it is
  // due by now.
  EXPECT_EQ(pages(&R::get_expired_requests_page, 100, std::nullopt), (std::vector<V>{{"E2", "E3", "E4", "E1"}}));
}

TEST_F(RepositoryTest, NullRetryColumnsReadAsZeroAndNone) {
  // Written by direct SQL, since the record's retry count is a plain number that cannot express
  // NULL.
  sql("INSERT INTO withdrawal_requests_devnet (withdrawal_request_pda, multichain_receiver_pda, quorix_tx_signature, "
      "chain_id, status, valid_till, retry_count, next_retry_at, deposit_tx_signature) "
      "VALUES ('PdaNull', 'Receiver', 'Sig', 1, 'EXPIRED', 5, NULL, NULL, NULL)");
  // That the row is returned at all shows that a NULL retry time counts as due.
  auto due = ok(run(repository_->get_expired_requests(100)));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].retry_count, 0);
  EXPECT_EQ(due[0].next_retry_at, std::nullopt);
  EXPECT_EQ(due[0].error_message, std::nullopt);
  EXPECT_EQ(due[0].deposit_tx_signature, std::nullopt);
}

TEST_F(RepositoryTest, IncrementRetryCountStoresWhatItIsGiven) {
  auto r = record("PdaRetry", "DepositRetry", "FAILED");
  // Starts at 9 so that the result tells storing from adding: the call with 5 must leave 5, not 10
  // or 14.
  r.retry_count = 9;
  ok(run(repository_->insert_withdrawal_request(r)));

  const std::int64_t later = unix_now() + 600;
  ok(run(repository_->increment_retry_count("PdaRetry", 5, later)));
  auto read = ok(run(repository_->get_withdrawal_request_by_deposit("DepositRetry")));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->retry_count, 5);
  EXPECT_EQ(read->next_retry_at, later);
  // The row is still FAILED but its new retry time is ten minutes away, so the query leaves it
  // out.
  EXPECT_TRUE(ok(run(repository_->get_failed_requests(100))).empty());

  // The reset: count 0 and the epoch, due at once.
  ok(run(repository_->increment_retry_count("PdaRetry", 0, 0)));
  read = ok(run(repository_->get_withdrawal_request_by_deposit("DepositRetry")));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->retry_count, 0);
  EXPECT_EQ(read->next_retry_at, 0);
  // Shows that the epoch itself was written. A NULL would be due just the same, but would read
  // back as no retry time.
  EXPECT_EQ(text_of("SELECT next_retry_at AT TIME ZONE 'UTC' FROM withdrawal_requests_devnet WHERE "
                    "withdrawal_request_pda = $1",
                    "PdaRetry"),
            "1970-01-01 00:00:00");
  EXPECT_EQ(pdas(ok(run(repository_->get_failed_requests(100)))), std::vector<std::string>{"PdaRetry"});

  // No such row: nothing written, no error.
  ok(run(repository_->increment_retry_count("NoSuchPda", 1, 0)));
}

TEST_F(RepositoryTest, StatusUpdatesSetTheirColumnsAndTheUpdateTime) {
  auto r = record("PdaUpdate", "DepositUpdate", "PENDING");
  r.error_message = "old error";
  r.retry_count = 4;
  r.next_retry_at = 1'800'000'000;
  ok(run(repository_->insert_withdrawal_request(r)));
  // Yields "true" while the update time is more than a day old. The rows are first set back to the
  // year 2000, so "false" after a call proves that the call renewed the time.
  const std::string updated_before = "SELECT (updated_at < NOW()::TIMESTAMP - INTERVAL '1 day')::TEXT FROM "
                                     "withdrawal_requests_devnet WHERE withdrawal_request_pda = $1";
  sql("UPDATE withdrawal_requests_devnet SET updated_at = TIMESTAMP '2000-01-01' WHERE withdrawal_request_pda = $1",
      "PdaUpdate");

  ok(run(repository_->update_request_status_and_error("PdaUpdate", "FAILED", "it's \"broken\"")));
  auto read = ok(run(repository_->get_withdrawal_request_by_deposit("DepositUpdate")));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, "FAILED");
  EXPECT_EQ(read->error_message, "it's \"broken\"");
  EXPECT_EQ(text_of(updated_before, "PdaUpdate"), "false");

  sql("UPDATE withdrawal_requests_devnet SET updated_at = TIMESTAMP '2000-01-01' WHERE withdrawal_request_pda = $1",
      "PdaUpdate");
  // Passing no error clears the stored one; it does not mean that the old text is kept.
  ok(run(repository_->update_request_status_and_error("PdaUpdate", "COMPLETED", std::nullopt)));
  read = ok(run(repository_->get_withdrawal_request_by_deposit("DepositUpdate")));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, "COMPLETED");
  EXPECT_EQ(read->error_message, std::nullopt);
  EXPECT_EQ(text_of(updated_before, "PdaUpdate"), "false");

  // Reprocessed: status and the replacement set; count, retry time and error as they were.
  ok(run(repository_->update_request_status_and_error("PdaUpdate", "EXPIRED", "expired on chain")));
  sql("UPDATE withdrawal_requests_devnet SET updated_at = TIMESTAMP '2000-01-01' WHERE withdrawal_request_pda = $1",
      "PdaUpdate");
  ok(run(repository_->mark_as_reprocessed("PdaUpdate", "PdaReplacement", "ReplacementSig")));
  read = ok(run(repository_->get_withdrawal_request_by_deposit("DepositUpdate")));
  ASSERT_TRUE(read);
  // Starts from the record as inserted, so the retry count of 4 and the retry time must have
  // survived all three status updates and the reprocessing.
  auto expected = r;
  expected.status = "REPROCESSED";
  expected.error_message = "expired on chain";
  expected.reprocessed_to_pda = "PdaReplacement";
  expected.reprocessed_tx_signature = "ReplacementSig";
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(text_of(updated_before, "PdaUpdate"), "false");

  // Rows that do not exist: nothing written, no error.
  ok(run(repository_->update_request_status_and_error("NoSuchPda", "COMPLETED", std::nullopt)));
  ok(run(repository_->mark_as_reprocessed("NoSuchPda", "a", "b")));
  // Makes sure that the updates did not create the row they failed to find.
  EXPECT_EQ(sql("SELECT 1 FROM withdrawal_requests_devnet WHERE withdrawal_request_pda = 'NoSuchPda'").size(), 0u);
}

// An error text of megabytes (a peer's, quoted in a failure) is stored as its first KiB with the
// marker of the cut, on insert and on update.
TEST_F(RepositoryTest, ErrorMessagesAreStoredCapped) {
  const std::string huge(4 << 20, 'e');
  // The text is 4194304 bytes long, of which the first 4096 are kept; the marker then counts the
  // other 4190208. The stored value is thus slightly longer than 4096 bytes, because the marker is
  // added on top.
  const std::string capped = std::string(4096, 'e') + fmt::format("… ({} more bytes)", huge.size() - 4096);
  auto r = record("PdaHugeError", "DepositHugeError", "PENDING");
  r.error_message = huge;
  ok(run(repository_->insert_withdrawal_request(r)));
  auto read = ok(run(repository_->get_withdrawal_request_by_deposit("DepositHugeError")));
  ASSERT_TRUE(read);
  // Compares with == inside EXPECT_TRUE and prints just the length, so that a failure does not put
  // megabytes of text into the log.
  EXPECT_TRUE(read->error_message == capped) << read->error_message.value_or("(none)").size();

  // The extra character falls in the part that is cut, so it shows only in the count, which
  // becomes 4190209.
  ok(run(repository_->update_request_status_and_error("PdaHugeError", "FAILED", huge + "!")));
  read = ok(run(repository_->get_withdrawal_request_by_deposit("DepositHugeError")));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->error_message == std::string(4096, 'e') + fmt::format("… ({} more bytes)", huge.size() + 1 - 4096));
}

TEST_F(RepositoryTest, MappingLookup) {
  sql("INSERT INTO multichain_receiver_devnet (pda_address, destination_address, chain_id) VALUES "
      "('Receiver1', '0xAbC0000000000000000000000000000000000001', 8453), ('Receiver2', 'dest2', -2)");
  EXPECT_EQ(ok(run(repository_->get_mapping("Receiver1"))),
            (ReceiverMapping{"0xAbC0000000000000000000000000000000000001", 8453}));
  EXPECT_EQ(ok(run(repository_->get_mapping("Receiver2"))), (ReceiverMapping{"dest2", -2}));
  EXPECT_EQ(ok(run(repository_->get_mapping("receiver1"))), std::nullopt);  // texts compare exactly
  EXPECT_EQ(ok(run(repository_->get_mapping("NoSuchReceiver"))), std::nullopt);

  // A mapping table that lets one receiver have two rows: the lookup refuses to pick one.
  sql("CREATE TABLE loose_mapping (pda_address TEXT, destination_address TEXT, chain_id INTEGER)");
  // This table has no key, so it can hold what the regular mapping table is meant to rule out: two
  // rows for one receiver, and a mapping without a destination.
  sql("INSERT INTO loose_mapping VALUES ('Twice', 'a', 1), ('Twice', 'b', 2), ('Once', 'c', 3), ('NullDest', NULL, 4)");
  const MultichainReceiverRepository loose(*pool_, "loose_mapping", "withdrawal_requests_devnet", "subsidy_payments_devnet");
  auto twice = run(loose.get_mapping("Twice"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "query returned 2 rows where at most one was expected");
  EXPECT_EQ(ok(run(loose.get_mapping("Once"))), (ReceiverMapping{"c", 3}));
  // A NULL destination is an error that names the column, unlike a missing row, which gives an
  // empty result.
  auto null_dest = run(loose.get_mapping("NullDest"));
  ASSERT_FALSE(null_dest);
  EXPECT_THAT(null_dest.error().to_string(), HasSubstr("destination_address"));
}

TEST_F(RepositoryTest, UpperCaseTableNamesNameTheLowerCasedTables) {
  // PostgreSQL folds unquoted identifiers to lower case. Rows written through this repository must
  // therefore be found by repository_, which was given the names in lower case.
  const MultichainReceiverRepository upper(*pool_, "MULTICHAIN_RECEIVER_DEVNET", "Withdrawal_Requests_Devnet",
                                           "SUBSIDY_PAYMENTS_DEVNET");
  ok(run(upper.insert_withdrawal_request(record("PdaUpper", "DepositUpper"))));
  ok(run(upper.insert_subsidy_payment({"R", "M", 1, "S", 1, "DepositUpper"})));
  EXPECT_TRUE(ok(run(repository_->get_withdrawal_request_by_deposit("DepositUpper"))));
  EXPECT_TRUE(ok(run(repository_->has_subsidy_for_deposit("DepositUpper"))));
  EXPECT_EQ(ok(run(upper.get_mapping("nobody"))), std::nullopt);
}

TEST_F(RepositoryTest, UnreadableColumnsFailTheReadNamingTheColumn) {
  // valid_till of the wrong integer type: every read of records fails, naming it.
  sql("CREATE TABLE narrow_requests (LIKE withdrawal_requests_devnet INCLUDING ALL)");
  // INCLUDING ALL has copied the unique index on the deposit, which the insert below needs for its
  // conflict target; only the column type is changed.
  sql("ALTER TABLE narrow_requests ALTER COLUMN valid_till TYPE INTEGER");
  const MultichainReceiverRepository narrow(*pool_, "multichain_receiver_devnet", "narrow_requests",
                                            "subsidy_payments_devnet");
  auto r = record("PdaNarrow", "DepositNarrow", "CLAIM_FAILED");
  r.valid_till = 5;
  ok(run(narrow.insert_withdrawal_request(r)));
  for (const auto& status : {"PENDING", "EXPIRED", "FAILED", "CLAIMED", "CLAIM_FAILED"}) {
    // There is one row in the table, and it takes each status in turn, so each of the five queries
    // has to read it and meet the narrow column. It has no retry time and so is due for those that
    // check.
    sql("UPDATE narrow_requests SET status = $1", status);
    // Starts as a success, so a status that none of the branches below handles makes the assertion
    // fail instead of passing unnoticed.
    std::expected<std::vector<WithdrawalRequestRecord>, platform::Error> read = std::vector<WithdrawalRequestRecord>{};
    if (std::string_view(status) == "PENDING") read = run(narrow.get_pending_requests(100));
    if (std::string_view(status) == "EXPIRED") read = run(narrow.get_expired_requests(100));
    if (std::string_view(status) == "FAILED") read = run(narrow.get_failed_requests(100));
    if (std::string_view(status) == "CLAIMED") read = run(narrow.get_claimed_requests(100));
    if (std::string_view(status) == "CLAIM_FAILED") read = run(narrow.get_claim_failed_requests(100));
    ASSERT_FALSE(read) << status;
    EXPECT_EQ(read.error().to_string(), "column \"valid_till\" has type int4, not int8") << status;
  }
  auto by_deposit = run(narrow.get_withdrawal_request_by_deposit("DepositNarrow"));
  ASSERT_FALSE(by_deposit);
  EXPECT_THAT(by_deposit.error().to_string(), HasSubstr("valid_till"));

  // NULL where the record has no room for one.
  sql("CREATE TABLE loose_requests (LIKE withdrawal_requests_devnet INCLUDING DEFAULTS)");
  // LIKE copies NOT NULL constraints whatever is included, so this one has to be dropped before
  // the row can be stored.
  sql("ALTER TABLE loose_requests ALTER COLUMN quorix_tx_signature DROP NOT NULL");
  sql("INSERT INTO loose_requests (withdrawal_request_pda, multichain_receiver_pda, quorix_tx_signature, chain_id, "
      "status, valid_till, deposit_tx_signature) VALUES ('PdaLoose', 'R', NULL, 1, 'PENDING', 1, 'DepositLoose')");
  const MultichainReceiverRepository loose(*pool_, "multichain_receiver_devnet", "loose_requests",
                                           "subsidy_payments_devnet");
  auto null_read = run(loose.get_pending_requests(100));
  ASSERT_FALSE(null_read);
  EXPECT_EQ(null_read.error().to_string(), "column \"quorix_tx_signature\" is NULL");
}

TEST_F(RepositoryTest, ServerErrorsComeBackUnchanged) {
  // A table that is not there.
  const MultichainReceiverRepository missing(*pool_, "no_mapping", "no_requests", "no_subsidies");
  auto read = run(missing.get_pending_requests(100));
  ASSERT_FALSE(read);
  // The exact text is compared: severity, message and SQLSTATE arrive without anything added
  // around them.
  EXPECT_EQ(read.error().to_string(), "ERROR: relation \"no_requests\" does not exist (SQLSTATE 42P01)");
  // The typed server error can also be found inside the general one, so callers need not search
  // the text.
  ASSERT_NE(read.error().find<platform::pg::ServerError>(), nullptr);
  auto write = run(missing.insert_subsidy_payment({"R", "M", 1, "S", 1, "D"}));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().to_string(), "ERROR: relation \"no_subsidies\" does not exist (SQLSTATE 42P01)");

  // A withdrawal-request table without the unique deposit: the insert's conflict target is refused.
  sql("CREATE TABLE unkeyed_requests (LIKE withdrawal_requests_devnet INCLUDING DEFAULTS)");
  const MultichainReceiverRepository unkeyed(*pool_, "multichain_receiver_devnet", "unkeyed_requests",
                                             "subsidy_payments_devnet");
  // INCLUDING DEFAULTS copies no indexes, so this table has no unique constraint on the deposit.
  // PostgreSQL rejects an ON CONFLICT whose target matches no such constraint, with 42P10, even
  // when no row conflicts.
  auto insert = run(unkeyed.insert_withdrawal_request(record("Pda", "Deposit")));
  ASSERT_FALSE(insert);
  EXPECT_THAT(insert.error().to_string(), HasSubstr("SQLSTATE 42P10"));

  // The pool is still fit for use.
  ok(run(repository_->insert_withdrawal_request(record("PdaAfter", "DepositAfter"))));
}

TEST_F(RepositoryTest, RefusedTableNameSendsNothing) {
  // A pool of its own, because the count of open connections checked at the end would otherwise
  // include those that SetUp opened.
  auto fresh = make_pool(env("CALDRETH_TEST_PG_URL") + "?options=-c%20search_path%3D" + schema_);
  // Constructing the repository with bad names raises nothing; the refusal comes from each call,
  // as the result it returns.
  const MultichainReceiverRepository bad(fresh, "multichain_receiver_devnet",
                                         "withdrawal_requests_devnet; DROP TABLE subsidy_payments_devnet", "x y");
  auto insert = run(bad.insert_withdrawal_request(record("Pda", "Deposit")));
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().to_string(),
            "Invalid table name: withdrawal_requests_devnet; DROP TABLE subsidy_payments_devnet");
  // The error names the subsidy table this time, so the name reported is that of the table the
  // call would have used.
  auto subsidy = run(bad.has_subsidy_for_deposit("Deposit"));
  ASSERT_FALSE(subsidy);
  EXPECT_EQ(subsidy.error().to_string(), "Invalid table name: x y");
  // No connection was opened, so the names were refused before anything could reach the server.
  EXPECT_EQ(fresh.stats().open, 0u);
  // The table the bad name reached for is untouched.
  EXPECT_EQ(sql("SELECT 1 FROM subsidy_payments_devnet").size(), 0u);
}

// Checks of the monitor's lock that ask together share one round trip, but a check that has to
// wait for its turn takes only the answer of a check begun after it asked: one already under way
// may have read pg_locks before the lock went. Here the first check's statement has run (the lock
// held) and its answer is still on its way when the lock's session is ended and a second check
// asks; the second runs a statement of its own and finds the lock gone.
TEST_F(RepositoryTest, AWaitingLockCheckTakesNoAnswerOfACheckBegunBeforeItAsked) {
  const std::string url = env("CALDRETH_TEST_PG_URL");
  // Captures the host and the port that follow the "@" of the URL; the port is also where the
  // relay has to connect.
  const std::regex port_of("@([^:/@]+):([0-9]+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(url, m, port_of)) << "no port in the database URL";
  testing::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(std::stoi(m[2])));
  // Only the port changes: with a relay on port 40000, "@localhost:5432" becomes
  // "@localhost:40000". The credentials, the host and the rest of the URL stay the same.
  const std::string relayed_url = std::regex_replace(url, port_of, fmt::format("@$1:{}", relay.port()),
                                                     std::regex_constants::format_first_only);
  auto relayed_pool = make_pool(relayed_url + (url.find('?') == std::string::npos ? "?" : "&") +
                                "options=-c%20search_path%3D" + schema_);
  const MultichainReceiverRepository relayed(relayed_pool, "multichain_receiver_devnet",
                                             "withdrawal_requests_devnet", "subsidy_payments_devnet");
  // Taken while the relay still passes answers on; the session holding the lock runs through the
  // relay, so its later answers can be held back.
  auto lock = ok(run(relayed.try_lock_monitor()));
  ASSERT_TRUE(lock) << "the lock is held";

  // An empty optional means that the check has not ended, which is distinct from a check that
  // ended with an error. The polling below relies on that.
  std::optional<std::expected<void, platform::Error>> first, second;
  // The closure is a temporary that lives until run() returns, so its references stay valid for
  // the whole coroutine. Returning also means that both detached checks have ended, as run() waits
  // until no work is left.
  run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer tick(executor);
    // Named before each await: g++ 12 may copy a lambda temporary inside a co_await byte by byte.
    const auto until = [&](const auto& done) -> asio::awaitable<bool> {
      // Gives up after 10'000 waits of 2 ms, at least 20 seconds in all, so a condition that is
      // never met fails the test instead of hanging it. Each wait hands the only thread to the
      // other coroutines.
      for (int i = 0; i < 10'000 && !done(); ++i) {
        tick.expires_after(std::chrono::milliseconds(2));
        co_await tick.async_wait(asio::use_awaitable);
      }
      co_return done();
    };
    relay.hold_answers = true;
    asio::co_spawn(executor, [&]() -> asio::awaitable<void> { first = co_await lock->check(); }, asio::detached);
    // An answer held at the relay proves that the server has already run the first check's
    // statement, at a time when the lock still existed.
    const auto answered = [&] { return relay.answers_held > 0; };
    // EXPECT is used throughout the coroutine because ASSERT leaves with a plain return statement,
    // which a coroutine may not contain.
    EXPECT_TRUE(co_await until(answered)) << "no answer to the first check";
    // PostgreSQL shows an advisory lock with a single 64-bit key as its high half in classid, its
    // low half in objid, and objsubid 1. The low half here is the OID of the requests table,
    // resolved through this pool's search_path, so locks of other tests' schemas do not match.
    const std::string holders =
        "FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = 1836019305::OID "
        "AND objid = 'withdrawal_requests_devnet'::REGCLASS::OID AND objsubid = 1";
    // Goes through pool_, which connects directly; over the relay the answer would be held back
    // like that of the check.
    auto ended = co_await pool_->execute("SELECT pg_terminate_backend(pid) " + holders);
    EXPECT_TRUE(ended && ended->size() == 1) << "no lock session to end";
    // The backend ends, and with it the lock, a moment after it is told to.
    bool free = false;
    // Termination is only a signal to the backend, so the lock may still be listed for a while.
    // The second check must not start before it is gone, or it could rightly find the lock held.
    for (int i = 0; i < 5000 && !free; ++i) {
      auto left = co_await pool_->execute("SELECT pid " + holders);
      free = left && left->empty();
    }
    EXPECT_TRUE(free) << "the lock outlived its session";
    bool asked = false;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          // Set in the same turn in which check() is entered, on the only thread, so once the
          // polling sees it the second check has been asked for.
          asked = true;
          second = co_await lock->check();
        },
        asio::detached);
    const auto waiting = [&] { return asked; };
    EXPECT_TRUE(co_await until(waiting));
    // Lets the first answer through only now that the second check is waiting, which is the moment
    // at which it could wrongly be given to both.
    relay.hold_answers = false;
    const auto both_ended = [&] { return first && second; };
    EXPECT_TRUE(co_await until(both_ended)) << "a check never ended";
  }());
  ASSERT_TRUE(first && second);
  // The first check succeeds although the lock is gone by now, because its answer describes the
  // moment at which its statement ran.
  EXPECT_TRUE(*first) << first->error().to_string();
  EXPECT_FALSE(*second) << "the second check took the first one's answer";
  // The failed check leaves the lock object marked as lost, so this can be asked without another
  // round trip.
  EXPECT_TRUE(lock->lost());
}

}  // namespace
