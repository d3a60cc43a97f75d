/*
 * Plays a claim service and its event streams on a test HTTP server, with answers that a test can
 * script. The server calls State::answer on its own thread; it records the request, then takes a
 * queued reply for that endpoint, else the default set by the test, else one built on the spot.
 * The static builders turn text and settings into Reply values, whose pauses and endings the
 * server plays out. Test threads and the server's thread meet in State, under its mutex.
 */
#include "testing/claim_api.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace testing {

namespace {

constexpr std::string_view kClaimPath = "/claim";
constexpr std::string_view kTracePrefix = "/trace/";

// Parses with an error code, so a malformed body gives no value instead of an exception and the
// claim is still recorded. A body such as {"requestAccountAddress":5} gives none too, because the
// member is not a string.
std::optional<std::string> request_account_address(std::string_view body) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto* address = value.as_object().if_contains("requestAccountAddress");
  if (address == nullptr || !address->is_string()) return std::nullopt;
  return std::string(address->as_string());
}

HttpServer::Reply event_stream_reply() {
  HttpServer::Reply reply;
  reply.headers.add("Content-Type", "text/event-stream");
  reply.headers.add("Cache-Control", "no-cache");
  // An engaged but empty list already makes the server stream the answer, so a trace with empty
  // text still goes out chunked.
  reply.chunks.emplace();
  return reply;
}

}  // namespace

struct ClaimApi::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Reply> claim_replies;
  std::deque<Reply> trace_replies;
  std::optional<Reply> default_claim;
  std::optional<Reply> default_trace;
  std::function<void(const std::string&)> trace_hook;
  std::vector<Claim> claims;
  std::vector<std::string> traces;
  std::string base_url;

  // The caller must hold the mutex. A queued reply is moved out and used up, while the fallback is
  // copied and can answer again.
  std::optional<Reply> next(std::deque<Reply>& queue, const std::optional<Reply>& fallback) {
    if (!queue.empty()) {
      Reply reply = std::move(queue.front());
      queue.pop_front();
      return reply;
    }
    return fallback;
  }

  Reply answer(const HttpServer::Request& request) {
    const std::string_view target = request.target;
    // The whole target is compared, so "/claim?x=1" is not a claim and ends in the 404 below.
    if (request.method == "POST" && target == kClaimPath) {
      Claim claim{request.headers, request.body, request_account_address(request.body)};
      std::optional<Reply> reply;
      {
        // The claim is recorded before its reply is sent, so wait_for_claims can return while the
        // client is still waiting for the answer.
        const std::lock_guard lock(mutex);
        claims.push_back(claim);
        reply = next(claim_replies, default_claim);
      }
      changed.notify_all();
      if (reply) return std::move(*reply);
      return claim_started(base_url + std::string(kTracePrefix) + claim.request_account_address.value_or(""));
    }
    if (request.method == "GET" && target.starts_with(kTracePrefix)) {
      const std::string address(target.substr(kTracePrefix.size()));
      std::function<void(const std::string&)> hook;
      std::optional<Reply> reply;
      {
        const std::lock_guard lock(mutex);
        traces.push_back(address);
        hook = trace_hook;
        reply = next(trace_replies, default_trace);
      }
      // The hook was copied under the lock and runs without it, so it can call push_trace_reply
      // and the like without a deadlock. This request's reply is already chosen by then: one
      // pushed from the hook serves a later trace.
      if (hook) hook(address);
      if (reply) return std::move(*reply);
      return trace(event(true));
    }
    Reply missing;
    missing.status = 404;
    missing.body = "not found";
    return missing;
  }
};

// Escapes the URL but appends `extra` as raw text, so `extra` must bring its own leading comma.
// With "u" and ,"k":1 the body is {"sseTraceUrl":"u","k":1}.
ClaimApi::Reply ClaimApi::claim_started(std::string_view trace_url, std::string_view extra) {
  std::string body = R"({"sseTraceUrl":)" + boost::json::serialize(boost::json::string(trace_url));
  body.append(extra);
  body += "}";
  return Reply::json(200, std::move(body));
}

ClaimApi::Reply ClaimApi::already_claimed() {
  return Reply::json(409, R"({"error":"UniqueRequestAlreadyExists: a claim for this request exists"})");
}

ClaimApi::Reply ClaimApi::claim_error(unsigned status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers.add("Content-Type", "text/plain");
  reply.body = std::move(body);
  return reply;
}

