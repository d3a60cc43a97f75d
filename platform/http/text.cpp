/*
 * Turns the bytes of a response body into UTF-8 text. body_text settles the encoding first, then
 * hands the bytes left after any byte-order mark to one decoder. The UTF-16 and windows-1252
 * decoders work out code points and pass them to append_code_point, which does the UTF-8 encoding
 * for both; UTF-8 input goes to utf8_lossy instead. The functions keep no state between calls.
 */
#include "platform/http/text.hpp"

#include "platform/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform::http {

namespace {

enum class Encoding { utf8, utf16le, utf16be, windows1252 };

// Folds ASCII letters only, whatever the locale. The sizes must be compared first, because
// std::equal reads as many characters from `b` as `a` has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The value of the content type's charset parameter, unquoted.
std::optional<std::string_view> charset_of(std::string_view content_type) {
  // No semicolon means no parameters, and the loop is skipped.
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    const std::size_t next = content_type.find(';', at + 1);
    // For the last parameter `next` is npos, which substr takes as "to the end". In `text/html;
    // charset="utf-8"` the semicolon is at 9 and the parameter is all that follows it; the key is
    // trimmed to `charset` and the value unquoted to `utf-8`.
    const std::string_view param = content_type.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim(param.substr(0, eq)), "charset")) {
      std::string_view value = trim(param.substr(eq + 1));
      // Without the size test a lone quote would count as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return trim(value);
    }
    at = next;
  }
  return std::nullopt;
}

// The labels browsers give these encodings.
constexpr std::string_view kUtf16leLabels[] = {"csunicode", "iso-10646-ucs-2", "ucs-2",   "unicode",
                                               "unicodefeff", "utf-16",        "utf-16le"};
constexpr std::string_view kUtf16beLabels[] = {"unicodefffe", "utf-16be"};
constexpr std::string_view kWindows1252Labels[] = {
    "ansi_x3.4-1968", "ascii",    "cp1252",          "cp819", "csisolatin1", "ibm819",       "iso-8859-1",
    "iso-ir-100",     "iso8859-1", "iso88591",       "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
    "us-ascii",       "windows-1252", "x-cp1252"};

// A label found in no table, the empty one included, means UTF-8, so UTF-8's own labels need no
// table.
Encoding encoding_of_label(std::string_view label) {
  const auto in = [&](const auto& labels) {
    return std::any_of(std::begin(labels), std::end(labels), [&](std::string_view l) { return iequals(l, label); });
  };
  if (in(kUtf16leLabels)) return Encoding::utf16le;
  if (in(kUtf16beLabels)) return Encoding::utf16be;
  if (in(kWindows1252Labels)) return Encoding::windows1252;
  return Encoding::utf8;
}

// The first byte holds the length mark and the top bits, each later byte six more bits: U+20AC
// becomes E2 82 AC. Surrogates are not checked here; decode_utf16 replaces lone ones before it
// calls.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  const auto unit = [&](std::size_t i) {
    // Made unsigned first: where char is signed, a byte from 0x80 up would be negative and spoil
    // the combined unit.
    const auto a = static_cast<std::uint8_t>(bytes[i]);
    const auto b = static_cast<std::uint8_t>(bytes[i + 1]);
    return static_cast<std::uint32_t>(little_endian ? (b << 8) | a : (a << 8) | b);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const std::uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        const std::uint32_t low = unit(i);
        // The second unit is consumed only if it completes the pair. Otherwise it is decoded on
        // its own in the next round: D83D 0041 gives U+FFFD and then `A`.
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          append_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      out.append(kReplacementCharacter);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate with no high one before it.
      out.append(kReplacementCharacter);
    } else {
      append_code_point(out, u);
    }
  }
  if (i < bytes.size()) out.append(kReplacementCharacter);  // an odd byte at the end
  return out;
}

// windows-1252's bytes 0x80 to 0x9F; the other bytes are their own code points.
constexpr std::array<std::uint16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    // Byte 0x80 takes entry 0, U+20AC, while 0xE9 stays U+00E9. Each byte yields one code point,
    // so this decoder has no failure case.
    append_code_point(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : b);
  }
  return out;
}

}  // namespace

std::string body_text(std::string_view body, std::optional<std::string_view> content_type) {
  Encoding encoding = Encoding::utf8;
  // A mark outranks the content type even if that names another charset. It is removed so that it
  // does not show up as a character in the text.
  if (body.starts_with("\xEF\xBB\xBF")) {
    body.remove_prefix(3);
  } else if (body.starts_with("\xFF\xFE")) {
    body.remove_prefix(2);
    encoding = Encoding::utf16le;
  } else if (body.starts_with("\xFE\xFF")) {
    body.remove_prefix(2);
    encoding = Encoding::utf16be;
  } else if (content_type) {
    if (const auto charset = charset_of(*content_type)) encoding = encoding_of_label(*charset);
  }
  switch (encoding) {
    case Encoding::utf16le:
      return decode_utf16(body, true);
    case Encoding::utf16be:
      return decode_utf16(body, false);
    case Encoding::windows1252:
      return decode_windows1252(body);
    case Encoding::utf8:
      break;
  }
  return utf8_lossy(body);
}

}  // namespace platform::http
