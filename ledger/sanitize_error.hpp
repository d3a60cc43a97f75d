#pragma once

#include "ledger/debug_form.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ledger {

// The error of structural checks on ledger data. Display is a fixed lower-case text, debug the
// variant name.
class SanitizeError {
 public:
  enum class Kind : std::uint8_t {
    IndexOutOfBounds,
    ValueOutOfBounds,
    InvalidValue,
    TooManyValues,
    InvalidActionAccountsOrdering,
  };
  using enum Kind;
  static constexpr std::size_t kind_count = 5;

  constexpr SanitizeError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  // The variant name, which is also the debug form.
  [[nodiscard]] std::string_view name() const;
  [[nodiscard]] std::string_view text() const;

  [[nodiscard]] std::string display() const { return std::string(text()); }
  [[nodiscard]] std::string debug() const { return std::string(name()); }
  void append_display(std::string& out) const { out += text(); }
  void append_debug(std::string& out) const { out += name(); }

  friend constexpr bool operator==(SanitizeError, SanitizeError) = default;

 private:
  Kind kind_;
};

}  // namespace ledger

template <>
struct fmt::formatter<ledger::SanitizeError> : ledger::DisplayDebugFormatter<ledger::SanitizeError> {};
