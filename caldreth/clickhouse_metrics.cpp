/*
 * Records deposits and status changes as ClickHouse rows in background tasks, and retries rows
 * that failed for want of a usable answer. The record functions build a row and pass it to submit,
 * which spawns insert_task or, while a retry task runs, queues the row in the shared backlog.
 * insert_task hands a retryable failure to keep_for_retry, which starts retry_task unless one is
 * already running. The backlog's mutex guards the queue, the flag and the loss count, and is
 * released before each await. Failures end as log lines and are not returned to the code that
 * recorded the event.
 */
#include "caldreth/clickhouse_metrics.hpp"

#include "ledger/borsh.hpp"
#include "ledger/bridge.hpp"
#include "platform/async/executor.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace caldreth {

// The rows waiting for ClickHouse, each with the instant of its first failure.
struct ClickHouseMetrics::Backlog {
  // For a row queued by submit, the instant is when it joined the queue, before any try of its
  // own. Both places that push take the steady time under the lock, so the queue is ordered by age
  // with the oldest row in front.
  struct Waiting {
    ClickHouseRow row;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex mutex;
  std::deque<Waiting> rows;
  // Set in the same locked section that queues the first row, and cleared when the task finds the
  // queue empty or ends with an exception. While it is set, submit sends nothing directly.
  bool retrying = false;  // a retry task runs
  // Counts rows lost to a full buffer or to the retry window. Rows the server refused are logged
  // but not counted here.
  std::uint64_t not_recorded = 0;
};

namespace {

constexpr std::string_view kTarget = "caldreth::clickhouse_metrics";

// The event type is a literal, so the thirteen columns have twelve placeholders. Their order must
// match the bind calls in deposit_event_statement.
constexpr std::string_view kDepositColumns =
    " (event_type, quorix_tx_id, source_tx_id, source_chain_id, destination_chain_id, mint_address, "
    "multichain_receiver_pda, destination_address, mint_origin_address, deposit_amount_raw, deposit_amount_f64, "
    "processing_duration_ms, network) VALUES ('DEPOSIT', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Eleven columns and ten placeholders, again with a literal event type; status_change_statement
// must bind in this order.
constexpr std::string_view kStatusChangeColumns =
    " (event_type, withdrawal_request_pda, multichain_receiver_pda, chain_id, previous_status, new_status, "
    "retry_count, error_message, quorix_tx_signature, deposit_tx_signature, network) VALUES ('STATUS_CHANGE', ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?)";

// The table name goes into the SQL text as it stands, so it must already have passed
// is_valid_clickhouse_table_name, as create ensures.
std::string statement_template(std::string_view table_name, std::string_view rest) {
  std::string sql = "INSERT INTO ";
  sql.append(table_name).append(rest);
  return sql;
}

// Each half rounds to the nearest double on its own; scaling the high half by 2^128 is exact.
double amount_as_double(const ledger::U256& amount) {
  return std::ldexp(static_cast<double>(amount.high()), 128) + static_cast<double>(amount.low());
}

// Needs a non-null pointer; the completion handlers return early on an empty one before they call
// this.
std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Whether another try can succeed: the insert never got an answer (no connection, a time-out, a
// connection lost), or a proxy or an overloaded server said so. A server that answered otherwise
// refused the row itself.
bool worth_retrying(const platform::Error& error) {
  const auto* answer = error.find<platform::clickhouse::ServerAnswer>();
  // A 503 keeps the row for another try, while a 400 or a 500 counts as a refusal and gives it up.
  return answer == nullptr || answer->status == 502 || answer->status == 503 || answer->status == 504;
}

void log_insert_failure(const ClickHouseRow& row, std::string_view error) {
  if (std::holds_alternative<DepositEventRow>(row)) {
    LOG_WARN(kTarget, "ClickHouse deposit event insert failed: {}", error);
  } else {
    LOG_WARN(kTarget, "ClickHouse status change insert failed: {}", error);
  }
}

// Seconds are used only when nothing is lost: 60000 ms prints as "60 s", and 1500 ms stays "1500
// ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::chrono::milliseconds env_timeout(std::chrono::milliseconds fallback) {
  const char* text = std::getenv("CALDRETH_TEST_CLICKHOUSE_TIMEOUT_MS");
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // The whole text must be a positive number. No digits leaves end at text, and trailing
  // characters, as in "50ms", leave *end non-zero; both give the fallback, as do zero and negative
  // values.
  if (end == text || *end != '\0' || value <= 0) return fallback;
  return std::chrono::milliseconds(value);
}

}  // namespace

// The dot lets a name qualified by its database pass, such as metrics.deposit_events, while
// spaces, quotes and semicolons fail. Explicit ranges keep the result independent of the locale.
bool is_valid_clickhouse_table_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A null result means metrics are off, because there is no URL or the table name is unusable. The
// record functions accept that null and do nothing, so callers need no check of their own. No
// query is sent here; validate does that.
std::shared_ptr<ClickHouseMetrics> ClickHouseMetrics::create(const Config& config, platform::http::Engine& engine,
                                                             boost::asio::any_io_executor tasks, ClickHouseRetry retry) {
  if (!config.clickhouse_url) return nullptr;
  std::string table_name = config.clickhouse_table_name.value_or("deposit_events");
  if (!is_valid_clickhouse_table_name(table_name)) {
    LOG_WARN(kTarget, "ClickHouse table name '{}' contains invalid characters, metrics disabled", table_name);
    return nullptr;
  }
  platform::clickhouse::ClientSettings settings;
  settings.url = *config.clickhouse_url;
  settings.user = config.clickhouse_user;
  settings.password = config.clickhouse_password;
  // The client's default is passed as the fallback, so it stays in force unless the variable holds
  // a usable number.
  settings.timeout = env_timeout(settings.timeout);
  auto metrics = std::make_shared<ClickHouseMetrics>(platform::clickhouse::Client(engine, std::move(settings)),
                                                     std::move(table_name), std::move(tasks), retry);
  LOG_INFO(kTarget, "ClickHouse metrics client initialized (table: {})", metrics->table_name());
  return metrics;
}

// The backlog is held by shared pointer, so const methods can change it and the retry task's
// completion handler can keep it without keeping the recorder.
ClickHouseMetrics::ClickHouseMetrics(platform::clickhouse::Client client, std::string table_name,
                                     boost::asio::any_io_executor tasks, ClickHouseRetry retry)
    : client_(std::move(client)), table_name_(std::move(table_name)), tasks_(std::move(tasks)), retry_(retry),
      backlog_(std::make_shared<Backlog>()) {}

std::size_t ClickHouseMetrics::rows_waiting() const {
  const std::lock_guard lock(backlog_->mutex);
  return backlog_->rows.size();
}

boost::asio::awaitable<std::expected<void, platform::Error>> ClickHouseMetrics::insert(const ClickHouseRow& row) const {
  if (const auto* deposit = std::get_if<DepositEventRow>(&row)) co_return co_await insert_deposit_event(*deposit);
  // Whatever is not a deposit is taken to be a status change. A further alternative in
  // ClickHouseRow would need its own branch, or std::get throws here.
  co_return co_await insert_status_change(std::get<StatusChangeRow>(row));
}

// Returns without waiting for the insert, so ClickHouse's response time does not hold up the
// caller.
void ClickHouseMetrics::submit(std::shared_ptr<const ClickHouseMetrics> metrics, ClickHouseRow row) {
  {
    // While rows wait, ClickHouse is known not to answer: the new row waits behind them.
    const std::lock_guard lock(metrics->backlog_->mutex);
    if (metrics->backlog_->retrying) {
      Backlog& backlog = *metrics->backlog_;
      // When the buffer is full the new row is dropped and the older ones keep their places.
      if (backlog.rows.size() >= metrics->retry_.capacity) {
        LOG_WARN(kTarget, "ClickHouse retry buffer full ({} rows waiting): row not recorded ({} not recorded so far)",
                 backlog.rows.size(), ++backlog.not_recorded);
      } else {
        // The push shares one lock with the test of retrying, so the retry task cannot find the
        // queue empty and stop in between, which would strand the row.
        backlog.rows.push_back(Backlog::Waiting{std::move(row), std::chrono::steady_clock::now()});
      }
      return;
    }
  }
  // The executor and the row's kind are read beforehand because the spawn call moves both metrics
  // and row, and the order in which arguments are evaluated is not fixed.
  const auto executor = metrics->tasks_;
  const bool deposit = std::holds_alternative<DepositEventRow>(row);
  platform::async::spawn_detached(executor, insert_task(std::move(metrics), std::move(row)),
                                  [deposit](const std::exception_ptr& failure) {
                                    // Errors that insert returns are logged inside insert_task;
                                    // this handler covers exceptions that leave the task.
                                    if (!failure) return;
                                    if (deposit) {
                                      LOG_WARN(kTarget, "ClickHouse deposit event insert failed: {}",
                                               exception_text(failure));
                                    } else {
                                      LOG_WARN(kTarget, "ClickHouse status change insert failed: {}",
                                               exception_text(failure));
                                    }
                                  });
}

// The tasks own their row and a handle on the recorder; what they do not handle ends as the
// insert's WARN line, never beyond the task.
boost::asio::awaitable<void> ClickHouseMetrics::insert_task(std::shared_ptr<const ClickHouseMetrics> metrics,
                                                            ClickHouseRow row) {
  auto result = co_await metrics->insert(row);
  if (result) co_return;
  log_insert_failure(row, result.error().to_string());
  // A retry window of zero or less turns retries off: the failure has been logged and the row is
  // given up.
  if (!worth_retrying(result.error()) || metrics->retry_.retry_for.count() <= 0) co_return;
  // insert took the row by const reference, so it is still complete and can be moved into the
  // queue.
  keep_for_retry(metrics, std::move(row));
}

// Several inserts can fail at about the same time. The exchange returns the flag's previous value,
// so the first of them sees false and starts the retry task, and the others just add their rows.
void ClickHouseMetrics::keep_for_retry(const std::shared_ptr<const ClickHouseMetrics>& metrics, ClickHouseRow row) {
  bool start = false;
  {
    const std::lock_guard lock(metrics->backlog_->mutex);
    Backlog& backlog = *metrics->backlog_;
    // submit's capacity test does not cover this path: inserts already in flight when the backlog
    // began arrive here directly.
    if (backlog.rows.size() >= metrics->retry_.capacity) {
      LOG_WARN(kTarget, "ClickHouse retry buffer full ({} rows waiting): row not recorded ({} not recorded so far)",
               backlog.rows.size(), ++backlog.not_recorded);
      return;
    }
    backlog.rows.push_back(Backlog::Waiting{std::move(row), std::chrono::steady_clock::now()});
    start = !std::exchange(backlog.retrying, true);
  }
  // The task is spawned after the lock is released, because it takes the same mutex itself.
  if (!start) return;
  // The handler gets its own share of the backlog, since the recorder may be gone by the time the
  // task has ended.
  const std::shared_ptr<Backlog> backlog = metrics->backlog_;
  const auto executor = metrics->tasks_;
  platform::async::spawn_detached(executor, retry_task(metrics), [backlog](const std::exception_ptr& failure) {
    if (!failure) return;
    LOG_WARN(kTarget, "ClickHouse retries ended: {}", exception_text(failure));
    // The next failed insert starts them again.
    const std::lock_guard lock(backlog->mutex);
    // The queued rows stay where they are. If the flag stayed set, submit would go on queueing
    // rows that no task takes out.
    backlog->retrying = false;
  });
}

// Tries the oldest waiting row after each pause; while inserts succeed, the next at once. Rows past
// the retry window are given up. Ends when no row waits.
boost::asio::awaitable<void> ClickHouseMetrics::retry_task(std::shared_ptr<const ClickHouseMetrics> metrics) {
  // These references point into the recorder, which the shared pointer held by value in the
  // coroutine keeps alive across the awaits.
  Backlog& backlog = *metrics->backlog_;
  const ClickHouseRetry& retry = metrics->retry_;
  auto pause = retry.first_pause;
  std::uint64_t written = 0;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // The pause comes before the first try as well, since the row that started this task has only
    // just failed.
    timer.expires_after(pause);
    // as_tuple turns a timer error into a returned value, which is ignored, so a cancelled wait
    // leads to an early try and not to an exception.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    for (;;) {
      std::optional<ClickHouseRow> next;
      std::size_t waiting = 0;
      {
        const std::lock_guard lock(backlog.mutex);
        const auto now = std::chrono::steady_clock::now();
        std::uint64_t expired = 0;
        // The oldest row is in front, so the loop can stop at the first one still inside the
        // window. A row whose age equals retry_for is already given up.
        while (!backlog.rows.empty() && now - backlog.rows.front().since >= retry.retry_for) {
          backlog.rows.pop_front();
          ++expired;
        }
        if (expired > 0) {
          backlog.not_recorded += expired;
          LOG_WARN(kTarget, "ClickHouse rows not recorded after {} of retries: {} ({} not recorded so far)",
                   duration_text(retry.retry_for), expired, backlog.not_recorded);
        }
        // The emptiness test and the reset of the flag share one lock. A row pushed before it is
        // seen here, and one submitted after it finds the flag clear and is inserted directly.
        if (backlog.rows.empty()) {
          backlog.retrying = false;
          if (written > 0) LOG_INFO(kTarget, "ClickHouse inserts resumed: {} rows written late", written);
          co_return;
        }
        // Only this task takes rows out; new ones join at the back.
        next = backlog.rows.front().row;
        waiting = backlog.rows.size();
      }
      auto result = co_await metrics->insert(*next);
      // Success and refusal both settle the row, so either way it leaves the queue. One refused
      // row thus cannot block the rows behind it.
      if (result || !worth_retrying(result.error())) {
        if (result) {
          ++written;
        } else {
          log_insert_failure(*next, result.error().to_string());
        }
        const std::lock_guard lock(backlog.mutex);
        // The front is still the row just tried, because everyone else pushes at the back.
        backlog.rows.pop_front();
        // Even a refusal shows that the server answers again, so the next outage starts from the
        // shortest pause.
        pause = retry.first_pause;
        continue;
      }
      // With a first pause of 1 s and a longest of 5 s, the waits are 1, 2, 4, 5 and 5 s.
      pause = std::min(pause * 2, retry.longest_pause);
      LOG_WARN(kTarget, "ClickHouse insert retry failed ({} rows waiting, next attempt in {}): {}", waiting,
               duration_text(pause), result.error().to_string());
      // Leaves the inner loop only; the outer one then waits for the longer pause. The row keeps
      // its place and its instant, so its window keeps running.
      break;
    }
  }
}

