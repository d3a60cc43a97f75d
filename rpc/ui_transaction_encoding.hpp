#pragma once

// The encoding a transaction request asks for; written into request configurations and shown in
// messages as its word ("base64").

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace rpc {

enum class UiTransactionEncoding : std::uint8_t { Binary, Base64, Base58, Json, JsonParsed };

// "binary", "base64", "base58", "json", "jsonParsed".
[[nodiscard]] std::string_view wire_name(UiTransactionEncoding encoding) noexcept;
// The word as a JSON string.
[[nodiscard]] boost::json::value to_json(UiTransactionEncoding encoding);

}  // namespace rpc

// `{}` writes the word without quotes.
template <>
struct fmt::formatter<rpc::UiTransactionEncoding> : fmt::formatter<std::string_view> {
  auto format(rpc::UiTransactionEncoding encoding, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rpc::wire_name(encoding), ctx);
  }
};
