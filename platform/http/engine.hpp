#pragma once

#include "platform/http/error.hpp"
#include "platform/http/message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace platform::http {

namespace detail {
struct Transfer;
struct Received;
class EngineCore;
}  // namespace detail

// The body of a streamed response, chunk by chunk as the transport delivers it. Dropping it before
// the end aborts the transfer and closes its connection.
class BodyStream {
 public:
  explicit BodyStream(std::shared_ptr<detail::Transfer> transfer);
  // A body that had all arrived with its head: read without the engine.
  explicit BodyStream(std::unique_ptr<detail::Received> received);
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  ~BodyStream();

  // The next decoded chunk in arrival order, or nullopt once the body is complete. An error (the
  // time-out, a broken connection, the body cap) ends the stream: later calls return it again.
  // Cancelling the wait aborts the whole transfer.
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next();

 private:
  std::shared_ptr<detail::Transfer> transfer_;
  std::unique_ptr<detail::Received> received_;
};

struct StreamedResponse {
  int status = 0;
  Headers headers;
  BodyStream body;
};

// libcurl's multi interface driven by Asio: an engine serves the HTTP users of one io_context (the
// service has one per side of its runtime) and pools their connections.
//
// Threads: the engine's state (the multi handle, its sockets and transfers) is touched only on the
// engine's own strand of the executor given; a request's easy handle is built on the caller's
// thread before it is handed over. Any thread may start requests, and every request completes on
// the awaiting coroutine's own executor (dispatched there once the engine's strand is left after
// the socket event that ended it, deferred there otherwise; never run inside a libcurl callback or
// while the engine's strand is held). A caller on the engine's io_context therefore never waits
// for another thread.
//
// Cancelling an awaiting coroutine (per-operation cancellation: a lost race, a time-out) removes
// its transfer at once and closes the connection. The cancellation slot is assigned when the
// request starts and cleared on the caller's executor before the caller resumes: the canceller
// must emit on that executor too, as the platform/async combinators do.
//
// The engine must be destroyed when no thread runs its strand any more (after the io_context has
// stopped); requests still pending then complete with `cancelled` if the io_context runs again.
class Engine {
 public:
  explicit Engine(boost::asio::any_io_executor executor);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One exchange with the complete decoded body.
  boost::asio::awaitable<std::expected<Response, HttpError>> request(Request request);

  // Completes once the response head is in; the body follows through `BodyStream`. The
  // request's time-out keeps running while the body streams.
  boost::asio::awaitable<std::expected<StreamedResponse, HttpError>> stream(Request request);

 private:
  std::shared_ptr<detail::EngineCore> core_;
};

}  // namespace platform::http
