/*
 * Reports a fatal message and aborts, giving up on the message rather than on the abort when
 * memory or standard error fails.
 */
#include "ledger/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ledger {

void fatal(std::string_view message) noexcept {
  std::string line;
  try {
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
  } catch (...) {
    std::abort();
  }
  std::size_t written = 0;
  while (written < line.size()) {
    // A write may take only part of the line, so the next starts at the first unsent byte.
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  std::abort();
}

}  // namespace ledger
