/*
 * Turns the retry count stored in a withdrawal row into a schedule (attempt number, estimated age,
 * next delay) and picks the outcome from it. The decision computes the schedule once at its start,
 * so the alert, the log lines and the stored text agree on the numbers. A first attempt is alerted
 * before the limit is tested. After that the paths part: a retry saves its text through the
 * repository, while an exhausted row writes nothing here and hands its text back in the outcome.
 */
#include "caldreth/processors/zero_balance_deferral.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "caldreth/processors/monitor_errors.hpp"
#include "caldreth/repository.hpp"
#include "caldreth/slack_alerter.hpp"
#include "platform/log/log.hpp"

namespace caldreth {
namespace {

constexpr std::string_view kTarget = "caldreth::processors::withdrawal_monitor";

constexpr std::uint64_t kBaseDelaySecs = 30;
constexpr std::uint64_t kMaxDelaySecs = 300;
constexpr std::int32_t kMaxExponent = 16;

}  // namespace

std::uint64_t zero_balance_retry_delay_secs(std::int32_t attempts) {
  // The clamp to 1 comes before the subtraction, so the smallest int32 cannot overflow. The upper
  // cap keeps the shift below the width of the 64-bit value: 30 << 16 is 1966080, which fits.
  const std::int32_t exponent = std::min(std::max(attempts, 1) - 1, kMaxExponent);
  // Attempt 4 gives 30 << 3 = 240; attempt 5 gives 30 << 4 = 480, cut to 300.
  return std::min(kBaseDelaySecs << exponent, kMaxDelaySecs);
}

ZeroBalanceSchedule zero_balance_schedule(std::int32_t retry_count) {
  ZeroBalanceSchedule s;
  // Adding one to the largest int32 would be signed overflow, so the count stays there.
  s.attempts = retry_count == std::numeric_limits<std::int32_t>::max() ? retry_count : retry_count + 1;
  s.age_secs = processors::zero_balance_elapsed_secs(s.attempts);
  s.retry_delay_secs = zero_balance_retry_delay_secs(s.attempts);
  // Fourteen delays sum to 450 + 10 x 300 = 3450 and fifteen to 3750, so the age limit is met
  // first.
  s.exhausted = s.attempts >= kZeroBalanceMaxRetries || s.age_secs >= kZeroBalanceMaxAgeSecs;
  return s;
}

std::string zero_balance_deferral_text(const ZeroBalanceSchedule& schedule, std::string_view receiver_ata,
                                       std::string_view onchain_status) {
  return fmt::format("Zero-balance deferral (attempts={}, age_secs={}, receiver_ata={}, onchain_status={})",
                     schedule.attempts, schedule.age_secs, receiver_ata, onchain_status);
}

std::string zero_balance_exhaustion_text(const ZeroBalanceSchedule& schedule, std::string_view receiver_ata,
                                         std::string_view onchain_status) {
  return fmt::format(
      "Zero-balance deferral exhausted (attempts={}, age_secs={}, max_retries={}, max_age_secs={}, receiver_ata={}, "
      "onchain_status={})",
      schedule.attempts, schedule.age_secs, kZeroBalanceMaxRetries, kZeroBalanceMaxAgeSecs, receiver_ata,
      onchain_status);
}

boost::asio::awaitable<ProcessRequestResult::Outcome> decide_zero_balance_deferral(
    const WithdrawalRequestRecord& record, std::string_view receiver_ata, std::string_view onchain_status,
    const MultichainReceiverRepository& repository, const SlackAlerter& slack_alerter, std::string_view network) {
  const ZeroBalanceSchedule schedule = zero_balance_schedule(record.retry_count);
  std::string deferral_text = zero_balance_deferral_text(schedule, receiver_ata, onchain_status);

  // True for a stored count of 0. A row already retried for another cause starts higher and sends
  // no such alert.
  if (schedule.attempts == 1) {
    const std::string context =
        fmt::format("withdrawal_request_pda: {}\nmultichain_receiver_pda: {}\nchain_id: {}\nstatus: {}",
                    record.withdrawal_request_pda, record.multichain_receiver_pda, record.chain_id, record.status);
    co_await slack_alerter.alert_critical_error("Zero Balance Deferral (First Seen)", context, deferral_text, network);
  }

  if (schedule.exhausted) {
    LOG_ERROR(kTarget, "CRITICAL: Zero-balance deferral limit reached, manual intervention required",
              field("pda", record.withdrawal_request_pda), field("attempts", schedule.attempts),
              field("age_secs", schedule.age_secs), field("max_retries", kZeroBalanceMaxRetries),
              field("max_age_secs", kZeroBalanceMaxAgeSecs));
    co_return ProcessRequestResult::ZeroBalanceExhausted{
        zero_balance_exhaustion_text(schedule, receiver_ata, onchain_status)};
  }

  LOG_WARN(kTarget, "Zero-balance deferral: scheduling retry with backoff", field("pda", record.withdrawal_request_pda),
           field("receiver_ata", receiver_ata), field("onchain_status", onchain_status),
           field("attempts", schedule.attempts), field("age_secs", schedule.age_secs),
           field("retry_delay_secs", schedule.retry_delay_secs));
  // The row's own status is written back, so the row stays in the same queue.
  auto saved = co_await repository.update_request_status_and_error(record.withdrawal_request_pda, record.status,
                                                                   std::move(deferral_text));
  // A failed save is logged and the retry still goes ahead with its delay.
  if (!saved) {
    LOG_ERROR(kTarget, "Failed to save zero-balance retry state to DB",
              field("withdrawal_request_pda", record.withdrawal_request_pda), field("error", saved.error().message()));
  }
  co_return ProcessRequestResult::Retry{schedule.retry_delay_secs};
}

}  // namespace caldreth
