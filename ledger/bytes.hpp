#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ledger {

// A read-only view of bytes: seeds, message data, instruction data.
using Bytes = std::span<const std::uint8_t>;

// The bytes of a text, without a terminator ("multichain" is 10 bytes).
inline Bytes bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace ledger
