#pragma once

#include "caldreth/config.hpp"
#include "caldreth/repository_records.hpp"
#include "common/data_envelope.hpp"
#include "platform/clickhouse/client.hpp"
#include "platform/error.hpp"
#include "platform/http/engine.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace caldreth {

// One forwarded deposit, in the order its values are bound.
struct DepositEventRow {
  std::string quorix_tx_id;
  std::string source_tx_id;
  std::uint32_t source_chain_id = 0;
  std::uint32_t destination_chain_id = 0;
  std::string mint_address;
  std::string multichain_receiver_pda;
  std::string destination_address;
  std::string mint_origin_address;
  std::string deposit_amount_raw;  // decimal base units
  double deposit_amount_f64 = 0;
  std::uint64_t processing_duration_ms = 0;
  std::string network;

  bool operator==(const DepositEventRow&) const = default;
};

// One status change (or retry outcome) of a withdrawal request, in bind order.
struct StatusChangeRow {
  std::string withdrawal_request_pda;
  std::string multichain_receiver_pda;
  std::uint32_t chain_id = 0;
  std::string previous_status;
  std::string new_status;
  std::int32_t retry_count = 0;
  std::string error_message;         // empty when the record has none
  std::string quorix_tx_signature;
  std::string deposit_tx_signature;  // empty when the record has none
  std::string network;

  bool operator==(const StatusChangeRow&) const = default;
};

// How rows that could not be written wait for ClickHouse to come back.
struct ClickHouseRetry {
  // Rows waiting at most; one more is not recorded (WARN "ClickHouse retry buffer full ...").
  std::size_t capacity = 10'000;
  // How long a row is tried again after its first failure; zero: never.
  std::chrono::milliseconds retry_for = std::chrono::minutes(10);
  // The pause after a failed retry, doubled after each one up to the longest.
  std::chrono::milliseconds first_pause = std::chrono::seconds(1);
  std::chrono::milliseconds longest_pause = std::chrono::seconds(30);
};

using ClickHouseRow = std::variant<DepositEventRow, StatusChangeRow>;

// The optional recorder of deposit and status-change rows in one ClickHouse table. Recording never
// holds up or fails the work that records: each row is written by a detached task of its own.
// A row that cannot be written because ClickHouse did not answer (refused or lost connection, a
// time-out, 502/503/504) costs one WARN line and waits in a bounded buffer, tried again, oldest
// first, by one detached retry task with a growing pause, until it is written or has waited 10
// minutes; while rows wait, new rows join them rather than be tried alone, so an outage costs one
// connection at a time. Rows may therefore arrive late and out of order. A row the server refused
// (any other status) costs its WARN line and is dropped. Built once at start-up, never changed
// but for the buffer, which its mutex guards (held only to change it, never across an insert);
// shared.
class ClickHouseMetrics {
 public:
  // None when `clickhouse_url` is absent (nothing logged) or when the table name is refused (WARN
  // "ClickHouse table name '...' contains invalid characters, metrics disabled"); otherwise INFO
  // "ClickHouse metrics client initialized (table: ...)". Contacts no server. Insert tasks run on
  // `tasks`, the engine must outlive the recorder. Each statement is bounded by the client's 30 s
  // (for tests only, CALDRETH_TEST_CLICKHOUSE_TIMEOUT_MS in the environment shortens it).
  static std::shared_ptr<ClickHouseMetrics> create(const Config& config, platform::http::Engine& engine,
                                                   boost::asio::any_io_executor tasks, ClickHouseRetry retry = {});

  ClickHouseMetrics(platform::clickhouse::Client client, std::string table_name, boost::asio::any_io_executor tasks,
                    ClickHouseRetry retry = {});

  // "SELECT 1"; logs whether it passed. The recorder stays in use either way.
  [[nodiscard]] boost::asio::awaitable<void> validate() const;

  [[nodiscard]] boost::asio::awaitable<std::expected<void, platform::Error>> insert_deposit_event(
      const DepositEventRow& row) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, platform::Error>> insert_status_change(
      const StatusChangeRow& row) const;

  [[nodiscard]] const std::string& table_name() const { return table_name_; }
  [[nodiscard]] const boost::asio::any_io_executor& executor() const { return tasks_; }

  // Starts the row's insert, detached (or puts it behind the rows waiting); returns at once.
  static void submit(std::shared_ptr<const ClickHouseMetrics> metrics, ClickHouseRow row);
  // Rows waiting to be tried again.
  [[nodiscard]] std::size_t rows_waiting() const;

  struct Backlog;

 private:
  static boost::asio::awaitable<void> insert_task(std::shared_ptr<const ClickHouseMetrics> metrics, ClickHouseRow row);
  static boost::asio::awaitable<void> retry_task(std::shared_ptr<const ClickHouseMetrics> metrics);
  static void keep_for_retry(const std::shared_ptr<const ClickHouseMetrics>& metrics, ClickHouseRow row);
  [[nodiscard]] boost::asio::awaitable<std::expected<void, platform::Error>> insert(const ClickHouseRow& row) const;

  platform::clickhouse::Client client_;
  std::string table_name_;
  boost::asio::any_io_executor tasks_;
  ClickHouseRetry retry_;
  std::shared_ptr<Backlog> backlog_;
};

// A non-empty name of ASCII letters, digits, "_" and "." (so "analytics.deposit_events" passes).
[[nodiscard]] bool is_valid_clickhouse_table_name(std::string_view name);

// The statements with every value bound, as they are sent.
[[nodiscard]] platform::clickhouse::Query deposit_event_statement(std::string_view table_name,
                                                                   const DepositEventRow& row);
[[nodiscard]] platform::clickhouse::Query status_change_statement(std::string_view table_name,
                                                                   const StatusChangeRow& row);

// The deposit row of a bridge Deposit envelope: the texts, source chain and amount come from its
// instruction data. Logs WARN and gives none for another instruction or undecodable data.
[[nodiscard]] std::optional<DepositEventRow> deposit_event_row(const common::DataEnvelope& envelope,
                                                               std::uint32_t destination_chain_id,
                                                               std::string_view mint_address,
                                                               std::string_view multichain_receiver_pda,
                                                               std::string_view destination_address,
                                                               std::string_view network,
                                                               std::uint64_t processing_duration_ms);

[[nodiscard]] StatusChangeRow status_change_row(const WithdrawalRequestRecord& record,
                                                std::string_view previous_status, std::string_view new_status,
                                                std::string_view network);

// Build the row and start its insert task, detached; return at once. Every argument is copied.
void record_deposit_event(std::shared_ptr<const ClickHouseMetrics> metrics, const common::DataEnvelope& envelope,
                          std::uint32_t destination_chain_id, std::string_view mint_address,
                          std::string_view multichain_receiver_pda, std::string_view destination_address,
                          std::string_view network, std::uint64_t processing_duration_ms);
void record_status_change(std::shared_ptr<const ClickHouseMetrics> metrics, const WithdrawalRequestRecord& record,
                          std::string_view previous_status, std::string_view new_status, std::string_view network);

}  // namespace caldreth
