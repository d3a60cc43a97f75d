/*
 * Renders a JSON value as debug text that names the type of each part, appending to the caller's
 * string. Arrays and objects call append_json again for their elements, so the recursion goes as
 * deep as the value is nested.
 */
#include "rpc/debug_form.hpp"

namespace rpc::debug {

// For example {"a":[1,null]} becomes Object {"a": Array [Number(1), Null]}, and an empty array
// becomes Array [].
void append_json(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "Null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "Bool(true)" : "Bool(false)"; return;
    case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "Number({})", value.get_int64()); return;
    case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "Number({})", value.get_uint64()); return;
    // A whole double keeps its fraction, so 1.0 shows as Number(1.0), distinct from the integer
    // Number(1).
    case boost::json::kind::double_: out += "Number(" + platform::json::float_text(value.get_double()) + ")"; return;
    case boost::json::kind::string:
      out += "String(";
      ledger::append_debug_quoted(out, value.get_string());
      out += ')';
      return;
    case boost::json::kind::array: {
      out += "Array [";
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ", ";
        first = false;
        append_json(out, element);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += "Object {";
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ", ";
        first = false;
        ledger::append_debug_quoted(out, member.key());
        out += ": ";
        append_json(out, member.value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace rpc::debug
