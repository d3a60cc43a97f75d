#pragma once

#include <string>
#include <string_view>

namespace platform {

// The URL as it may appear in an error text or a log line: without user name and password, query
// and fragment, so that an API key carried in either never leaks ("https://u:p@host/rpc?key=k"
// gives "https://host/rpc"). Text that is not a URL is treated the same way: whatever stands
// before an "@" of its leading authority part and everything from the first "?" or "#" is dropped.
[[nodiscard]] std::string redact_url(std::string_view url);

}  // namespace platform
