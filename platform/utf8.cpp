#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace platform {

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  const std::size_t n = bytes.size();
  out.reserve(out.size() + n);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < n) {
    // Copy the run of ASCII at once: most text is nothing else.
    std::size_t ascii = i;
    while (ascii < n && at(ascii) < 0x80) ++ascii;
    out.append(bytes.substr(i, ascii - i));
    i = ascii;
    if (i == n) break;

    const std::uint8_t lead = at(i);
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      out.append(kReplacementCharacter);
      ++i;
      continue;
    }
    // The bytes that still fit a well-formed sequence make one replacement together; the byte
    // that breaks it is read again as the start of what follows.
    std::size_t j = i + 1;
    bool whole = true;
    for (std::size_t k = 1; k < length; ++k, ++j) {
      const std::uint8_t lo = k == 1 ? low : std::uint8_t{0x80};
      const std::uint8_t hi = k == 1 ? high : std::uint8_t{0xBF};
      if (j >= n || at(j) < lo || at(j) > hi) {
        whole = false;
        break;
      }
    }
    if (whole) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(kReplacementCharacter);
    }
    i = j;
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(out, bytes);
  return out;
}

}  // namespace platform
