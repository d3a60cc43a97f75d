#pragma once

// Standard base64 (RFC 4648 alphabet with "+" and "/") in its canonical padded form, as the ledger
// node writes account data and as transactions are sent to it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rpc {

// The bytes of `text`, or nothing unless `text` is canonical: a length that is a multiple of four,
// "=" padding exactly where the data ends, zero unused bits in the last data character, and no
// whitespace or URL-safe characters. The empty text gives no bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// The padded text of `bytes`.
[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace rpc
