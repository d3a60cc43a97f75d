/*
 * Table test for turning a response body into UTF-8 text, where a byte-order mark outranks the
 * content type's charset and UTF-8 is the fallback.
 */
#include "platform/http/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::http::body_text;

// Bodies with embedded zero bytes pass their length explicitly, or the string would stop at the
// first zero. In the UTF-16LE case, 3D D8 00 DE is the surrogate pair D83D DE00, which becomes one
// four-byte character. In the UTF-16BE case, the unpaired DC00 and the leftover byte 01 each
// become U+FFFD, with "h" kept between them.
TEST(HttpBodyText, DecodesByByteOrderMarkThenCharsetElseUtf8) {
  const struct {
    std::string_view name;
    std::string body;
    std::optional<std::string_view> content_type;
    std::string text;
  } cases[] = {
      {"no content type", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"no charset", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"utf-8, bad bytes replaced", "a\xFF", "text/plain; charset=utf-8", "a\xEF\xBF\xBD"},
      {"latin-1 label, any case, quoted", "caf\xE9", "text/plain; Charset=\"ISO-8859-1\"", "caf\xC3\xA9"},
      {"windows-1252 euro sign", "\x80 5", "text/plain;charset=windows-1252", "\xE2\x82\xAC 5"},
      {"an unknown charset reads as UTF-8", "caf\xC3\xA9", "text/plain; charset=klingon", "caf\xC3\xA9"},
      {"utf-16le by charset", std::string("h\0i\0", 4), "text/plain; charset=utf-16le", "hi"},
      {"utf-16be by charset", std::string("\0h\0i", 4), "text/plain; charset=UTF-16BE", "hi"},
      {"UTF-8 mark beats the charset", "\xEF\xBB\xBF" "caf\xC3\xA9", "text/plain; charset=latin1", "caf\xC3\xA9"},
      {"UTF-16LE mark", std::string("\xFF\xFE" "h\0=\xD8\x00\xDE", 8), "application/json",
       "h\xF0\x9F\x98\x80"},
      {"UTF-16BE mark, lone surrogate and odd byte", std::string("\xFE\xFF\xDC\x00\x00h\x01", 7), std::nullopt,
       "\xEF\xBF\xBDh\xEF\xBF\xBD"},
      {"empty", "", "application/json; charset=utf-16", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(body_text(c.body, c.content_type), c.text) << c.name;
}

}  // namespace
