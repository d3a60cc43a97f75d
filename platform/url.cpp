#include "platform/url.hpp"

#include <algorithm>

namespace platform {

namespace {

bool is_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
}

}  // namespace

std::string redact_url(std::string_view url) {
  // Query and fragment go first: an "@" or "://" inside them means nothing.
  url = url.substr(0, std::min(url.find('?'), url.find('#')));

  const auto sep = url.find("://");
  if (sep == std::string_view::npos || !is_scheme(url.substr(0, sep))) return "(unparseable URL)";
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, sep + 3));
  url.remove_prefix(sep + 3);
  const auto authority_end = std::min(url.find('/'), url.size());
  if (const auto at = url.substr(0, authority_end).rfind('@'); at != std::string_view::npos) {
    url.remove_prefix(at + 1);
  }
  out.append(url);
  return out;
}

}  // namespace platform
