#pragma once

// The node's account record and its data forms:
//
//   {"lamports": 5, "data": ["AQ==", "base64"], "owner": "Tokenkeg...", "executable": false,
//    "rentEpoch": 18446744073709551615, "space": 1}
//
// "data" is an untagged choice tried in this order: a bare string (base58, `LegacyBinary`), a
// `ParsedAccount` (`Json`), a [text, encoding] pair (`Binary`); nothing else fits, and then the
// account fails with "data did not match any variant of untagged enum UiAccountData".

#include "ledger/debug_form.hpp"
#include "platform/http/message.hpp"
#include "platform/json/json.hpp"
#include "rpc/account.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rpc {

enum class UiAccountEncoding : std::uint8_t { Binary, Base58, Base64, JsonParsed, Base64Zstd };

// "binary", "base58", "base64", "jsonParsed", "base64+zstd".
[[nodiscard]] std::string_view wire_name(UiAccountEncoding encoding) noexcept;
// The wire name as a JSON string, as request configurations carry it.
[[nodiscard]] boost::json::value to_json(UiAccountEncoding encoding);

namespace account_decoder {

// Account data the node has interpreted itself ("jsonParsed"). Not the account-key entry of a
// parsed transaction message, `rpc::ParsedAccount`, which shares the name.
struct ParsedAccount {
  std::string program;
  boost::json::value parsed;  // as the node sent it, null included
  std::uint64_t space = 0;

  void append_debug(std::string& out) const;
};

}  // namespace account_decoder

// The longest base58 account data text decoded. Base58 decoding takes time growing with the square
// of the length and is only the legacy form of small accounts (the service asks for "base64+zstd"),
// so a longer text counts as undecodable rather than letting a peer stall a thread for minutes.
inline constexpr std::size_t kMaxBase58AccountDataText = 8192;

// What the accounts of one answer may decode to together. The answer itself may be as large as
// the HTTP body cap; its decoded data may not be larger, however well it compresses.
inline constexpr std::size_t kMaxDecodedAnswerBytes = platform::http::kDefaultMaxBodyBytes;

// The decoding budget of one answer, shared by its accounts.
struct DecodeBudget {
  std::size_t remaining = kMaxDecodedAnswerBytes;
};

struct UiAccountData {
  struct LegacyBinary {
    std::string text;  // base58
  };
  struct Json {
    account_decoder::ParsedAccount account;
  };
  struct Binary {
    std::string text;
    UiAccountEncoding encoding = UiAccountEncoding::Base64;
  };

  std::variant<LegacyBinary, Json, Binary> form;

  // The raw account bytes, or nothing when the form carries none ("jsonParsed", "binary", `Json`)
  // or the text does not decode. "base64+zstd" output is capped at kMaxDecompressedAccountData,
  // base58 text at kMaxBase58AccountDataText.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> decode() const;
  // The same for an answer to a request that asked for `requested`: data in another encoding does
  // not decode (the node was not asked for it), and the decoded bytes are taken from `budget`
  // (data that would exceed it does not decode).
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> decode(std::optional<UiAccountEncoding> requested,
                                                               DecodeBudget& budget) const;

  // `LegacyBinary("...")`, `Json(ParsedAccount { ... })`, `Binary("...", Base64)`.
  void append_debug(std::string& out) const;
};

struct UiAccount {
  std::uint64_t lamports = 0;
  UiAccountData data;
  std::string owner;  // base58 address text
  bool executable = false;
  std::uint64_t rent_epoch = 0;
  std::optional<std::uint64_t> space;

  // The account with its decoded data, or nothing when the data does not decode or the owner is
  // not an address. "space" is not carried over.
  [[nodiscard]] std::optional<Account> decode() const;
  // With the data decoded as `UiAccountData::decode(requested, budget)`.
  [[nodiscard]] std::optional<Account> decode(std::optional<UiAccountEncoding> requested, DecodeBudget& budget) const;

  void append_debug(std::string& out) const;
};

// Part of an account's data, asked for in a request; only ever written.
struct UiDataSliceConfig {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// {"offset":0,"length":32}
[[nodiscard]] boost::json::value to_json(const UiDataSliceConfig& slice);

// Debug forms: the bare variant name (`Base64Zstd`).
void append_debug(std::string& out, UiAccountEncoding encoding);

}  // namespace rpc

template <>
struct platform::json::Enum<rpc::UiAccountEncoding> {
  static constexpr std::string_view name = "UiAccountEncoding";
  static constexpr auto variants = std::tuple{
      unit_variant("binary", rpc::UiAccountEncoding::Binary),
      unit_variant("base58", rpc::UiAccountEncoding::Base58),
      unit_variant("base64", rpc::UiAccountEncoding::Base64),
      unit_variant("jsonParsed", rpc::UiAccountEncoding::JsonParsed),
      unit_variant("base64+zstd", rpc::UiAccountEncoding::Base64Zstd),
  };
};

template <>
struct platform::json::Record<rpc::account_decoder::ParsedAccount> {
  using T = rpc::account_decoder::ParsedAccount;
  static constexpr std::string_view name = "ParsedAccount";
  static constexpr auto fields = std::tuple{
      field("program", &T::program),
      field("parsed", &T::parsed),
      field("space", &T::space),
  };
};

// The `Binary` form: exactly [text, encoding name], the name also as {"base64": null}.
template <>
struct platform::json::Untagged<rpc::UiAccountData> {
  using T = rpc::UiAccountData;
  static Result<T> read_binary(Node node);

  static constexpr std::string_view name = "UiAccountData";
  static constexpr auto alternatives = std::tuple{
      alternative<std::string>([](std::string text) { return T{T::LegacyBinary{std::move(text)}}; }),
      alternative<rpc::account_decoder::ParsedAccount>(
          [](rpc::account_decoder::ParsedAccount account) { return T{T::Json{std::move(account)}}; }),
      alternative_reader(&read_binary),
  };
};

template <>
struct platform::json::Record<rpc::UiAccount> {
  using T = rpc::UiAccount;
  static constexpr std::string_view name = "UiAccount";
  static constexpr auto fields = std::tuple{
      field("lamports", &T::lamports),
      field("data", &T::data),
      field("owner", &T::owner),
      field("executable", &T::executable),
      field("rentEpoch", &T::rent_epoch),
      field("space", &T::space),
  };
};

template <>
struct fmt::formatter<rpc::UiAccount> : ledger::DebugOnlyFormatter<rpc::UiAccount> {};
