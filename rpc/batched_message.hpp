#pragma once

// The message forms of a batched transaction, whose message is a list of steps with their own
// signers, and the pointer from a transaction to the batch step it belongs to:
//
//   raw:    {"header": {"numSignedAccounts": 1, ...}, "recentBlockhash": "...", "computeUnitPrice": 0,
//            "batchSignerIndexes": [0], "accountKeys": ["..."], "steps": [UiCompiledBatchStep...]}
//   parsed: {"recentBlockhash": "...", "computeUnitPrice": 0, "batchSigners": ["..."],
//            "accountKeys": [ParsedAccount...], "steps": [UiParsedBatchStep...]}
//   {"batchTransactionSignature": "...", "batchStepIndex": 3}               EncodedBatchStepReference
//
// A batched message carries the wide header (16-bit counts) and 16-bit account positions; each of
// its compiled steps the narrow header (8-bit counts) and 8-bit positions. Every record also comes
// as an array of its values in field order.

#include "ledger/message.hpp"
#include "ledger/message_json.hpp"
#include "platform/json/json.hpp"
#include "rpc/parsed_account.hpp"
#include "rpc/ui_instruction.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace rpc {

struct UiCompiledBatchStep {
  std::string source;
  ledger::MessageHeader header;
  std::uint32_t compute_unit_limit = 0;
  std::string recent_blockhash;
  std::vector<std::uint16_t> account_indexes;
  std::vector<std::uint8_t> inner_signer_indexes;
  std::vector<UiCompiledInstruction> instructions;
};

struct UiParsedBatchStep {
  std::string source;
  std::uint32_t compute_unit_limit = 0;
  std::string recent_blockhash;
  std::vector<ParsedAccount> account_keys;
  std::vector<std::string> step_signers;
  std::vector<UiInstruction> instructions;
};

struct UiRawBatchedTransactionMessages {
  ledger::MessageHeaderLarge header;
  std::string recent_blockhash;
  std::uint64_t compute_unit_price = 0;
  std::vector<std::uint16_t> batch_signer_indexes;
  std::vector<std::string> account_keys;
  std::vector<UiCompiledBatchStep> steps;
};

struct UiParsedBatchedTransactionMessages {
  std::string recent_blockhash;
  std::uint64_t compute_unit_price = 0;
  std::vector<std::string> batch_signers;
  std::vector<ParsedAccount> account_keys;
  std::vector<UiParsedBatchStep> steps;
};

struct EncodedBatchStepReference {
  std::string batch_transaction_signature;  // as sent
  std::uint32_t batch_step_index = 0;
};

}  // namespace rpc

template <>
struct platform::json::Record<rpc::UiCompiledBatchStep> {
  using T = rpc::UiCompiledBatchStep;
  static constexpr std::string_view name = "UiCompiledBatchStep";
  static constexpr auto fields = std::tuple{
      field("source", &T::source),
      field("header", &T::header),
      field("computeUnitLimit", &T::compute_unit_limit),
      field("recentBlockhash", &T::recent_blockhash),
      field("accountIndexes", &T::account_indexes),
      field("innerSignerIndexes", &T::inner_signer_indexes),
      field("instructions", &T::instructions),
  };
};

template <>
struct platform::json::Record<rpc::UiParsedBatchStep> {
  using T = rpc::UiParsedBatchStep;
  static constexpr std::string_view name = "UiParsedBatchStep";
  static constexpr auto fields = std::tuple{
      field("source", &T::source),
      field("computeUnitLimit", &T::compute_unit_limit),
      field("recentBlockhash", &T::recent_blockhash),
      field("accountKeys", &T::account_keys),
      field("stepSigners", &T::step_signers),
      field("instructions", &T::instructions),
  };
};

template <>
struct platform::json::Record<rpc::UiRawBatchedTransactionMessages> {
  using T = rpc::UiRawBatchedTransactionMessages;
  static constexpr std::string_view name = "UiRawBatchedTransactionMessages";
  static constexpr auto fields = std::tuple{
      field("header", &T::header),
      field("recentBlockhash", &T::recent_blockhash),
      field("computeUnitPrice", &T::compute_unit_price),
      field("batchSignerIndexes", &T::batch_signer_indexes),
      field("accountKeys", &T::account_keys),
      field("steps", &T::steps),
  };
};

template <>
struct platform::json::Record<rpc::UiParsedBatchedTransactionMessages> {
  using T = rpc::UiParsedBatchedTransactionMessages;
  static constexpr std::string_view name = "UiParsedBatchedTransactionMessages";
  static constexpr auto fields = std::tuple{
      field("recentBlockhash", &T::recent_blockhash),
      field("computeUnitPrice", &T::compute_unit_price),
      field("batchSigners", &T::batch_signers),
      field("accountKeys", &T::account_keys),
      field("steps", &T::steps),
  };
};

template <>
struct platform::json::Record<rpc::EncodedBatchStepReference> {
  using T = rpc::EncodedBatchStepReference;
  static constexpr std::string_view name = "EncodedBatchStepReference";
  static constexpr auto fields = std::tuple{
      field("batchTransactionSignature", &T::batch_transaction_signature),
      field("batchStepIndex", &T::batch_step_index),
  };
};
