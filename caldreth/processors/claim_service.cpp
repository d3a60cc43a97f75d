/*
 * Posts a claim for a withdrawal request to the Claim API, then waits until the claim is seen as
 * done. The service's methods are coroutines that share just the HTTP engine and the options, so a
 * call's state lives in its own frame. call_claim_api repeats try_claim_api, and the trace URL it
 * returns is what wait_for_claim_confirmation needs next. That method races the event stream,
 * judged line by line by verdict_of, against polling of the request's account. An answer saying
 * that the claim already exists counts as success on both the POST and the trace path.
 */
#include "caldreth/processors/claim_service.hpp"

#include "common/bridge_withdrawal_request_pda.hpp"
#include "ledger/bridge.hpp"
#include "platform/async/race.hpp"
#include "platform/http/event_stream.hpp"
#include "platform/http/status.hpp"
#include "platform/http/text.hpp"
#include "platform/peer_text.hpp"
#include "platform/json/json.hpp"
#include "platform/json/parse.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <utility>
#include <vector>

// Must stand before the first read_text for this type, because C++ does not allow a template to be
// specialised after that use has instantiated it.
template <>
struct platform::json::Record<caldreth::processors::ClaimApiResponse> {
  static constexpr std::string_view name = "ClaimApiResponse";
  static constexpr auto fields = std::tuple{
      field("sseTraceUrl", &caldreth::processors::ClaimApiResponse::sse_trace_url),
  };
};

// The trace's keys are snake_case, unlike the camelCase key of the claim response, so the two
// records cannot share a naming rule.
template <>
struct platform::json::Record<caldreth::processors::SseTraceEvent> {
  static constexpr std::string_view name = "SseTraceEvent";
  static constexpr auto fields = std::tuple{
      field("is_trace_terminating", &caldreth::processors::SseTraceEvent::is_trace_terminating),
      field("error", &caldreth::processors::SseTraceEvent::error),
  };
};

namespace caldreth::processors {

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::log::field;

constexpr std::string_view kTarget = "caldreth::processors::claim_service";

bool successful(int status) { return status >= 200 && status <= 299; }

// Both tests are case-sensitive substring searches, so a reworded or recapitalised answer would be
// retried as an ordinary failure.
bool says_already_claimed(std::string_view text) {
  return text.find("already claimed") != std::string_view::npos ||
         text.find("UniqueRequestAlreadyExists") != std::string_view::npos;
}

// Empty text counts as blank too, since the search then finds nothing and returns npos.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The trace's events: every line that begins "data: " carries one whole event. Other lines
// (the stream's other fields, comments, blank lines, "data:" without the blank) are skipped.
constexpr std::string_view kDataPrefix = "data: ";

// The verdict of a line with a terminating trace event; none for any other line.
std::optional<SseVerdict> verdict_of(std::string_view line, const std::string& pda) {
  // None means "keep reading" to the caller, not failure: a line that is no event must not end the
  // trace.
  if (!line.starts_with(kDataPrefix)) return std::nullopt;
  const std::string_view payload = line.substr(kDataPrefix.size());
  if (blank(payload)) return std::nullopt;
  auto parsed = platform::json::read_text<SseTraceEvent>(payload);
  // An event that does not parse is passed over like a progress event, so one malformed line does
  // not break the trace.
  if (!parsed || !parsed->is_trace_terminating) return std::nullopt;
  if (!parsed->error) {
    LOG_INFO(kTarget, "Claim confirmed (SSE)", field("pda", pda));
    return SseVerdict{};
  }
  // Searched before the text is capped below, since the cap could cut the phrase off and turn a
  // duplicate into a failure.
  if (parsed->error->find("UniqueRequestAlreadyExists") != std::string::npos) {
    LOG_INFO(kTarget, "Claim already exists, treating as success", field("pda", pda));
    return SseVerdict{};
  }
  // Capped once here for both uses: the log line and the error text that
  // wait_for_claim_confirmation builds from the verdict.
  platform::cap_peer_text_in_place(*parsed->error);
  LOG_ERROR(kTarget, "Claim failed (SSE)", field("pda", pda), field("error", *parsed->error));
  return SseVerdict{std::move(parsed->error)};
}

}  // namespace

