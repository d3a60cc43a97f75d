#pragma once

// The deferral of a request whose receiver token account is empty: the row keeps its status and is
// retried with a delay that doubles from 30 s up to 300 s, and is given up as
// ZERO_BALANCE_EXHAUSTED after 20 attempts or an estimated 3600 s of deferral, whichever comes
// first (in practice the age, at attempt 15). No timestamp is stored for it: the row's retry count
// alone fixes the attempt number, the delay and the estimated age.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "caldreth/processors/request_processor.hpp"
#include "caldreth/repository_records.hpp"

namespace caldreth {

class MultichainReceiverRepository;
class SlackAlerter;

inline constexpr std::int32_t kZeroBalanceMaxRetries = 20;
inline constexpr std::uint64_t kZeroBalanceMaxAgeSecs = 3600;

// Where a row stands on the schedule when it meets an empty receiver again.
struct ZeroBalanceSchedule {
  std::int32_t attempts = 0;           // the row's retry count plus one, at most the largest int32
  std::uint64_t age_secs = 0;          // the sum of the delays so far
  std::uint64_t retry_delay_secs = 0;  // the delay of this attempt
  bool exhausted = false;              // 20 attempts or 3600 s reached

  bool operator==(const ZeroBalanceSchedule&) const = default;
};

// The delay of attempt `attempts`: 30 s x 2^(attempts - 1), at most 300 s (30, 60, 120, 240, then
// 300). Attempts below 1 count as 1.
[[nodiscard]] std::uint64_t zero_balance_retry_delay_secs(std::int32_t attempts);

// The schedule of a row whose retry count is `retry_count` (earlier retries of any cause count).
[[nodiscard]] ZeroBalanceSchedule zero_balance_schedule(std::int32_t retry_count);

// "Zero-balance deferral (attempts=.., age_secs=.., receiver_ata=.., onchain_status=..)"
[[nodiscard]] std::string zero_balance_deferral_text(const ZeroBalanceSchedule& schedule, std::string_view receiver_ata,
                                                     std::string_view onchain_status);
// "Zero-balance deferral exhausted (attempts=.., age_secs=.., max_retries=20, max_age_secs=3600,
// receiver_ata=.., onchain_status=..)"
[[nodiscard]] std::string zero_balance_exhaustion_text(const ZeroBalanceSchedule& schedule,
                                                       std::string_view receiver_ata, std::string_view onchain_status);

// The decision for a row whose reprocessing found the receiver token account `receiver_ata` empty
// while its request maps to `onchain_status` (the fields of the ZeroBalanceDeferralError): Retry
// with this attempt's delay, after saving the deferral text as the row's error (its status
// unchanged), or ZeroBalanceExhausted with the exhaustion text, which the caller writes. The first
// attempt sends the "Zero Balance Deferral (First Seen)" alert. The arguments must outlive the
// call.
boost::asio::awaitable<ProcessRequestResult::Outcome> decide_zero_balance_deferral(
    const WithdrawalRequestRecord& record, std::string_view receiver_ata, std::string_view onchain_status,
    const MultichainReceiverRepository& repository, const SlackAlerter& slack_alerter, std::string_view network);

}  // namespace caldreth
