/*
 * Reads and writes the receiver-mapping, subsidy-payment and withdrawal-request tables through a
 * PostgreSQL connection pool, and keeps a database lock for the monitor on a connection taken out
 * of that pool. Table names become part of the statement text, so they are checked before SQL is
 * built from them, while values travel separately as parameters. For a paged read the caller takes
 * a bound first, then passes it with each page's key into the next call until a page comes back
 * without a key. Copies of a lock share one state, in which a channel with a single place orders
 * the statements on the connection and a mutex guards the flags.
 */
#include "caldreth/repository.hpp"

#include "caldreth/repository_statements.hpp"
#include "platform/pg/param.hpp"
#include "platform/pg/result.hpp"
#include "platform/peer_text.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <mutex>
#include <utility>

namespace caldreth {

using platform::Error;
using platform::pg::Param;
using platform::pg::Row;

namespace {

// The high half of the monitor lock's key ("moni"): what the lock is for; the table's oid is the low half.
constexpr std::int64_t kMonitorLockClass = 0x6d6f6e69;

// Plain ranges keep the test independent of the locale, and a negative char simply fails it, where
// the standard library's isalpha would be undefined.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The statement for `table`, or the name's refusal.
std::expected<std::string, Error> statement_for(const std::string& table, std::string (*statement)(std::string_view)) {
  // An identifier cannot be bound as a parameter, so this check is what stands between the
  // configured name and the SQL text.
  if (auto valid = validate_table_name(table); !valid) return std::unexpected(std::move(valid).error());
  return statement(table);
}

// Builds a record from one row by column name, so a statement whose rows come here has to return
// the twelve columns listed below under these names. One unreadable column fails the whole row.
std::expected<WithdrawalRequestRecord, Error> read_record(const Row& row) {
  WithdrawalRequestRecord record;
  // Each getter names its column when the value is NULL where none may be, or of another type.
  auto assign = [&row](std::string_view column, auto& field) -> std::expected<void, Error> {
    // The type of the record's field selects the type asked of the row: an optional field takes
    // NULL, a plain one makes NULL an error.
    auto value = row.get<std::remove_cvref_t<decltype(field)>>(column);
    if (!value) return std::unexpected(std::move(value).error());
    field = std::move(*value);
    return {};
  };
  std::optional<std::int32_t> retry_count;
  // The braces evaluate all twelve reads before the loop looks at the first result. When several
  // columns are bad, the error reported is that of the earliest in this list.
  for (auto step : {
           assign("withdrawal_request_pda", record.withdrawal_request_pda),
           assign("multichain_receiver_pda", record.multichain_receiver_pda),
           assign("quorix_tx_signature", record.quorix_tx_signature),
           assign("chain_id", record.chain_id),
           assign("status", record.status),
           assign("valid_till", record.valid_till),
           assign("error_message", record.error_message),
           assign("retry_count", retry_count),
           assign("next_retry_at", record.next_retry_at),
           assign("reprocessed_to_pda", record.reprocessed_to_pda),
           assign("reprocessed_tx_signature", record.reprocessed_tx_signature),
           assign("deposit_tx_signature", record.deposit_tx_signature),
       }) {
    if (!step) return std::unexpected(std::move(step).error());
  }
  // NULL counts as no retries yet, so the schedules computed from this record start at their first
  // attempt.
  record.retry_count = retry_count.value_or(0);
  return record;
}

}  // namespace

// Accepts an ASCII letter or underscore followed by letters, digits or underscores. "_requests2"
// passes; "2requests", "public.requests" and a name with a quote or a space are refused, so a name
// with a schema in front cannot be used.
std::expected<void, Error> validate_table_name(std::string_view name) {
  // Must come first: front() on an empty view is undefined.
  if (name.empty()) return std::unexpected(Error("Table name is empty"));
  const bool valid_first = ascii_letter(name.front()) || name.front() == '_';
  bool valid_rest = true;
  for (const char c : name.substr(1)) valid_rest = valid_rest && (ascii_letter(c) || ascii_digit(c) || c == '_');
  if (!valid_first || !valid_rest) return std::unexpected(Error(fmt::format("Invalid table name: {}", name)));
  return {};
}

// Stores the names unchecked, since a constructor has no error to return. validate_table_names
// reports a bad one together with its option; the query methods check the name they use again on
// their own.
MultichainReceiverRepository::MultichainReceiverRepository(common::PgPool pool, std::string multichain_receiver_table,
                                                           std::string withdrawal_requests_table,
                                                           std::string subsidy_payments_table)
    : multichain_receiver_table_(std::move(multichain_receiver_table)),
      withdrawal_requests_table_(std::move(withdrawal_requests_table)),
      subsidy_payments_table_(std::move(subsidy_payments_table)),
      pool_(std::move(pool)) {}

// Stops at the first bad name, in the order of the list, and adds the option's name to the error
// so that the operator can tell which setting to correct.
std::expected<void, Error> MultichainReceiverRepository::validate_table_names() const {
  const std::pair<const char*, const std::string*> names[] = {
      {"multichain_receiver_table", &multichain_receiver_table_},
      {"withdrawal_requests_table", &withdrawal_requests_table_},
      {"subsidy_payments_table", &subsidy_payments_table_},
  };
  for (const auto& [option, name] : names) {
    if (auto valid = validate_table_name(*name); !valid) return std::unexpected(std::move(valid).error().context(option));
  }
  return {};
}

// Looks up where a receiver address pays out. An address without a row is a normal answer,
// nullopt, and not an error.
MultichainReceiverRepository::Awaitable<std::optional<ReceiverMapping>> MultichainReceiverRepository::get_mapping(
    std::string pda_address) const {
  auto sql = statement_for(multichain_receiver_table_, repository_sql::get_mapping);
  if (!sql) co_return std::unexpected(std::move(sql).error());
  auto result = co_await pool_.execute(std::move(*sql), std::move(pda_address));
  if (!result) co_return std::unexpected(std::move(result).error());
  if (result->empty()) co_return std::nullopt;
  // Two rows could name two destinations, so the lookup fails instead of choosing one.
  if (result->size() > 1) {
    co_return std::unexpected(
        Error(fmt::format("query returned {} rows where at most one was expected", result->size())));
  }
  const Row row = (*result)[0];
  auto destination_address = row.get<std::string>("destination_address");
  if (!destination_address) co_return std::unexpected(std::move(destination_address).error());
  auto chain_id = row.get<std::int32_t>("chain_id");
  if (!chain_id) co_return std::unexpected(std::move(chain_id).error());
  co_return ReceiverMapping{std::move(*destination_address), *chain_id};
}

// The statement answers with a single boolean in its first column. No row at all is therefore an
// error and must not be read as "no subsidy", which could lead a caller to pay one.
MultichainReceiverRepository::Awaitable<bool> MultichainReceiverRepository::has_subsidy_for_deposit(
    std::string deposit_tx_signature) const {
  auto sql = statement_for(subsidy_payments_table_, repository_sql::has_subsidy_for_deposit);
  if (!sql) co_return std::unexpected(std::move(sql).error());
  auto result = co_await pool_.execute(std::move(*sql), std::move(deposit_tx_signature));
  if (!result) co_return std::unexpected(std::move(result).error());
  if (result->size() != 1) {
    co_return std::unexpected(
        Error(fmt::format("query returned {} rows where exactly one was expected", result->size())));
  }
  co_return (*result)[0].get<bool>(std::size_t{0});
}

MultichainReceiverRepository::Awaitable<void> MultichainReceiverRepository::insert_subsidy_payment(
    SubsidyPaymentRecord record) const {
  auto sql = statement_for(subsidy_payments_table_, repository_sql::insert_subsidy_payment);
  if (!sql) co_return std::unexpected(std::move(sql).error());
  // The parameters are positional: their order has to match the placeholders of the statement, and
  // a change to one side needs the same change to the other.
  std::vector<Param> params{
      Param(std::move(record.multichain_receiver_pda)),
      Param(std::move(record.quorix_mint)),
      Param(record.subsidy_amount),
      Param(std::move(record.quorix_tx_signature)),
      Param(record.chain_id),
      Param(record.deposit_tx_signature),
  };
  auto result = co_await pool_.execute(std::move(*sql), std::move(params));
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return std::expected<void, Error>{};
}

// Returns the signatures the query found, in the order of its rows. The result can be shorter than
// the input and must be matched by value, not by position.
MultichainReceiverRepository::Awaitable<std::vector<std::string>>
MultichainReceiverRepository::recorded_subsidy_signatures(std::vector<std::string> signatures) const {
  // Tested before the empty list, so a bad table name is reported even when there is nothing to
  // look up.
  if (auto valid = validate_table_name(subsidy_payments_table_); !valid) co_return std::unexpected(std::move(valid).error());
  // With no signatures the answer is known without a query, and the statement builder below is
  // called with a count of at least one.
  if (signatures.empty()) co_return std::vector<std::string>();
  // The statement is built for this exact number of values; the loop below then adds one parameter
  // for each signature, in input order.
  std::string sql = repository_sql::recorded_subsidy_signatures(subsidy_payments_table_, signatures.size());
  std::vector<Param> params;
  params.reserve(signatures.size());
  for (auto& signature : signatures) params.emplace_back(std::move(signature));
  auto result = co_await pool_.execute(std::move(sql), std::move(params));
  if (!result) co_return std::unexpected(std::move(result).error());
  std::vector<std::string> recorded;
  recorded.reserve(result->size());
  for (std::size_t i = 0; i < result->size(); ++i) {
    auto signature = (*result)[i].get<std::string>(std::size_t{0});
    if (!signature) co_return std::unexpected(std::move(signature).error());
    recorded.push_back(std::move(*signature));
  }
  co_return recorded;
}

// Reads the first row alone. Unlike get_mapping it does not test for more than one, so with
// several rows for a deposit the order given by the statement decides.
MultichainReceiverRepository::Awaitable<std::optional<WithdrawalRequestRecord>>
MultichainReceiverRepository::get_withdrawal_request_by_deposit(std::string deposit_tx_signature) const {
  auto sql = statement_for(withdrawal_requests_table_, repository_sql::get_withdrawal_request_by_deposit);
  if (!sql) co_return std::unexpected(std::move(sql).error());
  auto result = co_await pool_.execute(std::move(*sql), std::move(deposit_tx_signature));
  if (!result) co_return std::unexpected(std::move(result).error());
  if (result->empty()) co_return std::nullopt;
  auto record = read_record((*result)[0]);
  if (!record) co_return std::unexpected(std::move(record).error());
  co_return std::move(*record);
}

MultichainReceiverRepository::Awaitable<void> MultichainReceiverRepository::insert_withdrawal_request(
    WithdrawalRequestRecord record) const {
  auto sql = statement_for(withdrawal_requests_table_, repository_sql::insert_withdrawal_request);
  if (!sql) co_return std::unexpected(std::move(sql).error());
  // Whole Unix seconds go as a double to to_timestamp; NULL stays NULL.
  std::optional<double> next_retry_at;
  // A double holds whole seconds exactly up to 2^53, far beyond real dates, so the conversion
  // loses nothing.
  if (record.next_retry_at) next_retry_at = static_cast<double>(*record.next_retry_at);
  // Cut by the same function as in clear_error_message, so a long text inserted here still equals
  // the one given there later.
  if (record.error_message) platform::cap_peer_text_in_place(*record.error_message);
  std::vector<Param> params{
      Param(std::move(record.withdrawal_request_pda)),
      Param(std::move(record.multichain_receiver_pda)),
      Param(std::move(record.quorix_tx_signature)),
      Param(record.chain_id),
      Param(std::move(record.status)),
      Param(record.valid_till),
      Param(record.error_message),
      Param(record.retry_count),
      Param(next_retry_at),
      Param(record.deposit_tx_signature),
  };
  auto result = co_await pool_.execute(std::move(*sql), std::move(params));
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return std::expected<void, Error>{};
}

// Common body of the five unpaged getters, which differ in the statement and the status they pass.
// A row that cannot be read fails the whole call, so the caller gets the full batch or an error,
// not a part of it.
MultichainReceiverRepository::Awaitable<std::vector<WithdrawalRequestRecord>> MultichainReceiverRepository::get_requests(
    std::string (*statement)(std::string_view), WithdrawalRequestStatus status, std::int64_t limit) const {
  auto sql = statement_for(withdrawal_requests_table_, statement);
  if (!sql) co_return std::unexpected(std::move(sql).error());
  // The limit is the first parameter and the status the second; the statements passed in share
  // this order.
  auto result = co_await pool_.execute(std::move(*sql), limit, to_string(status));
  if (!result) co_return std::unexpected(std::move(result).error());
  std::vector<WithdrawalRequestRecord> records;
  records.reserve(result->size());
  for (const Row row : *result) {
    auto record = read_record(row);
    if (!record) co_return std::unexpected(std::move(record).error());
    records.push_back(std::move(*record));
  }
  co_return records;
}

// Pending rows have a statement of their own; the expired, failed and claimed getters share the
// one for due requests and differ in the status alone.
MultichainReceiverRepository::Awaitable<std::vector<WithdrawalRequestRecord>>
MultichainReceiverRepository::get_pending_requests(std::int64_t limit) const {
  return get_requests(repository_sql::get_pending_requests, WithdrawalRequestStatus::Pending, limit);
}

MultichainReceiverRepository::Awaitable<std::vector<WithdrawalRequestRecord>>
MultichainReceiverRepository::get_expired_requests(std::int64_t limit) const {
  return get_requests(repository_sql::get_due_requests, WithdrawalRequestStatus::Expired, limit);
}

MultichainReceiverRepository::Awaitable<std::vector<WithdrawalRequestRecord>>
MultichainReceiverRepository::get_failed_requests(std::int64_t limit) const {
  return get_requests(repository_sql::get_due_requests, WithdrawalRequestStatus::Failed, limit);
}

MultichainReceiverRepository::Awaitable<std::vector<WithdrawalRequestRecord>>
MultichainReceiverRepository::get_claimed_requests(std::int64_t limit) const {
  return get_requests(repository_sql::get_due_requests, WithdrawalRequestStatus::Claimed, limit);
}

// Uses a separate statement, not the one for due requests, so a change to the due statement does
// not reach these rows.
MultichainReceiverRepository::Awaitable<std::vector<WithdrawalRequestRecord>>
MultichainReceiverRepository::get_claim_failed_requests(std::int64_t limit) const {
  return get_requests(repository_sql::get_claim_failed_requests, WithdrawalRequestStatus::ClaimFailed, limit);
}

namespace {

// Appends the rows of a page statement's result to the page; the order time of the last one read.
std::expected<void, Error> append_page_rows(const platform::pg::Result& result, RequestPage& page,
                                            std::optional<std::string>& last_key) {
  // Can run twice for one page, once for rows with an order time and once for those without. Both
  // times it adds to the same page, and a result without rows leaves last_key as it was.
  for (const Row row : result) {
    auto record = read_record(row);
    if (!record) return std::unexpected(std::move(record).error());
    // NULL where the row's order column is NULL.
    auto key = row.get<std::optional<std::string>>("page_key");
    if (!key) return std::unexpected(std::move(key).error());
    // Overwritten for each row, so after the loop it belongs to the last record of the page. An
    // empty value is meaningful: it says the page ended among the rows without a time.
    last_key = std::move(*key);
    page.records.push_back(std::move(*record));
  }
  return {};
}

}  // namespace

// Reads one page by continuing after a key instead of skipping an offset. Rows with an order time
// are read first, and rows without one fill what is left of the limit. With a limit of 100 and 70
// timed rows remaining, the second query asks for 30. The key returned then has no time, which
// sends the next call straight to the untimed rows.
MultichainReceiverRepository::Awaitable<RequestPage> MultichainReceiverRepository::get_page(
    PageStatements statements, WithdrawalRequestStatus status, bool due, std::int64_t limit,
    std::optional<RequestPageKey> after, std::optional<RequestPageBound> until) const {
  // This is where the table name is checked. The untimed statement below is built from the name
  // directly and relies on this line having run first.
  auto timed_sql = statement_for(withdrawal_requests_table_, statements.timed);
  if (!timed_sql) co_return std::unexpected(std::move(timed_sql).error());
  std::string untimed_sql = statements.untimed(withdrawal_requests_table_);
  // Sent as a parameter of its own because NULL bound values are ambiguous: they occur both
  // without a bound and with a bound that found no timed rows.
  const bool bounded = until.has_value();
  std::optional<std::string> as_of;
  if (until) as_of = until->as_of;
  RequestPage page;
  std::optional<std::string> last_key;
  // The rows with an order time come first; a page after one without a time is past them all.
  const bool in_untimed = after && !after->order_time;
  if (!in_untimed) {
    std::optional<std::string> after_time;
    std::optional<std::string> after_pda;
    if (after) {
      after_time = after->order_time;
      after_pda = after->withdrawal_request_pda;
    }
    std::optional<std::string> until_time;
    std::optional<std::string> until_pda;
    if (until && until->last) {
      until_time = until->last->order_time;
      until_pda = until->last->withdrawal_request_pda;
    }
    // Seven parameters in the order of the placeholders. The due statements take an eighth, as_of,
    // which must stay last; it is NULL when no bound was given.
    std::vector<Param> params{Param(limit),      Param(std::string(to_string(status))), Param(after_time),
                              Param(after_pda),  Param(bounded),                        Param(until_time),
                              Param(until_pda)};
    if (due) params.emplace_back(as_of);
    auto result = co_await pool_.execute(std::move(*timed_sql), std::move(params));
    if (!result) co_return std::unexpected(std::move(result).error());
    page.records.reserve(result->size());
    if (auto read = append_page_rows(*result, page, last_key); !read) co_return std::unexpected(std::move(read).error());
  }
  const auto got = static_cast<std::int64_t>(page.records.size());
  // Reached with a timed part that came up short, or with none when the key was already among the
  // untimed rows. The second query asks for the remainder alone, so the page does not exceed the
  // limit.
  if (got < limit) {
    std::optional<std::string> after_pda;
    // Set when the previous page ended among the untimed rows. If the timed rows have just run out
    // it stays NULL, and the untimed ones are read from their start.
    if (in_untimed) after_pda = after->withdrawal_request_pda;
    std::optional<std::string> until_pda;
    if (until) until_pda = until->last_without_time;
    std::vector<Param> params{Param(limit - got), Param(std::string(to_string(status))), Param(after_pda),
                              Param(bounded),     Param(until_pda)};
    if (due) params.emplace_back(as_of);
    auto result = co_await pool_.execute(std::move(untimed_sql), std::move(params));
    if (!result) co_return std::unexpected(std::move(result).error());
    if (auto read = append_page_rows(*result, page, last_key); !read) co_return std::unexpected(std::move(read).error());
  }
  // A short page has reached the end and gets no key. A full page gets one even if it happens to
  // be the last, in which case the next page is empty. Testing limit > 0 keeps back() off an empty
  // page when the limit is 0.
  if (limit > 0 && page.records.size() == static_cast<std::size_t>(limit)) {
    page.next = RequestPageKey{std::move(last_key), page.records.back().withdrawal_request_pda};
  }
  co_return page;
}

// Finds the last row a paged read should go up to, for timed and untimed rows separately. Rows
// that sort behind this bound are left for a later pass, so a read ends even while new rows
// arrive.
MultichainReceiverRepository::Awaitable<std::optional<RequestPageBound>> MultichainReceiverRepository::get_bound(
    std::string (*statement)(std::string_view), WithdrawalRequestStatus status) const {
  auto sql = statement_for(withdrawal_requests_table_, statement);
  if (!sql) co_return std::unexpected(std::move(sql).error());
  auto result = co_await pool_.execute(std::move(*sql), std::string(to_string(status)));
  if (!result) co_return std::unexpected(std::move(result).error());
  // The statement gives one row even when no request matches; absence shows as NULL columns, which
  // are tested below.
  if (result->size() != 1) {
    co_return std::unexpected(Error(fmt::format("query returned {} rows where exactly one was expected", result->size())));
  }
  const Row row = (*result)[0];
  auto key = row.get<std::optional<std::string>>("page_key");
  if (!key) co_return std::unexpected(std::move(key).error());
  auto pda = row.get<std::optional<std::string>>("withdrawal_request_pda");
  if (!pda) co_return std::unexpected(std::move(pda).error());
  auto untimed = row.get<std::optional<std::string>>("last_without_time");
  if (!untimed) co_return std::unexpected(std::move(untimed).error());
  // Read as a plain string, so NULL here is an error, also when no request matched.
  auto as_of = row.get<std::string>("as_of");
  if (!as_of) co_return std::unexpected(std::move(as_of).error());
  // No row matches: nothing to page through.
  if (!*pda && !*untimed) co_return std::nullopt;
  RequestPageBound bound;
  // Without an address there are no timed rows, and last stays empty; get_page then sends NULL
  // limits with the bounded flag set.
  if (*pda) bound.last = RequestPageKey{std::move(*key), std::move(**pda)};
  bound.last_without_time = std::move(*untimed);
  // get_page sends this value with each page of a due query, so the pages of one read are judged
  // by the same time and not by a clock that moves between them.
  bound.as_of = std::move(*as_of);
  co_return bound;
}

// Passes false for due, as the pending statements take no as_of parameter. The flag has to agree
// with the statements chosen: a wrong one would send a parameter too many or too few.
MultichainReceiverRepository::Awaitable<RequestPage> MultichainReceiverRepository::get_pending_requests_page(
    std::int64_t limit, std::optional<RequestPageKey> after, std::optional<RequestPageBound> until) const {
  return get_page({repository_sql::get_pending_requests_page, repository_sql::get_pending_requests_page_without_time},
                  WithdrawalRequestStatus::Pending, false, limit,
                  std::move(after), std::move(until));
}

// The due statements take as_of, hence true. The failed and claimed pages below use the same pair
// with another status.
MultichainReceiverRepository::Awaitable<RequestPage> MultichainReceiverRepository::get_expired_requests_page(
    std::int64_t limit, std::optional<RequestPageKey> after, std::optional<RequestPageBound> until) const {
  return get_page({repository_sql::get_due_requests_page, repository_sql::get_due_requests_page_without_time},
                  WithdrawalRequestStatus::Expired, true, limit,
                  std::move(after), std::move(until));
}

MultichainReceiverRepository::Awaitable<RequestPage> MultichainReceiverRepository::get_failed_requests_page(
    std::int64_t limit, std::optional<RequestPageKey> after, std::optional<RequestPageBound> until) const {
  return get_page({repository_sql::get_due_requests_page, repository_sql::get_due_requests_page_without_time},
                  WithdrawalRequestStatus::Failed, true, limit,
                  std::move(after), std::move(until));
}

MultichainReceiverRepository::Awaitable<RequestPage> MultichainReceiverRepository::get_claimed_requests_page(
    std::int64_t limit, std::optional<RequestPageKey> after, std::optional<RequestPageBound> until) const {
  return get_page({repository_sql::get_due_requests_page, repository_sql::get_due_requests_page_without_time},
                  WithdrawalRequestStatus::Claimed, true, limit,
                  std::move(after), std::move(until));
}

// Has its own pair of statements and, like the pending page, sends no as_of.
MultichainReceiverRepository::Awaitable<RequestPage> MultichainReceiverRepository::get_claim_failed_requests_page(
    std::int64_t limit, std::optional<RequestPageKey> after, std::optional<RequestPageBound> until) const {
  return get_page({repository_sql::get_claim_failed_requests_page, repository_sql::get_claim_failed_requests_page_without_time},
                  WithdrawalRequestStatus::ClaimFailed, false, limit,
                  std::move(after), std::move(until));
}

// A bound has to come from the same family of statements and the same status as the pages it
// limits, since its key is compared in their sort order.
MultichainReceiverRepository::Awaitable<std::optional<RequestPageBound>>
MultichainReceiverRepository::get_pending_requests_bound() const {
  return get_bound(repository_sql::get_pending_requests_bound, WithdrawalRequestStatus::Pending);
}

MultichainReceiverRepository::Awaitable<std::optional<RequestPageBound>>
MultichainReceiverRepository::get_expired_requests_bound() const {
  return get_bound(repository_sql::get_due_requests_bound, WithdrawalRequestStatus::Expired);
}

MultichainReceiverRepository::Awaitable<std::optional<RequestPageBound>>
MultichainReceiverRepository::get_failed_requests_bound() const {
  return get_bound(repository_sql::get_due_requests_bound, WithdrawalRequestStatus::Failed);
}

MultichainReceiverRepository::Awaitable<std::optional<RequestPageBound>>
MultichainReceiverRepository::get_claimed_requests_bound() const {
  return get_bound(repository_sql::get_due_requests_bound, WithdrawalRequestStatus::Claimed);
}

MultichainReceiverRepository::Awaitable<std::optional<RequestPageBound>>
MultichainReceiverRepository::get_claim_failed_requests_bound() const {
  return get_bound(repository_sql::get_claim_failed_requests_bound, WithdrawalRequestStatus::ClaimFailed);
}

namespace detail {

// What the copies of one MonitorLock share.
struct MonitorLockState {
  // The channel has room for one token, and that makes it a queue for the connection: a second
  // sender waits until the first token is taken out.
  MonitorLockState(platform::pg::PooledConnection c, std::int64_t k, const boost::asio::any_io_executor& executor)
      : connection(std::move(c)), key(k), turn(executor, 1) {}

