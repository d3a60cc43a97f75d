#pragma once

// The start-up report of the two accounts the service spends from: the fee payer ("Payer") and the
// subsidy payer ("Subsidy Payer"). Each balance is read once and compared with its threshold: INFO
// when it is at or above it, ERROR and a Slack alert when it is below, WARN when a native balance
// cannot be read. A USDC account that cannot be read counts as empty, so that a person hears of
// it. The checks only report: they never stop start-up, change nothing and retry nothing beyond
// the pool's own reads. Log target "caldreth".

#include "ledger/pubkey.hpp"
#include "ledger/u256.hpp"
#include "platform/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

namespace common::quorix_rpc_pool {
class QuorixRpcPool;
}

namespace caldreth {

class SlackAlerter;

inline constexpr std::uint64_t kLamportsPerNativeToken = 1'000'000'000;
inline constexpr std::uint64_t kUsdcBaseUnitsPerUsdc = 1'000'000;

// Lamports in whole native tokens (QRX).
[[nodiscard]] double native_tokens(std::uint64_t lamports) noexcept;
// USDC base units in whole USDC, rounded down; the largest u64 when the quotient does not fit.
[[nodiscard]] std::uint64_t whole_usdc(const ledger::U256& base_units) noexcept;

// The subsidy payer's USDC as the balance alerts count it: a read that failed is 0, like a
// missing account, so that the low balance is reported; only data that is no token account stays
// an error. (Where a balance decides what is done with a deposit, a failed read stays an error.)
[[nodiscard]] std::expected<ledger::U256, platform::Error> usdc_balance_for_alerts(
    std::expected<ledger::U256, platform::Error> read);

// Reads the account's native balance and reports it against `threshold` (whole native tokens);
// strictly below is low. A threshold that is not a number finds no balance low.
boost::asio::awaitable<void> check_native_balance(const common::quorix_rpc_pool::QuorixRpcPool& pool,
                                                  const SlackAlerter& alerter, std::string_view network,
                                                  std::string_view label, const ledger::Pubkey& account,
                                                  double threshold);

// Both payers' native balances against `native_threshold`, then the subsidy payer's USDC balance
// (its associated token account for the USDC mint, a missing account reading as 0) against
// `subsidy_threshold` (whole USDC). The pool's keypairs must have decoded: a bad text stops the
// process in the pool's accessors.
boost::asio::awaitable<void> check_balances_on_startup(const common::quorix_rpc_pool::QuorixRpcPool& pool,
                                                       const SlackAlerter& alerter, std::string_view network,
                                                       std::uint64_t subsidy_threshold, double native_threshold);

}  // namespace caldreth
