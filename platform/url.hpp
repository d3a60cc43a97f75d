#pragma once

#include <string>
#include <string_view>

namespace platform {

// The URL as it may appear in an error text or a log line: its scheme, host and port only. User
// name and password, path, query and fragment are dropped, since an access key may ride in any of
// them ("https://u:p@host:8899/v2/key?api-key=k" gives "https://host:8899"). Never fails: text
// that does not begin with a scheme and "://" is not recognisably a URL and becomes
// "(unparseable URL)" rather than being shown (it may be a credential pasted in the wrong place).
[[nodiscard]] std::string redact_url(std::string_view url);

}  // namespace platform
