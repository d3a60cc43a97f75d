/*
 * Plays the webhook's side of a post: each request the server receives goes to answer(), which
 * checks the body, takes the scripted status and pacing, and builds the reply. The setters change
 * fields under mutex_, so a test can call them while requests are being served. Nothing received
 * is stored here: posts() rebuilds its list from the server's own record.
 */
#include "testing/slack_webhook.hpp"

#include <boost/json/parse.hpp>

namespace testing {

namespace {

// The error_code overload reports malformed input without throwing. A literal null gives the same
// result as a malformed body; answer() refuses both.
boost::json::value parse_or_null(std::string_view body) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec) return nullptr;
  return value;
}

}  // namespace

// The handler captures this; server_ is the last member, so the fields it reads are built before
// it and destroyed after it.
SlackWebhook::SlackWebhook() : server_([this](const HttpServer::Request& request) { return answer(request); }) {}

std::string SlackWebhook::url() const { return server_.url("/services/T0000/B0000/" + std::string(secret())); }

void SlackWebhook::answer_with(unsigned status) {
  const std::lock_guard lock(mutex_);
  status_ = status;
}

void SlackWebhook::delay_answers(std::chrono::milliseconds delay) {
  const std::lock_guard lock(mutex_);
  delay_ = delay;
}

void SlackWebhook::never_answer() {
  const std::lock_guard lock(mutex_);
  // Longer than any test runs; the server gives up on it when the client leaves.
  delay_ = std::chrono::hours(24);
}

void SlackWebhook::hold_bodies_open() {
  const std::lock_guard lock(mutex_);
  hold_open_ = true;
}

std::string_view SlackWebhook::slack_word(unsigned status) {
  if (status >= 200 && status <= 299) return "ok";
  switch (status) {
    case 400: return "invalid_payload";
    case 403: return "invalid_token";
    case 404: return "no_service";
    case 410: return "channel_is_archived";
    case 500: return "rollup_error";
    default: return "error";
  }
}

std::vector<SlackWebhook::Post> SlackWebhook::posts() const {
  std::vector<Post> out;
  for (auto& request : server_.requests()) {
    Post post{request.target, request.headers, request.body, parse_or_null(request.body)};
    out.push_back(std::move(post));
  }
  return out;
}

HttpServer::Reply SlackWebhook::answer(const HttpServer::Request& request) {
  unsigned status = 0;
  std::chrono::milliseconds delay{0};
  bool hold_open = false;
  {
    const std::lock_guard lock(mutex_);
    status = status_;
    delay = delay_;
    hold_open = hold_open_;
  }
  HttpServer::Reply reply;
  reply.delay = delay;
  reply.headers.add("Content-Type", "text/html");
  const auto json = parse_or_null(request.body);
  // Malformed posts are refused whatever status is scripted: after answer_with(500), {"text":5}
  // still gets 400 and no_text.
  if (request.method != "POST" || !json.is_object()) {
    reply.status = 400;
    reply.body = "invalid_payload";
  } else if (const auto* text = json.as_object().if_contains("text"); text == nullptr || !text->is_string()) {
    reply.status = 400;
    reply.body = "no_text";
  } else {
    reply.status = status;
    // 204 and 304 carry no body by definition.
    if (status != 204 && status != 304) reply.body = std::string(slack_word(status));
  }
  // An empty body, as for 204, has no first piece to send, so that answer is not held open.
  if (hold_open && !reply.body.empty()) {
    reply.chunks.emplace().push_back(HttpServer::Chunk{std::chrono::milliseconds(0), std::move(reply.body)});
    reply.body.clear();
    reply.hold_open = true;
  }
  return reply;
}

}  // namespace testing
