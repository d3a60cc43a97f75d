#include "caldreth/withdrawal_request_status.hpp"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

namespace caldreth {

namespace {
constexpr std::array<std::string_view, 8> status_texts = {
    "PENDING", "COMPLETED", "EXPIRED", "CLAIMED", "FAILED", "REPROCESSED", "CLAIM_FAILED", "ZERO_BALANCE_EXHAUSTED",
};
}  // namespace

std::string_view to_string(WithdrawalRequestStatus status) {
  const auto index = std::to_underlying(status);
  // Only a value cast from outside the enumeration lands here: a bug, and never a text to store.
  if (index >= status_texts.size()) {
    throw std::invalid_argument("WithdrawalRequestStatus out of range: " + std::to_string(index));
  }
  return status_texts[index];
}

}  // namespace caldreth
