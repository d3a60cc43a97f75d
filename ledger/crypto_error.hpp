/*
 * Holds one error kind as a small comparable value whose text forms all go through name(), so the
 * wording lives in one table.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ledger/debug_form.hpp"

namespace ledger {

// A failure of a cryptographic primitive. Display and debug are the variant name.
class CryptoError {
 public:
  enum class Kind : std::uint8_t {
    InvalidSecretKey,
    InvalidPubkey,
    InvalidMessage,
    InvalidSignature,
    InvalidRecoveryID,
    InvalidSignatureType,
    InvalidSignatureLength,
  };
  using enum Kind;
  // Sizes the table that name() indexes: a new enumerator needs this count raised and its name
  // added at the same position.
  static constexpr std::size_t kind_count = 7;

  // Implicit, so a bare enumerator can be returned where a CryptoError is expected.
  constexpr CryptoError(Kind kind) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string_view name() const noexcept;

  [[nodiscard]] std::string display() const { return std::string(name()); }
  [[nodiscard]] std::string debug() const { return std::string(name()); }
  void append_display(std::string& out) const { out += name(); }
  void append_debug(std::string& out) const { out += name(); }

  friend constexpr bool operator==(CryptoError, CryptoError) = default;

 private:
  Kind kind_;
};

}  // namespace ledger

template <>
struct fmt::formatter<ledger::CryptoError> : ledger::DisplayDebugFormatter<ledger::CryptoError> {};
