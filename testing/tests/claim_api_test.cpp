/*
 * Drives the claim API double through the real HTTP client and checks both what the client reads
 * and what the double recorded. Each test scripts answers on api, sends requests with claim() or
 * exchange(), then compares the resulting Read with the script. Scripted replies are queued, so
 * the order of pushes and requests within a test matters.
 */
#include "testing/claim_api.hpp"

#include "platform/http/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using testing::ClaimApi;
using namespace std::chrono_literals;

// What a client read of one answer: its status, the body's pieces as they came, and the error
// that ended the body, if one did.
struct Read {
  int status = 0;
  std::string content_type;
  std::vector<std::string> pieces;
  std::optional<std::string> error;
  [[nodiscard]] std::string body() const {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }
};

class ClaimApiTest : public ::testing::Test {
 protected:
  // Runs one request to its end on the calling thread. A failure before the head leaves status 0
  // with an error; one in mid-body keeps the pieces read so far beside the error.
  Read exchange(http::Request request) {
    std::optional<Read> out;
    std::exception_ptr failure;
    // The coroutine reaches request and client through this lambda's captures, so the lambda must
    // stay a named local until run() returns.
    auto task = [&]() -> asio::awaitable<Read> {
      Read read;
      auto head = co_await client.stream(std::move(request));
      if (!head) {
        read.error = head.error().message();
        co_return read;
      }
      read.status = head->status;
      read.content_type = std::string(head->headers.find("content-type").value_or(""));
      for (;;) {
        auto piece = co_await head->body.next();
        if (!piece) {
          read.error = piece.error().message();
          co_return read;
        }
        // An empty optional marks the body's regular end, as opposed to an error.
        if (!*piece) co_return read;
        read.pieces.push_back(std::move(**piece));
      }
    };
    asio::co_spawn(context, task(), [&](std::exception_ptr e, Read r) {
      failure = e;
      out = std::move(r);
    });
    // Once run() has used up its work the context counts as stopped; without a restart the next
    // exchange would return at once and leave out empty.
    context.restart();
    context.run();
    // A throwing coroutine still sets out, to a default Read, so failure has to be checked first.
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  Read claim(std::string body) {
    return exchange(http::Request::post(api.claim_url(), std::move(body)).with_header("Content-Type", "application/json"));
  }

  ClaimApi api;
  asio::io_context context;
  // The engine uses the context's executor and the client the engine, so these members must keep
  // this order.
  http::Engine engine{context.get_executor()};
  http::Client client{engine};
};

TEST_F(ClaimApiTest, DefaultsStartAClaimWhoseTraceConfirmsIt) {
  const auto started = claim(R"({"requestAccountAddress":"Req1"})");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.content_type, "application/json");
  EXPECT_EQ(boost::json::parse(started.body()).at("sseTraceUrl").as_string(), api.trace_url("Req1"));

  const auto trace = exchange(http::Request::get(api.trace_url("Req1")));
  EXPECT_EQ(trace.status, 200);
  EXPECT_EQ(trace.content_type, "text/event-stream");
  EXPECT_EQ(trace.body(), "data: {\"is_trace_terminating\":true,\"error\":null}\n\n");
  EXPECT_FALSE(trace.error);

  const auto claims = api.claims();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].body, R"({"requestAccountAddress":"Req1"})");
  EXPECT_EQ(claims[0].request_account_address, "Req1");
  EXPECT_EQ(claims[0].headers.find("Content-Type"), "application/json");
  EXPECT_EQ(api.traces(), std::vector<std::string>{"Req1"});

  EXPECT_EQ(exchange(http::Request::get(api.url("/elsewhere"))).status, 404);
  // A body that is not JSON is still answered 200 and recorded, just without an address.
  EXPECT_EQ(claim("not json").status, 200);
  EXPECT_EQ(api.claims().back().request_account_address, std::nullopt);
}

TEST_F(ClaimApiTest, ScriptedAnswersAreUsedOnceInOrder) {
  api.push_claim_reply(ClaimApi::already_claimed());
  api.push_claim_reply(ClaimApi::claim_error(500, "boom"));
  const auto first = claim("{}");
  EXPECT_EQ(first.status, 409);
  EXPECT_NE(first.body().find("UniqueRequestAlreadyExists"), std::string::npos);
  const auto second = claim("{}");
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.body(), "boom");
  // Both scripted replies are used up, so the default answers again.
  EXPECT_EQ(claim("{}").status, 200);

  api.set_default_claim_reply(ClaimApi::claim_started("http://elsewhere/t", R"(,"extra":true)"));
  EXPECT_EQ(claim("{}").body(), R"({"sseTraceUrl":"http://elsewhere/t","extra":true})");
  // Four claims by now: the 409, the 500 and two answered by defaults.
  EXPECT_TRUE(api.wait_for_claims(4));
}

TEST_F(ClaimApiTest, TracesAreSentInTheScriptedPiecesAndEndAsScripted) {
  const std::string events = ClaimApi::event(false, "slow") + ClaimApi::event(true, std::nullopt, false);
  EXPECT_EQ(events,
            "data: {\"is_trace_terminating\":false,\"error\":\"slow\"}\n\ndata: {\"is_trace_terminating\":true}\n\n");

  // The text is 90 bytes long: 3 and 20 cut its first event, 70 its second. The repeated 20 and
  // the 500 past the end may add no other boundary.
  api.push_trace_reply(ClaimApi::trace(events, {3, 20, 20, 70, 500}, 20ms));
  const auto split = exchange(http::Request::get(api.trace_url("A")));
  EXPECT_EQ(split.body(), events);
  EXPECT_FALSE(split.error);
  // Written apart, the pieces reach the client apart, or joined but never cut elsewhere.
  std::size_t at = 0;
  // at is the running offset of each piece's end; if the pieces for 3 and 20 arrive joined, the
  // first value seen is 20.
  for (const auto& piece : split.pieces) {
    at += piece.size();
    EXPECT_TRUE(at == 3 || at == 20 || at == 70 || at == events.size()) << at;
  }

  // Ten bytes stop inside the first event's JSON, so the client must both deliver the partial text
  // and report an error.
  api.push_trace_reply(ClaimApi::trace_broken(events.substr(0, 10)));
  const auto broken = exchange(http::Request::get(api.trace_url("B")));
  EXPECT_EQ(broken.body(), events.substr(0, 10));
  EXPECT_TRUE(broken.error);

  std::vector<std::string> hooked;
  api.on_trace([&](const std::string& address) { hooked.push_back(address); });
  api.push_trace_reply(ClaimApi::trace_held_open(events));
  // The held body never ends by itself; the 300 ms timeout ends the exchange, after all events
  // have been read.
  const auto held = exchange(http::Request::get(api.trace_url("C")).with_timeout(300ms));
  EXPECT_EQ(held.body(), events);
  ASSERT_TRUE(held.error);
  EXPECT_NE(held.error->find("timed out"), std::string::npos);
  EXPECT_TRUE(api.wait_for_client_closes(1));
  // The hook was set after A and B were fetched, so it sees C alone, while traces() lists all
  // three.
  EXPECT_EQ(hooked, std::vector<std::string>{"C"});
  EXPECT_EQ(api.traces(), (std::vector<std::string>{"A", "B", "C"}));
}

}  // namespace
