/*
 * Compares the fee payer's native balance and the subsidy payer's USDC with their thresholds, and
 * logs and alerts when one is low. Both coroutines read through the pool, convert base units to
 * whole ones and return early when there is nothing to report. They differ on a failed read: the
 * native check stops after a log line, the USDC check goes on as if the account were empty.
 */
#include "caldreth/processors/deposit_balance_alerts.hpp"

#include <limits>
#include <utility>

#include "caldreth/balance_checks.hpp"
#include "caldreth/slack_alerter.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "platform/clickhouse/query.hpp"
#include "platform/log/log.hpp"

namespace caldreth {
namespace {

namespace asio = boost::asio;
using common::quorix_rpc_pool::QuorixRpcPool;

// Log lines carry the deposit processor's target, so filters set for it cover these checks too.
constexpr std::string_view kTarget = "caldreth::processors::multichain_deposit_processor";
constexpr double kLamportsPerToken = 1'000'000'000.0;
constexpr std::uint64_t kUsdcBaseUnits = 1'000'000;

}  // namespace

asio::awaitable<void> check_and_alert_payer_native_balance(const QuorixRpcPool& pool, const SlackAlerter& alerter,
                                                           std::string network, double threshold) {
  const ledger::Pubkey payer = pool.get_payer().pubkey();
  auto lamports = co_await pool.get_balance(payer);
  if (!lamports) {
    LOG_WARN(kTarget, "Failed to fetch payer native balance: {}", lamports.error());
    co_return;
  }
  const double balance = static_cast<double>(*lamports) / kLamportsPerToken;
  // A balance equal to the threshold is not low. Written as a negation, the test also returns
  // without an alert if the threshold is NaN.
  if (!(balance < threshold)) co_return;
  const std::string payer_text = payer.to_string();
  LOG_WARN(kTarget, "Payer native balance is low", field("payer", payer_text),
           field("balance_sol", platform::clickhouse::float_literal(balance)),
           field("threshold_sol", platform::clickhouse::float_literal(threshold)));
  co_await alerter.alert_low_native_balance("Payer", payer_text, network, balance, threshold);
}

asio::awaitable<void> check_and_alert_subsidy_balance(const QuorixRpcPool& pool, const SlackAlerter& alerter,
                                                      std::string network, std::uint64_t threshold) {
  const ledger::Keypair* subsidy_payer = pool.get_subsidy_payer();
  // Has to precede the balance read, which dereferences the subsidy payer's USDC account without a
  // test of its own.
  if (subsidy_payer == nullptr) co_return;
  const ledger::Pubkey owner = subsidy_payer->pubkey();
  // A read that failed counts as empty: the alert is how an operator hears of it.
  auto read = co_await pool.get_token_account_balance(*pool.get_subsidy_payer_usdc_account());
  auto amount = usdc_balance_for_alerts(std::move(read));
  if (!amount) co_return;
  // The quotient drops the fraction: 14,999,999,999 base units give 14,999, which is low against
  // 15,000. A quotient too large for 64 bits becomes the maximum, so a huge balance counts as
  // sufficient instead of wrapping to a small one.
  const std::uint64_t usdc =
      amount->div_rem(kUsdcBaseUnits).first.to_u64().value_or(std::numeric_limits<std::uint64_t>::max());
  if (usdc >= threshold) co_return;
  LOG_WARN(kTarget, "Subsidy payer USDC balance is low: {} USDC (threshold: {} USDC)", usdc, threshold);
  co_await alerter.alert_low_balance(owner.to_string(), network, usdc, threshold);
}

}  // namespace caldreth
