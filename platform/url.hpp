#pragma once

#include <string>
#include <string_view>

namespace platform {

// The URL as it may appear in an error text or a log line: without user name and password, query
// and fragment, so that an API key carried in any of them never leaks
// ("https://u:p@host/rpc?key=k" gives "https://host/rpc"). Never fails: text that does not begin
// with a scheme and "://" is not recognisably a URL and becomes "(unparseable URL)" rather than
// being shown (it may be a credential pasted in the wrong place).
[[nodiscard]] std::string redact_url(std::string_view url);

}  // namespace platform
