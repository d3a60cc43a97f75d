#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ledger/debug_form.hpp"

namespace ledger {

// Base58 with the Bitcoin alphabet, most significant digit first, each leading zero byte written
// as one "1"; no padding, no checksum.

// Why a text does not decode.
struct Base58Error {
  enum class Kind : std::uint8_t {
    InvalidCharacter,  // a byte outside the alphabet (non-ASCII included) at `index`
    BufferTooSmall,    // the value needs more bytes than the destination holds
  };
  Kind kind;
  std::size_t index = 0;   // InvalidCharacter: position of the offending byte in the text
  unsigned char byte = 0;  // InvalidCharacter: the offending byte

  bool operator==(const Base58Error&) const = default;
};

// Number of characters the encoding of `size` bytes takes at most.
constexpr std::size_t base58_max_encoded_size(std::size_t size) noexcept { return size * 138 / 100 + 1; }

// Writes the encoding of `bytes` to `out` (which holds at least base58_max_encoded_size(n)
// characters) and returns the number of characters written.
std::size_t encode_base58_to(std::span<const std::uint8_t> bytes, char* out) noexcept;

// The encoding of `bytes` as a text.
std::string encode_base58(std::span<const std::uint8_t> bytes);

// Decodes `text` into `out`; returns the number of bytes the value takes (leading "1"
// characters count as zero bytes), or an error when a character is not in the alphabet or the
// value needs more than out.size() bytes.
std::expected<std::size_t, Base58Error> decode_base58_to(std::string_view text, std::span<std::uint8_t> out) noexcept;

// Decodes a text of any length.
std::expected<std::vector<std::uint8_t>, Base58Error> decode_base58(std::string_view text);

}  // namespace ledger

template <>
struct fmt::formatter<ledger::Base58Error> : ledger::DisplayDebugFormatter<ledger::Base58Error> {
  auto format(const ledger::Base58Error& e, format_context& ctx) const {
    using Kind = ledger::Base58Error::Kind;
    if (debug_form) {
      if (e.kind == Kind::InvalidCharacter)
        return fmt::format_to(ctx.out(), "InvalidCharacter {{ byte: {}, index: {} }}", e.byte, e.index);
      return fmt::format_to(ctx.out(), "BufferTooSmall");
    }
    if (e.kind == Kind::InvalidCharacter)
      return fmt::format_to(ctx.out(), "invalid base58 character (byte {:#04x}) at index {}", e.byte, e.index);
    return fmt::format_to(ctx.out(), "decoded value does not fit in the destination buffer");
  }
};
