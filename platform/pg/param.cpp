/*
 * Gives a bound value its type oid and its text through two visitors over the same variant, so a
 * type added to the variant has to be considered in both.
 */
#include "platform/pg/param.hpp"

#include <fmt/format.h>

#include <cmath>

namespace platform::pg {

namespace {
// Type oids of the server's built-in types (pg_type.dat).
constexpr unsigned int bool_oid = 16;
constexpr unsigned int int8_oid = 20;
constexpr unsigned int int4_oid = 23;
constexpr unsigned int float8_oid = 701;

struct TypeOf {
  unsigned int operator()(std::monostate) const { return 0; }
  unsigned int operator()(const std::string&) const { return 0; }
  unsigned int operator()(bool) const { return bool_oid; }
  unsigned int operator()(std::int32_t) const { return int4_oid; }
  unsigned int operator()(std::int64_t) const { return int8_oid; }
  unsigned int operator()(double) const { return float8_oid; }
};

struct TextOf {
  // The same text as for an empty string; only is_null() tells the two apart.
  std::string operator()(std::monostate) const { return {}; }
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(bool b) const { return b ? "t" : "f"; }
  std::string operator()(std::int32_t v) const { return fmt::format("{}", v); }
  std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
  std::string operator()(double v) const {
    // fmt would write "nan" and "inf"; these are the spellings the server prints and the ones
    // result parsing compares against.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    // fmt's default is the shortest text that reads back to the same double.
    return fmt::format("{}", v);
  }
};
}  // namespace

unsigned int Param::type_oid() const { return std::visit(TypeOf{}, value_); }

std::string Param::text() const { return std::visit(TextOf{}, value_); }

}  // namespace platform::pg
