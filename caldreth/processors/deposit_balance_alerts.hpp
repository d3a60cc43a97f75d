#pragma once

// The payers' balances, checked again for every deposit the road starts, since every forwarded
// withdrawal drains them: a balance below its threshold costs a WARN line and a Slack alert for
// each deposit (no rate limit). Checks only: they never fail, skip or delay a deposit beyond the
// reads and the alert post.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

namespace common::quorix_rpc_pool {
class QuorixRpcPool;
}

namespace caldreth {

class SlackAlerter;

// The fee payer's native balance against `threshold` (whole native tokens, strictly below is low).
// A balance that cannot be read is logged at WARN; nothing else is reported. `pool` and `alerter`
// must outlive the awaitable.
boost::asio::awaitable<void> check_and_alert_payer_native_balance(const common::quorix_rpc_pool::QuorixRpcPool& pool,
                                                                  const SlackAlerter& alerter, std::string network,
                                                                  double threshold);

// The subsidy payer's USDC (its associated token account; a missing one holds 0) against
// `threshold` (whole USDC, rounded down, strictly below is low); an account that cannot be read
// counts as empty. Silent without a subsidy payer and when the account is no token account.
boost::asio::awaitable<void> check_and_alert_subsidy_balance(const common::quorix_rpc_pool::QuorixRpcPool& pool,
                                                             const SlackAlerter& alerter, std::string network,
                                                             std::uint64_t threshold);

}  // namespace caldreth
