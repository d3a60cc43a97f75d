#pragma once

// Debug forms of the node's JSON shapes, for log lines and error texts: records as
// `Name { field: value, ... }`, alternatives as `Name(value)`, optionals as `None` / `Some(value)`,
// lists as `[a, b]`, texts quoted, floats in their shortest form ("1.0", "1e-7") and stored JSON
// values as `Null`, `Bool(true)`, `Number(5)`, `String("x")`, `Array [...]`, `Object {"k": ...}`.

#include "ledger/debug_form.hpp"
#include "platform/json/json.hpp"

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace rpc::debug {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

void append_json(std::string& out, const boost::json::value& value);

template <class T>
void append(std::string& out, const T& value);

template <class T>
void append_list(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    append(out, values[i]);
  }
  out += ']';
}

template <class T>
void append(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += platform::json::float_text(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    ledger::append_debug_quoted(out, value);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    append_json(out, value);
  } else if constexpr (is_optional<T>::value) {
    if (!value) {
      out += "None";
    } else {
      out += "Some(";
      append(out, *value);
      out += ')';
    }
  } else if constexpr (requires { value.first; value.second; }) {
    out += '(';
    append(out, value.first);
    out += ", ";
    append(out, value.second);
    out += ')';
  } else if constexpr (requires { value.begin(); value.size(); }) {
    append_list(out, value);
  } else if constexpr (requires { value.append_debug(out); }) {
    value.append_debug(out);
  } else {
    append_debug(out, value);  // enumerations: a free function beside the type
  }
}

// `Name { a: 1, b: "x" }` built field by field.
class Struct {
 public:
  Struct(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T>
  Struct& field(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    append(out_, value);
    return *this;
  }
  void finish() {
    if (!first_) out_ += " }";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// `Name(a, b)`.
template <class... T>
void append_tuple(std::string& out, std::string_view name, const T&... values) {
  out += name;
  out += '(';
  bool first = true;
  ((out += first ? "" : ", ", first = false, append(out, values)), ...);
  out += ')';
}

// The debug form of anything above as a new text.
template <class T>
[[nodiscard]] std::string text(const T& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace rpc::debug
