#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ledger/debug_form.hpp"

namespace ledger {

// The compact-u16 length prefix of the transaction layout: 0 to 65535 in 1 to 3 bytes, least
// significant 7-bit group first, the high bit set on every byte but the last.
inline constexpr std::size_t kMaxCompactU16 = 0xFFFF;

// Bytes that the compact-u16 form of `value` takes, for value <= kMaxCompactU16.
constexpr std::size_t compact_u16_size(std::size_t value) noexcept { return value < 0x80 ? 1 : value < 0x4000 ? 2 : 3; }

// Writes the compact-u16 form of `value` (at most kMaxCompactU16) and returns the bytes written.
inline std::size_t write_compact_u16(std::size_t value, std::uint8_t* out) noexcept {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

// A count or length in the transaction layout above 65535: it cannot be written.
class EncodeError {
 public:
  [[nodiscard]] std::string display() const { return "length larger than u16"; }
  [[nodiscard]] std::string debug() const { return "LengthLargerThanU16"; }
  void append_display(std::string& out) const { out += "length larger than u16"; }
  void append_debug(std::string& out) const { out += "LengthLargerThanU16"; }

  friend constexpr bool operator==(EncodeError, EncodeError) = default;
};

}  // namespace ledger

template <>
struct fmt::formatter<ledger::EncodeError> : ledger::DisplayDebugFormatter<ledger::EncodeError> {};
