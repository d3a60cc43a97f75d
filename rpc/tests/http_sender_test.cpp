/*
 * Runs an RPC sender against a local HTTP server and checks both what the server received and what
 * the caller got back. A test installs a server handler, drives the send coroutine to its end on
 * an io_context, then reads the recorded requests, the sender's counters or the captured debug
 * lines. Results are mostly flattened to one text, so success and failure compare as plain
 * strings. The pause taken from a Retry-After value is also checked alone, without a server. The
 * rate-limit tests build on that rule and add the retry count, the unchanged request body and the
 * time accounting.
 */
#include "rpc/http_sender.hpp"

#include "platform/http/engine.hpp"
#include "platform/json/parse.hpp"
#include "platform/log/log.hpp"
#include "testing/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include "platform/async/race.hpp"
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rpc {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Reply = ::testing::HttpServer::Reply;
using ServerRequest = ::testing::HttpServer::Request;

// The sender passes this through untouched, and the expected bodies are formatted from the same
// constant.
constexpr std::string_view kAddress = "4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T";

boost::json::value address_params() { return boost::json::array{boost::json::string(kAddress)}; }

// "ok <result as compact JSON>" or "err <debug form>".
std::string describe(const SendResult& result) {
  // A JSON null is still a success and reads "ok null"; only the error side of the result leads to
  // "err".
  if (result) return "ok " + boost::json::serialize(*result);
  return "err " + result.error().debug();
}

// The debug lines of the sender, without time and level.
class LogCapture {
 public:
  LogCapture() {
    platform::log::Settings settings;
    // The target named here must match the prefix that messages() searches for. If the two drift
    // apart, messages() returns nothing.
    settings.filter = platform::log::Filter::parse("quorix_rpc_client::http_sender=debug").filter;
    settings.colours = false;
    // The sink keeps the address of this object, so the capture has to stay in place for as long
    // as the sink is installed.
    settings.sink = [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    platform::log::install(std::move(settings));
  }
  // Installing default settings replaces the sink before mutex_ and lines_ are destroyed. Without
  // this, a later log line would be written into a dead object.
  ~LogCapture() { platform::log::install(platform::log::Settings{}); }
  // A copy would receive no lines, since the sink is bound to the original's address, and its
  // destructor would still replace the original's sink.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages after "DEBUG quorix_rpc_client::http_sender: ".
  std::vector<std::string> messages() const {
    constexpr std::string_view prefix = "DEBUG quorix_rpc_client::http_sender: ";
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      // Searching the whole line drops whatever stands before the level, such as a time. Lines
      // without the prefix are skipped.
      const auto at = line.find(prefix);
      if (at == std::string::npos) continue;
      auto message = line.substr(at + prefix.size());
      // Tests match the end of a message with EndsWith, so a trailing newline has to go.
      if (!message.empty() && message.back() == '\n') message.pop_back();
      out.push_back(std::move(message));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Gives each test its own context, engine, server and sender. Coroutines spawned on the context
// progress only while it runs, so a test that spawns calls itself must run the context before it
// reads their results. The members are declared in the order they depend on each other: the engine
// takes the context's executor, and the sender takes the engine and the server's URL.
class HttpSenderTest : public ::testing::Test {
 protected:
  // Runs one coroutine to completion on the calling thread and returns its value or rethrows its
  // exception. The locals captured by reference stay alive because run() returns only when the
  // context has no work left.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      // Asio passes a T to the handler even when the coroutine threw, so the value is kept only
      // when there is no exception.
      if (!e) out.emplace(std::move(value));
    });
    // A context that ran out of work stays stopped, and run() would then return at once.
    // Restarting it lets one test make several calls in a row.
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  SendResult call(HttpSender& s, RpcRequest request = RpcRequest::GetBalance) {
    return run(s.send(request, address_params()));
  }

  // The handler outlives this call and serves each request until another is set, so it holds its
  // own copies of status and body.
  void answer(unsigned status, std::string body) {
    server.set_handler([status, body](const ServerRequest&) { return Reply::json(status, body); });
  }

  asio::io_context context;
  http::Engine engine{context.get_executor()};
  ::testing::HttpServer server;
  // The query carries a key-like parameter, which lets tests check that it reaches the server
  // unchanged and stays out of error texts.
  HttpSender sender{engine, server.url("/rpc?api-key=secret"), 10s};
};

TEST_F(HttpSenderTest, NumbersRequestsAndSendsTheEnvelopeWithItsHeaders) {
  // The answer's id stays 0 while the requests carry 0, 1 and 2. All three calls succeed, so the
  // sender does not compare the ids.
  answer(200, R"({"jsonrpc":"2.0","result":1,"id":0})");
  EXPECT_EQ(describe(call(sender)), "ok 1");
  // A null params value is sent as "params":null; the field is not dropped from the envelope.
  EXPECT_EQ(describe(run(sender.send(RpcRequest::GetLatestBlockhash, boost::json::value()))), "ok 1");
  EXPECT_EQ(describe(call(sender, RpcRequest::SignCrossChainSwap)), "ok 1");

  const auto received = server.requests();
  ASSERT_EQ(received.size(), 3U);
  EXPECT_EQ(received[0].body, fmt::format(R"({{"jsonrpc":"2.0","id":0,"method":"getBalance","params":["{}"]}})", kAddress));
  EXPECT_EQ(received[1].body, R"({"jsonrpc":"2.0","id":1,"method":"getLatestBlockhash","params":null})");
  // This method goes out with a capital first letter, unlike the two names above.
  EXPECT_EQ(received[2].body, fmt::format(R"({{"jsonrpc":"2.0","id":2,"method":"SignCrossChainSwap","params":["{}"]}})", kAddress));
  for (const auto& r : received) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/rpc?api-key=secret");  // the URL goes unchanged
    EXPECT_EQ(r.headers.find("content-type"), "application/json");
    // ElementsAre over all values of the header also fails if it is sent twice.
    EXPECT_THAT(r.headers.find_all("quorix-client"), ElementsAre("cpp/2.1.6"));
  }
  EXPECT_EQ(received[2].connection, received[0].connection);  // the connection is kept

  const auto headers = HttpSender::default_headers();
  // The content type is not among the default headers, although each request above carried it.
  ASSERT_EQ(headers.size(), 1U);
  EXPECT_EQ(headers.begin()->name, "quorix-client");
  EXPECT_EQ(headers.begin()->value, "cpp/2.1.6");
  EXPECT_EQ(sender.url(), server.url("/rpc?api-key=secret"));
  EXPECT_EQ(sender.get_transport_stats().request_count, 3U);
}

TEST_F(HttpSenderTest, ConcurrentCallsGetDistinctIds) {
  // The server returns the request's id as the result, so each caller's result tells which id its
  // call was given.
  server.set_handler([](const ServerRequest& r) {
    const auto body = platform::json::parse(r.body);
    return Reply::json(200, R"({"result":)" + boost::json::serialize(body->as_object().at("id")) + "}");
  });
  constexpr int kCalls = 24;
  std::vector<std::string> results(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // All calls are spawned before the context runs, so they overlap. Each handler writes only its
    // own slot of a vector that was sized beforehand.
    asio::co_spawn(context, sender.send(RpcRequest::GetBalance, address_params()),
                   [&results, i](std::exception_ptr, SendResult r) { results[i] = describe(r); });
  }
  context.run();
  std::set<std::string> distinct(results.begin(), results.end());
  // 24 different texts that include "ok 0" to "ok 23" leave no room for a gap or a repeat. Which
  // call got which id is left open.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(distinct.contains("ok " + std::to_string(i))) << i;
  EXPECT_EQ(sender.get_transport_stats().request_count, static_cast<std::uint64_t>(kCalls));
}

TEST_F(HttpSenderTest, AnswersOfSuccessfulExchanges) {
  struct Case {
    std::string_view body;
    std::string expected;
  };
  // A missing result, an empty object and a bare null all count as a null result, and whitespace
  // around the body is accepted. An error object needs both code and message: with both it becomes
  // an RpcResponseError, and without one of them an RpcRequestError that quotes the object and
  // names the missing field. The data is decoded according to the code, so -32005 with
  // numSlotsBehind 10 gives NodeUnhealthy with Some(10), while -32601 gives Empty.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","result":{"context":{"slot":5},"value":17},"id":0})", R"(ok {"context":{"slot":5},"value":17})"},
      // An "error" that is not an object is ignored.
      {R"({"error":"text","result":5})", "ok 5"},
      {R"({"result":null})", "ok null"},
      {R"({})", "ok null"},
      {"null", "ok null"},
      {" \t\r\n{\"result\":[1,2]} \n", "ok [1,2]"},
      // An error object fails the call even beside a result.
      {R"({"jsonrpc":"2.0","id":0,"error":{"code":-32005,"message":"Node is unhealthy","data":{"numSlotsBehind":10}}})",
       R"(err Error { request: None, kind: RpcError(RpcResponseError { code: -32005, message: "Node is unhealthy", data: NodeUnhealthy { num_slots_behind: Some(10) } }) })"},
      {R"({"result":5,"error":{"code":-32601,"message":"Method not found"}})",
       R"(err Error { request: None, kind: RpcError(RpcResponseError { code: -32601, message: "Method not found", data: Empty }) })"},
      {R"({"error":{"message":"m"}})",
       R"(err Error { request: None, kind: RpcError(RpcRequestError("Failed to deserialize RPC error response: {\"message\":\"m\"} [missing field `code`]")) })"},
      {R"({"error":{"code":-32000}})",
       R"(err Error { request: None, kind: RpcError(RpcRequestError("Failed to deserialize RPC error response: {\"code\":-32000} [missing field `message`]")) })"},
  };
  for (const auto& c : cases) {
    answer(200, std::string(c.body));
    EXPECT_EQ(describe(call(sender)), c.expected) << c.body;
  }

  // The display form ends in "; " plus a detail. For an unhealthy node that detail is empty,
  // although the slot count was decoded; for the preflight failure below it lists the log lines.
  answer(200, R"({"jsonrpc":"2.0","id":0,"error":{"code":-32005,"message":"Node is unhealthy","data":{"numSlotsBehind":10}}})");
  const auto unhealthy = call(sender);
  ASSERT_FALSE(unhealthy.has_value());
  EXPECT_EQ(unhealthy.error().display(), "RPC response error -32005: Node is unhealthy; ");

  // A data object that holds nothing but logs is enough for the simulation result to be decoded.
  answer(200, R"({"error":{"code":-32002,"message":"m","data":{"logs":["a"]}}})");
  const auto preflight = call(sender);
  ASSERT_FALSE(preflight.has_value());
  EXPECT_EQ(preflight.error().display(), "RPC response error -32002: m; 1 log messages:\n  a\n");
  EXPECT_EQ(preflight.error().kind().rpc_error()->data().kind(),
            client_error::RpcResponseErrorDetail::SendTransactionPreflightFailure);

  answer(200, R"({"error":{"message":"m"}})");
  const auto unreadable = call(sender);
  ASSERT_FALSE(unreadable.has_value());
  // The display form quotes the object as it came; the debug form in the table above escapes its
  // quotes.
  EXPECT_EQ(unreadable.error().display(),
            R"(RPC request error: Failed to deserialize RPC error response: {"message":"m"} [missing field `code`])");
}

