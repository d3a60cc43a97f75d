#pragma once

// Semantic Versioning 2.0.0 (https://semver.org): "major.minor.patch", an optional pre-release
// part after "-" and an optional build part after "+". The node reports its software version so.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rpc {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // the dot-separated identifiers after "-", without it; empty when absent
  std::string build;  // the identifiers after "+", without it; empty when absent

  // Strict parsing: decimal numbers without leading zeros that fit 64 bits; identifiers of ASCII
  // letters, digits and "-", none empty; numeric pre-release identifiers without leading zeros.
  // Errors read, for example, "unexpected end of input while parsing minor version number",
  // "invalid leading zero in patch version number", "unexpected character 'x' while parsing major
  // version number", "empty identifier segment in pre-release identifier".
  static std::expected<SemanticVersion, std::string> parse(std::string_view text);

  // "2.1.6", "1.0.0-rc.1+build.5".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

}  // namespace rpc
