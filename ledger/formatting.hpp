#pragma once

#include <fmt/format.h>

namespace ledger {

// Base of the fmt formatters of ledger values: "{}" selects the display form and "{:?}" the debug
// form, the two texts every ledger value and error has.
struct DisplayDebugFormatter {
  bool debug = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format specifier");
    return it;
  }
};

}  // namespace ledger
