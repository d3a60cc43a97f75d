#pragma once

// One account key of a parsed transaction message (the "accountKeys" entries of parsed legacy and
// batched messages and of account lists):
//   {"pubkey": "...", "writable": true, "signer": false, "source": "lookupTable"}
// "source" is optional ("transaction" or "lookupTable", or the position 0 or 1); the array form
// needs all four places, the last one may be null. Not the account decoder's record of the same
// name, `rpc::account_decoder::ParsedAccount`.

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace rpc {

enum class ParsedAccountSource : std::uint8_t { Transaction, LookupTable };

struct ParsedAccount {
  std::string pubkey;  // base58 text, as sent
  bool writable = false;
  bool signer = false;
  std::optional<ParsedAccountSource> source;
};

}  // namespace rpc

// "transaction" or "lookupTable", or 0 or 1: "unknown variant `x`, expected `transaction` or
// `lookupTable`", "invalid value: integer `2`, expected variant index 0 <= i < 2", "invalid type:
// null, expected variant identifier".
template <>
struct platform::json::Reader<rpc::ParsedAccountSource> {
  static Result<rpc::ParsedAccountSource> read(Node node);
};

template <>
struct platform::json::Record<rpc::ParsedAccount> {
  using T = rpc::ParsedAccount;
  static constexpr std::string_view name = "ParsedAccount";
  static constexpr auto fields = std::tuple{
      field("pubkey", &T::pubkey),
      field("writable", &T::writable),
      field("signer", &T::signer),
      field("source", &T::source),
  };
};
