/*
 * Sends JSON-RPC requests by HTTP POST and gives back the result member or a typed error. send
 * builds the request text once, posts it, and on a 2xx status collects the body, parses it and
 * lets answer_of choose between result and error. A 429 status waits for the pause that
 * retry_after_pause derives from the response header and posts again, while other statuses end the
 * call. A StatsUpdater that lives as long as the call adds its times to totals guarded by
 * stats_mutex_.
 */
#include "rpc/http_sender.hpp"

#include "platform/json/parse.hpp"
#include "platform/log/log.hpp"
#include "platform/url.hpp"
#include "rpc/client_error_object.hpp"
#include "rpc/version.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <mutex>
#include <utility>

namespace rpc {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "quorix_rpc_client::http_sender";
// Counts retries after the first attempt, so one call makes at most six attempts.
constexpr int kMaxRateLimitRetries = 5;
constexpr auto kDefaultRateLimitPause = 500ms;
// The longest pause a server can ask for; a larger value gets the default pause and is not clamped
// to this.
constexpr std::uint64_t kMaxRetryAfterSeconds = 119;

// A response head as the debug line shows it; the URL without credentials or query.
struct ResponseDebug {
  const std::string& url;
  const http::StreamedResponse& response;

  void append_debug(std::string& out) const {
    out += "Response { url: ";
    ledger::append_debug_quoted(out, platform::redact_url(url));
    fmt::format_to(std::back_inserter(out), ", status: {}, headers: {{", response.status);
    bool first = true;
    for (const auto& header : response.headers) {
      out += first ? "" : ", ";
      first = false;
      ledger::append_debug_quoted(out, header.name);
      out += ": ";
      ledger::append_debug_quoted(out, header.value);
    }
    out += "} }";
  }
};

// A duration in its debug form: "500ms", "7s", "1.5s", "0ns".
struct DurationDebug {
  std::chrono::nanoseconds value;

  void append_debug(std::string& out) const {
    // A negative duration shows as 0ns.
    const auto ns = static_cast<std::uint64_t>(value.count() < 0 ? 0 : value.count());
    const auto write = [&](std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
      fmt::format_to(std::back_inserter(out), "{}", whole);
      if (fraction != 0) {
        // Padding to the unit's width keeps leading zeros: 1050 ms leaves the fraction 50000000,
        // padded to 050000000 and trimmed to 05, which gives 1.05s. The fraction is not zero here,
        // so the trimming loop stops at a digit.
        auto text = fmt::format("{:0{}}", fraction, digits);
        while (text.back() == '0') text.pop_back();
        out += '.';
        out += text;
      }
      out += unit;
    };
    if (ns >= 1'000'000'000) {
      write(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    } else if (ns >= 1'000'000) {
      write(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    } else if (ns >= 1'000) {
      write(ns / 1'000, ns % 1'000, 3, "µs");
    } else {
      write(ns, 0, 0, "ns");
    }
  }
};

SendResult fail(client_error::HttpError error) { return std::unexpected(client_error::Error(std::move(error))); }

// The answer of a 2xx body: the "result" member, or the error its "error" object stands for.
SendResult answer_of(boost::json::value body) {
  // A bare null body counts as a null result, as does an object without a result member.
  if (body.is_null()) return boost::json::value();
  auto* object = body.if_object();
  if (object == nullptr) {
    return fail(client_error::HttpError::from_body(platform::json::wrong_type(body, "a JSON-RPC response object")));
  }
  // An error member that is null or not an object is ignored and the result decides; an error
  // object wins over a result beside it.
  if (const auto* error = object->if_contains("error"); error != nullptr && error->is_object()) {
    return std::unexpected(client_error::Error(client_error::rpc_error_from_object(*error)));
  }
  auto* result = object->if_contains("result");
  if (result == nullptr) return boost::json::value();
  return std::move(*result);
}

}  // namespace
}  // namespace rpc

template <>
struct fmt::formatter<rpc::ResponseDebug> : ledger::DebugOnlyFormatter<rpc::ResponseDebug> {};
template <>
struct fmt::formatter<rpc::DurationDebug> : ledger::DebugOnlyFormatter<rpc::DurationDebug> {};

namespace rpc {

// Adds one finished call to the totals when the call ends, whichever way: returned, failed, or
// dropped by a caller that stopped waiting.
class HttpSender::StatsUpdater {
 public:
  explicit StatsUpdater(HttpSender& sender) : sender_(sender), start_(std::chrono::steady_clock::now()) {}
  StatsUpdater(const StatsUpdater&) = delete;
  StatsUpdater& operator=(const StatsUpdater&) = delete;
  // The updater lives in the coroutine frame of send, so destroying a suspended call runs this
  // too; the sender must therefore outlive its calls.
  ~StatsUpdater() {
    const auto elapsed = std::max(std::chrono::steady_clock::now() - start_, std::chrono::steady_clock::duration::zero());
    // The exclusive lock keeps the three totals in step for get_transport_stats, which copies them
    // under a shared lock.
    const std::unique_lock lock(sender_.stats_mutex_);
    auto& stats = sender_.stats_;
    ++stats.request_count;
    stats.elapsed_time += std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    stats.rate_limited_time += rate_limited_;
  }

