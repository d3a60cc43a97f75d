/*
 * Backs the text forms of error types with quoting, the filling of "{}" placeholders and a process
 * abort for a variant built without its data.
 */
#include "ledger/debug_form.hpp"

#include "platform/json/json.hpp"

#include <cstdio>
#include <cstdlib>

namespace ledger {

// One escaper for every debug form: the JSON readers describe found strings with the same one.
void append_debug_quoted(std::string& out, std::string_view text) { platform::json::append_debug_quoted(out, text); }

std::string debug_quoted(std::string_view text) { return platform::json::debug_quoted(text); }

namespace detail {

void append_filled(std::string& out, std::string_view pattern, std::initializer_list<std::string_view> args) {
  auto arg = args.begin();
  for (;;) {
    const auto hole = pattern.find("{}");
    // Either side may run out first: "a {} b {}" with the one argument "x" gives "a x b {}", and
    // surplus arguments are ignored.
    if (hole == std::string_view::npos || arg == args.end()) break;
    out.append(pattern.substr(0, hole));
    out.append(*arg++);
    pattern.remove_prefix(hole + 2);
  }
  out.append(pattern);
}

void abort_unit_without_payload(std::string_view type, std::string_view variant) {
  // A view need not end in NUL, so each is printed with its length.
  std::fprintf(stderr, "%.*s::%.*s carries data and must be built with its data\n",
               static_cast<int>(type.size()), type.data(), static_cast<int>(variant.size()), variant.data());
  std::abort();
}

}  // namespace detail
}  // namespace ledger
