#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace caldreth {

// One row of the withdrawal-request table; each field is named after its column. `status` stays
// the stored text (see WithdrawalRequestStatus for the texts the service writes).
struct WithdrawalRequestRecord {
  std::string withdrawal_request_pda;   // base58
  std::string multichain_receiver_pda;  // base58
  std::string quorix_tx_signature;      // base58, the withdraw transaction
  std::int32_t chain_id = 0;
  std::string status;
  std::int64_t valid_till = 0;  // Unix seconds
  std::optional<std::string> error_message;
  std::int32_t retry_count = 0;                // a NULL column reads as 0
  std::optional<std::int64_t> next_retry_at;   // Unix seconds; none means due at once
  std::optional<std::string> reprocessed_to_pda;
  std::optional<std::string> reprocessed_tx_signature;
  std::optional<std::string> deposit_tx_signature;  // the deposit's ledger transaction id

  bool operator==(const WithdrawalRequestRecord&) const = default;
};

// Where a page of one status query ended: the last row's order time (as the database writes it;
// none for a row whose order column is NULL, which the order puts last) and address. The next
// page begins after it.
struct RequestPageKey {
  std::optional<std::string> order_time;
  std::string withdrawal_request_pda;

  bool operator==(const RequestPageKey&) const = default;
};

// Where the pages of one pass over a status query end: the last row, in the query's order, that
// matched the query when the pass began, among the rows whose order column holds a time (`last`)
// and among those where it is NULL (`last_without_time`, by address; the order puts them after the
// others), and the database's time then (as text, with its offset) by which "due" is judged. Rows
// that an update moves behind those rows, rows inserted later and rows that become due later are
// left to the next pass.
struct RequestPageBound {
  std::optional<RequestPageKey> last;
  std::optional<std::string> last_without_time;
  std::string as_of;

  bool operator==(const RequestPageBound&) const = default;
};

// One page of a status query, and where the next one begins (none after a page that was not full).
struct RequestPage {
  std::vector<WithdrawalRequestRecord> records;
  std::optional<RequestPageKey> next;
};

// One row to insert into the subsidy-payment table; each field is named after its column.
struct SubsidyPaymentRecord {
  std::string multichain_receiver_pda;  // base58
  std::string quorix_mint;              // base58
  std::int64_t subsidy_amount = 0;      // the token's base units
  std::string quorix_tx_signature;      // base58, the subsidy transfer
  std::int32_t chain_id = 0;
  std::optional<std::string> deposit_tx_signature;

  bool operator==(const SubsidyPaymentRecord&) const = default;
};

// Where a multichain receiver forwards to: its row of the receiver-mapping table.
struct ReceiverMapping {
  std::string destination_address;  // on the external chain
  std::int32_t chain_id = 0;        // used as the unsigned chain id, bit for bit

  bool operator==(const ReceiverMapping&) const = default;
};

}  // namespace caldreth