  // To be used by the holder of the turn alone; the mutex does not cover it.
  platform::pg::PooledConnection connection;
  // Constant after construction, so it is read without the mutex.
  const std::int64_t key;
  // Holds one token while a statement runs on the connection: whoever puts the token in has the
  // turn, whoever takes it out passes the turn on to the longest waiting caller.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> turn;

  std::mutex mutex;  // guards what follows; held for a read or a change, never across a wait
  // Counts the checks that went as far as asking the server. A waiting caller compares it with the
  // value it saw on arrival.
  std::uint64_t checks_begun = 0;
  // Once set it stays set: a lost lock is not regained through this object, and later checks
  // return this same error.
  std::optional<Error> gone;
  // Set by unlock before its statement runs. From then on the connection is on its way back to the
  // pool and must not be used through this state.
  bool released = false;
};

}  // namespace detail

namespace {

// The turn of one caller on the lock's connection, given back when it ends, however it ends.
class LockTurn {
 public:
  // Waits for the token to fit into the channel. If the wait ends with an error, use_awaitable
  // throws before a LockTurn exists, so no token is taken out that was not put in.
  static boost::asio::awaitable<LockTurn> take(std::shared_ptr<detail::MonitorLockState> state) {
    co_await state->turn.async_send(boost::system::error_code(), boost::asio::use_awaitable);
    co_return LockTurn(std::move(state));
  }
  // Leaves the source without a state, so its destructor does nothing and the token is taken out
  // once.
  LockTurn(LockTurn&& other) noexcept : state_(std::move(other.state_)) {}
  LockTurn& operator=(LockTurn&&) = delete;
  LockTurn(const LockTurn&) = delete;
  LockTurn& operator=(const LockTurn&) = delete;
  ~LockTurn() {
    // Does not wait, so it can run in a destructor. The token is there to take, as this turn put
    // it in, and removing it lets a waiting sender continue.
    if (state_) state_->turn.try_receive([](boost::system::error_code) {});
  }