TEST_F(HttpSenderTest, UnreadableSimulationIsLoggedAndLeftOut) {
  LogCapture log;
  // Code -32002 makes the sender read data as a simulation result. Data is absent here and is read
  // as null, which does not fit. The call still fails with the node's code and message, data
  // becomes Empty, and the reason shows up only in the debug log.
  answer(200, R"({"error":{"code":-32002,"message":"Transaction simulation failed"}})");
  const auto result = call(sender);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().debug(),
            R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32002, message: "Transaction simulation failed", data: Empty }) })");
  EXPECT_EQ(result.error().display(), "RPC response error -32002: Transaction simulation failed; ");
  EXPECT_THAT(log.messages(),
              ElementsAre(R"(Failed to deserialize RpcSimulateTransactionResult: Error("invalid type: null, expected struct RpcSimulateTransactionResult"))"));
}

TEST_F(HttpSenderTest, BodiesThatAreNotJsonRpcAnswers) {
  struct Case {
    std::string_view body;
    std::string display;
  };
  // Columns count from 1 and point at the first character that does not belong. {"result":1} fills
  // columns 1 to 12, so an x after one space is at 14 and a brace right behind it is at 13. The
  // last two rows are valid JSON of the wrong type.
  const Case cases[] = {
      {"not json", "error decoding response body: syntax error at line 1 column 1"},
      {R"({"result":1} x)", "error decoding response body: trailing characters at line 1 column 14"},
      {R"({"result":1}{})", "error decoding response body: trailing characters at line 1 column 13"},
      {"[1]", "error decoding response body: invalid type: sequence, expected a JSON-RPC response object"},
      {"5", "error decoding response body: invalid type: integer `5`, expected a JSON-RPC response object"},
  };
  for (const auto& c : cases) {
    answer(200, std::string(c.body));
    const auto result = call(sender);
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_EQ(result.error().kind().kind(), client_error::ErrorKind::Http);
    EXPECT_EQ(result.error().display(), c.display) << c.body;
    // json() is set when the body could not be decoded. For other failures the tests read status()
    // or client() from the same object.
    ASSERT_NE(result.error().kind().http()->json(), nullptr);
    EXPECT_TRUE(result.error().kind().source().has_value());
  }
  answer(200, "");
  const auto empty = call(sender);
  ASSERT_FALSE(empty.has_value());
  // Only the start of the text is compared, so whatever follows it, such as a position, is left
  // open.
  EXPECT_THAT(empty.error().display(), ::testing::StartsWith("error decoding response body: EOF while parsing a value"));
}

