#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// Header fields in the order they were given or received. Names compare without regard to case;
// a name may occur several times.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> fields) : fields_(fields) {}
  explicit Headers(std::vector<Header> fields) : fields_(std::move(fields)) {}

  void add(std::string name, std::string value);
  // Replaces every field of that name by one, at the place of the first.
  void set(std::string name, std::string value);
  // The value of the first field of that name.
  [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> find_all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return find(name).has_value(); }

  // The fields, taken out of a Headers that is not used again.
  [[nodiscard]] std::vector<Header> release() && { return std::move(fields_); }

  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Header> fields_;
};

// Header names compare without regard to ASCII case.
[[nodiscard]] bool same_name(std::string_view a, std::string_view b);

enum class Method { get, post };

enum class HttpVersion {
  automatic,              // HTTP/2 where TLS negotiates it, HTTP/1.1 otherwise
  http1_1,                // HTTP/1.1 only
  http2_prior_knowledge,  // HTTP/2 from the first byte, also without TLS
};

// A decoded body larger than this fails the request unless the caller sets its own cap.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{64} << 20;

struct Request {
  Method method = Method::get;
  // Only http and https; redirects are never followed.
  std::string url;
  // Sent as given. A POST without a content-type field goes without one.
  Headers headers;
  // The body of a POST.
  std::string body;
  // Bounds the whole exchange: connecting, sending and receiving the complete body, a streamed
  // body included. Unset: the client's setting, else no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // A pooled connection idle for longer is not reused but closed (whole seconds, at least 1).
  // Unset: the client's setting, else libcurl's default.
  std::optional<std::chrono::seconds> idle_timeout;
  // Cap on the decoded body, a streamed one included. Unset: the client's, else
  // kDefaultMaxBodyBytes.
  std::optional<std::size_t> max_body_bytes;
  // Unset: the client's setting, else automatic.
  std::optional<HttpVersion> version;

  static Request get(std::string url);
  static Request post(std::string url, std::string body);
  Request&& with_header(std::string name, std::string value) &&;
  Request&& with_timeout(std::chrono::milliseconds t) &&;
  Request&& with_idle_timeout(std::chrono::seconds t) &&;
  Request&& with_max_body_bytes(std::size_t cap) &&;
  Request&& with_version(HttpVersion v) &&;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // decoded (gzip, deflate, brotli, zstd)
};

}  // namespace platform::http
