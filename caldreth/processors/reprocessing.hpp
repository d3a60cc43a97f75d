#pragma once

// The replacement of a withdrawal request that will not be completed: an EXPIRED request is first
// claimed through the Claim API, a CLAIMED one is not; then, when the receiver's token account
// holds funds, a new withdraw is built and sent, its request recorded as a new PENDING row, its
// intent published, and the old row marked REPROCESSED with its link to the new request.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "caldreth/processors/request_processor.hpp"
#include "caldreth/repository_records.hpp"
#include "ledger/pubkey.hpp"
#include "platform/error.hpp"

namespace caldreth {

namespace processors {
class WithdrawalRequestWithData;
}

inline constexpr std::uint32_t kReprocessWithdrawAttempts = 3;
// Database writes after a confirmed withdraw: two attempts, 250 ms apart.
inline constexpr std::uint32_t kReprocessWriteAttempts = 2;
inline constexpr std::chrono::milliseconds kReprocessWritePause{250};
// The read of the new request account after a confirmed withdraw: three attempts, 500 ms apart.
inline constexpr std::uint32_t kNewRequestReadAttempts = 3;
inline constexpr std::chrono::milliseconds kNewRequestReadPause{500};

// What a reprocessing did.
enum class ReprocessOutcome : std::uint8_t {
  // Replaced: the new request recorded (its intent published unless that failed, after the
  // critical alert) and the old row marked REPROCESSED with its link.
  replaced,
  // The receiver was empty and the old request is Completed on the ledger: the old row is COMPLETED.
  completed,
  // Replaced, but the new request's row could not be written (after its critical alert): the old
  // row is marked REPROCESSED with its link all the same, so that it is never withdrawn again.
  replaced_unrecorded,
  // Replaced, but the old row could not be marked (after its critical alert): the next attempt
  // finds the replacement on the ledger, records what is missing and marks it.
  old_row_unmarked,
};

// The replacement's request id is derived from the old request's address, so a second attempt
// (after a crash, a failed write, on another instance) finds the replacement on the ledger instead
// of sending another: it then records what is missing. An error: the claim (ClaimApiMaxRetriesError
// inside when the Claim API failed), the zero-balance deferral (ZeroBalanceDeferralError inside), a
// receiver balance or replacement account that could not be read, the parameter build, the
// withdraw or the COMPLETED update failed, or the replacement's row could not be looked up;
// nothing of the later steps was done.
//
// `old_account` is the old request's account as the caller read it, `old_address` and `receiver`
// the row's two addresses parsed. The arguments must outlive the call.
boost::asio::awaitable<std::expected<ReprocessOutcome, platform::Error>> create_new_withdrawal(
    const MonitorServices& services, const WithdrawalRequestRecord& old_record,
    const processors::WithdrawalRequestWithData& old_account, ledger::Pubkey old_address, ledger::Pubkey receiver,
    bool needed_claim);

// The new PENDING row of a replacement: the old row's receiver, the old request's chain, the new
// request's valid_till; no deposit.
[[nodiscard]] WithdrawalRequestRecord replacement_record(const WithdrawalRequestRecord& old_record,
                                                         std::string new_request_pda, std::string tx_signature,
                                                         std::uint32_t chain_id, std::int64_t valid_till);

}  // namespace caldreth