// The status alone decides the result. The error text keeps scheme, host and port but loses user
// info, path and query.
TEST_F(HttpSenderTest, StatusErrorsFailAtOnceWithoutTheBody) {
  // A body that never ends: the call must not wait for it.
  server.set_handler([](const ServerRequest& r) {
    Reply reply;
    reply.status = r.target.starts_with("/missing") ? 404 : 500;
    // One piece of the body goes out at once and the rest never comes. A sender that read the body
    // first would run into its 30 s timeout and report a different error.
    reply.chunks = std::vector<::testing::HttpServer::Chunk>{{0ms, "{\"result\":"}};
    reply.hold_open = true;
    return reply;
  });
  HttpSender server_error(engine, server.url("/broken?api-key=secret"), 30s);
  HttpSender not_found(engine, "http://user:pw@" + server.url("/missing?api-key=secret").substr(7), 30s);

  const auto failed = call(server_error);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(),
            fmt::format("HTTP status server error (500 Internal Server Error) for url (http://127.0.0.1:{})", server.port()));
  EXPECT_EQ(failed.error().kind().http()->status(), 500);

  const auto missing = call(not_found);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            fmt::format("HTTP status client error (404 Not Found) for url (http://127.0.0.1:{})", server.port()));
  EXPECT_THAT(missing.error().debug(), ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(missing.error().debug(), ::testing::Not(HasSubstr("pw")));
  // Two calls made two requests: neither a 404 nor a 500 is retried.
  EXPECT_EQ(server.request_count(), 2U);
}

