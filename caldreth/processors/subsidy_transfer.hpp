#pragma once

// The USDC subsidy a deposit may be paid towards the external chain's withdrawal fee, before its
// withdraw: the amount from the chain configuration, the check for an earlier payment, the
// transfer signed by the fee payer and the subsidy payer, and the payment's record. Best effort:
// nothing here stops the withdrawal that follows.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "caldreth/processors/deposit_context.hpp"
#include "caldreth/processors/open_subsidy_attempts.hpp"
#include "ledger/pubkey.hpp"
#include "ledger/signature.hpp"
#include "platform/error.hpp"

namespace caldreth {

// A subsidy that was sent and confirmed.
struct SubsidyTransfer {
  std::string usdc_mint;  // base58
  ledger::Signature signature;
  std::uint64_t amount = 0;  // USDC base units

  bool operator==(const SubsidyTransfer&) const = default;
};

// The subsidy of one deposit: skipped in replay mode, for a chain without configuration and when a
// payment is already recorded for the deposit (or that cannot be told); otherwise transferred and
// recorded. A `redelivered` deposit with no payment recorded and no open transfer in this process
// may follow a run that ended after its transfer and before its row: it first looks among the
// newest transactions of the receiver's USDC account for a transfer of ours that no payment
// records, and records that one instead of paying (when that look cannot be made, it pays
// nothing). The deposit's open transfers (services.subsidy_attempts) are dropped once a payment is
// recorded or found recorded. Returns whatever happened; the caller goes on to the withdraw.
// `services` and `settings` must outlive the awaitable.
boost::asio::awaitable<void> pay_deposit_subsidy(const DepositServices& services, const DepositSettings& settings,
                                                 ledger::Pubkey receiver, std::string receiver_text,
                                                 std::uint32_t chain_id, std::string deposit_tx,
                                                 bool redelivered = false);

// The record of a subsidy that an earlier run of the deposit paid and did not record, for a run
// that pays nothing because the deposit's withdrawal is already on the ledger (its request account
// open, its withdraw landed), or that paid and could not write the row. Skipped when a payment is
// recorded for the deposit; otherwise the same look a redelivered deposit makes before paying (the
// newest transactions of the receiver's USDC account, for a landed transfer of ours that no
// payment records) and, when one is found, its row: never a payment, so a replay (in replay mode
// too) records what the run that paid left unrecorded. An error when the database could not say
// whether the payment is recorded or could not take its row (then the error carries the transfer,
// `error.find<SubsidyTransfer>()`): the caller then leaves the withdrawal's row to the next
// delivery, which is the last that comes this far. A look-up on the ledger that fails is only a
// WARN: the withdrawal is recorded without it.
boost::asio::awaitable<std::expected<void, platform::Error>> record_unrecorded_subsidy(
    const DepositServices& services, const DepositSettings& settings, ledger::Pubkey receiver,
    std::string receiver_text, std::uint32_t chain_id, std::string deposit_tx);

// Sends `amount` USDC base units from the subsidy payer to the receiver's USDC account, in up to 3
// attempts 500 ms apart, and waits for its confirmation. Before each new attempt, and before giving
// up, it looks for the transactions of earlier attempts whose fate was left open (a send that
// failed, a confirmation that timed out), this call's and those `attempts` holds from earlier
// deliveries of the deposit: one that has landed is taken as the transfer; one the ledger does not
// know yet is waited for until the chain is past its blockhash's last valid height and looked up
// once more, and only then paid again; when their fate cannot be told, nothing is paid. So a slow
// transaction is never paid twice within one run. Every transaction is added to `attempts` before
// it is sent and stays there until it is known to have failed or expired (a landed one stays: the
// caller drops the deposit's entry once the payment is recorded). Absent when no subsidy payer is
// configured or the transfer did not happen; an insufficient-funds failure also raises the
// (rate-limited) subsidy-failure alert. `pool`, `attempts` and `alerter` must outlive the
// awaitable.
boost::asio::awaitable<std::optional<SubsidyTransfer>> try_send_subsidy(
    const common::quorix_rpc_pool::QuorixRpcPool& pool, OpenSubsidyAttempts& attempts, std::uint64_t amount,
    std::uint32_t chain_id, std::string deposit_tx, ledger::Pubkey receiver, const SlackAlerter& alerter,
    std::string network);

// Base units as whole USDC in the shortest decimal form: 1500000 is "1.5", 2000000 is "2".
std::string usdc_text(std::uint64_t base_units);

}  // namespace caldreth
