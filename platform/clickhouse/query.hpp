#pragma once

#include "platform/error.hpp"

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::clickhouse {

// A statement template whose "?" placeholders are filled, left to right, with SQL literals. The
// values are written on our side (ClickHouse's HTTP interface takes the finished text); a bound text
// is never scanned again, so a "?" or a quote inside a value stays part of that value.
//
//   Query("INSERT INTO t (a, b) VALUES (?, ?)").bind("it's").bind(7).sql()
//     == "INSERT INTO t (a, b) VALUES ('it\\'s', 7)"
class Query {
 public:
  explicit Query(std::string_view sql_template);

  // A single-quoted string with backslashes and single quotes escaped.
  Query& bind(std::string_view text);
  Query& bind(const std::string& text) { return bind(std::string_view(text)); }
  Query& bind(const char* text) { return bind(std::string_view(text)); }
  // Integers in decimal.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Query& bind(T value) {
    if constexpr (std::is_signed_v<T>) {
      return bind_integer(static_cast<std::int64_t>(value));
    } else {
      return bind_unsigned(static_cast<std::uint64_t>(value));
    }
  }
  // Plain decimal notation, never an exponent: the shortest such text that reads back as `value`.
  Query& bind(double value);

  [[nodiscard]] std::size_t placeholders() const { return marks_.size(); }
  [[nodiscard]] std::size_t bound() const { return values_.size(); }

  // The finished statement; an error when the number of bound values is not the number of
  // placeholders.
  [[nodiscard]] std::expected<std::string, Error> sql() const;

 private:
  Query& bind_integer(std::int64_t value);
  Query& bind_unsigned(std::uint64_t value);

  std::string template_;
  std::vector<std::size_t> marks_;  // offsets of the placeholders in the template
  std::vector<std::string> values_;
};

// 'text' with \ and ' escaped by a backslash.
[[nodiscard]] std::string quote_string(std::string_view text);

// The shortest decimal text that reads back as `value`, in fixed notation ("250", "0.1",
// "0.0000001", "340282366920938463463374607431768211456"); "nan", "inf" and "-inf" as ClickHouse
// spells them.
[[nodiscard]] std::string float_literal(double value);

}  // namespace platform::clickhouse
