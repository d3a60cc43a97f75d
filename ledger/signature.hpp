#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ledger/debug_form.hpp"
#include "ledger/signature_error.hpp"

namespace ledger {

// A 64-byte signature; the first one of a transaction identifies it. Text form: base58, display
// and debug alike.
class Signature {
 public:
  static constexpr std::size_t kBytes = 64;
  static constexpr std::size_t kMaxBase58Length = 88;

  constexpr Signature() noexcept = default;
  constexpr explicit Signature(const std::array<std::uint8_t, kBytes>& bytes) noexcept : bytes_(bytes) {}

  // InvalidTypedSignatureLength for more than 88 characters or a value other than 64 bytes;
  // Base58DecodeError for a character outside the alphabet or a value over 64 bytes.
  static std::expected<Signature, SignatureError> from_str(std::string_view text);

  constexpr const std::array<std::uint8_t, kBytes>& to_bytes() const noexcept { return bytes_; }
  constexpr std::span<const std::uint8_t, kBytes> bytes() const noexcept { return bytes_; }

  std::string to_string() const;
  // Writes the base58 text into `out` (kMaxBase58Length characters) and returns its length.
  std::size_t write_as_base58(char* out) const noexcept;

  constexpr bool operator==(const Signature&) const noexcept = default;

 private:
  std::array<std::uint8_t, kBytes> bytes_{};
};

}  // namespace ledger

template <>
struct std::hash<ledger::Signature> {
  std::size_t operator()(const ledger::Signature& s) const noexcept {
    std::size_t v;
    std::memcpy(&v, s.to_bytes().data(), sizeof v);
    return v;
  }
};

template <>
struct fmt::formatter<ledger::Signature> : ledger::DisplayDebugFormatter<ledger::Signature> {
  auto format(const ledger::Signature& s, format_context& ctx) const {
    char text[ledger::Signature::kMaxBase58Length];
    const std::size_t n = s.write_as_base58(text);
    return std::copy(text, text + n, ctx.out());
  }
};
