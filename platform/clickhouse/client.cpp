/*
 * Posts SQL statements to ClickHouse over HTTP and returns the body of a 2xx answer. The
 * constructor does the work common to all statements: it turns the configured URL into the address
 * to post to and builds the Authorization value. A statement given as a Query is rendered to text
 * first, then takes the same path as plain text. A URL that cannot be used is kept as an error and
 * returned to each statement before any request is made.
 */
#include "platform/clickhouse/client.hpp"

#include "platform/http/status.hpp"
#include "platform/peer_text.hpp"
#include "platform/url.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

namespace platform::clickhouse {

namespace {

// Setting bit 0x20 folds ASCII letters to lower case but also makes '@' equal to '`', so one side
// should be a word of letters only, as the schemes in endpoint_url are.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands: "50%" and "%zz" come out
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Formatted from the unsigned value, since a byte such as 0xE9 is negative where char is
      // signed; it becomes "%E9".
      out.append(fmt::format("%{:02X}", u));
    }
  }
  return out;
}

bool has_parameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    // Names are compared as written, without decoding, and a pair without '=' is all name:
    // "database" matches, "databases=x" does not.
    if (pair.substr(0, pair.find('=')) == name) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// The server's text, without the line feed it ends with.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

http::ClientOptions options_with_timeout(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  return options;
}

}  // namespace

std::expected<std::string, Error> endpoint_url(std::string_view url) {
  const std::string_view full = url;
  // The fragment is cut first, so a '/' or '?' behind the '#' is not taken for path or query.
  url = url.substr(0, url.find('#'));
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || !(iequals(url.substr(0, sep), "http") || iequals(url.substr(0, sep), "https"))) {
    return std::unexpected(Error(fmt::format("ClickHouse URL is not an http or https URL: {}", redact_url(full))));
  }
  const std::string_view scheme_and_authority = url.substr(0, std::min(url.find_first_of("/?", sep + 3), url.size()));
  std::string_view rest = url.substr(scheme_and_authority.size());
  const auto question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);

  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Checked before decoding, so an escaped slash stays part of the name: "/a%2Fb" is one database,
  // "/a/b" is refused.
  if (path.find('/') != std::string_view::npos) {
    return std::unexpected(
        Error(fmt::format("ClickHouse URL path must name one database: {}", redact_url(full))));
  }

  std::string out(scheme_and_authority);
  out.push_back('/');
  std::string params(query);
  if (!path.empty() && !has_parameter(query, "database")) {
    if (!params.empty()) params.push_back('&');
    // Decoded before it is encoded, or an escape already in the path would be escaped twice:
    // "my%20db" would become "my%2520db". With "/my%20db?x=1" the parameters end as
    // "x=1&database=my%20db".
    params.append("database=").append(percent_encode(percent_decode(path)));
  }
  if (!params.empty()) out.append("?").append(params);
  return out;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  std::string plain;
  // Room for the whole text up front: growing while appending could leave a piece of the password
  // in a freed buffer that the wipe below does not reach.
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  std::string encoded(sodium_base64_ENCODED_LEN(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(plain.data()),
                    plain.size(), sodium_base64_VARIANT_ORIGINAL);
  sodium_memzero(plain.data(), plain.size());
  // The encoded length counts libsodium's closing NUL, which must not enter the header: "a:b"
  // takes 5 bytes and leaves the 4 of "YTpi".
  encoded.resize(encoded.find('\0'));
  return "Basic " + encoded;
}

Client::Client(http::Engine& engine, ClientSettings settings)
    : http_(engine, options_with_timeout(settings.timeout)),
      endpoint_(endpoint_url(settings.url)) {
  if (settings.user || settings.password) {
    authorization_ = basic_authorization(settings.user.value_or("default"), settings.password.value_or(""));
  }
  // Must stay after the header value is built, which reads the password.
  if (settings.password) sodium_memzero(settings.password->data(), settings.password->size());
}

// The query is held by reference and rendered only once the coroutine is awaited, so it must live
// until then.
boost::asio::awaitable<std::expected<std::string, Error>> Client::execute(const Query& query) const {
  auto sql = query.sql();
  if (!sql) co_return std::unexpected(std::move(sql).error());
  co_return co_await execute(std::move(*sql));
}

boost::asio::awaitable<std::expected<std::string, Error>> Client::execute(std::string sql) const {
  if (!endpoint_) co_return std::unexpected(endpoint_.error());
  auto request = http::Request::post(*endpoint_, std::move(sql));
  request.headers.add("Content-Type", "text/plain; charset=utf-8");
  if (authorization_) request.headers.add("Authorization", *authorization_);
  auto response = co_await http_.request(std::move(request));
  if (!response) co_return std::unexpected(Error(response.error().message()));
  // Redirects count as refusals too. The attached ServerAnswer lets a caller tell this case from
  // the transport failure above, which carries none.
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(Error::typed(ServerAnswer{response->status},
                                           fmt::format("ClickHouse answered {}: {}", http::status_text(response->status),
                                                       cap_peer_text(trimmed(response->body)))));
  }
  co_return std::move(response->body);
}

}  // namespace platform::clickhouse
