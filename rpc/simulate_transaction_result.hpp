#pragma once

// The outcome of a simulated transaction, carried as the "data" of a -32002 error answer to
// sendTransaction (a rejected preflight):
//
//   {"err": {"InstructionError": [0, {"Custom": 1}]}, "logs": ["Program ... failed"],
//    "accounts": null, "unitsConsumed": 1400, "returnData": null, "innerInstructions": null,
//    "replacementBlockhash": null}
//
// Every key may be absent or null, so {} reads; the array form needs all seven places. Read
// directly from the error object, so surplus array elements read "fewer elements in array".

#include "ledger/transaction_error.hpp"
#include "ledger/transaction_error_json.hpp"
#include "platform/json/json.hpp"
#include "rpc/response.hpp"
#include "rpc/transaction_status_meta.hpp"
#include "rpc/ui_account.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rpc {

struct RpcSimulateTransactionResult {
  std::optional<ledger::TransactionError> err;
  std::optional<std::vector<std::string>> logs;
  std::optional<std::vector<std::optional<UiAccount>>> accounts;
  std::optional<std::uint64_t> units_consumed;
  std::optional<UiTransactionReturnData> return_data;
  std::optional<std::vector<UiInnerInstructions>> inner_instructions;
  std::optional<RpcBlockhash> replacement_blockhash;

  // `RpcSimulateTransactionResult { err: None, logs: Some(["..."]), ... }`, all seven fields.
  void append_debug(std::string& out) const;
};

}  // namespace rpc

template <>
struct platform::json::Record<rpc::RpcSimulateTransactionResult> {
  using T = rpc::RpcSimulateTransactionResult;
  static constexpr std::string_view name = "RpcSimulateTransactionResult";
  static constexpr auto fields = std::tuple{
      field("err", &T::err),
      field("logs", &T::logs),
      field("accounts", &T::accounts),
      field("unitsConsumed", &T::units_consumed),
      field("returnData", &T::return_data),
      field("innerInstructions", &T::inner_instructions),
      field("replacementBlockhash", &T::replacement_blockhash),
  };
};

template <>
struct fmt::formatter<rpc::RpcSimulateTransactionResult> : ledger::DebugOnlyFormatter<rpc::RpcSimulateTransactionResult> {};