TEST_F(HttpSenderTest, RedirectsAreNotFollowed) {
  server.set_handler([this](const ServerRequest&) {
    Reply reply;
    reply.status = 302;
    // The target is on the same server, so following the redirect would show up as a second
    // request. A 302 is neither a client nor a server error, hence the "unexpected HTTP status"
    // wording.
    reply.headers.add("location", server.url("/elsewhere"));
    return reply;
  });
  const auto result = call(sender);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            fmt::format("unexpected HTTP status (302 Found) for url (http://127.0.0.1:{})", server.port()));
  EXPECT_EQ(server.request_count(), 1U);
}

TEST_F(HttpSenderTest, CompressedBodiesAreDecoded) {
  // The decoded value is 3000 characters long, so a body that was cut short or left encoded cannot
  // pass the length check.
  const std::string body = R"({"jsonrpc":"2.0","result":{"value":")" + std::string(3000, 'a') + R"("},"id":0})";
  const std::pair<std::string_view, std::string> encodings[] = {
      {"gzip", ::testing::gzip_encode(body)},
      {"deflate", ::testing::deflate_encode(body)},
      {"br", ::testing::brotli_encode(body)},
  };
  for (const auto& [encoding, encoded] : encodings) {
    server.set_handler([encoding, encoded](const ServerRequest&) {
      Reply reply = Reply::json(200, encoded);
      reply.headers.add("content-encoding", std::string(encoding));
      return reply;
    });
    const auto result = call(sender);
    // The streamed operands are evaluated only if the assertion fails, so error() is not called on
    // a success.
    ASSERT_TRUE(result.has_value()) << encoding << ": " << result.error().debug();
    EXPECT_EQ(result->at("value").as_string().size(), 3000U) << encoding;
  }
  // The sender has to offer all three encodings itself. An absent header turns into an empty text,
  // which fails the match.
  EXPECT_THAT(std::string(server.requests().front().headers.find("accept-encoding").value_or("")),
              ::testing::AllOf(HasSubstr("gzip"), HasSubstr("deflate"), HasSubstr("br")));
}

