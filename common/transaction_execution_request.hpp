#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// What the execution side is asked to carry out. This service only ever asks for withdrawals.
enum class TransactionExecutionType : std::uint8_t { Swap = 0, Withdrawal = 1, Claim = 2, Sweep = 3 };

// The variant name: "Swap", "Withdrawal", "Claim" or "Sweep".
std::string_view transaction_execution_type_name(TransactionExecutionType type) noexcept;

// The execution intent published on the intent exchange; its JSON text is the whole message body.
struct TransactionExecutionRequest {
  TransactionExecutionType type = TransactionExecutionType::Withdrawal;
  // The withdrawal-request account's raw data.
  std::vector<std::uint8_t> request_account_data;
  // Base58 address of that account.
  std::string request_account_address;
  std::optional<std::int16_t> user_slippage_settings;
  // Signature of the transaction that created the request.
  std::optional<std::string> quorix_tx_hash;
  // Milliseconds since the Unix epoch, UTC.
  std::int64_t absolute_start_time_ms = 0;
  // The decoded account (an object whose members keep their insertion order).
  std::optional<boost::json::value> deserialized_execution_data;

  // Compact JSON, the seven members always present and in this order, absent ones as null:
  // {"type":"Withdrawal","request_account_data":[2,0,...],"request_account_address":"...",
  //  "user_slippage_settings":null,"quorix_tx_hash":"...","absolute_start_time_ms":1718000000000,
  //  "deserialized_execution_data":{...}}
  std::string to_json() const;
  // The same text appended to `out`.
  void write_json(std::string& out) const;
};

}  // namespace common