// The empty line at the end is what closes an event in the stream. event(true) gives data:
// {"is_trace_terminating":true,"error":null} and that empty line; with `error_key` false, `error`
// is ignored.
std::string ClaimApi::event(bool terminating, std::optional<std::string> error, bool error_key) {
  boost::json::object payload;
  payload.emplace("is_trace_terminating", terminating);
  if (error_key) {
    if (error) {
      payload.emplace("error", *error);
    } else {
      payload.emplace("error", nullptr);
    }
  }
  return "data: " + boost::json::serialize(payload) + "\n\n";
}

// Cuts are offsets into the whole text, in ascending order. One past the end is clamped, and one
// that would make an empty piece is skipped: ten characters with cuts 4, 4, 20 give pieces of 4
// and 6. The first piece goes out without the gap.
ClaimApi::Reply ClaimApi::trace(std::string_view text, const std::vector<std::size_t>& cuts,
                                std::chrono::milliseconds gap) {
  Reply reply = event_stream_reply();
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    const std::size_t to = std::min(cut, text.size());
    if (to <= from) continue;
    reply.chunks->push_back(Chunk{from == 0 ? std::chrono::milliseconds(0) : gap, std::string(text.substr(from, to - from))});
    from = to;
  }
  if (from < text.size()) {
    reply.chunks->push_back(Chunk{from == 0 ? std::chrono::milliseconds(0) : gap, std::string(text.substr(from))});
  }
  return reply;
}

ClaimApi::Reply ClaimApi::trace_held_open(std::string_view text) {
  Reply reply = trace(text);
  reply.hold_open = true;
  return reply;
}

ClaimApi::Reply ClaimApi::trace_broken(std::string_view text) {
  Reply reply = trace(text);
  reply.break_off = true;
  return reply;
}

// The handler holds its own reference to State. The base URL can be filled in only after the
// server exists, since the port is chosen then; the server's thread already runs, hence the lock.
ClaimApi::ClaimApi() : state_(std::make_shared<State>()) {
  server_ = std::make_unique<HttpServer>([state = state_](const HttpServer::Request& request) {
    return state->answer(request);
  });
  const std::lock_guard lock(state_->mutex);
  state_->base_url = server_->url("");
}

// Members go in reverse order, so the server joins its thread before this object lets go of State.
ClaimApi::~ClaimApi() = default;

std::string ClaimApi::claim_url() const { return server_->url(kClaimPath); }

std::string ClaimApi::trace_url(std::string_view address) const {
  return server_->url(std::string(kTracePrefix) + std::string(address));
}

std::string ClaimApi::url(std::string_view target) const { return server_->url(target); }

void ClaimApi::push_claim_reply(Reply reply) {
  const std::lock_guard lock(state_->mutex);
  state_->claim_replies.push_back(std::move(reply));
}

void ClaimApi::push_trace_reply(Reply reply) {
  const std::lock_guard lock(state_->mutex);
  state_->trace_replies.push_back(std::move(reply));
}

// Queued replies still come first. Passing none brings back the built-in answer.
void ClaimApi::set_default_claim_reply(std::optional<Reply> reply) {
  const std::lock_guard lock(state_->mutex);
  state_->default_claim = std::move(reply);
}

void ClaimApi::set_default_trace_reply(std::optional<Reply> reply) {
  const std::lock_guard lock(state_->mutex);
  state_->default_trace = std::move(reply);
}

void ClaimApi::on_trace(std::function<void(const std::string& address)> hook) {
  const std::lock_guard lock(state_->mutex);
  state_->trace_hook = std::move(hook);
}

std::vector<ClaimApi::Claim> ClaimApi::claims() const {
  const std::lock_guard lock(state_->mutex);
  return state_->claims;
}

std::size_t ClaimApi::claim_count() const {
  const std::lock_guard lock(state_->mutex);
  return state_->claims.size();
}

std::vector<std::string> ClaimApi::traces() const {
  const std::lock_guard lock(state_->mutex);
  return state_->traces;
}

std::size_t ClaimApi::trace_count() const {
  const std::lock_guard lock(state_->mutex);
  return state_->traces.size();
}

std::size_t ClaimApi::client_closes() const { return server_->connections_closed_by_client(); }

// Claims are never removed, so `count` is a total since construction, and a count already reached
// returns at once.
bool ClaimApi::wait_for_claims(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->claims.size() >= count; });
}

bool ClaimApi::wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) const {
  return server_->wait_for_client_closes(count, timeout);
}

}  // namespace testing
