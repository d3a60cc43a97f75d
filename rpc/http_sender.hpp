#pragma once

// The transport under the RPC client: one JSON-RPC 2.0 call to one ledger node over HTTP POST,
// answered with the node's "result" value or a client error.

#include "platform/http/client.hpp"
#include "platform/http/engine.hpp"
#include "rpc/client_error.hpp"
#include "rpc/rpc_request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace rpc {

// Totals of one sender's calls.
struct RpcTransportStats {
  // Calls that have ended, however they ended (a call retried after 429 counts once).
  std::uint64_t request_count = 0;
  // Their summed duration, from the start of `send` to its end, pauses included.
  std::chrono::nanoseconds elapsed_time{0};
  // The time they spent pausing after 429 answers.
  std::chrono::nanoseconds rate_limited_time{0};

  friend bool operator==(const RpcTransportStats&, const RpcTransportStats&) = default;
};

// The "result" of a call, unparsed, or what went wrong. The sender's errors never name the method
// (the client attaches it).
using SendResult = std::expected<boost::json::value, client_error::Error>;

// How the RPC client uses its transport. `params` may live in an arena of the caller's: a sender
// keeps nothing of it past the call. The answer's value carries its own storage.
class RpcSender {
 public:
  virtual ~RpcSender() = default;
  virtual boost::asio::awaitable<SendResult> send(RpcRequest request, boost::json::value params) = 0;
  [[nodiscard]] virtual RpcTransportStats get_transport_stats() const = 0;
  [[nodiscard]] virtual std::string url() const = 0;
};

// The sender over the shared HTTP engine. Any number of tasks may call `send` at once; each call
// backs off on its own. The sender, and the engine below it, must outlive every call.
//
// One call: take the next request id (0, 1, ... per sender), post the envelope
// {"jsonrpc":"2.0","id":N,"method":"...","params":...} with "content-type: application/json" and
// the "quorix-client" header, and
// - on 429, pause (Retry-After seconds when it is a plain number up to 119, else 500 ms) and send
//   again with the same id, at most 5 times;
// - on any other status outside 200-299, or a sixth 429, fail with an Http status error;
// - on 2xx, read the body as one JSON value; a JSON-RPC error object fails the call with its typed
//   RpcError, otherwise the "result" member (null when missing) is the answer.
// Transport failures and time-outs are not retried here.
class HttpSender final : public RpcSender {
 public:
  // `timeout` bounds each HTTP exchange (connecting, sending, the complete answer) and is also the
  // idle time after which pooled connections close. The URL is used unchanged for every request.
  HttpSender(platform::http::Engine& engine, std::string url, std::chrono::milliseconds timeout);
  static HttpSender new_with_timeout(platform::http::Engine& engine, std::string url,
                                     std::chrono::milliseconds timeout) {
    return HttpSender(engine, std::move(url), timeout);
  }
  HttpSender(const HttpSender&) = delete;
  HttpSender& operator=(const HttpSender&) = delete;

  // The client's one default header: "quorix-client" = "cpp/" and the client version ("cpp/2.1.6").
  [[nodiscard]] static platform::http::Headers default_headers();

  boost::asio::awaitable<SendResult> send(RpcRequest request, boost::json::value params) override;
  // A copy of the totals.
  [[nodiscard]] RpcTransportStats get_transport_stats() const override;
  [[nodiscard]] std::string url() const override { return url_; }

 private:
  class StatsUpdater;

  platform::http::Client client_;
  std::string url_;
  std::atomic<std::uint64_t> request_id_{0};
  mutable std::shared_mutex stats_mutex_;
  RpcTransportStats stats_;
};

// The pause after a 429 answer, from its first "retry-after" value: that many seconds when the
// value is an unsigned decimal number (an optional "+", then digits only) of at most 119, else
// 500 ms (no header, a date, "-5", "5.0", "120", an empty value, a number beyond 64 bits).
[[nodiscard]] std::chrono::milliseconds retry_after_pause(std::optional<std::string_view> retry_after);

}  // namespace rpc