// The header counts only as whole seconds below 120, with at most one leading plus sign. Anything
// else, including no header at all, gives 500 ms.
TEST(RetryAfter, PauseFromTheHeaderValue) {
  struct Case {
    std::optional<std::string_view> value;
    std::chrono::milliseconds pause;
  };
  // The limit lies between "119", which gives 119 s, and "120", which gives 500 ms.
  // 18446744073709551615 is the largest unsigned 64-bit number and the next row is one more, so a
  // huge value and an overflowing one end the same way. Spaces are not trimmed, and dates are not
  // interpreted.
  const Case cases[] = {
      {"3", 3s},
      {"0", 0s},
      {"+5", 5s},
      {"119", 119s},
      {"007", 7s},
      {"120", 500ms},
      {"18446744073709551615", 500ms},
      {"18446744073709551616", 500ms},
      {"-5", 500ms},
      {"5.0", 500ms},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 500ms},
      {"", 500ms},
      {"+", 500ms},
      {"++5", 500ms},
      {" 5", 500ms},
      {"5 ", 500ms},
      {"\t5", 500ms},
      {"5s", 500ms},
      {std::nullopt, 500ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_pause(c.value), c.pause) << (c.value ? *c.value : "(none)");
  }
}

// Each path answers 429 once, with its own Retry-After, and then succeeds. The calls run at once,
// so their pauses overlap.
TEST_F(HttpSenderTest, RateLimitedCallsPauseAsRetryAfterSaysAndKeepTheirId) {
  LogCapture log;
  struct Case {
    std::string path;
    std::optional<std::string> retry_after;
    std::chrono::nanoseconds pause;
    std::string_view pause_text;
  };
  // Each retry_after is different, because the log lines are matched to their cases by that value
  // alone.
  const std::vector<Case> cases = {
      {"/zero", "0", 0s, "0ns"},
      {"/one", "+1", 1s, "1s"},
      {"/large", "120", 500ms, "500ms"},
      {"/fraction", "1.0", 500ms, "500ms"},
      {"/date", "Wed, 21 Oct 2015 07:28:00 GMT", 500ms, "500ms"},
      {"/none", std::nullopt, 500ms, "500ms"},
  };
  std::mutex mutex;
  std::map<std::string, int> seen;
  server.set_handler([&](const ServerRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    int count = 0;
    {
      const std::lock_guard lock(mutex);
      // The count before the increment decides: the first request for a path sees 0 and gets the
      // 429, the second sees 1 and gets the success that names the path.
      count = seen[path]++;
    }
    if (count > 0) return Reply::json(200, R"({"result":")" + path + R"("})");
    Reply reply = Reply::json(429, R"({"error":"slow down"})");
    for (const auto& c : cases) {
      if (c.path == path && c.retry_after) reply.headers.add("Retry-After", *c.retry_after);
    }
    return reply;
  });

  // Each sender lives behind a pointer, so its address holds while the vector grows and the
  // spawned calls still use it.
  std::vector<std::unique_ptr<HttpSender>> senders;
  std::vector<std::string> results(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    senders.push_back(std::make_unique<HttpSender>(engine, server.url(cases[i].path + "?k=secret"), 10s));
    asio::co_spawn(context, senders.back()->send(RpcRequest::GetBalance, address_params()),
                   [&results, i](std::exception_ptr, SendResult r) { results[i] = describe(r); });
  }
  context.run();

  const auto received = server.requests();
  const auto messages = log.messages();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.path);
    EXPECT_EQ(results[i], "ok \"" + c.path + "\"");
    std::vector<std::string> bodies;
    for (const auto& r : received) {
      if (r.target.starts_with(c.path + "?")) bodies.push_back(r.body);
    }
    ASSERT_EQ(bodies.size(), 2U);
    // The retry repeats the same body. Each sender is new, so its first call has id 0, and the
    // retry does not move on to 1.
    EXPECT_EQ(bodies[0], bodies[1]);
    EXPECT_THAT(bodies[0], HasSubstr(R"("id":0)"));
    const auto stats = senders[i]->get_transport_stats();
    // The retry does not count as a request of its own. The rate-limited time equals the pause
    // asked for exactly, whereas the elapsed time also covers the exchanges and is only bounded
    // from below.
    EXPECT_EQ(stats.request_count, 1U);
    EXPECT_EQ(stats.rate_limited_time, c.pause);
    EXPECT_GE(stats.elapsed_time, c.pause);
    // The line shows the endpoint without its path: the case is told by its Retry-After header.
    const auto line = std::find_if(messages.begin(), messages.end(), [&](const std::string& m) {
      std::string lower = m;
      // The case of the header name is not relied on, so the whole line is lowered, and the
      // expected value with it because the date contains letters. The unsigned char parameter
      // keeps std::tolower within its defined range.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (!c.retry_after) return lower.find("retry-after") == std::string::npos;
      std::string value = *c.retry_after;
      std::transform(value.begin(), value.end(), value.begin(), [](unsigned char ch) { return std::tolower(ch); });
      // The quotes around the value make the match exact: "0" is not found inside "1.0" or "120".
      return lower.find(fmt::format("retry-after\": \"{}\"", value)) != std::string::npos;
    });
    ASSERT_NE(line, messages.end());
    EXPECT_THAT(*line, ::testing::StartsWith("Too many requests: server responded with Response { url: \"http://127.0.0.1:"));
    EXPECT_THAT(*line, ::testing::EndsWith(fmt::format(", 4 retries left, pausing for {}", c.pause_text)));
    EXPECT_THAT(*line, HasSubstr("status: 429"));
    EXPECT_THAT(*line, ::testing::Not(HasSubstr("secret")));
  }
  // One line for each case means that the successful second attempts logged nothing here.
  EXPECT_EQ(messages.size(), cases.size());
}

