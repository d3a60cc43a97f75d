#pragma once

#include "caldreth/repository_records.hpp"
#include "caldreth/withdrawal_request_status.hpp"
#include "common/pg_pool.hpp"
#include "platform/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace caldreth {

// The rule every table name must pass before it is put, unquoted, into a statement: not empty
// ("Table name is empty"), an ASCII letter or "_" first, then ASCII letters, digits and "_"
// ("Invalid table name: {name}"). No schema prefix, no quoting, no length limit. An upper-case
// name passes and, being unquoted, names the lower-cased table.
[[nodiscard]] std::expected<void, platform::Error> validate_table_name(std::string_view name);

namespace detail {
struct MonitorLockState;
}

// The withdrawal monitor's session lock among the service's instances, held on one connection
// taken from the pool for as long as the lock is held. The server drops it when that connection
// ends, so an instance that dies or loses its connection leaves it to the others.
//
// A handle: copies share the lock. Its operations may be called by tasks on any thread at once;
// they take turns on the lock's one connection (a mutex guards the bookkeeping, never held across
// a wait), and complete on the caller's executor. The connection is attached to the io_context
// of the coroutine that took the lock: every caller must run on that io_context.
class MonitorLock {
 public:
  MonitorLock(platform::pg::PooledConnection connection, std::int64_t key,
              const boost::asio::any_io_executor& executor);

  // The server's TCP keepalives and user time-out on the lock's session (by statement, as SET
  // does: a proxy in front of the server refuses them as startup parameters). Without them a
  // holder whose host went silent keeps its session, and the lock, for the server kernel's
  // keepalive time (about two hours); with them the server ends it within about 30 s.
  boost::asio::awaitable<std::expected<void, platform::Error>> bound_session_silence() const;

  // Whether the lock is still held, asked of the server on the lock's session: a statement that
  // fails (a terminated backend, a lost or silent connection) or a pg_locks that no longer shows
  // the granted lock for this backend means it is gone, with the error saying why. A caller that
  // has to wait for its turn takes the answer of a check begun after it asked, so that tasks
  // asking together share one round trip. Once found gone, the lock stays gone and the answer
  // comes without a statement.
  boost::asio::awaitable<std::expected<void, platform::Error>> check() const;
  // Whether a check has found the lock gone (no statement).
  [[nodiscard]] bool lost() const;

  // Releases the lock and gives the connection back; a connection on which the release failed is
  // closed instead (which releases the lock too), never handed out still holding it. The error
  // says why the release failed.
  boost::asio::awaitable<std::expected<void, platform::Error>> unlock() const;

 private:
  std::shared_ptr<detail::MonitorLockState> state_;
};

// The service's access to its three PostgreSQL tables: receiver mappings (read only), withdrawal
// requests (read and written) and subsidy payments (written, and tested for one row).
//
// Every operation checks its table's name first (a refused name takes no connection and sends
// nothing), then runs one statement with every value bound as a parameter on a connection of the
// shared pool, and gives the connection back. Each statement commits on its own. Errors of the pool
// and the server come back unchanged; nothing is retried or logged here: callers decide both.
//
// Built once at start-up and shared (std::shared_ptr) by the delivery handlers and the withdrawal
// monitor; operations may run concurrently. The operations are coroutines on `this`: the
// repository must outlive every operation it started.
class MultichainReceiverRepository {
 public:
  template <class T>
  using Awaitable = boost::asio::awaitable<std::expected<T, platform::Error>>;

  // Checks nothing and touches no database.
  MultichainReceiverRepository(common::PgPool pool, std::string multichain_receiver_table,
                               std::string withdrawal_requests_table, std::string subsidy_payments_table);

  // All three names by validate_table_name, for start-up to refuse a bad one before anything is
  // paid or sent. The first refused name's error, in front of it the option it came from:
  // "withdrawal_requests_table: Invalid table name: withdrawal-requests".
  [[nodiscard]] std::expected<void, platform::Error> validate_table_names() const;

  // The receiver's mapping row; none without one. Two rows for one address are an error.
  Awaitable<std::optional<ReceiverMapping>> get_mapping(std::string pda_address) const;

  // Whether a subsidy-payment row exists for the deposit.
  Awaitable<bool> has_subsidy_for_deposit(std::string deposit_tx_signature) const;
  // Inserts the row; a row for the same deposit already there leaves the table as it is and
  // still succeeds.
  Awaitable<void> insert_subsidy_payment(SubsidyPaymentRecord record) const;
  // Those of the transfer signatures that a subsidy-payment row records (each once, in no
  // particular order); none asked, none recorded, and nothing is sent.
  Awaitable<std::vector<std::string>> recorded_subsidy_signatures(std::vector<std::string> signatures) const;

  // The withdrawal-request row of the deposit; none without one.
  Awaitable<std::optional<WithdrawalRequestRecord>> get_withdrawal_request_by_deposit(
      std::string deposit_tx_signature) const;
  // Inserts the row (reprocessed_to_pda and reprocessed_tx_signature are not written); a row for
  // the same deposit already there leaves the table as it is and still succeeds. Records without
  // a deposit never conflict.
  Awaitable<void> insert_withdrawal_request(WithdrawalRequestRecord record) const;

