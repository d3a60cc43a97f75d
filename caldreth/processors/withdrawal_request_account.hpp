#pragma once

// Reading the bridge's withdrawal-request accounts for the withdrawal monitor, and the address
// texts of a withdrawal-request row.

#include "caldreth/repository_records.hpp"
#include "common/bridge_withdrawal_request_pda.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/bridge.hpp"
#include "ledger/pubkey.hpp"
#include "platform/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace caldreth::processors {

// A withdrawal-request account as read from the ledger, checked: exactly 672 bytes, account kind 2
// and one of the bridge's four statuses. The fields are read at their fixed offsets; the texts stay
// bytes (see fixed_utf8_bytes_to_string).
class WithdrawalRequestWithData {
 public:
  // A blank account: zero bytes but the kind, status Pending. Asio's coroutine results need a
  // default value.
  WithdrawalRequestWithData();

  // "Failed to deserialize withdrawal request: InvalidAccountData" unless the data is such an
  // account (the length is tested before any byte is read).
  static std::expected<WithdrawalRequestWithData, platform::Error> from_data(std::vector<std::uint8_t> data);

  // The raw 672 bytes, as an execution intent carries them.
  [[nodiscard]] const std::vector<std::uint8_t>& data() const noexcept { return data_; }
  [[nodiscard]] std::vector<std::uint8_t> take_data() && noexcept { return std::move(data_); }
  // The same bytes viewed as the bridge's layout.
  [[nodiscard]] common::WithdrawalRequestAccountBytes account() const noexcept {
    return common::WithdrawalRequestAccountBytes(data_.data(), common::withdrawal_request_layout::kSize);
  }

  [[nodiscard]] ledger::RequestStatus status() const noexcept;
  [[nodiscard]] std::uint32_t external_chain_id() const noexcept;
  [[nodiscard]] std::int64_t valid_till() const noexcept;  // Unix seconds
  [[nodiscard]] ledger::Pubkey mint() const noexcept;
  // 128 bytes of NUL-padded text each.
  [[nodiscard]] std::span<const std::uint8_t> ext_chain_withdraw_or_claim_tx_hash() const noexcept;
  [[nodiscard]] std::span<const std::uint8_t> destination_address() const noexcept;

 private:
  explicit WithdrawalRequestWithData(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  std::vector<std::uint8_t> data_;
};

// Reads the account at `address` through the pool. A failed read (also an account that no
// endpoint has) is returned unchanged; data that is no withdrawal-request account fails as
// `from_data` does.
boost::asio::awaitable<std::expected<WithdrawalRequestWithData, platform::Error>> fetch_withdrawal_request_with_data(
    const common::quorix_rpc_pool::QuorixRpcPool& pool, ledger::Pubkey address);

// The text of a fixed-size NUL-padded field: the bytes before the first NUL (all of them when
// there is none), each ill-formed UTF-8 sequence replaced by U+FFFD. Never fails.
[[nodiscard]] std::string fixed_utf8_bytes_to_string(std::span<const std::uint8_t> bytes);

// The row's (withdrawal request, multichain receiver) addresses. Errors: "Invalid
// withdrawal_request_pda: {}" or "Invalid multichain_receiver_pda: {}" with the parse error's
// text; the receiver is not parsed when the request address is bad.
[[nodiscard]] std::expected<std::pair<ledger::Pubkey, ledger::Pubkey>, platform::Error> parse_record_pdas(
    const WithdrawalRequestRecord& record);

}  // namespace caldreth::processors