bool is_claimed_request_account(std::span<const std::uint8_t> data) noexcept {
  namespace layout = common::withdrawal_request_layout;
  // The size comparison comes first so that the short-circuit keeps the two index reads off empty
  // or short data.
  return data.size() == layout::kSize && data[layout::kKind] == layout::kAccountKind &&
         data[layout::kStatus] == static_cast<std::uint8_t>(ledger::RequestStatus::Claimed);
}

asio::awaitable<std::expected<std::optional<ClaimApiResponse>, platform::Error>> ClaimService::call_claim_api(
    std::string claim_api_url, std::string pda) const {
  http::ClientOptions client_options;
  client_options.timeout = options_.claim_timeout;
  const http::Client client(*engine_, std::move(client_options));
  std::string last_error;
  for (std::uint32_t attempt = 1; attempt <= kClaimAttempts; ++attempt) {
    auto response = co_await try_claim_api(client, claim_api_url, pda);
    if (response) co_return std::optional<ClaimApiResponse>(std::move(*response));
    last_error = response.error().to_string();
    // Null when the attempt failed before any answer came, as that error carries no
    // ClaimAttemptText; the plain message is searched instead. The pointer refers into response,
    // so it is good only within this round.
    const auto* whole = response.error().find<ClaimAttemptText>();
    if (says_already_claimed(whole != nullptr ? whole->whole : last_error)) {
      LOG_INFO(kTarget, "Already claimed or duplicate request, skipping", field("pda", pda));
      // A success holding no response, so callers must test the inner optional before using a
      // trace URL.
      co_return std::optional<ClaimApiResponse>();
    }
    // The pause lies between attempts only: with two attempts there is one sleep, and the last
    // failure is reported without delay.
    if (attempt < kClaimAttempts) {
      LOG_WARN(kTarget, "Claim API failed, retrying", field("pda", pda), field("attempt", attempt),
               field("max_retries", kClaimAttempts), field("error", last_error));
      co_await sleep_for(options_.retry_delay);
    }
  }
  LOG_ERROR(kTarget, "CRITICAL: Claim API failed after max retries", field("pda", pda),
            field("retries", kClaimAttempts), field("error", last_error));
  // Moves pda and last_error away, so it has to follow the log line that prints them.
  co_return std::unexpected(ClaimApiMaxRetriesError{std::move(pda), kClaimAttempts, std::move(last_error)}.into_error());
}

asio::awaitable<std::expected<ClaimApiResponse, platform::Error>> ClaimService::try_claim_api(
    const http::Client& client, std::string claim_api_url, std::string pda) const {
  boost::json::object body;
  body.emplace("requestAccountAddress", pda);
  auto request = http::Request::post(std::move(claim_api_url), boost::json::serialize(body))
                     .with_header("Content-Type", "application/json");
  auto head = co_await client.stream(std::move(request));
  if (!head) co_return std::unexpected(platform::Error(head.error().message()));

  // A body cut short counts as empty: the status alone then decides.
  std::string raw;
  // Each read has three outcomes: an error, an empty optional at the end of the body, or a chunk
  // to append.
  for (;;) {
    auto chunk = co_await head->body.next();
    if (!chunk) {
      raw.clear();
      break;
    }
    if (!*chunk) break;
    raw += **chunk;
  }
  const std::string text = http::body_text(raw, head->headers.find("content-type"));

  // The message shows the body capped; the whole of it travels beside for the "already claimed"
  // test.
  const auto failure = [&text](std::string_view head_text, std::string_view tail_text) {
    return platform::Error(fmt::format("{}{}{}", head_text, platform::cap_peer_text(text), tail_text))
        .with_value(ClaimAttemptText{fmt::format("{}{}{}", head_text, text, tail_text)});
  };
  // Checked before parsing, so an error answer is reported by its status even if its body happens
  // to be valid JSON.
  if (!successful(head->status)) {
    co_return std::unexpected(failure(fmt::format("Claim API error {}: ", http::status_text(head->status)), ""));
  }
  auto parsed = platform::json::read_text<ClaimApiResponse>(text);
  if (!parsed) {
    co_return std::unexpected(
        failure(fmt::format("Failed to parse claim response: {} (body: ", parsed.error().message()), ")"));
  }
  LOG_INFO(kTarget, "Claim initiated", field("pda", pda), field("sse_url", parsed->sse_trace_url));
  co_return std::move(*parsed);
}