  // At most `limit` rows of one status. PENDING: oldest created first, due or not.
  Awaitable<std::vector<WithdrawalRequestRecord>> get_pending_requests(std::int64_t limit) const;
  // EXPIRED, FAILED, CLAIMED: only rows that are due (next_retry_at none or past), least recently
  // updated first.
  Awaitable<std::vector<WithdrawalRequestRecord>> get_expired_requests(std::int64_t limit) const;
  Awaitable<std::vector<WithdrawalRequestRecord>> get_failed_requests(std::int64_t limit) const;
  Awaitable<std::vector<WithdrawalRequestRecord>> get_claimed_requests(std::int64_t limit) const;
  // CLAIM_FAILED: due or not, least recently updated first.
  Awaitable<std::vector<WithdrawalRequestRecord>> get_claim_failed_requests(std::int64_t limit) const;

  // The same queries page by page, so that every row of a status is reached however many there
  // are: at most `limit` rows after `after` (from the start without), in the query's order (rows
  // whose order column is NULL last) with ties broken by address. The page says where the next one
  // begins. With `until`, the pages end at its last row and "due" is judged at its time, so that a
  // pass reaches only the rows that matched when it began.
  Awaitable<RequestPage> get_pending_requests_page(std::int64_t limit, std::optional<RequestPageKey> after,
                                                   std::optional<RequestPageBound> until = std::nullopt) const;
  Awaitable<RequestPage> get_expired_requests_page(std::int64_t limit, std::optional<RequestPageKey> after,
                                                   std::optional<RequestPageBound> until = std::nullopt) const;
  Awaitable<RequestPage> get_failed_requests_page(std::int64_t limit, std::optional<RequestPageKey> after,
                                                  std::optional<RequestPageBound> until = std::nullopt) const;
  Awaitable<RequestPage> get_claimed_requests_page(std::int64_t limit, std::optional<RequestPageKey> after,
                                                   std::optional<RequestPageBound> until = std::nullopt) const;
  Awaitable<RequestPage> get_claim_failed_requests_page(std::int64_t limit, std::optional<RequestPageKey> after,
                                                        std::optional<RequestPageBound> until = std::nullopt) const;
  // Where a pass over the query that begins now ends; none when no row matches.
  Awaitable<std::optional<RequestPageBound>> get_pending_requests_bound() const;
  Awaitable<std::optional<RequestPageBound>> get_expired_requests_bound() const;
  Awaitable<std::optional<RequestPageBound>> get_failed_requests_bound() const;
  Awaitable<std::optional<RequestPageBound>> get_claimed_requests_bound() const;
  Awaitable<std::optional<RequestPageBound>> get_claim_failed_requests_bound() const;

  // The withdrawal monitor's lock: pg_try_advisory_lock on a key derived from the withdrawal-request
  // table's name as the server resolves it (the monitor's own high 32 bits, the table's oid below
  // them), so that instances over one table exclude each other and those over another table, in
  // another schema too, do not. The lock, or none when another session holds it.
  Awaitable<std::optional<MonitorLock>> try_lock_monitor() const;

  // The row of a withdrawal-request address; none without one.
  Awaitable<std::optional<WithdrawalRequestRecord>> get_withdrawal_request(std::string withdrawal_request_pda) const;
  // Clears the row's error text when it is `error_message` (a mark), leaving any other alone.
  Awaitable<void> clear_error_message(std::string withdrawal_request_pda, std::string error_message) const;

  // Sets the row's status and error text (none clears it). A row that does not exist is no error.
  Awaitable<void> update_request_status_and_error(std::string withdrawal_request_pda, std::string status,
                                                  std::optional<std::string> error_message) const;
  // Stores the count as given (it does not add to the stored one) and the next attempt's time in
  // Unix seconds (0 is 1970-01-01 00:00:00 UTC: due at once).
  Awaitable<void> increment_retry_count(std::string withdrawal_request_pda, std::int32_t retry_count,
                                        std::int64_t next_retry_at) const;
  // Marks the replaced row REPROCESSED with the request and transaction that replaced it; its
  // retry count, next attempt and error text stay.
  Awaitable<void> mark_as_reprocessed(std::string withdrawal_request_pda, std::string reprocessed_to_pda,
                                      std::string reprocessed_tx_signature) const;

  [[nodiscard]] const std::string& multichain_receiver_table() const { return multichain_receiver_table_; }
  [[nodiscard]] const std::string& withdrawal_requests_table() const { return withdrawal_requests_table_; }
  [[nodiscard]] const std::string& subsidy_payments_table() const { return subsidy_payments_table_; }

 private:
  Awaitable<std::vector<WithdrawalRequestRecord>> get_requests(std::string (*statement)(std::string_view),
                                                               WithdrawalRequestStatus status,
                                                               std::int64_t limit) const;

  // The statements of one paged query: its rows with an order time, then those without.
  struct PageStatements {
    std::string (*timed)(std::string_view);
    std::string (*untimed)(std::string_view);
  };
  // `due`: the statements judge "due" and bind the time to judge it by.
  Awaitable<RequestPage> get_page(PageStatements statements, WithdrawalRequestStatus status,
                                  bool due, std::int64_t limit, std::optional<RequestPageKey> after,
                                  std::optional<RequestPageBound> until) const;
  Awaitable<std::optional<RequestPageBound>> get_bound(std::string (*statement)(std::string_view),
                                                       WithdrawalRequestStatus status) const;

  std::string multichain_receiver_table_;
  std::string withdrawal_requests_table_;
  std::string subsidy_payments_table_;
  common::PgPool pool_;
};

}  // namespace caldreth
