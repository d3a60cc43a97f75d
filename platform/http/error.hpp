#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace platform::http {

enum class HttpErrorKind {
  timeout,         // the request's time-out ran out (connecting, sending or receiving)
  connect,         // no connection: name resolution, TCP connect or TLS handshake failed
  body_too_large,  // the decoded response body exceeded the request's cap
  cancelled,       // the awaiting operation was cancelled, or the engine shut down
  transport,       // any other failure: bad URL, refused protocol, broken connection, bad answer
};

// "timeout", "connect", "body too large", "cancelled", "transport".
[[nodiscard]] std::string_view to_string(HttpErrorKind kind);

// A failed HTTP exchange. The message names what failed and the URL without credentials or query,
// followed by libcurl's own description: "request timed out for url (http://127.0.0.1:8899/):
// Operation timed out after 100 milliseconds with 0 bytes received".
class HttpError {
 public:
  HttpError(HttpErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  [[nodiscard]] HttpErrorKind kind() const { return kind_; }
  // The display text.
  [[nodiscard]] const std::string& message() const { return message_; }
  // The debug form: HttpError { kind: timeout, message: "..." }.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const HttpError&, const HttpError&) = default;

 private:
  HttpErrorKind kind_;
  std::string message_;
};

}  // namespace platform::http

template <>
struct fmt::formatter<platform::http::HttpError> : fmt::formatter<std::string_view> {
  auto format(const platform::http::HttpError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
