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
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || !is_scheme(url.substr(0, sep))) return "(unparseable URL)";
  // The authority ends at the path, the query or the fragment; an "@" or "://" after it means
  // nothing. Of the authority only what follows the user information is shown.
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A host is a name, an IPv4 or a bracketed IPv6 address, and a port: anything else here means the
  // text is no URL, and it is not shown (it may be a connection string with a password in it).
  const bool host_like = std::all_of(authority.begin(), authority.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '%' || c == ':' || c == '[' || c == ']';
  });
  if (!host_like) return "(unparseable URL)";
  std::string out;
  out.reserve(sep + 3 + authority.size());
  out.append(url.substr(0, sep + 3));
  out.append(authority);
  return out;
}

}  // namespace platform
