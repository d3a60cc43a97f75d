#pragma once

// The configuration objects of the node's methods, written as JSON objects whose members keep the
// order given here. An absent optional member is written as null, except a flattened commitment,
// which is left out when absent and is the one member "commitment" otherwise. The writers build in
// `storage` (a request's arena) when given one.

#include "ledger/commitment.hpp"
#include "rpc/ui_account.hpp"
#include "rpc/ui_transaction_encoding.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rpc {

// {"encoding", "dataSlice", "commitment" (flattened), "minContextSlot"}
struct RpcAccountInfoConfig {
  std::optional<UiAccountEncoding> encoding;
  std::optional<UiDataSliceConfig> data_slice;
  std::optional<ledger::CommitmentConfig> commitment;
  std::optional<std::uint64_t> min_context_slot;

  // Appends the members to `out` in their order.
  void add_members(boost::json::object& out) const;
};
[[nodiscard]] boost::json::value to_json(const RpcAccountInfoConfig& config, boost::json::storage_ptr storage = {});

// {"encoding", "commitment" (flattened), "maxSupportedTransactionVersion"}
struct RpcTransactionConfig {
  std::optional<UiTransactionEncoding> encoding;
  std::optional<ledger::CommitmentConfig> commitment;
  std::optional<std::uint8_t> max_supported_transaction_version;
};
[[nodiscard]] boost::json::value to_json(const RpcTransactionConfig& config, boost::json::storage_ptr storage = {});

// {"skipPreflight", "preflightCommitment", "encoding", "maxRetries", "minContextSlot"}, all five
// always written.
struct RpcSendTransactionConfig {
  bool skip_preflight = false;
  std::optional<ledger::CommitmentLevel> preflight_commitment;
  std::optional<UiTransactionEncoding> encoding;
  std::optional<std::size_t> max_retries;
  std::optional<std::uint64_t> min_context_slot;
};
[[nodiscard]] boost::json::value to_json(const RpcSendTransactionConfig& config, boost::json::storage_ptr storage = {});

// The bytes a memcmp filter compares, in one of three forms.
struct MemcmpEncodedBytes {
  struct Base58 {
    std::string text;
  };
  struct Base64 {
    std::string text;
  };
  struct Bytes {
    std::vector<std::uint8_t> bytes;
  };
  std::variant<Base58, Base64, Bytes> form;
};

// {"offset": n, "encoding": "base58" | "base64" | "bytes", "bytes": text or [n, ...]}
struct Memcmp {
  std::size_t offset = 0;
  MemcmpEncodedBytes bytes;

  static Memcmp new_raw_bytes(std::size_t offset, std::vector<std::uint8_t> bytes) {
    return Memcmp{offset, MemcmpEncodedBytes{MemcmpEncodedBytes::Bytes{std::move(bytes)}}};
  }
};

// {"dataSize": n}, {"memcmp": {...}} or "tokenAccountState".
struct RpcFilterType {
  struct DataSize {
    std::uint64_t size = 0;
  };
  struct TokenAccountState {};
  std::variant<DataSize, Memcmp, TokenAccountState> filter;
};
[[nodiscard]] boost::json::value to_json(const RpcFilterType& filter, boost::json::storage_ptr storage = {});

// {"filters", the four account members flattened, "withContext", "sortResults"}
struct RpcProgramAccountsConfig {
  std::optional<std::vector<RpcFilterType>> filters;
  RpcAccountInfoConfig account_config;
  std::optional<bool> with_context;
  std::optional<bool> sort_results;
};
[[nodiscard]] boost::json::value to_json(const RpcProgramAccountsConfig& config, boost::json::storage_ptr storage = {});

}  // namespace rpc
