/*
 * Reads balances through the RPC pool, turns raw units into whole tokens, and logs or alerts on
 * the result. check_balances_on_startup runs check_native_balance for the payer, then for the
 * subsidy payer, and then reads the USDC account, each step awaited before the next. A native
 * balance that cannot be read ends its own check, and the later steps still run. The coroutines
 * hold references and string views, so the pool, the alerter and the texts must outlive them.
 */
#include "caldreth/balance_checks.hpp"

#include "caldreth/slack_alerter.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/program_error.hpp"
#include "platform/log/log.hpp"

#include <string>
#include <utility>

namespace caldreth {
namespace {

constexpr std::string_view kTarget = "caldreth";
using common::quorix_rpc_pool::QuorixRpcPool;

}  // namespace

double native_tokens(std::uint64_t lamports) noexcept {
  // Both operands become doubles before the division, so the fraction survives: 1,500,000,000
  // lamports give 1.5, where an integer division would give 1.
  return static_cast<double>(lamports) / static_cast<double>(kLamportsPerNativeToken);
}

std::uint64_t whole_usdc(const ledger::U256& base_units) noexcept {
  // 2,500,000 base units give 2, and 999,999 give 0. Saturating keeps a balance too large for 64
  // bits from comparing as low.
  return base_units.div_rem(kUsdcBaseUnitsPerUsdc).first.to_u64().value_or(UINT64_MAX);
}

std::expected<ledger::U256, platform::Error> usdc_balance_for_alerts(std::expected<ledger::U256, platform::Error> read) {
  // Errors other than a ProgramError fall through to the zero below, so the caller takes its
  // low-balance branch, given a threshold above 0, and not its WARN.
  if (read || read.error().find<ledger::ProgramError>() != nullptr) return read;
  return ledger::U256{};
}

boost::asio::awaitable<void> check_native_balance(const QuorixRpcPool& pool, const SlackAlerter& alerter,
                                                  std::string_view network, std::string_view label,
                                                  const ledger::Pubkey& account, double threshold) {
  auto lamports = co_await pool.get_balance(account);
  if (!lamports) {
    LOG_WARN(kTarget, "Failed to fetch {} native balance: {}", label, lamports.error().to_string());
    co_return;
  }
  const double balance = native_tokens(*lamports);
  if (balance < threshold) {
    LOG_ERROR(kTarget, "WARNING: {} native balance is low: {:.4f} QRX (threshold: {:.4f} QRX). Please refill!", label,
              balance, threshold);
    const std::string address = account.to_string();
    co_await alerter.alert_low_native_balance(label, address, network, balance, threshold);
  } else {
    LOG_INFO(kTarget, "{} native balance: {:.4f} QRX (threshold: {:.4f} QRX)", label, balance, threshold);
  }
}

boost::asio::awaitable<void> check_balances_on_startup(const QuorixRpcPool& pool, const SlackAlerter& alerter,
                                                       std::string_view network, std::uint64_t subsidy_threshold,
                                                       double native_threshold) {
  const ledger::Pubkey payer = pool.get_payer().pubkey();
  co_await check_native_balance(pool, alerter, network, "Payer", payer, native_threshold);

  const ledger::Keypair* subsidy_payer_keypair = pool.get_subsidy_payer();
  // This return also guards the keypair and the USDC account, which are dereferenced below without
  // a further test.
  if (subsidy_payer_keypair == nullptr) {
    LOG_INFO(kTarget, "No subsidy payer configured, skipping subsidy balance checks");
    co_return;
  }
  const ledger::Pubkey subsidy_payer = subsidy_payer_keypair->pubkey();
  co_await check_native_balance(pool, alerter, network, "Subsidy Payer", subsidy_payer, native_threshold);

  auto read = co_await pool.get_token_account_balance(*pool.get_subsidy_payer_usdc_account());
  auto amount = usdc_balance_for_alerts(std::move(read));
  if (!amount) {
    LOG_WARN(kTarget, "Failed to fetch subsidy payer USDC balance: {}", amount.error().to_string());
    co_return;
  }
  const std::uint64_t usdc = whole_usdc(*amount);
  // The amount was rounded down first: with a threshold of 100, a balance of 99.999999 USDC counts
  // as 99 and alerts, while 100.5 counts as 100 and does not.
  if (usdc < subsidy_threshold) {
    LOG_ERROR(kTarget, "WARNING: Subsidy payer USDC balance is low: {} USDC (threshold: {} USDC). Please refill!", usdc,
              subsidy_threshold);
    // The wallet, not its token account: that is the address operators fund.
    const std::string address = subsidy_payer.to_string();
    co_await alerter.alert_low_balance(address, network, usdc, subsidy_threshold);
  } else {
    LOG_INFO(kTarget, "Subsidy payer USDC balance: {} USDC (threshold: {} USDC)", usdc, subsidy_threshold);
  }
}

}  // namespace caldreth
