#pragma once

// Instructions of a transaction as the node reports them, in the message and in the inner
// instructions of a status meta:
//
//   {"programIdIndex": 2, "accounts": [0, 1], "data": "3Bxs", "stackHeight": null}     Compiled
//   {"program": "tok", "programId": "...", "parsed": {...}}                           Parsed(Parsed)
//   {"programId": "...", "accounts": ["...", "..."], "data": "3Bxs"}                  Parsed(PartiallyDecoded)
//
// `UiInstruction` tries `UiCompiledInstruction`, then `UiParsedInstruction`, which tries
// `ParsedInstruction`, then `UiPartiallyDecodedInstruction`; when nothing reads, "data did not match
// any variant of untagged enum UiInstruction". Each record also comes as an array of its four
// values; the absent stack height still needs its null there.

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rpc {

struct UiCompiledInstruction {
  std::uint8_t program_id_index = 0;
  std::vector<std::uint8_t> accounts;
  std::string data;  // as the node encodes it
  std::optional<std::uint32_t> stack_height;

  void append_debug(std::string& out) const;
};

struct ParsedInstruction {
  std::string program;
  std::string program_id;
  boost::json::value parsed;  // as the node sent it, null included
  std::optional<std::uint32_t> stack_height;

  void append_debug(std::string& out) const;
};

struct UiPartiallyDecodedInstruction {
  std::string program_id;
  std::vector<std::string> accounts;
  std::string data;
  std::optional<std::uint32_t> stack_height;

  void append_debug(std::string& out) const;
};

struct UiParsedInstruction {
  std::variant<ParsedInstruction, UiPartiallyDecodedInstruction> value;

  // `Parsed(ParsedInstruction { ... })` or `PartiallyDecoded(UiPartiallyDecodedInstruction { ... })`.
  void append_debug(std::string& out) const;
};

struct UiInstruction {
  std::variant<UiCompiledInstruction, UiParsedInstruction> value;

  // `Compiled(UiCompiledInstruction { ... })` or `Parsed(Parsed(...))`.
  void append_debug(std::string& out) const;
};

}  // namespace rpc

template <>
struct platform::json::Record<rpc::UiCompiledInstruction> {
  using T = rpc::UiCompiledInstruction;
  static constexpr std::string_view name = "UiCompiledInstruction";
  static constexpr auto fields = std::tuple{
      field("programIdIndex", &T::program_id_index),
      field("accounts", &T::accounts),
      field("data", &T::data),
      field("stackHeight", &T::stack_height),
  };
};

template <>
struct platform::json::Record<rpc::ParsedInstruction> {
  using T = rpc::ParsedInstruction;
  static constexpr std::string_view name = "ParsedInstruction";
  static constexpr auto fields = std::tuple{
      field("program", &T::program),
      field("programId", &T::program_id),
      field("parsed", &T::parsed),
      field("stackHeight", &T::stack_height),
  };
};

template <>
struct platform::json::Record<rpc::UiPartiallyDecodedInstruction> {
  using T = rpc::UiPartiallyDecodedInstruction;
  static constexpr std::string_view name = "UiPartiallyDecodedInstruction";
  static constexpr auto fields = std::tuple{
      field("programId", &T::program_id),
      field("accounts", &T::accounts),
      field("data", &T::data),
      field("stackHeight", &T::stack_height),
  };
};

template <>
struct platform::json::Untagged<rpc::UiParsedInstruction> {
  using T = rpc::UiParsedInstruction;
  static constexpr std::string_view name = "UiParsedInstruction";
  static constexpr auto alternatives = std::tuple{
      alternative<rpc::ParsedInstruction>([](rpc::ParsedInstruction i) { return T{std::move(i)}; }),
      alternative<rpc::UiPartiallyDecodedInstruction>(
          [](rpc::UiPartiallyDecodedInstruction i) { return T{std::move(i)}; }),
  };
};

template <>
struct platform::json::Untagged<rpc::UiInstruction> {
  using T = rpc::UiInstruction;
  static constexpr std::string_view name = "UiInstruction";
  static constexpr auto alternatives = std::tuple{
      alternative<rpc::UiCompiledInstruction>([](rpc::UiCompiledInstruction i) { return T{std::move(i)}; }),
      alternative<rpc::UiParsedInstruction>([](rpc::UiParsedInstruction i) { return T{std::move(i)}; }),
  };
};
