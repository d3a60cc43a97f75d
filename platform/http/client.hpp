#pragma once

#include "platform/http/engine.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace platform::http {

// What a client sets for each of its requests unless the request says otherwise.
struct ClientOptions {
  // Sent before the request's own fields; a request field of the same name replaces one.
  Headers default_headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::seconds> idle_timeout;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  HttpVersion version = HttpVersion::automatic;
};

// A cheap handle on the shared engine with settings of its own: build one per peer or per use.
// It must outlive the requests it makes, and the engine must outlive it.
class Client {
 public:
  explicit Client(Engine& engine, ClientOptions options = {}) : engine_(&engine), options_(std::move(options)) {}

  boost::asio::awaitable<std::expected<Response, HttpError>> get(std::string url, Headers headers = {}) const;
  boost::asio::awaitable<std::expected<Response, HttpError>> post(std::string url, std::string body,
                                                                  Headers headers = {}) const;
  boost::asio::awaitable<std::expected<Response, HttpError>> request(Request request) const;
  boost::asio::awaitable<std::expected<StreamedResponse, HttpError>> stream(Request request) const;

  // The request as it will be sent: the client's settings filled in where the request has none.
  [[nodiscard]] Request with_defaults(Request request) const;
  [[nodiscard]] const ClientOptions& options() const { return options_; }

 private:
  Engine* engine_;
  ClientOptions options_;
};

}  // namespace platform::http
