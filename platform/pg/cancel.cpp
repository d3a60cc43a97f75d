#include "platform/pg/cancel.hpp"

#include "platform/async/race.hpp"
#include "platform/pg/expiry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <libpq-fe.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace platform::pg {

namespace asio = boost::asio;

namespace {

// The CancelRequest's code in place of a protocol version: 1234 in the high half, 5678 below.
constexpr std::uint32_t kCancelRequestCode = (1234u << 16) | 5678u;

void put_be32(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

std::optional<std::int32_t> number(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

asio::awaitable<bool> cancel_now(asio::any_io_executor executor, CancelTarget target) {
  asio::generic::stream_protocol::endpoint endpoint(&target.address, target.length);
  asio::generic::stream_protocol::socket socket(executor);
  auto [connect_ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return false;

  std::array<unsigned char, 16> request{};
  put_be32(request.data(), 16);
  put_be32(request.data() + 4, kCancelRequestCode);
  put_be32(request.data() + 8, static_cast<std::uint32_t>(target.pid));
  put_be32(request.data() + 12, static_cast<std::uint32_t>(target.key));
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return false;

  // The server answers nothing; it closes the connection once it has signalled the backend.
  std::array<char, 64> ignored{};
  for (;;) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(ignored), asio::as_tuple(asio::use_awaitable));
    if (read_ec == asio::error::eof || read_ec == asio::error::connection_reset) co_return true;
    if (read_ec) co_return false;
  }
}

}  // namespace

std::optional<BackendKey> backend_key_in_trace(std::string_view trace) {
  // The last one counts: libpq may reach a host, get its key and go on to the next one (a
  // read-only server where the string asks for read-write).
  static constexpr std::string_view kLine = "B\t12\tBackendKeyData\t";
  std::optional<BackendKey> found;
  for (std::size_t at = trace.find(kLine); at != std::string_view::npos; at = trace.find(kLine, at + 1)) {
    if (at != 0 && trace[at - 1] != '\n') continue;
    std::string_view rest = trace.substr(at + kLine.size());
    rest = rest.substr(0, rest.find('\n'));
    const auto pid = number(rest);
    const auto key = pid ? number(rest) : std::nullopt;
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r')) rest.remove_suffix(1);
    found = key && rest.empty() ? std::optional<BackendKey>(BackendKey{*pid, *key}) : std::nullopt;
  }
  return found;
}

StartupTrace::StartupTrace(pg_conn* conn) : conn_(conn) {
  file_ = ::open_memstream(&buffer_, &size_);
  if (file_ == nullptr) return;
  PQtrace(conn_, file_);
  PQsetTraceFlags(conn_, PQTRACE_SUPPRESS_TIMESTAMPS);
}

StartupTrace::~StartupTrace() { (void)finish(); }

std::optional<BackendKey> StartupTrace::finish() {
  if (file_ == nullptr) return std::nullopt;
  PQuntrace(conn_);
  std::fclose(file_);
  file_ = nullptr;
  std::optional<BackendKey> key;
  if (buffer_ != nullptr) {
    key = backend_key_in_trace(std::string_view(buffer_, size_));
    ::explicit_bzero(buffer_, size_);
    std::free(buffer_);
    buffer_ = nullptr;
  }
  if (key && key->pid != PQbackendPID(conn_)) key.reset();
  return key;
}

std::optional<CancelTarget> cancel_target(pg_conn* conn, std::optional<BackendKey> key) {
  if (!key) return std::nullopt;
  CancelTarget target;
  target.length = sizeof(target.address);
  if (::getpeername(PQsocket(conn), reinterpret_cast<sockaddr*>(&target.address), &target.length) != 0) {
    return std::nullopt;
  }
  target.pid = key->pid;
  target.key = key->key;
  return target;
}

asio::awaitable<bool> send_cancel(asio::any_io_executor executor, CancelTarget target, std::chrono::milliseconds bound) {
  auto sent = co_await async::race(cancel_now(executor, target), expire_after(executor, bound));
  co_return sent.index() == 0 && std::get<0>(sent);
}

}  // namespace platform::pg
