/*
 * Completes each request with the client's settings and hands it to the shared engine. get and
 * post first build a Request; like request and stream, they then go through with_defaults. That
 * merging happens when the method is called, before the returned awaitable is awaited.
 */
#include "platform/http/client.hpp"

#include <iterator>
#include <vector>

namespace asio = boost::asio;

namespace platform::http {

Request Client::with_defaults(Request request) const {
  if (!options_.default_headers.empty()) {
    std::vector<Header> merged;
    merged.reserve(options_.default_headers.size() + request.headers.size());
    for (const auto& h : options_.default_headers) {
      // Looks only at the request's own fields, so two defaults of the same name are both kept, or
      // both dropped.
      if (!request.headers.contains(h.name)) merged.push_back(h);
    }
    // Takes the fields out of the request, so it must follow the loop that looks names up in them.
    std::vector<Header> own = std::move(request.headers).release();
    merged.insert(merged.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    request.headers = Headers(std::move(merged));
  }
  // Only an absent value is filled in; with none in the options either, the engine gives libcurl
  // 0, meaning no time limit.
  if (!request.timeout) request.timeout = options_.timeout;
  if (!request.idle_timeout) request.idle_timeout = options_.idle_timeout;
  if (!request.max_body_bytes) request.max_body_bytes = options_.max_body_bytes;
  if (!request.version) request.version = options_.version;
  return request;
}

// Not coroutines of their own: the engine's takes the finished request by value, so these only
// hand it over (a frame less per request, and nothing of the client is used once it is made).
asio::awaitable<std::expected<Response, HttpError>> Client::get(std::string url, Headers headers) const {
  Request r = Request::get(std::move(url));
  r.headers = std::move(headers);
  return engine_->request(with_defaults(std::move(r)));
}

asio::awaitable<std::expected<Response, HttpError>> Client::post(std::string url, std::string body,
                                                                 Headers headers) const {
  Request r = Request::post(std::move(url), std::move(body));
  r.headers = std::move(headers);
  return engine_->request(with_defaults(std::move(r)));
}

asio::awaitable<std::expected<Response, HttpError>> Client::request(Request request) const {
  return engine_->request(with_defaults(std::move(request)));
}

asio::awaitable<std::expected<StreamedResponse, HttpError>> Client::stream(Request request) const {
  return engine_->stream(with_defaults(std::move(request)));
}

}  // namespace platform::http
