#pragma once

// The road of one deposit: from a consumed envelope to a subsidy, a withdraw transaction, a
// PENDING withdrawal-request row, a ClickHouse deposit row and a published execution intent.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "caldreth/processors/deposit_context.hpp"
#include "common/data_envelope.hpp"
#include "platform/error.hpp"

namespace caldreth {

// The span id and the envelope of a program-indexer event, or nothing for any other text. Logs
// nothing.
std::optional<std::pair<std::string, common::DataEnvelope>> parse_quorix_program_indexer_envelope(
    std::string_view body);

// Carried by the error of a processing whose withdraw has landed but whose row could not be
// written (the request account not read back, the insert refused, or the row held back because
// the deposit's subsidy payment could not be recorded before it): the delivery is retried, and a
// rerun records what it finds on the ledger. Only when the deposit is given up is a person told
// (report_untracked_withdrawal).
struct UntrackedWithdrawal {
  enum class Step : std::uint8_t { read_back, insert, subsidy };
  Step step = Step::read_back;
  std::string withdrawal_request_pda;
  // Empty when the transaction that opened the request could not be looked up (Step::subsidy).
  std::string quorix_tx_signature;
  std::string multichain_receiver_pda;
  std::uint32_t chain_id = 0;
  std::string deposit_tx_signature;
  // Step::subsidy: the landed subsidy transfer whose row could not be written; empty when whether
  // the deposit has one could not be read.
  std::string subsidy_tx_signature;
};

// A field of a bridge deposit that could never be recorded, found before anything is paid or
// sent: the deposit is refused and dropped at once (a replay of the same envelope is refused
// again).
enum class RefusedField : std::uint8_t {
  quorix_tx_id,         // not a transaction signature
  destination_address,  // the receiver's mapping holds more than the request account's field takes
};

struct RefusedDeposit {
  RefusedField field = RefusedField::quorix_tx_id;
  std::string value;  // the refused field's value
  std::string deposit_tx;
  std::string multichain_receiver_pda;
  std::optional<std::uint32_t> chain_id;  // none before the receiver's mapping is read
};

// The CRITICAL line and critical alert of a deposit given up after `deliveries` deliveries while
// its landed withdraw had no row.
boost::asio::awaitable<void> report_untracked_withdrawal(const UntrackedWithdrawal& untracked, std::uint32_t deliveries,
                                                         const DepositServices& services,
                                                         const DepositSettings& settings);

// The CRITICAL line and "Deposit Dropped" alert of a refused deposit: what was refused and why
// (the values cut short), that nothing was paid or sent for it, and the manual step. No alert
// without an alerter.
boost::asio::awaitable<void> report_refused_deposit(const RefusedDeposit& refused, const DepositServices& services,
                                                    const DepositSettings& settings);

// Success means the delivery is settled for good (acknowledged); an error means it should be
// retried (requeued). The road reads the deposit's withdrawal-request account before it pays or
// sends anything: the account open already means an earlier run withdrew the deposit, and only its
// row and intent are seen to. `redelivered` is the broker's mark of a delivery that may have been
// handled before (by a run that ended, or was requeued): only such a delivery looks on the ledger
// for a subsidy that an earlier run paid and did not record. The arguments must outlive the
// returned awaitable.
boost::asio::awaitable<std::expected<void, platform::Error>> process_multichain_deposit(
    const common::DataEnvelope& envelope, const DepositServices& services, const DepositSettings& settings,
    bool redelivered = false);

}  // namespace caldreth