  void add_rate_limited(std::chrono::nanoseconds pause) { rate_limited_ += pause; }

 private:
  HttpSender& sender_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds rate_limited_{0};
};

namespace {

http::ClientOptions client_options(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.default_headers = HttpSender::default_headers();
  options.timeout = timeout;
  // The cast drops fractions of a second: 2500ms gives 2s, and 500ms would give 0 without the
  // lower bound of one second.
  options.idle_timeout = std::max(std::chrono::duration_cast<std::chrono::seconds>(timeout), std::chrono::seconds(1));
  return options;
}

}  // namespace

HttpSender::HttpSender(http::Engine& engine, std::string url, std::chrono::milliseconds timeout)
    : client_(engine, client_options(timeout)), url_(std::move(url)) {}

http::Headers HttpSender::default_headers() { return {{"quorix-client", "cpp/" + Version::current().to_string()}}; }

RpcTransportStats HttpSender::get_transport_stats() const {
  const std::shared_lock lock(stats_mutex_);
  return stats_;
}

asio::awaitable<SendResult> HttpSender::send(RpcRequest request, boost::json::value params) {
  StatsUpdater updater(*this);
  // Relaxed order is enough because the id only has to differ between calls; it does not order
  // other memory.
  const std::uint64_t id = request_id_.fetch_add(1, std::memory_order_relaxed);
  // Built once, so retries repeat the same id.
  const std::string body = request.request_text(id, params);

  int retries_left = kMaxRateLimitRetries;
  for (;;) {
    // Built outside the co_await expression: g++ 12 may destroy an aggregate temporary of one twice.
    auto attempt = http::Request::post(url_, body);
    attempt.headers.add("content-type", "application/json");
    auto response = co_await client_.stream(std::move(attempt));
    if (!response) co_return fail(client_error::HttpError::from_client(std::move(response.error())));

    const int status = response->status;
    if (status >= 200 && status <= 299) {
      std::string text;
      for (;;) {
        auto chunk = co_await response->body.next();
        if (!chunk) co_return fail(client_error::HttpError::from_client(std::move(chunk.error())));
        if (!*chunk) break;
        if (text.empty()) {
          text = std::move(**chunk);  // most answers come in one chunk
        } else {
          text += **chunk;
        }
      }
      // The answer lives in an arena of its own, freed with the last value that refers to it: the
      // client reads it into typed values (which copy what they keep) and drops it.
      auto parsed = platform::json::parse_in_arena(text);
      if (!parsed) co_return fail(client_error::HttpError::from_body(std::move(parsed.error())));
      co_return answer_of(std::move(*parsed));
    }

    // A 429 with no retries left ends here too, and the caller sees it as a status error.
    if (status != 429 || retries_left == 0) {
      co_return fail(client_error::HttpError::from_status(status, url_));
    }
    const std::chrono::nanoseconds pause = retry_after_pause(response->headers.find("retry-after"));
    // Lowered before logging, so the line shows what remains once this retry is used: 4 on the
    // first 429.
    --retries_left;
    LOG_DEBUG(kLogTarget, "Too many requests: server responded with {:?}, {} retries left, pausing for {:?}",
              ResponseDebug{url_, *response}, retries_left, DurationDebug{pause});
    // Let the connection go before the pause rather than hold it idle.
    { auto dropped = std::move(response->body); }
    // A retry-after of 0 skips the timer and posts again at once.
    if (pause > std::chrono::nanoseconds::zero()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      // as_tuple returns the error code instead of throwing, so a cancelled wait becomes an
      // ordinary client error.
      const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return fail(client_error::HttpError::from_client(
            http::HttpError(http::HttpErrorKind::cancelled,
                            fmt::format("request cancelled for url ({}): the caller stopped waiting",
                                        platform::redact_url(url_)))));
      }
    }
    // Reached only after the full pause, so a cancelled one is missing from rate_limited_time
    // though it still counts in elapsed_time.
    updater.add_rate_limited(pause);
  }
}

// Accepts whole seconds with an optional leading plus: "7" and "+7" give 7s, "0" gives no pause. A
// missing header, an empty text, a plus alone, a date and "120" give the default 500ms.
std::chrono::milliseconds retry_after_pause(std::optional<std::string_view> retry_after) {
  if (!retry_after) return kDefaultRateLimitPause;
  std::string_view text = *retry_after;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultRateLimitPause;
  std::uint64_t seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kDefaultRateLimitPause;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so that a long run of digits cannot wrap round to a small,
    // acceptable number.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultRateLimitPause;
    seconds = seconds * 10 + digit;
  }
  if (seconds > kMaxRetryAfterSeconds) return kDefaultRateLimitPause;
  return std::chrono::seconds(seconds);
}

}  // namespace rpc
