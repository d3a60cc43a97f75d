/*
 * Parses a semantic version strictly and writes it back as text. SemanticVersion::parse drives a
 * Parser, a cursor over the text, through three dotted numbers, then an optional pre-release after
 * '-' and optional build metadata after '+'. The first failure ends the parse with a message
 * naming the part concerned. Whatever is left over at the end is an error too.
 */
#include "rpc/semantic_version.hpp"

#include <fmt/format.h>

#include <limits>

namespace rpc {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A character as the messages show it: printable ASCII between single quotes, anything else as
// its byte value.
std::string shown(char c) {
  // Without the cast a byte such as 0xc3 could be negative and would not print as "byte 0xc3".
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return c == '\'' ? std::string("'\\''") : fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", byte);
}

// The cursor only moves forward. peek() and skip() do no bounds check, so callers test at_end()
// first. The text is viewed, not copied, and must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<std::uint64_t, std::string> number(std::string_view what) {
    if (at_end()) return std::unexpected(fmt::format("unexpected end of input while parsing {}", what));
    if (!is_digit(peek())) {
      return std::unexpected(fmt::format("unexpected character {} while parsing {}", shown(peek()), what));
    }
    // A lone 0 is a valid number; "01" is not.
    if (peek() == '0' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) {
      return std::unexpected(fmt::format("invalid leading zero in {}", what));
    }
    std::uint64_t value = 0;
    while (!at_end() && is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, so `value` never wraps. With 1844674407370955161 read so far, a
      // digit 5 gives exactly the maximum and passes, while for a 6 the limit drops to
      // 1844674407370955160 and the number is refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return std::unexpected(fmt::format("value of {} exceeds u64::MAX", what));
      }
      value = value * 10 + digit;
      ++pos_;
    }
    return value;
  }

  // The dot between the number `before` and the number `next`.
  std::expected<void, std::string> dot(std::string_view before, std::string_view next) {
    // At the end of the text the message names the missing number; at a wrong character it names
    // the one just read. So "1" complains about the minor version, "1x2" about the 'x' after the
    // major.
    if (at_end()) return std::unexpected(fmt::format("unexpected end of input while parsing {}", next));
    if (peek() != '.') return std::unexpected(fmt::format("unexpected character {} after {}", shown(peek()), before));
    ++pos_;
    return {};
  }

  // Dot-separated identifiers up to `stop` (or the end).
  std::expected<std::string, std::string> identifiers(std::string_view what, bool numeric_rule, char stop) {
    const std::size_t start = pos_;
    for (;;) {
      const std::size_t segment = pos_;
      bool all_digits = true;
      while (!at_end() && peek() != '.' && peek() != stop) {
        if (!is_identifier_char(peek())) {
          return std::unexpected(fmt::format("unexpected character {} while parsing {}", shown(peek()), what));
        }
        all_digits = all_digits && is_digit(peek());
        ++pos_;
      }
      const std::size_t length = pos_ - segment;
      // Catches "1.0.0-", "a..b" and a trailing dot, which starts one more segment with nothing in
      // it.
      if (length == 0) return std::unexpected(fmt::format("empty identifier segment in {}", what));
      // Only purely numeric segments are held to this: "01" fails, while "0" and "01a" pass.
      if (numeric_rule && all_digits && length > 1 && text_[segment] == '0') {
        return std::unexpected(fmt::format("invalid leading zero in {}", what));
      }
      // `stop` is left unread for the caller to examine.
      if (at_end() || peek() == stop) break;
      ++pos_;  // the dot
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }
  [[nodiscard]] char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  Parser p(text);
  SemanticVersion v;

  auto major = p.number("major version number");
  if (!major) return std::unexpected(std::move(major.error()));
  if (auto dot = p.dot("major version number", "minor version number"); !dot) {
    return std::unexpected(std::move(dot.error()));
  }
  auto minor = p.number("minor version number");
  if (!minor) return std::unexpected(std::move(minor.error()));
  if (auto dot = p.dot("minor version number", "patch version number"); !dot) {
    return std::unexpected(std::move(dot.error()));
  }
  auto patch = p.number("patch version number");
  if (!patch) return std::unexpected(std::move(patch.error()));
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;

  // Only the character right after the patch number opens a pre-release, so the hyphen in
  // "1.0.0+a-b" belongs to the build metadata.
  if (!p.at_end() && p.peek() == '-') {
    p.skip();
    auto pre = p.identifiers("pre-release identifier", true, '+');
    if (!pre) return std::unexpected(std::move(pre.error()));
    v.pre = std::move(*pre);
  }
  if (!p.at_end() && p.peek() == '+') {
    p.skip();
    // Build metadata runs to the end of the text and may hold segments like "001". A second '+' is
    // refused as an unexpected character.
    auto build = p.identifiers("build metadata", false, '\0');
    if (!build) return std::unexpected(std::move(build.error()));
    v.build = std::move(*build);
  }
  if (!p.at_end()) {
    const std::string_view after = !v.build.empty() ? "build metadata"
                                   : !v.pre.empty() ? "pre-release identifier"
                                                    : "patch version number";
    return std::unexpected(fmt::format("unexpected character {} after {}", shown(p.peek()), after));
  }
  return v;
}

// An empty field means the part is absent, as parse never accepts an empty one. Since leading
// zeros in numbers are refused, any text parse accepts comes back unchanged.
std::string SemanticVersion::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

}  // namespace rpc