TEST_F(HttpSenderTest, SixRateLimitedAnswersFailTheCall) {
  LogCapture log;
  std::atomic<int> count{0};
  server.set_handler([&](const ServerRequest&) {
    Reply reply = Reply::json(429, "{}");
    // Only the first answer asks for a pause of 1 s; the other pauses are 0 s. The total is
    // therefore exactly 1 s, and the test stays short.
    reply.headers.add("retry-after", count++ == 0 ? "1" : "0");
    return reply;
  });
  const auto result = call(sender);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            fmt::format("HTTP status client error (429 Too Many Requests) for url (http://127.0.0.1:{})", server.port()));
  EXPECT_EQ(result.error().kind().http()->status(), 429);
  EXPECT_FALSE(result.error().request().has_value());

  const auto received = server.requests();
  // One attempt and five retries make six requests. The sixth 429 ends the call as an ordinary
  // status error.
  ASSERT_EQ(received.size(), 6U);
  for (const auto& r : received) EXPECT_EQ(r.body, received[0].body);

  const auto messages = log.messages();
  // A line is logged before each retry, so six answers leave five lines, counting down from 4 to 0
  // retries left.
  ASSERT_EQ(messages.size(), 5U);
  const std::string_view tails[] = {"4 retries left, pausing for 1s", "3 retries left, pausing for 0ns",
                                    "2 retries left, pausing for 0ns", "1 retries left, pausing for 0ns",
                                    "0 retries left, pausing for 0ns"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_THAT(messages[i], ::testing::EndsWith(tails[i]));

  const auto stats = sender.get_transport_stats();
  EXPECT_EQ(stats.request_count, 1U);
  EXPECT_EQ(stats.rate_limited_time, 1s);
  EXPECT_GE(stats.elapsed_time, 1s);
}

