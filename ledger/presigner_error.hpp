#pragma once

#include <cstdint>
#include <string>

#include "ledger/debug_form.hpp"
#include "platform/error.hpp"

namespace ledger {

// A pre-generated signature that does not verify. One variant; no cause of its own.
class PresignerError {
 public:
  enum class Kind : std::uint8_t { VerificationFailure };
  using enum Kind;

  constexpr PresignerError(Kind kind = VerificationFailure) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string display() const { return "pre-generated signature cannot verify data"; }
  [[nodiscard]] std::string debug() const { return "VerificationFailure"; }
  void append_display(std::string& out) const { out += "pre-generated signature cannot verify data"; }
  void append_debug(std::string& out) const { out += "VerificationFailure"; }

  // The error as an error value: the display text as message, carrying this value.
  [[nodiscard]] platform::Error to_error() const { return platform::Error::typed(*this, display()); }

  friend constexpr bool operator==(PresignerError, PresignerError) = default;

 private:
  Kind kind_;
};

}  // namespace ledger

template <>
struct fmt::formatter<ledger::PresignerError> : ledger::DisplayDebugFormatter<ledger::PresignerError> {};
