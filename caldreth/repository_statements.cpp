#include "caldreth/repository_statements.hpp"

#include <fmt/format.h>

namespace caldreth::repository_sql {

namespace {
// The columns of a WithdrawalRequestRecord, in its field order; the query's own text follows at once.
std::string record_select(std::string_view table) {
  return fmt::format(
      "\nSELECT withdrawal_request_pda, multichain_receiver_pda, quorix_tx_signature, chain_id, status, "
      "valid_till, error_message, retry_count, EXTRACT(EPOCH FROM next_retry_at)::BIGINT as next_retry_at, "
      "reprocessed_to_pda, reprocessed_tx_signature, deposit_tx_signature\nFROM {}",
      table);
}
// The same columns, then the order time of the row as text (a timestamp's text form reads back to
// the same instant, to the microsecond).
std::string record_select_with_key(std::string_view table, std::string_view order_column) {
  return fmt::format(
      "\nSELECT withdrawal_request_pda, multichain_receiver_pda, quorix_tx_signature, chain_id, status, "
      "valid_till, error_message, retry_count, EXTRACT(EPOCH FROM next_retry_at)::BIGINT as next_retry_at, "
      "reprocessed_to_pda, reprocessed_tx_signature, deposit_tx_signature, {}::TEXT AS page_key\nFROM {}",
      order_column, table);
}

// The rows of a page whose order column holds a time: after the last row of the previous page and
// up to the last such row of the pass, in the order (order column, address). The lower bound is
// also said on the order column alone, so that the index on (status, order column) starts there.
std::string timed_page_condition(std::string_view order_column) {
  return fmt::format(
      "  AND {0} IS NOT NULL\n"
      "  AND ($4::TEXT IS NULL OR ({0} >= $3::TIMESTAMP AND ({0}, withdrawal_request_pda) > ($3::TIMESTAMP, $4::TEXT)))\n"
      "  AND ($5::BOOLEAN IS NOT TRUE\n"
      "       OR ($7::TEXT IS NOT NULL AND {0} <= $6::TIMESTAMP AND ({0}, withdrawal_request_pda) <= ($6::TIMESTAMP, $7::TEXT)))\n"
      "ORDER BY {0} ASC, withdrawal_request_pda ASC\nLIMIT $1\n",
      order_column);
}

// The rows of a page whose order column is NULL (the order puts them after all others), by address:
// after the previous page's last such row and up to the pass's last one.
std::string untimed_page_condition(std::string_view order_column) {
  return fmt::format(
      "  AND {0} IS NULL\n"
      "  AND ($3::TEXT IS NULL OR withdrawal_request_pda > $3::TEXT)\n"
      "  AND ($4::BOOLEAN IS NOT TRUE OR withdrawal_request_pda <= $5::TEXT)\n"
      "ORDER BY withdrawal_request_pda ASC\nLIMIT $1\n",
      order_column);
}

// The last row of the order with a time, the last one without, and the database's time.
std::string bound_select(std::string_view table, std::string_view order_column, std::string_view filter) {
  return fmt::format(
      "\nSELECT last.page_key, last.withdrawal_request_pda,\n"
      "       (SELECT MAX(withdrawal_request_pda) FROM {1} WHERE status = $1{2} AND {0} IS NULL) AS last_without_time,\n"
      "       NOW()::TEXT AS as_of\n"
      "FROM (SELECT 1) AS one LEFT JOIN LATERAL (\n"
      "  SELECT {0}::TEXT AS page_key, withdrawal_request_pda FROM {1} WHERE status = $1{2} AND {0} IS NOT NULL\n"
      "  ORDER BY {0} DESC, withdrawal_request_pda DESC LIMIT 1) AS last ON TRUE\n",
      order_column, table, filter);
}
}  // namespace

std::string get_mapping(std::string_view table) {
  return fmt::format("SELECT destination_address, chain_id FROM {} WHERE pda_address = $1", table);
}

std::string has_subsidy_for_deposit(std::string_view table) {
  return fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE deposit_tx_signature = $1)", table);
}

std::string insert_subsidy_payment(std::string_view table) {
  return fmt::format(
      "\nINSERT INTO {}\n"
      "    (multichain_receiver_pda, quorix_mint, subsidy_amount, quorix_tx_signature, chain_id, deposit_tx_signature)\n"
      "VALUES\n"
      "    ($1, $2, $3, $4, $5, $6)\n"
      "ON CONFLICT (deposit_tx_signature) DO NOTHING\n",
      table);
}

std::string recorded_subsidy_signatures(std::string_view table, std::size_t count) {
  std::string placeholders;
  for (std::size_t n = 1; n <= count; ++n) placeholders += fmt::format("{}${}", n == 1 ? "" : ", ", n);
  return fmt::format("SELECT DISTINCT quorix_tx_signature FROM {} WHERE quorix_tx_signature IN ({})", table,
                     placeholders);
}

std::string get_withdrawal_request_by_deposit(std::string_view table) {
  return record_select(table) + "\nWHERE deposit_tx_signature = $1\nLIMIT 1\n";
}