// Sends a trivial query to test the connection. The outcome is only logged: a failure does not
// turn recording off, since the server may answer later.
boost::asio::awaitable<void> ClickHouseMetrics::validate() const {
  auto result = co_await client_.execute(std::string("SELECT 1"));
  if (result) {
    LOG_INFO(kTarget, "ClickHouse connectivity check passed (table: {})", table_name_);
  } else {
    LOG_WARN(kTarget, "ClickHouse connectivity check failed: {}. Metrics may not be recorded.",
             result.error().to_string());
  }
}

boost::asio::awaitable<std::expected<void, platform::Error>> ClickHouseMetrics::insert_deposit_event(
    const DepositEventRow& row) const {
  auto result = co_await client_.execute(deposit_event_statement(table_name_, row));
  // The answer's content is dropped; insert's callers need only success or the error, which
  // worth_retrying inspects.
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return std::expected<void, platform::Error>{};
}

boost::asio::awaitable<std::expected<void, platform::Error>> ClickHouseMetrics::insert_status_change(
    const StatusChangeRow& row) const {
  auto result = co_await client_.execute(status_change_statement(table_name_, row));
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return std::expected<void, platform::Error>{};
}

// Values fill the placeholders in call order. Several neighbouring fields are texts, so swapping
// two binds would compile and put values in the wrong columns.
platform::clickhouse::Query deposit_event_statement(std::string_view table_name, const DepositEventRow& row) {
  platform::clickhouse::Query query(statement_template(table_name, kDepositColumns));
  query.bind(row.quorix_tx_id)
      .bind(row.source_tx_id)
      .bind(row.source_chain_id)
      .bind(row.destination_chain_id)
      .bind(row.mint_address)
      .bind(row.multichain_receiver_pda)
      .bind(row.destination_address)
      .bind(row.mint_origin_address)
      .bind(row.deposit_amount_raw)
      .bind(row.deposit_amount_f64)
      .bind(row.processing_duration_ms)
      .bind(row.network);
  return query;
}

