/*
 * Turns a template and its bound values into one SQL text. The constructor records where each '?'
 * stands, each bind appends a finished literal, and sql() weaves the two lists together by
 * position. Binding too few or too many values shows only in sql(), which changes nothing and can
 * be called again.
 */
#include "platform/clickhouse/query.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace platform::clickhouse {

Query::Query(std::string_view sql_template) : template_(sql_template) {
  for (std::size_t i = 0; i < template_.size(); ++i) {
    // A '?' inside a quoted literal of the template counts as well; such text has to be bound as a
    // value.
    if (template_[i] == '?') marks_.push_back(i);
  }
  values_.reserve(marks_.size());
}

Query& Query::bind(std::string_view text) {
  values_.push_back(quote_string(text));
  return *this;
}

Query& Query::bind(double value) {
  values_.push_back(float_literal(value));
  return *this;
}

Query& Query::bind_integer(std::int64_t value) {
  values_.push_back(fmt::format("{}", value));
  return *this;
}

Query& Query::bind_unsigned(std::uint64_t value) {
  values_.push_back(fmt::format("{}", value));
  return *this;
}

std::expected<std::string, Error> Query::sql() const {
  if (values_.size() != marks_.size()) {
    return std::unexpected(Error(fmt::format("statement has {} placeholders but {} values were bound",
                                             marks_.size(), values_.size())));
  }
  std::size_t size = template_.size();
  for (const auto& v : values_) size += v.size();
  std::string out;
  out.reserve(size);
  std::size_t from = 0;
  for (std::size_t i = 0; i < marks_.size(); ++i) {
    // For "a=? b=?" with 7 and 8 the marks are 2 and 6: this copies "a=", then " b=" from offset
    // 3, and the tail from 7 is empty.
    out.append(template_, from, marks_[i] - from);
    out.append(values_[i]);
    from = marks_[i] + 1;
  }
  out.append(template_, from);
  return out;
}

std::string quote_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (const char c : text) {
    // The backslash needs escaping too, or a text ending in one would swallow the closing quote.
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string float_literal(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest fixed text that reads back exactly; the
  // largest double needs 309 digits, the smallest 1074 decimals after "0.".
  char buffer[1100];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // to_chars writes no terminating NUL, so the end comes from its result.
  return std::string(buffer, result.ptr);
}

}  // namespace platform::clickhouse
