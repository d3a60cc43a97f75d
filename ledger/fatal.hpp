#pragma once

#include <string_view>

namespace ledger {

// Stops the process on a broken caller contract: writes `message` and a line feed to standard
// error in one write, then aborts. Only for limits that the service's own inputs never reach;
// anything that outside input can trigger returns an error value instead.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace ledger