platform::clickhouse::Query status_change_statement(std::string_view table_name, const StatusChangeRow& row) {
  platform::clickhouse::Query query(statement_template(table_name, kStatusChangeColumns));
  // This order follows kStatusChangeColumns; a column added there needs its bind at the same
  // position.
  query.bind(row.withdrawal_request_pda)
      .bind(row.multichain_receiver_pda)
      .bind(row.chain_id)
      .bind(row.previous_status)
      .bind(row.new_status)
      .bind(row.retry_count)
      .bind(row.error_message)
      .bind(row.quorix_tx_signature)
      .bind(row.deposit_tx_signature)
      .bind(row.network);
  return query;
}

// Gives no row, and logs a WARN, when the envelope is not a bridge deposit, carries no data or
// does not decode. The caller then skips the event, and nothing is queued for retry.
std::optional<DepositEventRow> deposit_event_row(const common::DataEnvelope& envelope,
                                                 std::uint32_t destination_chain_id, std::string_view mint_address,
                                                 std::string_view multichain_receiver_pda,
                                                 std::string_view destination_address, std::string_view network,
                                                 std::uint64_t processing_duration_ms) {
  if (!envelope.instructions.is_bridge_deposit()) {
    LOG_WARN(kTarget, "ClickHouse: envelope is not a Deposit instruction, skipping event");
    return std::nullopt;
  }
  // This test must precede subspan(1) below, which needs at least one byte.
  if (envelope.ix_data.empty()) {
    LOG_WARN(kTarget, "ClickHouse: failed to deserialize Deposit ix data, skipping event");
    return std::nullopt;
  }
  // The first byte is the instruction's tag; bytes after the arguments are ignored.
  ledger::BorshReader reader(ledger::Bytes(envelope.ix_data).subspan(1));
  auto deposit = ledger::Deposit::deserialize_reader(reader);
  if (!deposit) {
    LOG_WARN(kTarget, "ClickHouse: failed to deserialize Deposit ix data, skipping event");
    return std::nullopt;
  }
  DepositEventRow row;
  row.quorix_tx_id = envelope.quorix_tx_id;
  // The decoded deposit is a local that is not needed afterwards, so its texts are moved out and
  // not copied.
  row.source_tx_id = std::move(deposit->source_tx_id);
  row.source_chain_id = deposit->source_chain_id;
  row.destination_chain_id = destination_chain_id;
  row.mint_address = mint_address;
  row.multichain_receiver_pda = multichain_receiver_pda;
  row.destination_address = destination_address;
  row.mint_origin_address = std::move(deposit->mint_origin_address);
  // The text keeps every digit, while the double beside it is approximate above 2^53:
  // 9007199254740993 becomes 9007199254740992.
  row.deposit_amount_raw = deposit->amount.to_string();
  row.deposit_amount_f64 = amount_as_double(deposit->amount);
  row.processing_duration_ms = processing_duration_ms;
  row.network = network;
  return row;
}

