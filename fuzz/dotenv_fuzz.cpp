// .env files: every entry read has a valid name and a value without NUL, and reading the entries
// written back in double quotes gives the same entries.

#include "fuzz/fuzz_support.hpp"
#include "platform/config/dotenv.hpp"

namespace {

std::string double_quoted(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (const char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = platform::config::parse_dotenv(fuzz::text_of(data, size));
  std::string written;
  for (const auto& entry : entries) {
    FUZZ_CHECK(valid_name(entry.name));
    FUZZ_CHECK(entry.value.find('\0') == std::string::npos);
    written += entry.name + "=" + double_quoted(entry.value) + "\n";
  }
  FUZZ_CHECK(platform::config::parse_dotenv(written) == entries);
  return 0;
}