TEST_F(HttpSenderTest, TransportFailuresAreHttpErrors) {
  // The timeout of 200 ms is far below the 5 s the server waits on this path.
  HttpSender quick(engine, server.url("/slow"), 200ms);
  server.set_handler([](const ServerRequest& r) {
    Reply reply = Reply::json(200, R"({"result":1})");
    if (r.target == "/slow") reply.delay = 5s;
    if (r.target == "/drop") reply.drop = true;
    return reply;
  });
  const auto timed_out = call(quick);
  ASSERT_FALSE(timed_out.has_value());
  ASSERT_NE(timed_out.error().kind().http(), nullptr);
  // client() is set when the exchange itself broke down. A call that failed this way is still
  // counted as a request.
  ASSERT_NE(timed_out.error().kind().http()->client(), nullptr);
  EXPECT_EQ(timed_out.error().kind().http()->client()->kind(), http::HttpErrorKind::timeout);
  EXPECT_EQ(quick.get_transport_stats().request_count, 1U);

  HttpSender dropped(engine, server.url("/drop"), 10s);
  const auto broken = call(dropped);
  ASSERT_FALSE(broken.has_value());
  ASSERT_NE(broken.error().kind().http(), nullptr);
  EXPECT_NE(broken.error().kind().http()->client(), nullptr);

  // Nothing retries a transport failure.
  EXPECT_EQ(server.request_count(), 2U);
}

TEST_F(HttpSenderTest, AbandonedCallsAreCountedOnce) {
  server.set_handler([](const ServerRequest& r) {
    if (r.target.starts_with("/limited")) return Reply::json(429, "{}");  // 500 ms pauses
    Reply reply = Reply::json(200, R"({"result":1})");
    reply.delay = 10s;
    return reply;
  });
  HttpSender limited(engine, server.url("/limited"), 10s);

  // Captures nothing and takes the duration by value, so the coroutine frame holds all it needs.
  const auto stop_after = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  };
  // In flight: the caller stops waiting while the node has not answered.
  const auto in_flight = run(platform::async::race(sender.send(RpcRequest::GetBalance, address_params()), stop_after(100ms)));
  // Index 1 is the second argument of race, so the timer finished first and the send was
  // abandoned.
  EXPECT_EQ(in_flight.index(), 1U);
  // Abandoning the call also closes its connection; the server notices without waiting out its 10
  // s delay.
  EXPECT_TRUE(server.wait_for_client_closes(1));
  const auto stats = sender.get_transport_stats();
  EXPECT_EQ(stats.request_count, 1U);
  EXPECT_EQ(stats.rate_limited_time, 0s);

  // Pausing after a 429.
  const auto pausing = run(platform::async::race(limited.send(RpcRequest::GetBalance, address_params()), stop_after(200ms)));
  EXPECT_EQ(pausing.index(), 1U);
  const auto limited_stats = limited.get_transport_stats();
  EXPECT_EQ(limited_stats.request_count, 1U);
  // At 200 ms the call is in the middle of its 500 ms pause. A pause that is cut short adds
  // nothing to the rate-limited time.
  EXPECT_EQ(limited_stats.rate_limited_time, 0s);
  EXPECT_EQ(server.requests().back().target, "/limited");

  // The sender carries on normally afterwards.
  server.set_handler([](const ServerRequest&) { return Reply::json(200, R"({"result":2})"); });
  EXPECT_EQ(describe(call(sender)), "ok 2");
  EXPECT_EQ(sender.get_transport_stats().request_count, 2U);
  // Id 0 went to the abandoned call and is not given out again.
  EXPECT_THAT(server.requests().back().body, HasSubstr(R"("id":1)"));
}

}  // namespace
}  // namespace rpc