StatusChangeRow status_change_row(const WithdrawalRequestRecord& record, std::string_view previous_status,
                                  std::string_view new_status, std::string_view network) {
  StatusChangeRow row;
  row.withdrawal_request_pda = record.withdrawal_request_pda;
  row.multichain_receiver_pda = record.multichain_receiver_pda;
  row.chain_id = static_cast<std::uint32_t>(record.chain_id);
  row.previous_status = previous_status;
  row.new_status = new_status;
  row.retry_count = record.retry_count;
  // An absent message is stored as an empty text, so the table does not tell the two apart. The
  // deposit signature below is treated the same way.
  row.error_message = record.error_message.value_or("");
  row.quorix_tx_signature = record.quorix_tx_signature;
  row.deposit_tx_signature = record.deposit_tx_signature.value_or("");
  row.network = network;
  return row;
}

void record_deposit_event(std::shared_ptr<const ClickHouseMetrics> metrics, const common::DataEnvelope& envelope,
                          std::uint32_t destination_chain_id, std::string_view mint_address,
                          std::string_view multichain_receiver_pda, std::string_view destination_address,
                          std::string_view network, std::uint64_t processing_duration_ms) {
  // Tested before the row is built, so with metrics off no decoding is done and no WARN about the
  // envelope appears.
  if (!metrics) return;
  auto row = deposit_event_row(envelope, destination_chain_id, mint_address, multichain_receiver_pda,
                               destination_address, network, processing_duration_ms);
  if (!row) return;
  ClickHouseMetrics::submit(std::move(metrics), ClickHouseRow(std::move(*row)));
}

// Unlike a deposit, a status change needs no decoding, so with metrics on each call submits a row.
void record_status_change(std::shared_ptr<const ClickHouseMetrics> metrics, const WithdrawalRequestRecord& record,
                          std::string_view previous_status, std::string_view new_status, std::string_view network) {
  if (!metrics) return;
  ClickHouseMetrics::submit(std::move(metrics),
                            ClickHouseRow(status_change_row(record, previous_status, new_status, network)));
}

}  // namespace caldreth
