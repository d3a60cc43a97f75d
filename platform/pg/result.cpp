/*
 * Copies a libpq result into strings of its own and converts single cells to C++ types on demand.
 * The cells lie in one flat list, row after row, beside the column names and type oids. Decoding
 * checks the column's type, then NULL, then parses the text. Decoding errors name the column and
 * are returned, while an index out of range throws.
 */
#include "platform/pg/result.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <stdexcept>

namespace platform::pg {

namespace {

constexpr unsigned int bool_oid = 16;
constexpr unsigned int name_oid = 19;
constexpr unsigned int int8_oid = 20;
constexpr unsigned int int4_oid = 23;
constexpr unsigned int text_oid = 25;
constexpr unsigned int float8_oid = 701;
constexpr unsigned int unknown_oid = 705;
constexpr unsigned int bpchar_oid = 1042;
constexpr unsigned int varchar_oid = 1043;

// Used for error messages only, so it also names types that no decode accepts; an oid not listed
// is shown by number, as in "type oid 2951".
std::string type_name(unsigned int oid) {
  switch (oid) {
    case bool_oid: return "bool";
    case 17: return "bytea";
    case name_oid: return "name";
    case int8_oid: return "int8";
    case 21: return "int2";
    case int4_oid: return "int4";
    case text_oid: return "text";
    case 114: return "json";
    case 700: return "float4";
    case float8_oid: return "float8";
    case unknown_oid: return "unknown";
    case bpchar_oid: return "bpchar";
    case varchar_oid: return "varchar";
    case 1082: return "date";
    case 1114: return "timestamp";
    case 1184: return "timestamptz";
    case 1700: return "numeric";
    case 2950: return "uuid";
    case 3802: return "jsonb";
    default: return fmt::format("type oid {}", oid);
  }
}

// Matches exactly, without widening: an int4 column is refused for std::int64_t, and numeric is
// refused for double as well as for std::string, so such a column needs a cast in the statement.
template <class T>
bool accepts(unsigned int oid) {
  if constexpr (std::is_same_v<T, std::string>) {
    return oid == text_oid || oid == varchar_oid || oid == bpchar_oid || oid == name_oid ||
           oid == unknown_oid;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return oid == int4_oid;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return oid == int8_oid;
  } else if constexpr (std::is_same_v<T, bool>) {
    return oid == bool_oid;
  } else {
    static_assert(std::is_same_v<T, double>);
    return oid == float8_oid;
  }
}

// One name stands for all the types accepted: a string can be read from five of them, but the
// message says "text".
template <class T>
const char* wanted_name() {
  if constexpr (std::is_same_v<T, std::string>) return "text";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int4";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int8";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else return "float8";
}

// Gives nullopt for text that does not fit the type. Numbers must use up the whole text and stay
// in range: "12x" fails because parsing stops before the end, and "3000000000" fails as
// std::int32_t.
template <class T>
std::optional<T> parse(const std::string& text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return text;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (text == "t") return true;
    if (text == "f") return false;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, double>) {
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
  } else {
    T v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
  }
}

}  // namespace

namespace detail {

// `what` continues the sentence after the quoted column name, so it starts with a verb: column
// "id" has type text, not int4.
Error column_error(std::string_view column, std::string_view what) {
  return Error(fmt::format("column \"{}\" {}", column, what));
}

// Has three outcomes: an error, an empty optional for NULL, or the value. The type is checked
// before NULL, so a wrongly typed column fails on its first row even when that cell is NULL, not
// only once data turns up.
template <class T>
std::expected<std::optional<T>, Error> decode(const Result::Column& column,
                                              const std::optional<std::string>& value) {
  if (!accepts<T>(column.type_oid)) {
    return std::unexpected(column_error(
        column.name, fmt::format("has type {}, not {}", type_name(column.type_oid), wanted_name<T>())));
  }
  if (!value) return std::optional<T>();
  auto parsed = parse<T>(*value);
  if (!parsed) {
    return std::unexpected(
        column_error(column.name, fmt::format("holds \"{}\", which is not a {}", *value, wanted_name<T>())));
  }
  return parsed;
}

// The template's body is visible only here, so these instantiations are what other sources link
// against; a further T needs one here, and a branch in accepts, wanted_name and parse.
template std::expected<std::optional<std::string>, Error> decode<std::string>(
    const Result::Column&, const std::optional<std::string>&);
template std::expected<std::optional<std::int32_t>, Error> decode<std::int32_t>(
    const Result::Column&, const std::optional<std::string>&);
template std::expected<std::optional<std::int64_t>, Error> decode<std::int64_t>(
    const Result::Column&, const std::optional<std::string>&);
template std::expected<std::optional<bool>, Error> decode<bool>(
    const Result::Column&, const std::optional<std::string>&);
template std::expected<std::optional<double>, Error> decode<double>(
    const Result::Column&, const std::optional<std::string>&);

}  // namespace detail

// With 3 columns, column 1 of row 2 is cell 2 * 3 + 1 = 7. The column needs its own check because
// one too large would land in a later row; at() catches a row past the end.
const std::optional<std::string>& Row::raw(std::size_t column) const {
  if (column >= result_->columns_.size()) throw std::out_of_range("column index past the last column");
  return result_->cells_.at(index_ * result_->columns_.size() + column);
}

// Copies everything out and does not clear `result`, which remains the caller's to free.
Result Result::from(const pg_result* result) {
  auto* r = const_cast<PGresult*>(result);  // libpq's getters take a non-const pointer
  Result out;
  const int fields = PQnfields(r);
  const int rows = PQntuples(r);
  out.columns_.reserve(static_cast<std::size_t>(fields));
  for (int c = 0; c < fields; ++c) out.columns_.push_back(Column{PQfname(r, c), PQftype(r, c)});
  out.rows_ = static_cast<std::size_t>(rows);
  out.cells_.reserve(static_cast<std::size_t>(fields) * out.rows_);
  for (int row = 0; row < rows; ++row) {
    for (int c = 0; c < fields; ++c) {
      // Asked first because libpq returns an empty string for a NULL cell too, which would make it
      // look like an empty text.
      if (PQgetisnull(r, row, c)) {
        out.cells_.emplace_back();
      } else {
        out.cells_.emplace_back(std::string(PQgetvalue(r, row, c), static_cast<std::size_t>(PQgetlength(r, row, c))));
      }
    }
  }
  // libpq gives an empty string for commands that have no row count, and those report 0.
  const std::string_view affected = PQcmdTuples(r);
  std::uint64_t n = 0;
  if (!affected.empty()) std::from_chars(affected.data(), affected.data() + affected.size(), n);
  out.affected_ = n;
  return out;
}

// Compares names exactly, including case; when several columns share a name, the leftmost one is
// found.
std::optional<std::size_t> Result::column_index(std::string_view name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace platform::pg