std::string insert_withdrawal_request(std::string_view table) {
  return fmt::format(
      "\nINSERT INTO {}\n"
      "    (withdrawal_request_pda, multichain_receiver_pda, quorix_tx_signature, chain_id, status, valid_till, "
      "error_message, retry_count, next_retry_at, deposit_tx_signature)\n"
      "VALUES\n"
      "    ($1, $2, $3, $4, $5, $6, $7, ($8::INTEGER), to_timestamp($9::DOUBLE PRECISION), $10)\n"
      "ON CONFLICT (deposit_tx_signature) DO NOTHING\n",
      table);
}

std::string get_pending_requests(std::string_view table) {
  return record_select(table) + "\nWHERE status = $2\nORDER BY created_at ASC\nLIMIT $1\n";
}

std::string get_due_requests(std::string_view table) {
  return record_select(table) +
         "\nWHERE status = $2\n  AND (next_retry_at IS NULL OR next_retry_at <= NOW())\nORDER BY updated_at ASC\n"
         "LIMIT $1\n";
}

std::string get_claim_failed_requests(std::string_view table) {
  return record_select(table) + "\nWHERE status = $2\nORDER BY updated_at ASC\nLIMIT $1\n";
}

std::string get_pending_requests_page(std::string_view table) {
  return record_select_with_key(table, "created_at") + "\nWHERE status = $2\n" + timed_page_condition("created_at");
}

std::string get_due_requests_page(std::string_view table) {
  return record_select_with_key(table, "updated_at") +
         "\nWHERE status = $2\n  AND (next_retry_at IS NULL OR next_retry_at <= COALESCE($8::TIMESTAMPTZ, NOW()))\n" +
         timed_page_condition("updated_at");
}

std::string get_claim_failed_requests_page(std::string_view table) {
  return record_select_with_key(table, "updated_at") + "\nWHERE status = $2\n" + timed_page_condition("updated_at");
}

std::string get_pending_requests_page_without_time(std::string_view table) {
  return record_select_with_key(table, "created_at") + "\nWHERE status = $2\n" + untimed_page_condition("created_at");
}

std::string get_due_requests_page_without_time(std::string_view table) {
  return record_select_with_key(table, "updated_at") +
         "\nWHERE status = $2\n  AND (next_retry_at IS NULL OR next_retry_at <= COALESCE($6::TIMESTAMPTZ, NOW()))\n" +
         untimed_page_condition("updated_at");
}

std::string get_claim_failed_requests_page_without_time(std::string_view table) {
  return record_select_with_key(table, "updated_at") + "\nWHERE status = $2\n" + untimed_page_condition("updated_at");
}

std::string get_pending_requests_bound(std::string_view table) { return bound_select(table, "created_at", ""); }

std::string get_due_requests_bound(std::string_view table) {
  return bound_select(table, "updated_at", " AND (next_retry_at IS NULL OR next_retry_at <= NOW())");
}

std::string get_claim_failed_requests_bound(std::string_view table) { return bound_select(table, "updated_at", ""); }

std::string try_lock_monitor() {
  return "SELECT pg_try_advisory_lock(key) AS locked, key\n"
         "FROM (SELECT $1::BIGINT * 4294967296 + $2::TEXT::REGCLASS::OID::BIGINT AS key) AS monitor_lock";
}

std::string unlock_monitor() { return "SELECT pg_advisory_unlock($1)"; }

std::string monitor_lock_held() {
  // A bigint advisory key shows in pg_locks as its high half (classid), its low half (objid) and
  // objsubid 1.
  return "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_locks WHERE locktype = 'advisory' AND granted\n"
         "    AND pid = pg_backend_pid() AND classid = ($1::BIGINT >> 32)::OID\n"
         "    AND objid = ($1::BIGINT & 4294967295)::OID AND objsubid = 1) AS held";
}

std::string set_monitor_session_keepalives() {
  return "SELECT set_config('tcp_keepalives_idle', $1::TEXT, false), set_config('tcp_keepalives_interval', $2::TEXT, "
         "false),\n"
         "    set_config('tcp_keepalives_count', $3::TEXT, false), set_config('tcp_user_timeout', $4::TEXT, false)";
}

std::string get_withdrawal_request(std::string_view table) {
  return record_select(table) + "\nWHERE withdrawal_request_pda = $1\nLIMIT 1\n";
}

std::string clear_error_message(std::string_view table) {
  return fmt::format(
      "UPDATE {} SET error_message = NULL, updated_at = NOW() WHERE withdrawal_request_pda = $1 AND error_message = $2",
      table);
}

std::string update_request_status_and_error(std::string_view table) {
  return fmt::format(
      "UPDATE {} SET status = $1, error_message = $2, updated_at = NOW() WHERE withdrawal_request_pda = $3", table);
}

std::string increment_retry_count(std::string_view table) {
  return fmt::format(
      "UPDATE {} SET retry_count = $1, next_retry_at = to_timestamp($2), updated_at = NOW() "
      "WHERE withdrawal_request_pda = $3",
      table);
}

std::string mark_as_reprocessed(std::string_view table) {
  return fmt::format(
      "UPDATE {} SET status = $1, reprocessed_to_pda = $2, reprocessed_tx_signature = $3, updated_at = NOW() "
      "WHERE withdrawal_request_pda = $4",
      table);
}

}  // namespace caldreth::repository_sql
