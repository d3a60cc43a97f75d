#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// The standard reason phrase of a status code ("Not Found" for 404), if it has one.
[[nodiscard]] std::optional<std::string_view> reason_phrase(int status);

// A status as people read it: the code, a blank and the reason phrase ("404 Not Found"), or
// "<unknown status code>" in place of the phrase for a code without one ("599 <unknown status code>").
[[nodiscard]] std::string status_text(int status);

}  // namespace platform::http
