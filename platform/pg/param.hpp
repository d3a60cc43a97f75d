#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform::pg {

// One bound value of a statement, sent in text form. Text goes untyped so that the server takes
// the type from the statement (text, varchar or any other type the text reads as); numbers and
// booleans carry their type so that a statement like `SELECT $1` keeps it.
class Param {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::int32_t, std::int64_t, double>;

  Param() = default;  // SQL NULL
  Param(std::nullopt_t) {}
  Param(std::nullptr_t) {}
  Param(std::string value) : value_(std::move(value)) {}
  Param(std::string_view value) : value_(std::string(value)) {}
  // Without this a string literal would pick the bool constructor.
  Param(const char* value) : value_(std::string(value)) {}
  template <std::same_as<bool> B>
  Param(B value) : value_(value) {}
  Param(std::int32_t value) : value_(value) {}
  Param(std::int64_t value) : value_(value) {}
  Param(double value) : value_(value) {}
  template <class T>
    requires std::constructible_from<Param, T>
  Param(const std::optional<T>& value) {
    if (value) *this = Param(*value);
  }

  [[nodiscard]] bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
  [[nodiscard]] const Value& value() const { return value_; }

  // The type sent with the value: 0 lets the server decide.
  [[nodiscard]] unsigned int type_oid() const;
  // The text form the server parses; empty for NULL.
  [[nodiscard]] std::string text() const;

 private:
  Value value_;
};

}  // namespace platform::pg
