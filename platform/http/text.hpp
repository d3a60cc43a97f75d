#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// A response body as text, in UTF-8. A byte-order mark (UTF-8, UTF-16LE, UTF-16BE) decides the
// encoding and is dropped; otherwise the "charset" parameter of the content type does, for the
// labels of UTF-8, UTF-16LE, UTF-16BE and windows-1252 (which covers ISO-8859-1 and US-ASCII, as
// browsers read them); anything else, or no charset, is read as UTF-8. Undecodable bytes become
// U+FFFD. Never fails.
[[nodiscard]] std::string body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace platform::http
