#pragma once

// The protocol's cancel request, sent without blocking. A statement the client gives up on keeps
// running on a live server (waiting for a lock, then committing) unless the server is asked to
// cancel it; dropping the connection alone does not stop it. libpq 15 offers only PQcancel,
// which blocks its thread until the server closes the request's connection: a stopped server
// holds it for ever. So the request (16 bytes on a connection of its own) is sent here, over
// Asio, within a bound.
//
// libpq 15 does not show the backend's secret key either; the one place it appears is the
// protocol trace of the connection's start-up (the BackendKeyData message), which `StartupTrace`
// records for the length of the connect and reads back.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

struct pg_conn;

namespace platform::pg {

// Where a cancel request goes and what it names: the address the connection reached (a pooler
// forwards the request to the server session it gave that connection) and the key data the server
// (or the pooler) sent at start-up.
struct CancelTarget {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::int32_t pid = 0;
  std::int32_t key = 0;
};

// The process id and secret key of a BackendKeyData line of a libpq protocol trace without
// timestamps ("B\t12\tBackendKeyData\t 7278 -679089013"); none when the trace has no such line.
struct BackendKey {
  std::int32_t pid = 0;
  std::int32_t key = 0;
};
std::optional<BackendKey> backend_key_in_trace(std::string_view trace);

// Records a connection's protocol trace from its start until `finish`, in memory only: the trace
// of a start-up holds the authentication exchange, so it is wiped before it is freed and never
// shown. Tracing stops at `finish` (or destruction), before the connection is used or closed.
class StartupTrace {
 public:
  explicit StartupTrace(pg_conn* conn);
  StartupTrace(const StartupTrace&) = delete;
  StartupTrace& operator=(const StartupTrace&) = delete;
  ~StartupTrace();

  // Stops tracing and reads the key; none when the trace could not be recorded or holds none, or
  // when its process id is not the connection's (a libpq whose trace reads otherwise).
  std::optional<BackendKey> finish();

 private:
  pg_conn* conn_;
  std::FILE* file_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
};

// The cancel target of an open connection: its peer's address and its key. None without a key,
// or when the socket's peer cannot be read.
std::optional<CancelTarget> cancel_target(pg_conn* conn, std::optional<BackendKey> key);

// How long a cancel request may take: connect, send, and the server's close, which says that it
// has passed the request on. A server that does not answer at all holds it this long and no more.
inline constexpr std::chrono::milliseconds kCancelBound{5000};

// Sends the cancel request and waits for the server to close the request's connection, at most
// `bound`: true once it did. False (no connection, no close within the bound): the statement may
// still be running.
boost::asio::awaitable<bool> send_cancel(boost::asio::any_io_executor executor, CancelTarget target,
                                         std::chrono::milliseconds bound = kCancelBound);

}  // namespace platform::pg
