#pragma once

#include <string>
#include <string_view>

namespace platform {

// The bytes as UTF-8 text with every ill-formed sequence replaced: each maximal ill-formed subpart
// (a stray byte, a sequence cut short, an overlong or surrogate form) becomes one U+FFFD, and
// well-formed sequences are copied unchanged. Never fails.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
void append_utf8_lossy(std::string& out, std::string_view bytes);

// The UTF-8 form of U+FFFD.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace platform
