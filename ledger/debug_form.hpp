#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ledger {

// Appends `text` in its debug-quoted form: between double quotes, with `"` and `\` preceded by a
// backslash, tab, carriage return, line feed and NUL as \t, \r, \n and \0, and any other
// non-printable character as \u{hex}. Bytes that are not valid UTF-8 are written as \xNN, so the
// result is always valid UTF-8 on one line.
void append_debug_quoted(std::string& out, std::string_view text);
[[nodiscard]] std::string debug_quoted(std::string_view text);

// fmt support for a type with a display and a debug form: `{}` writes `append_display`, `{:?}`
// writes `append_debug`. Any other specifier is rejected (at compile time where fmt checks the
// format string).
template <class T>
struct DisplayDebugFormatter {
  bool debug_form = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug_form = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("expected {} or {:?}");
    return it;
  }

  template <class FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    std::string text;
    if (debug_form) {
      value.append_debug(text);
    } else {
      value.append_display(text);
    }
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

// fmt support for a type that has a debug form only: `{:?}` writes it, and so does `{}`, so that a
// message that names such an error never fails to format.
template <class T>
struct DebugOnlyFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("expected {} or {:?}");
    return it;
  }

  template <class FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    std::string text;
    value.append_debug(text);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

namespace detail {

// One row of an error enumeration's table: the variant, its name (which is also its debug form and
// its JSON name) and its display text, in which each "{}" stands for a payload.
template <class Kind>
struct VariantRow {
  Kind kind;
  std::string_view name;
  std::string_view text;
};

template <class Kind, std::size_t N>
constexpr bool rows_in_declaration_order(const std::array<VariantRow<Kind>, N>& rows) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].kind) != i) return false;
  }
  return true;
}

template <class Kind, std::size_t N>
constexpr std::array<std::string_view, N> row_names(const std::array<VariantRow<Kind>, N>& rows) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = rows[i].name;
  return names;
}

// Appends `pattern` with each "{}" replaced by the next of `args`.
void append_filled(std::string& out, std::string_view pattern, std::initializer_list<std::string_view> args);

// Stops the process: a variant with data was built without its data.
[[noreturn]] void abort_unit_without_payload(std::string_view type, std::string_view variant);

}  // namespace detail
}  // namespace ledger