asio::awaitable<std::expected<void, platform::Error>> ClaimService::wait_for_claim_confirmation(
    const common::quorix_rpc_pool::QuorixRpcPool& pool, ledger::Pubkey pda, std::string sse_trace_url) const {
  const std::string pda_text = pda.to_string();
  // Index 0 is the trace and index 1 the poll. The poll returns only once it has seen the claim,
  // so index 1 needs no further check.
  auto first = co_await platform::async::race(wait_for_claim_via_sse(std::move(sse_trace_url), pda_text),
                                              poll_onchain_for_claim(pool, pda, pda_text));
  if (first.index() == 1) co_return std::expected<void, platform::Error>();

  auto& trace = std::get<0>(first);
  if (trace) {
    if (!trace->claim_error) co_return std::expected<void, platform::Error>();
    // A claim the trace reports as failed ends the wait at once; the fall-back poll is kept for a
    // trace that gave no verdict.
    co_return std::unexpected(platform::Error(fmt::format("Claim failed: {}", *trace->claim_error)));
  }
  // Refers into first, which stays alive in this frame through the second race, so the text is
  // still there for the timeout message.
  const std::string& failure = trace.error();
  LOG_WARN(kTarget, "SSE failed, polling on-chain", field("pda", pda_text), field("error", failure));
  // Counts from here, not from the start of the call. With the defaults, a trace that breaks down
  // at its 30 s limit is followed by up to 30 s more, about 60 s in all.
  asio::steady_timer limit(co_await asio::this_coro::executor, options_.fallback_timeout);
  auto fallback =
      co_await platform::async::race(poll_onchain_for_claim(pool, pda, pda_text), limit.async_wait(asio::use_awaitable));
  if (fallback.index() == 0) co_return std::expected<void, platform::Error>();
  co_return std::unexpected(platform::Error(fmt::format("Claim timed out (SSE: {})", failure)));
}

asio::awaitable<SseOutcome> ClaimService::wait_for_claim_via_sse(std::string sse_trace_url, std::string pda) const {
  const http::Client client(*engine_);
  // The limit is set on the request and covers the streamed body, so a trace that stays silent
  // ends as a read error and leads to the fall-back.
  auto request = http::Request::get(std::move(sse_trace_url)).with_timeout(options_.trace_timeout);
  auto head = co_await client.stream(std::move(request));
  if (!head) co_return std::unexpected(fmt::format("SSE request failed: {}", head.error().message()));
  if (!successful(head->status)) {
    co_return std::unexpected(fmt::format("SSE returned status {}", http::status_text(head->status)));
  }

  // A line is handled as soon as it is complete, however the chunks cut it; no event waits for
  // a blank line and no line is joined with the next.
  platform::http::EventStreamLines reader;
  std::vector<std::string> lines;
  for (;;) {
    auto chunk = co_await head->body.next();
    if (!chunk) co_return std::unexpected(fmt::format("SSE read error: {}", chunk.error().message()));
    // Emptied every round so that the loop below judges just the lines this chunk completed.
    lines.clear();
    // At the end of the stream the reader may still hold a line without its newline. It is judged
    // before the missing terminal event is reported, so a final event cut off that way still
    // counts.
    if (!*chunk) {
      if (auto last = reader.finish()) lines.push_back(std::move(*last));
    } else {
      reader.feed(**chunk, lines);
    }
    for (const auto& line : lines) {
      if (auto verdict = verdict_of(line, pda)) co_return std::move(*verdict);
    }
    if (!*chunk) co_return std::unexpected(std::string("SSE stream ended without terminal event"));
  }
}

asio::awaitable<void> ClaimService::poll_onchain_for_claim(const common::quorix_rpc_pool::QuorixRpcPool& pool,
                                                           ledger::Pubkey pda, std::string pda_text) const {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // A failed read is logged by the pool and only costs the interval.
    auto data = co_await pool.get_account_data(pda);
    if (data && is_claimed_request_account(*data)) {
      LOG_INFO(kTarget, "Claim confirmed (on-chain)", field("pda", pda_text));
      co_return;
    }
    // Set after the read has finished, so the interval adds to the read's own time: a 200 ms read
    // with the default 500 ms starts the next one after about 700 ms.
    timer.expires_after(options_.poll_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace caldreth::processors
