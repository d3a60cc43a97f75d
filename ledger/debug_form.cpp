#include "ledger/debug_form.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace ledger {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Code points written as \u{..}: control and format characters, separators other than the plain
// blank, private use and noncharacters. Sorted, not overlapping.
constexpr std::array<Range, 31> kNonPrintable{{
    {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},
    {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},
    {0x08e2, 0x08e2},   {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},
    {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},
    {0xe000, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff0, 0xfffb},
    {0xfffe, 0xffff},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f},
    {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0x1fffe, 0x1ffff}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f}, {0xefffe, 0xeffff}, {0xf0000, 0x10ffff},
}};

bool printable(char32_t c) {
  const auto it = std::upper_bound(kNonPrintable.begin(), kNonPrintable.end(), c,
                                   [](char32_t v, const Range& r) { return v < r.first; });
  return it == kNonPrintable.begin() || std::prev(it)->last < c;
}

// Decodes one UTF-8 sequence at the front of `s`; nothing for an invalid, overlong or surrogate
// sequence. `length` receives the number of bytes used.
std::optional<char32_t> decode(std::string_view s, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  std::size_t n;
  char32_t c;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  length = n;
  return c;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  while (!text.empty()) {
    std::size_t length = 1;
    const auto c = decode(text, length);
    if (!c) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else {
      switch (*c) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\n': out += "\\n"; break;
        case U'\0': out += "\\0"; break;
        default:
          if (printable(*c)) {
            out.append(text.substr(0, length));
          } else {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
          }
      }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

namespace detail {

void append_filled(std::string& out, std::string_view pattern, std::initializer_list<std::string_view> args) {
  auto arg = args.begin();
  for (;;) {
    const auto hole = pattern.find("{}");
    if (hole == std::string_view::npos || arg == args.end()) break;
    out.append(pattern.substr(0, hole));
    out.append(*arg++);
    pattern.remove_prefix(hole + 2);
  }
  out.append(pattern);
}

void abort_unit_without_payload(std::string_view type, std::string_view variant) {
  std::fprintf(stderr, "%.*s::%.*s carries data and must be built with its data\n",
               static_cast<int>(type.size()), type.data(), static_cast<int>(variant.size()), variant.data());
  std::abort();
}

}  // namespace detail
}  // namespace ledger