 private:
  explicit LockTurn(std::shared_ptr<detail::MonitorLockState> state) : state_(std::move(state)) {}
  // Also keeps the state alive for the length of the turn, even if the last copy of the lock goes
  // away meanwhile.
  std::shared_ptr<detail::MonitorLockState> state_;
};

// The server's side of the lock's session: silence is noticed after 15 s, probed 3 times 5 s
// apart, and unacknowledged data or probes end the connection after 30 s (the same settings as
// the client side of every connection).
constexpr std::string_view kServerKeepalivesIdleSecs = "15";
constexpr std::string_view kServerKeepalivesIntervalSecs = "5";
constexpr std::string_view kServerKeepalivesCount = "3";
// In milliseconds, while the idle time and the interval are in seconds. 15 s + 3 x 5 s = 30 s, so
// both limits end a silent connection at about the same time.
constexpr std::string_view kServerUserTimeoutMs = "30000";

}  // namespace

// Takes over a connection whose session already holds the lock; nothing is locked here.
MonitorLock::MonitorLock(platform::pg::PooledConnection connection, std::int64_t key,
                         const boost::asio::any_io_executor& executor)
    : state_(std::make_shared<detail::MonitorLockState>(std::move(connection), key, executor)) {}

// Applies the keepalive values to the lock's session, so that the server drops a session whose
// client has vanished and its lock becomes free for another monitor.
boost::asio::awaitable<std::expected<void, Error>> MonitorLock::bound_session_silence() const {
  const LockTurn turn = co_await LockTurn::take(state_);
  {
    // The inner block ends the guard before the next wait; holding a mutex across a suspension
    // could block the threads that have to resume this coroutine.
    const std::lock_guard guard(state_->mutex);
    if (state_->released) co_return std::unexpected(Error("the monitor lock was released"));
  }
  // Sent as text in the order idle time, interval, count, timeout; swapped values would still be
  // valid numbers and go unnoticed.
  auto set = co_await state_->connection->execute(repository_sql::set_monitor_session_keepalives(),
                                                  std::string(kServerKeepalivesIdleSecs),
                                                  std::string(kServerKeepalivesIntervalSecs),
                                                  std::string(kServerKeepalivesCount),
                                                  std::string(kServerUserTimeoutMs));
  if (!set) co_return std::unexpected(std::move(set).error());
  co_return std::expected<void, Error>();
}

// Asks the server whether the session still holds the lock, and lets callers who wait together
// share an answer. Suppose check 1 is running when B and C arrive, and both note a count of 1. B
// gets the turn, still sees 1 and runs check 2. C then sees 2, knows that check began after it
// asked, and returns without a query.
boost::asio::awaitable<std::expected<void, Error>> MonitorLock::check() const {
  std::uint64_t asked_after = 0;
  {
    const std::lock_guard guard(state_->mutex);
    if (state_->gone) co_return std::unexpected(*state_->gone);
    // Has to be read before waiting for the turn. Read afterwards, it would equal the current
    // count and no answer could be shared.
    asked_after = state_->checks_begun;
  }
  const LockTurn turn = co_await LockTurn::take(state_);
  {
    const std::lock_guard guard(state_->mutex);
    // Looked at again because a check that ran during the wait may have found the lock gone.
    if (state_->gone) co_return std::unexpected(*state_->gone);
    if (state_->released) {
      // Recorded as a loss too, so lost() turns true and later checks answer without waiting for a
      // turn.
      state_->gone = Error("the monitor lock was released");
      co_return std::unexpected(*state_->gone);
    }
    // Checks run one at a time: one begun after this caller asked has ended, and it found the
    // lock held.
    if (state_->checks_begun > asked_after) co_return std::expected<void, Error>();
    ++state_->checks_begun;
  }
  auto result = co_await state_->connection->execute(repository_sql::monitor_lock_held(), state_->key);
  std::optional<Error> gone;
  // A failed query counts as a loss: the lock lives and dies with its session, and a session that
  // cannot answer gives no proof of holding it. The error is kept as the reason.
  if (!result) {
    gone = std::move(result).error();
  } else if (result->size() != 1 || !(*result)[0].get<bool>("held").value_or(false)) {
    gone = Error("the lock's database session no longer holds the lock");
  }
  if (!gone) co_return std::expected<void, Error>();
  // Taken after the last wait and held to the return, which copies the stored error. The turn ends
  // later than this guard, so the next caller already finds the loss recorded.
  const std::lock_guard guard(state_->mutex);
  state_->gone = std::move(gone);
  co_return std::unexpected(*state_->gone);
}

// Reports what earlier checks found and asks the server nothing. False means no check has seen a
// loss so far, not that the lock is held at this moment.
bool MonitorLock::lost() const {
  const std::lock_guard guard(state_->mutex);
  return state_->gone.has_value();
}

// Waits for a running statement to end, then gives the lock up. A second call, on this copy or
// another, returns success without doing anything, even if the first one reported a failure.
boost::asio::awaitable<std::expected<void, Error>> MonitorLock::unlock() const {
  const LockTurn turn = co_await LockTurn::take(state_);
  {
    const std::lock_guard guard(state_->mutex);
    if (state_->released) co_return std::expected<void, Error>();
    // Set before the statement is sent, so a caller that gets the turn next stays off the
    // connection however the unlock ends.
    state_->released = true;
  }
  platform::pg::PooledConnection& connection = state_->connection;
  auto released = co_await connection->execute(repository_sql::unlock_monitor(), state_->key);
  std::optional<Error> failure;
  if (!released) {
    failure = std::move(released).error();
  } else if (released->size() != 1 || !(*released)[0].get<bool>(std::size_t{0}).value_or(false)) {
    failure = Error("the server says this session did not hold the lock");
  }
  // A session returned to the pool with the lock still on it would keep other monitors out for as
  // long as the pool kept it open.
  if (failure && connection->reusable()) {
    // The pool closes a connection left inside a transaction; with it goes the lock.
    (void)co_await connection->execute("BEGIN");
  }
  // Done while the turn is still held, so no statement of another copy can be running on the
  // connection as it leaves.
  connection.release();
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, Error>();
}

// Tries once and does not wait: nullopt means that another session has the lock, an error that the
// question could not be answered.
MultichainReceiverRepository::Awaitable<std::optional<MonitorLock>> MultichainReceiverRepository::try_lock_monitor()
    const {
  if (auto valid = validate_table_name(withdrawal_requests_table_); !valid) {
    co_return std::unexpected(std::move(valid).error());
  }
  // The lock belongs to a database session, so the attempt needs a connection it can keep. Through
  // pool_.execute the lock could land on a connection that other queries share.
  auto connection = co_await pool_.acquire();
  if (!connection) co_return std::unexpected(std::move(connection).error());
  // The server derives the full key from the class and the table's name, so monitors of different
  // tables in one database do not shut each other out.
  auto result = co_await (*connection)->execute(repository_sql::try_lock_monitor(), kMonitorLockClass,
                                                withdrawal_requests_table_);
  if (!result) co_return std::unexpected(std::move(result).error());
  if (result->size() != 1) {
    co_return std::unexpected(Error(fmt::format("query returned {} rows where exactly one was expected", result->size())));
  }
  auto held = (*result)[0].get<bool>("locked");
  if (!held) co_return std::unexpected(std::move(held).error());
  // The key is read back because check and unlock send it as it is, without deriving it again from
  // the table name.
  auto key = (*result)[0].get<std::int64_t>("key");
  if (!key) co_return std::unexpected(std::move(key).error());
  if (!*held) co_return std::nullopt;
  // Moves the connection into the lock, which keeps it out of the pool until unlock. The calling
  // coroutine's executor also serves the channel that hands out turns.
  co_return MonitorLock(std::move(*connection), *key, co_await boost::asio::this_coro::executor);
}

// Looks a request up by its own address; an unknown address gives nullopt, while a row that cannot
// be read is an error.
MultichainReceiverRepository::Awaitable<std::optional<WithdrawalRequestRecord>>
MultichainReceiverRepository::get_withdrawal_request(std::string withdrawal_request_pda) const {
  auto sql = statement_for(withdrawal_requests_table_, repository_sql::get_withdrawal_request);
  if (!sql) co_return std::unexpected(std::move(sql).error());
  auto result = co_await pool_.execute(std::move(*sql), std::move(withdrawal_request_pda));
  if (!result) co_return std::unexpected(std::move(result).error());
  if (result->empty()) co_return std::nullopt;
  auto record = read_record((*result)[0]);
  if (!record) co_return std::unexpected(std::move(record).error());
  co_return std::move(*record);
}

// Sends the expected text along with the address, so that the statement can tell the message the
// caller means from a newer one. The text therefore has to be cut exactly as the writers cut it.
MultichainReceiverRepository::Awaitable<void> MultichainReceiverRepository::clear_error_message(
    std::string withdrawal_request_pda, std::string error_message) const {
  auto sql = statement_for(withdrawal_requests_table_, repository_sql::clear_error_message);
  if (!sql) co_return std::unexpected(std::move(sql).error());
  platform::cap_peer_text_in_place(error_message);  // as it was stored
  auto result = co_await pool_.execute(std::move(*sql), std::move(withdrawal_request_pda), std::move(error_message));
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return std::expected<void, Error>{};
}

// An absent error message is sent as NULL. Success means the statement ran; the number of rows it
// touched is not looked at.
MultichainReceiverRepository::Awaitable<void> MultichainReceiverRepository::update_request_status_and_error(
    std::string withdrawal_request_pda, std::string status, std::optional<std::string> error_message) const {
  auto sql = statement_for(withdrawal_requests_table_, repository_sql::update_request_status_and_error);
  if (!sql) co_return std::unexpected(std::move(sql).error());
  // An error text can quote a peer at any length; the row keeps what tells what went wrong.
  if (error_message) platform::cap_peer_text_in_place(*error_message);
  // The address comes last here, after the new values, unlike the order of this method's
  // arguments.
  auto result = co_await pool_.execute(std::move(*sql), std::move(status), std::move(error_message),
                                       std::move(withdrawal_request_pda));
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return std::expected<void, Error>{};
}

// The caller works out the count and the time, in Unix seconds, and both go out in one statement,
// so a row cannot end up with a new count and an old retry time.
MultichainReceiverRepository::Awaitable<void> MultichainReceiverRepository::increment_retry_count(
    std::string withdrawal_request_pda, std::int32_t retry_count, std::int64_t next_retry_at) const {
  auto sql = statement_for(withdrawal_requests_table_, repository_sql::increment_retry_count);
  if (!sql) co_return std::unexpected(std::move(sql).error());
  auto result = co_await pool_.execute(std::move(*sql), retry_count, static_cast<double>(next_retry_at),
                                       std::move(withdrawal_request_pda));
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return std::expected<void, Error>{};
}

// Writes the final status together with the replacement's address and signature in a single
// statement, so a reader does not meet a reprocessed row that lacks its links.
MultichainReceiverRepository::Awaitable<void> MultichainReceiverRepository::mark_as_reprocessed(
    std::string withdrawal_request_pda, std::string reprocessed_to_pda, std::string reprocessed_tx_signature) const {
  auto sql = statement_for(withdrawal_requests_table_, repository_sql::mark_as_reprocessed);
  if (!sql) co_return std::unexpected(std::move(sql).error());
  auto result = co_await pool_.execute(std::move(*sql), to_string(WithdrawalRequestStatus::Reprocessed),
                                       std::move(reprocessed_to_pda), std::move(reprocessed_tx_signature),
                                       std::move(withdrawal_request_pda));
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return std::expected<void, Error>{};
}

}  // namespace caldreth
