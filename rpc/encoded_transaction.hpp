#pragma once

// The getTransaction answer: a slot, the transaction with its status flattened into the same
// object, and the block time:
//
//   {"slot": 5, "transaction": ["AQAB...", "base64"], "meta": {...}, "version": "legacy",
//    "blockTime": 1700000000}
//
// Object form only ("invalid type: null, expected struct EncodedConfirmedTransactionWithStatusMeta"
// for a transaction the node does not know). "slot" and "blockTime" are read as they are met; the
// other members are read afterwards, from the buffered copy, as `EncodedTransactionWithStatusMeta`.
// "transaction" is an untagged choice (text, [text, encoding], `UiTransaction`, `UiAccountsList`)
// and so is its message: every error inside them surfaces as "data did not match any variant of
// untagged enum EncodedTransaction". The errors of "meta", "version" and the batch members reach
// the caller as their readers give them.

#include "ledger/commitment.hpp"
#include "ledger/message.hpp"
#include "ledger/message_json.hpp"
#include "platform/json/json.hpp"
#include "rpc/batched_message.hpp"
#include "rpc/parsed_account.hpp"
#include "rpc/transaction_status_meta.hpp"
#include "rpc/ui_instruction.hpp"
#include "rpc/ui_transaction_encoding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rpc {

enum class TransactionBinaryEncoding : std::uint8_t { Base58, Base64 };

struct UiParsedLegacyMessage {
  std::vector<ParsedAccount> account_keys;
  std::string recent_blockhash;
  std::vector<UiInstruction> instructions;
};

struct UiRawLegacyMessage {
  ledger::MessageHeader header;
  std::vector<std::string> account_keys;
  std::string recent_blockhash;
  std::vector<UiCompiledInstruction> instructions;
};

// Tried in this order: parsed legacy, raw legacy, parsed batched, raw batched.
struct UiMessage {
  std::variant<UiParsedLegacyMessage, UiRawLegacyMessage, UiParsedBatchedTransactionMessages,
               UiRawBatchedTransactionMessages>
      value;
};

struct UiTransaction {
  std::vector<std::string> signatures;
  UiMessage message;
};

struct UiAccountsList {
  std::vector<std::string> signatures;
  std::vector<ParsedAccount> account_keys;
};

struct EncodedTransaction {
  struct LegacyBinary {
    std::string text;
  };
  struct Binary {
    std::string text;
    TransactionBinaryEncoding encoding = TransactionBinaryEncoding::Base64;
  };
  struct Json {
    UiTransaction transaction;
  };
  struct Accounts {
    UiAccountsList list;
  };
  std::variant<LegacyBinary, Binary, Json, Accounts> value;
};

struct EncodedTransactionWithStatusMeta {
  EncodedTransaction transaction;
  std::optional<UiTransactionStatusMeta> meta;
  std::optional<ledger::TransactionVersion> version;
  std::optional<std::vector<UiTransactionStatusMeta>> batch_step_metas;
  std::optional<EncodedBatchStepReference> batch_step_reference;
};

struct EncodedConfirmedTransactionWithStatusMeta {
  std::uint64_t slot = 0;
  EncodedTransactionWithStatusMeta transaction;
  std::optional<std::int64_t> block_time;  // Unix seconds
};

}  // namespace rpc

// "base58" or "base64", or the position 0 or 1.
template <>
struct platform::json::Reader<rpc::TransactionBinaryEncoding> {
  static Result<rpc::TransactionBinaryEncoding> read(Node node);
};

template <>
struct platform::json::Record<rpc::UiParsedLegacyMessage> {
  using T = rpc::UiParsedLegacyMessage;
  static constexpr std::string_view name = "UiParsedLegacyMessage";
  static constexpr auto fields = std::tuple{
      field("accountKeys", &T::account_keys),
      field("recentBlockhash", &T::recent_blockhash),
      field("instructions", &T::instructions),
  };
};

template <>
struct platform::json::Record<rpc::UiRawLegacyMessage> {
  using T = rpc::UiRawLegacyMessage;
  static constexpr std::string_view name = "UiRawLegacyMessage";
  static constexpr auto fields = std::tuple{
      field("header", &T::header),
      field("accountKeys", &T::account_keys),
      field("recentBlockhash", &T::recent_blockhash),
      field("instructions", &T::instructions),
  };
};

template <>
struct platform::json::Untagged<rpc::UiMessage> {
  using T = rpc::UiMessage;
  static constexpr std::string_view name = "UiMessage";
  static constexpr auto alternatives = std::tuple{
      alternative<rpc::UiParsedLegacyMessage>([](rpc::UiParsedLegacyMessage m) { return T{std::move(m)}; }),
      alternative<rpc::UiRawLegacyMessage>([](rpc::UiRawLegacyMessage m) { return T{std::move(m)}; }),
      alternative<rpc::UiParsedBatchedTransactionMessages>(
          [](rpc::UiParsedBatchedTransactionMessages m) { return T{std::move(m)}; }),
      alternative<rpc::UiRawBatchedTransactionMessages>(
          [](rpc::UiRawBatchedTransactionMessages m) { return T{std::move(m)}; }),
  };
};

template <>
struct platform::json::Record<rpc::UiTransaction> {
  using T = rpc::UiTransaction;
  static constexpr std::string_view name = "UiTransaction";
  static constexpr auto fields = std::tuple{
      field("signatures", &T::signatures),
      field("message", &T::message),
  };
};

template <>
struct platform::json::Record<rpc::UiAccountsList> {
  using T = rpc::UiAccountsList;
  static constexpr std::string_view name = "UiAccountsList";
  static constexpr auto fields = std::tuple{
      field("signatures", &T::signatures),
      field("accountKeys", &T::account_keys),
  };
};

// The `Binary` form: exactly [text, "base58" | "base64"].
template <>
struct platform::json::Untagged<rpc::EncodedTransaction> {
  using T = rpc::EncodedTransaction;
  static Result<T> read_binary(Node node);

  static constexpr std::string_view name = "EncodedTransaction";
  static constexpr auto alternatives = std::tuple{
      alternative<std::string>([](std::string text) { return T{T::LegacyBinary{std::move(text)}}; }),
      alternative_reader(&read_binary),
      alternative<rpc::UiTransaction>([](rpc::UiTransaction t) { return T{T::Json{std::move(t)}}; }),
      alternative<rpc::UiAccountsList>([](rpc::UiAccountsList l) { return T{T::Accounts{std::move(l)}}; }),
  };
};

template <>
struct platform::json::Record<rpc::EncodedTransactionWithStatusMeta> {
  using T = rpc::EncodedTransactionWithStatusMeta;
  static constexpr std::string_view name = "EncodedTransactionWithStatusMeta";
  static constexpr auto fields = std::tuple{
      field("transaction", &T::transaction),
      field("meta", &T::meta),
      field("version", &T::version),
      field("batchStepMetas", &T::batch_step_metas),
      field("batchStepReference", &T::batch_step_reference),
  };
};

template <>
struct platform::json::Record<rpc::EncodedConfirmedTransactionWithStatusMeta> {
  using T = rpc::EncodedConfirmedTransactionWithStatusMeta;
  static constexpr std::string_view name = "EncodedConfirmedTransactionWithStatusMeta";
  static constexpr auto fields = std::tuple{
      field("slot", &T::slot),
      flattened(&T::transaction),
      field("blockTime", &T::block_time),
  };
};
