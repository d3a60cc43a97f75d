#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ledger/debug_form.hpp"

namespace ledger {

// Why a text is not a hash. It has no text of its own: the caller reports its own message.
enum class HashParseError : std::uint8_t { WrongSize, Invalid };

// A 32-byte SHA-256 digest; a transaction's recent blockhash. Text form: base58.
class Hash {
 public:
  static constexpr std::size_t kBytes = 32;
  static constexpr std::size_t kMaxBase58Length = 44;

  constexpr Hash() noexcept = default;
  constexpr explicit Hash(const std::array<std::uint8_t, kBytes>& bytes) noexcept : bytes_(bytes) {}

  static std::expected<Hash, HashParseError> from_str(std::string_view text) noexcept;

  constexpr const std::array<std::uint8_t, kBytes>& to_bytes() const noexcept { return bytes_; }
  constexpr std::span<const std::uint8_t, kBytes> bytes() const noexcept { return bytes_; }

  // The base58 text.
  std::string to_string() const;
  // Writes the base58 text into `out` (kMaxBase58Length characters) and returns its length.
  std::size_t write_as_base58(char* out) const noexcept;

  constexpr bool operator==(const Hash&) const noexcept = default;
  constexpr auto operator<=>(const Hash&) const noexcept = default;

 private:
  std::array<std::uint8_t, kBytes> bytes_{};
};

}  // namespace ledger

template <>
struct std::hash<ledger::Hash> {
  std::size_t operator()(const ledger::Hash& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.to_bytes().data(), sizeof v);
    return v;
  }
};

// Display and debug both print the base58 text.
template <>
struct fmt::formatter<ledger::Hash> : ledger::DisplayDebugFormatter<ledger::Hash> {
  auto format(const ledger::Hash& h, format_context& ctx) const {
    char text[ledger::Hash::kMaxBase58Length];
    const std::size_t n = h.write_as_base58(text);
    return std::copy(text, text + n, ctx.out());
  }
};

template <>
struct fmt::formatter<ledger::HashParseError> : ledger::DisplayDebugFormatter<ledger::HashParseError> {
  auto format(ledger::HashParseError e, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e == ledger::HashParseError::WrongSize ? "WrongSize" : "Invalid");
  }
};
