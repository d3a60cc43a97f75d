#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The repository's statements with a table name put in, unquoted. The name must have passed
// validate_table_name: these functions do not check it. Every value is a parameter ($1, $2, ...).
namespace caldreth::repository_sql {

std::string get_mapping(std::string_view table);
std::string has_subsidy_for_deposit(std::string_view table);
std::string insert_subsidy_payment(std::string_view table);
// Which of `count` transfer signatures ($1 .. $count) a subsidy-payment row records.
std::string recorded_subsidy_signatures(std::string_view table, std::size_t count);
std::string get_withdrawal_request_by_deposit(std::string_view table);
std::string insert_withdrawal_request(std::string_view table);
// $1 the row limit, $2 the status text. Pending: oldest created first, due or not.
std::string get_pending_requests(std::string_view table);
// The same for EXPIRED, FAILED and CLAIMED rows: only rows that are due, least recently updated first.
std::string get_due_requests(std::string_view table);
// CLAIM_FAILED rows, due or not, least recently updated first.
std::string get_claim_failed_requests(std::string_view table);
// Pages of the four queries above, one after another in a stable order: rows with an order time
// first, by (time, address), then those whose order column is NULL (as ASC puts them), by address.
// Each row also carries its order time as text (NULL for none), in the column page_key.
// The rows with a time: $1 the page size, $2 the status text, $3 and $4 the last row of the
// previous page (its order time as text and its address; both NULL for the first page), $5 whether
// the pass has an end, $6 and $7 the pass's last row with a time (both NULL for none). The due
// query also binds $8, the time by which a row counts as due (NULL: now).
std::string get_pending_requests_page(std::string_view table);
std::string get_due_requests_page(std::string_view table);
std::string get_claim_failed_requests_page(std::string_view table);
// The rows without one: $1 the page size, $2 the status text, $3 the previous page's last such
// address (NULL for none), $4 whether the pass has an end, $5 the pass's last such address (NULL
// for none). The due query also binds $6 as above.
std::string get_pending_requests_page_without_time(std::string_view table);
std::string get_due_requests_page_without_time(std::string_view table);
std::string get_claim_failed_requests_page_without_time(std::string_view table);
// The end of a pass over those queries ($1 the status text), one row: the last row in their order
// with a time (its time as text in page_key, its withdrawal_request_pda; both NULL without one),
// the last address without one (last_without_time), and the database's time as text in as_of.
std::string get_pending_requests_bound(std::string_view table);
std::string get_due_requests_bound(std::string_view table);
std::string get_claim_failed_requests_bound(std::string_view table);
// The monitor's session lock: $1 the key's high 32 bits, $2 the table's name (resolved by the server);
// the columns locked (boolean) and key (the bigint to release it with, $1 of unlock_monitor).
std::string try_lock_monitor();
std::string unlock_monitor();
// Whether this session still holds the monitor's lock ($1 its key): the column held (boolean).
std::string monitor_lock_held();
// SET of the server's side of this session's TCP connection, as SET does for the session: $1 the
// keepalive idle time (s), $2 the probe interval (s), $3 the probe count, $4 the user time-out (ms).
std::string set_monitor_session_keepalives();
std::string get_withdrawal_request(std::string_view table);
std::string clear_error_message(std::string_view table);
std::string update_request_status_and_error(std::string_view table);
std::string increment_retry_count(std::string_view table);
std::string mark_as_reprocessed(std::string_view table);

}  // namespace caldreth::repository_sql
