#include "platform/http/error.hpp"

namespace platform::http {

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::timeout: return "timeout";
    case HttpErrorKind::connect: return "connect";
    case HttpErrorKind::body_too_large: return "body too large";
    case HttpErrorKind::cancelled: return "cancelled";
    case HttpErrorKind::transport: return "transport";
  }
  return "transport";
}

std::string HttpError::debug() const {
  std::string escaped;
  escaped.reserve(message_.size());
  for (const char c : message_) {
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      default: escaped += c;
    }
  }
  return fmt::format("HttpError {{ kind: {}, message: \"{}\" }}", to_string(kind_), escaped);
}

}  // namespace platform::http
