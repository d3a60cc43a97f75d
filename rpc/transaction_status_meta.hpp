#pragma once

// The status meta of a confirmed transaction, as the node reports it under "meta" of a
// getTransaction answer (and per step under "batchStepMetas"):
//
//   {"err": null, "status": {"Ok": null}, "fee": 5000, "preBalances": [...], "postBalances": [...],
//    "innerInstructions": [...], "logMessages": [...], "preTokenBalances": [...],
//    "postTokenBalances": [...], "rewards": [...], "returnData": {...}, "computeUnitsConsumed": 150}
//
// "err", "status", "fee", the balances and "computeUnitsConsumed" are required (an "err" of null
// or an absent one is no error); the six others may be left off, also at the end of the array
// form, where "computeUnitsConsumed" still needs its place: an array of 6 elements fails with
// "invalid length 11, expected struct UiTransactionStatusMeta with 12 elements".

#include "ledger/commitment.hpp"
#include "ledger/transaction_error.hpp"
#include "ledger/transaction_error_json.hpp"
#include "platform/json/json.hpp"
#include "rpc/option_serializer.hpp"
#include "rpc/ui_instruction.hpp"
#include "rpc/ui_token_amount.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rpc {

// "status": {"Ok": null} (or {"Ok": {}}) or {"Err": <TransactionError>}.
using TransactionResult = std::expected<void, ledger::TransactionError>;

struct UiInnerInstructions {
  std::uint8_t index = 0;  // the instruction of the transaction these ran under
  std::vector<UiInstruction> instructions;

  void append_debug(std::string& out) const;
};

struct UiTransactionTokenBalance {
  std::uint8_t account_index = 0;
  std::string mint;
  UiTokenAmount ui_token_amount;
  OptionSerializer<std::string> owner = OptionSerializer<std::string>::absent();
  OptionSerializer<std::string> program_id = OptionSerializer<std::string>::absent();
};

struct Reward {
  std::string pubkey;
  std::int64_t lamports = 0;
  std::uint64_t post_balance = 0;
  std::optional<ledger::RewardType> reward_type;
  std::optional<std::uint8_t> commission;
};

enum class UiReturnDataEncoding : std::uint8_t { Base64 };

struct UiTransactionReturnData {
  std::string program_id;
  std::pair<std::string, UiReturnDataEncoding> data{{}, UiReturnDataEncoding::Base64};

  // `UiTransactionReturnData { program_id: "...", data: ("...", Base64) }`.
  void append_debug(std::string& out) const;
};

struct UiTransactionStatusMeta {
  std::optional<ledger::TransactionError> err;
  TransactionResult status;
  std::uint64_t fee = 0;
  std::vector<std::uint64_t> pre_balances;
  std::vector<std::uint64_t> post_balances;
  OptionSerializer<std::vector<UiInnerInstructions>> inner_instructions;
  OptionSerializer<std::vector<std::string>> log_messages;
  OptionSerializer<std::vector<UiTransactionTokenBalance>> pre_token_balances;
  OptionSerializer<std::vector<UiTransactionTokenBalance>> post_token_balances;
  OptionSerializer<std::vector<Reward>> rewards;
  OptionSerializer<UiTransactionReturnData> return_data = OptionSerializer<UiTransactionReturnData>::absent();
  std::uint64_t compute_units_consumed = 0;
};

// `Base64`.
void append_debug(std::string& out, UiReturnDataEncoding encoding);

}  // namespace rpc

template <>
struct platform::json::Enum<rpc::TransactionResult> {
  static constexpr std::string_view name = "Result";
  static constexpr auto variants = std::tuple{
      newtype_variant<Unit>("Ok", [](Unit) { return rpc::TransactionResult(); }),
      newtype_variant<ledger::TransactionError>(
          "Err", [](ledger::TransactionError e) { return rpc::TransactionResult(std::unexpect, std::move(e)); }),
  };
};

// "base64" (or {"base64": null}); "unknown variant `base58`, expected `base64`".
template <>
struct platform::json::Enum<rpc::UiReturnDataEncoding> {
  static constexpr std::string_view name = "UiReturnDataEncoding";
  static constexpr auto variants = std::tuple{unit_variant("base64", rpc::UiReturnDataEncoding::Base64)};
};

template <>
struct platform::json::Record<rpc::UiInnerInstructions> {
  using T = rpc::UiInnerInstructions;
  static constexpr std::string_view name = "UiInnerInstructions";
  static constexpr auto fields = std::tuple{
      field("index", &T::index),
      field("instructions", &T::instructions),
  };
};

template <>
struct platform::json::Record<rpc::UiTransactionTokenBalance> {
  using T = rpc::UiTransactionTokenBalance;
  static constexpr std::string_view name = "UiTransactionTokenBalance";
  static constexpr auto fields = std::tuple{
      field("accountIndex", &T::account_index),
      field("mint", &T::mint),
      field("uiTokenAmount", &T::ui_token_amount),
      defaulted("owner", &T::owner),
      defaulted("programId", &T::program_id),
  };
};

template <>
struct platform::json::Record<rpc::Reward> {
  using T = rpc::Reward;
  static constexpr std::string_view name = "Reward";
  static constexpr auto fields = std::tuple{
      field("pubkey", &T::pubkey),
      field("lamports", &T::lamports),
      field("postBalance", &T::post_balance),
      field("rewardType", &T::reward_type),
      field("commission", &T::commission),
  };
};

// "data" is always a pair: "invalid length 1, expected a tuple of size 2".
template <>
struct platform::json::Record<rpc::UiTransactionReturnData> {
  using T = rpc::UiTransactionReturnData;
  static constexpr std::string_view name = "UiTransactionReturnData";
  static constexpr auto fields = std::tuple{
      field("programId", &T::program_id),
      field("data", &T::data),
  };
};

template <>
struct platform::json::Record<rpc::UiTransactionStatusMeta> {
  using T = rpc::UiTransactionStatusMeta;
  static constexpr std::string_view name = "UiTransactionStatusMeta";
  static constexpr auto fields = std::tuple{
      field("err", &T::err),
      field("status", &T::status),
      field("fee", &T::fee),
      field("preBalances", &T::pre_balances),
      field("postBalances", &T::post_balances),
      defaulted("innerInstructions", &T::inner_instructions),
      defaulted("logMessages", &T::log_messages),
      defaulted("preTokenBalances", &T::pre_token_balances),
      defaulted("postTokenBalances", &T::post_token_balances),
      defaulted("rewards", &T::rewards),
      defaulted("returnData", &T::return_data),
      field("computeUnitsConsumed", &T::compute_units_consumed),
  };
};
