#pragma once

#include "testing/http_server.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testing {

// A Slack incoming webhook on a loopback port. It records every POST it receives and answers as
// Slack does: status 200 with the body "ok", or the status a test chooses with Slack's word for it
// ("no_service" for 404). A body that is not a JSON object with a string "text" is refused with
// 400 and "invalid_payload" / "no_text", as Slack refuses it. Answers can be delayed.
class SlackWebhook {
 public:
  struct Post {
    std::string target;  // the webhook's path, as sent
    platform::http::Headers headers;
    std::string body;
    boost::json::value json;  // the body parsed; null when it is not JSON
  };

  SlackWebhook();
  SlackWebhook(const SlackWebhook&) = delete;
  SlackWebhook& operator=(const SlackWebhook&) = delete;

  // "http://127.0.0.1:<port>/services/T0000/B0000/<secret>": the secret path stands for the
  // credential a real webhook address carries.
  [[nodiscard]] std::string url() const;
  [[nodiscard]] static std::string_view secret() { return "XXXXsecretXXXXtoken"; }

  // The status of every later answer to a well-formed post (200 at first).
  void answer_with(unsigned status);
  // A pause before every later answer is written.
  void delay_answers(std::chrono::milliseconds delay);
  // Every later post is read and recorded and never answered: a webhook that hangs. The
  // connection stays open until the client leaves.
  void never_answer();
  // Every later answer sends its head and the first piece of its body, then keeps the body open
  // until the client leaves.
  void hold_bodies_open();
  // Connections the client closed while an answer's body was held open (or before an answer).
  [[nodiscard]] std::size_t connections_closed_by_client() const { return server_.connections_closed_by_client(); }
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return server_.wait_for_client_closes(count, timeout);
  }

  [[nodiscard]] std::vector<Post> posts() const;
  [[nodiscard]] std::size_t post_count() const { return server_.request_count(); }
  bool wait_for_posts(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return server_.wait_for_requests(count, timeout);
  }

  // Slack's answer body for a status: "ok" for 2xx, "invalid_payload", "invalid_token",
  // "no_service", "channel_is_archived", "rollup_error", else "error".
  [[nodiscard]] static std::string_view slack_word(unsigned status);

 private:
  HttpServer::Reply answer(const HttpServer::Request& request);

  mutable std::mutex mutex_;
  unsigned status_ = 200;
  std::chrono::milliseconds delay_{0};
  bool hold_open_ = false;
  HttpServer server_;
};

}  // namespace testing
