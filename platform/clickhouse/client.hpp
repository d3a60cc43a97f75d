#pragma once

#include "platform/clickhouse/query.hpp"
#include "platform/error.hpp"
#include "platform/http/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::clickhouse {

struct ClientSettings {
  // The server's HTTP interface ("http://host:8123"); a path names the database
  // ("http://host:8123/analytics").
  std::string url;
  // Sent as HTTP basic authentication, never in a URL. A password without a user is the
  // "default" user's.
  std::optional<std::string> user;
  std::optional<std::string> password;
  // Bounds each statement's whole exchange.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// Carried by the error of a statement the server answered with a status outside 2xx: the server
// is there and refused (or could not run) the statement. An error without it never reached an
// answer (no connection, a time-out, a connection lost).
struct ServerAnswer {
  int status = 0;
};

// A client of ClickHouse's HTTP interface: each statement is the body of one POST and its answer
// is read to the end. Safe to share between tasks: it holds nothing that a statement changes.
class Client {
 public:
  // Contacts nothing and cannot fail: a URL that cannot be used fails each statement instead.
  Client(http::Engine& engine, ClientSettings settings);

  // Runs one statement; the server's answer (empty for an INSERT) or what failed: the transport's
  // error, or "ClickHouse answered 404 Not Found: Code: 60, e.displayText() = ..." with the
  // server's own text (carrying a ServerAnswer).
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, Error>> execute(std::string sql) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, Error>> execute(const Query& query) const;

  // Where statements are posted (see `endpoint_url`), or why the URL cannot be used.
  [[nodiscard]] const std::expected<std::string, Error>& endpoint() const { return endpoint_; }

 private:
  http::Client http_;
  std::expected<std::string, Error> endpoint_;
  std::optional<std::string> authorization_;
};

// The address statements are posted to. A database named by the URL's path is passed as the
// `database` query parameter instead, which every server version honours (older ones ignore the
// path): "http://h:8123/analytics" gives "http://h:8123/?database=analytics". A `database`
// parameter already in the query wins over the path. Fails for text that is not an http or https
// URL and for a path of more than one segment; the error shows the URL without credentials.
[[nodiscard]] std::expected<std::string, Error> endpoint_url(std::string_view url);

// The value of an HTTP basic "Authorization" field for the user and password.
[[nodiscard]] std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace platform::clickhouse
