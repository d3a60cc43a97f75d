#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace caldreth {

// The status of a withdrawal-request row, stored as its upper-case text in the `status` column.
// Rows are read back with the text as it stands (there is no conversion from text), so a status
// written by another version of the service is carried along rather than refused.
enum class WithdrawalRequestStatus : std::uint8_t {
  Pending = 0,
  Completed = 1,
  Expired = 2,
  Claimed = 3,
  Failed = 4,
  Reprocessed = 5,
  ClaimFailed = 6,
  ZeroBalanceExhausted = 7,
};

// "PENDING", "COMPLETED", "EXPIRED", "CLAIMED", "FAILED", "REPROCESSED", "CLAIM_FAILED",
// "ZERO_BALANCE_EXHAUSTED": the stored text, also the display form.
[[nodiscard]] std::string_view to_string(WithdrawalRequestStatus status);

}  // namespace caldreth

template <>
struct fmt::formatter<caldreth::WithdrawalRequestStatus> : fmt::formatter<std::string_view> {
  auto format(caldreth::WithdrawalRequestStatus status, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(caldreth::to_string(status), ctx);
  }
};
