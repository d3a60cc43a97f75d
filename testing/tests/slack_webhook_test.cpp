/*
 * Checks that the test webhook answers different bodies with the expected status and text, and
 * that it keeps what it was sent. The fixture's post() turns the asynchronous client call into a
 * blocking one by running the fixture's own io_context until the coroutine ends. The test sends a
 * table of bodies one at a time and reads the recorded posts afterwards, so a record's index
 * matches its table row.
 */
#include "platform/http/client.hpp"
#include "testing/slack_webhook.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <optional>

namespace {

namespace asio = boost::asio;
namespace http = platform::http;

class SlackWebhookTest : public ::testing::Test {
 protected:
  http::Response post(std::string body) {
    std::optional<std::expected<http::Response, http::HttpError>> out;
    std::exception_ptr failure;
    asio::co_spawn(context, client.post(webhook.url(), std::move(body), {{"Content-Type", "application/json"}}),
                   [&](std::exception_ptr e, std::expected<http::Response, http::HttpError> r) {
                     failure = e;
                     if (!e) out.emplace(std::move(r));
                   });
    // A finished run() leaves the context stopped, so without restart() a second post would return
    // from run() at once with out still empty.
    context.restart();
    context.run();
    // out is filled only when the coroutine did not throw, so this must come before out is read.
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(out->has_value()) << out->error().message();
    return out->value_or(http::Response{});
  }

  asio::io_context context;
  http::Engine engine{context.get_executor()};
  http::Client client{engine};
  testing::SlackWebhook webhook;
};

TEST_F(SlackWebhookTest, AnswersLikeSlackAndRecordsEveryPost) {
  struct Case {
    unsigned chosen;
    std::string body;
    unsigned status;
    std::string_view answer;
  };
  // The chosen status comes back only for an object with a string text; the last four rows choose
  // 200 and expect 400.
  const Case cases[] = {
      {200, R"({"text":"hi","mrkdwn":true})", 200, "ok"},
      {404, R"({"text":"hi"})", 404, "no_service"},
      {500, R"({"text":"hi"})", 500, "rollup_error"},
      {204, R"({"text":"hi"})", 204, ""},
      {200, "not json", 400, "invalid_payload"},
      {200, R"(["text"])", 400, "invalid_payload"},
      {200, R"({"mrkdwn":true})", 400, "no_text"},
      {200, R"({"text":5})", 400, "no_text"},
  };
  for (const auto& c : cases) {
    webhook.answer_with(c.chosen);
    const auto response = post(c.body);
    EXPECT_EQ(response.status, static_cast<int>(c.status)) << c.body;
    EXPECT_EQ(response.body, c.answer) << c.body;
  }
  const auto posts = webhook.posts();
  ASSERT_EQ(posts.size(), std::size(cases));
  EXPECT_EQ(posts[0].body, cases[0].body);
  EXPECT_EQ(posts[0].json.at("text"), "hi");
  EXPECT_EQ(posts[0].headers.find("Content-Type"), "application/json");
  EXPECT_TRUE(posts[4].json.is_null());
  EXPECT_EQ(posts[0].target, "/services/T0000/B0000/" + std::string(testing::SlackWebhook::secret()));
}

}  // namespace
