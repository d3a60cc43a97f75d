#include "platform/async/race.hpp"
#include "platform/http/status.hpp"
#include "platform/http/tests/test_support.hpp"

#include <gmock/gmock.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace http_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Reply = ::testing::HttpServer::Reply;
using ServerRequest = ::testing::HttpServer::Request;

TEST_F(HttpTest, GetCarriesHeadersAndReturnsStatusHeadersAndBody) {
  server.set_handler([](const ServerRequest&) {
    Reply r;
    r.status = 201;
    r.headers.add("X-Reply", "first");
    r.headers.add("x-reply", "second");
    r.body = "hello";
    return r;
  });
  const auto result = run(client.get(server.url("/items?id=7"), {{"X-Test", "a b"}, {"X-Empty", ""}}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, "hello");
  EXPECT_EQ(result->headers.find("X-REPLY"), "first");
  EXPECT_THAT(result->headers.find_all("x-reply"), ::testing::ElementsAre("first", "second"));
  EXPECT_EQ(result->headers.find("content-length"), "5");

  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/items?id=7");
  EXPECT_EQ(received[0].headers.find("x-test"), "a b");
  EXPECT_EQ(received[0].headers.find("x-empty"), "");
  EXPECT_THAT(std::string(received[0].headers.find("accept-encoding").value_or("")),
              ::testing::AllOf(HasSubstr("gzip"), HasSubstr("deflate"), HasSubstr("br")));
  EXPECT_TRUE(received[0].body.empty());
}

TEST_F(HttpTest, PostSendsBodyWithDefaultAndRequestHeaders) {
  server.set_handler([](const ServerRequest& r) { return Reply::json(200, "{\"echo\":" + r.body + "}"); });
  auto options = options_with_timeout(10s);
  options.default_headers = {{"quorix-client", "cpp/2.1.6"}, {"x-replaced", "default"}};
  const http::Client rpc(engine, options);
  const std::string body(5000, 'x');  // large enough that libcurl would otherwise ask "Expect: 100-continue"
  const auto result =
      run(rpc.post(server.url("/rpc"), "\"" + body + "\"",
                   {{"content-type", "application/json"}, {"X-Replaced", "request"}}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->body, "{\"echo\":\"" + body + "\"}");
  EXPECT_EQ(result->headers.find("content-type"), "application/json");

  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].body, "\"" + body + "\"");
  EXPECT_EQ(received[0].headers.find("quorix-client"), "cpp/2.1.6");
  EXPECT_EQ(received[0].headers.find("content-type"), "application/json");
  EXPECT_THAT(received[0].headers.find_all("x-replaced"), ::testing::ElementsAre("request"));
  EXPECT_FALSE(received[0].headers.contains("expect"));
}

TEST_F(HttpTest, PostWithoutContentTypeSendsNone) {
  run(client.post(server.url("/"), "SELECT 1"));
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, "SELECT 1");
  EXPECT_FALSE(received[0].headers.contains("content-type"));
}

// An engine's easy handles keep their options from one request to the next and serve requests one
// after another: nothing of a request may reach the next one on the same handle.
TEST_F(HttpTest, ARequestCarriesNothingOfTheOneBeforeOnTheSameHandle) {
  server.set_handler([](const ServerRequest& r) {
    Reply reply;
    if (r.target == "/slow") reply.delay = 1s;
    reply.body = "ok";
    return reply;
  });
  struct Case {
    const char* what;
    http::Request request;
    bool answered;  // else timed out
    const char* method;
    const char* body;
    std::vector<std::string> fields;   // sent
    std::vector<std::string> missing;  // not sent
  };
  Case cases[] = {
      {"a POST with fields and a short limit",
       http::Request::post(server.url("/a"), "abc").with_header("X-First", "1").with_header("content-type", "text/x").with_timeout(300ms),
       true, "POST", "abc", {"x-first", "content-type"}, {}},
      {"no limit on the handle that had one", http::Request::get(server.url("/slow")), true, "GET", "",
       {}, {"x-first", "content-type", "content-length"}},
      {"the limit applies", http::Request::get(server.url("/slow")).with_timeout(300ms), false, "GET", "", {}, {}},
      {"a GET without body, fields or limit", http::Request::get(server.url("/slow")), true, "GET", "",
       {}, {"x-first", "content-type", "content-length"}},
      {"a POST without a content type", http::Request::post(server.url("/b"), "SELECT 1"), true, "POST", "SELECT 1",
       {}, {"x-first", "content-type"}},
      {"the same fields again", http::Request::post(server.url("/c"), "d").with_header("X-First", "2"), true, "POST", "d",
       {"x-first"}, {"content-type"}},
  };
  std::size_t received = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = run(engine.request(std::move(c.request)));
    ASSERT_EQ(result.has_value(), c.answered) << (result ? result->body : result.error().message());
    if (!c.answered) {
      EXPECT_EQ(result.error().kind(), http::HttpErrorKind::timeout);
      ASSERT_TRUE(server.wait_for_requests(++received, 5s));
      continue;
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), ++received);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.body);
    for (const auto& name : c.fields) EXPECT_TRUE(r.headers.contains(name)) << name;
    for (const auto& name : c.missing) EXPECT_FALSE(r.headers.contains(name)) << name;
  }
  EXPECT_EQ(server.requests()[5].headers.find("x-first"), "2");
}

TEST_F(HttpTest, DecodesCompressedBodies) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "{\"slot\":" + std::to_string(i) + ",\"ok\":true}\n";
  const struct {
    const char* encoding;
    std::string body;
  } cases[] = {
      {"gzip", ::testing::gzip_encode(text)},
      {"deflate", ::testing::deflate_encode(text)},
      {"br", ::testing::brotli_encode(text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    ASSERT_LT(c.body.size(), text.size() / 4);
    server.set_handler([&](const ServerRequest&) {
      Reply r;
      r.headers.add("Content-Encoding", c.encoding);
      r.body = c.body;
      return r;
    });
    const auto result = run(client.get(server.url("/")));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->body, text);
  }
}

TEST_F(HttpTest, TimeOutGivesTimeoutErrorWithRedactedUrl) {
  server.set_handler([](const ServerRequest&) {
    Reply r;
    r.delay = 20s;
    return r;
  });
  const auto url = fmt::format("http://user:secret@127.0.0.1:{}/slow?api-key=k3y", server.port());
  const auto result = run(engine.request(http::Request::get(url).with_timeout(200ms)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), http::HttpErrorKind::timeout);
  EXPECT_THAT(result.error().message(),
              HasSubstr(fmt::format("request timed out for url (http://127.0.0.1:{}): ", server.port())));
  EXPECT_THAT(result.error().message(), Not(HasSubstr("secret")));
  EXPECT_THAT(result.error().message(), Not(HasSubstr("k3y")));
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST_F(HttpTest, RefusedConnectionGivesConnectError) {
  std::uint16_t port = 0;
  {
    asio::ip::tcp::acceptor probe(context, {asio::ip::address_v4::loopback(), 0});
    port = probe.local_endpoint().port();
  }
  const auto result = run(client.get(fmt::format("http://127.0.0.1:{}/", port)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), http::HttpErrorKind::connect);
  EXPECT_THAT(result.error().message(), HasSubstr(fmt::format("connection failed for url (http://127.0.0.1:{})", port)));
}

TEST_F(HttpTest, CancellationRemovesTheTransferAndClosesTheConnection) {
  server.set_handler([](const ServerRequest&) {
    Reply r;
    r.delay = 20s;
    return r;
  });
  const auto lost = run([&]() -> asio::awaitable<bool> {
    auto raced = co_await platform::async::race(client.get(server.url("/slow")), sleep_for(100ms));
    co_return raced.index() == 1;
  }());
  EXPECT_TRUE(lost);
  EXPECT_TRUE(server.wait_for_client_closes(1));

  // The engine carries on with new transfers.
  server.set_handler([](const ServerRequest&) { return Reply::json(200, "{}"); });
  const auto after = run(client.get(server.url("/fast")));
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->body, "{}");
}

TEST_F(HttpTest, BodyCapAppliesToTheDecodedBody) {
  const std::string big(100'000, 'a');
  const struct {
    const char* name;
    std::size_t cap;
    bool gzip;
    bool fits;
  } cases[] = {
      {"plain over the cap", 99'999, false, false},
      {"plain at the cap", 100'000, false, true},
      {"small gzip that decodes over the cap", 50'000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_handler([&](const ServerRequest&) {
      Reply r;
      if (c.gzip) r.headers.add("Content-Encoding", "gzip");
      r.body = c.gzip ? ::testing::gzip_encode(big) : big;
      return r;
    });
    const auto result = run(engine.request(http::Request::get(server.url("/big")).with_timeout(10s).with_max_body_bytes(c.cap)));
    if (c.fits) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->body.size(), big.size());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), http::HttpErrorKind::body_too_large);
      EXPECT_EQ(result.error().message(),
                fmt::format("response body exceeds {} bytes for url (http://127.0.0.1:{})", c.cap, server.port()));
    }
  }
}

TEST_F(HttpTest, ResponseHeadersAreCappedToo) {
  server.set_handler([](const ServerRequest&) {
    Reply r;
    for (int i = 0; i < 1100; ++i) r.headers.add(fmt::format("x-filler-{}", i), std::string(1000, 'h'));
    return r;
  });
  const auto result = run(client.get(server.url("/")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), http::HttpErrorKind::transport);
  // libcurl's own limit on the sum of the header lines (300 KiB) ends the transfer.
  EXPECT_THAT(result.error().message(), HasSubstr(fmt::format("request failed for url (http://127.0.0.1:{}): ", server.port())));
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreAllowed) {
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "dict://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    const auto result = run(client.get(url));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), http::HttpErrorKind::transport);
    EXPECT_THAT(result.error().message(), HasSubstr("not supported or disabled"));
  }
}

TEST_F(HttpTest, RedirectsAreReturnedNotFollowed) {
  server.set_handler([&](const ServerRequest&) {
    Reply r;
    r.status = 302;
    r.headers.add("Location", server.url("/elsewhere"));
    return r;
  });
  const auto result = run(client.get(server.url("/old")));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(result->headers.find("location"), server.url("/elsewhere"));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpTest, InvalidHeaderIsRefusedBeforeSending) {
  const auto result = run(client.get(server.url("/"), {{"X-Bad", "a\r\nInjected: yes"}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), http::HttpErrorKind::transport);
  EXPECT_THAT(result.error().message(), HasSubstr("invalid header field \"X-Bad\""));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpTest, KeepsConnectionsAliveAndDropsThemAfterTheIdleTimeOut) {
  auto options = options_with_timeout(10s);
  options.idle_timeout = 1s;
  const http::Client pooled(engine, options);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(pooled.get(server.url("/"))).has_value());
  EXPECT_EQ(server.connections_accepted(), 1u);

  std::this_thread::sleep_for(2500ms);  // well past the one-second idle limit
  ASSERT_TRUE(run(pooled.get(server.url("/"))).has_value());
  EXPECT_EQ(server.connections_accepted(), 2u);
}

// The connections a burst of requests opened serve the next burst: libcurl's own limit would keep
// only four per request still running when the burst ends.
// The engine's timer stays armed for the first limit while requests run: a shorter limit set
// meanwhile still ends its request on time, and once nothing runs the io_context runs out of work.
TEST_F(HttpTest, AShorterLimitAfterALongerOneStillEndsTheRequest) {
  server.set_handler([](const ServerRequest& r) {
    Reply reply;
    if (r.target == "/slow") reply.delay = 20s;
    return reply;
  });
  ASSERT_TRUE(run(engine.request(http::Request::get(server.url("/")).with_timeout(30s))).has_value());
  const auto started = std::chrono::steady_clock::now();
  const auto result = run(engine.request(http::Request::get(server.url("/slow")).with_timeout(200ms)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), http::HttpErrorKind::timeout);
  // run() returned: no wait was left armed for the first request's 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(server.wait_for_client_closes(1, 5s));  // the timed-out exchange's connection is gone
}

TEST_F(HttpTest, ConnectionsOfABurstServeTheNextBurst) {
  server.set_handler([](const ServerRequest&) {
    Reply r;
    r.delay = 200ms;  // all of a burst's requests are in flight at once
    r.body = "ok";
    return r;
  });
  constexpr int kBurst = 12;
  const auto burst = [&] {
    int answered = 0;
    for (int i = 0; i < kBurst; ++i) {
      asio::co_spawn(context, client.get(server.url("/")), [&](std::exception_ptr e, auto result) {
        if (!e && result) ++answered;
      });
    }
    context.restart();
    context.run();
    return answered;
  };
  ASSERT_EQ(burst(), kBurst);
  EXPECT_EQ(server.connections_accepted(), static_cast<std::size_t>(kBurst));
  ASSERT_EQ(burst(), kBurst);
  EXPECT_EQ(server.connections_accepted(), static_cast<std::size_t>(kBurst));
}

TEST_F(HttpTest, ServerClosingAfterAnswerIsHandled) {
  server.set_handler([](const ServerRequest&) {
    Reply r;
    r.close = true;
    r.body = "bye";
    return r;
  });
  for (int i = 0; i < 2; ++i) {
    const auto result = run(client.get(server.url("/")));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->body, "bye");
  }
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(HttpTest, DroppedConnectionIsATransportError) {
  server.set_handler([](const ServerRequest&) {
    Reply r;
    r.drop = true;
    return r;
  });
  const auto result = run(client.get(server.url("/")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), http::HttpErrorKind::transport);
  EXPECT_THAT(result.error().message(), HasSubstr(fmt::format("request failed for url (http://127.0.0.1:{})", server.port())));
}

TEST(HttpEngine, ServesManyCoroutinesOnAPoolOfThreads) {
  ::testing::HttpServer server([](const ServerRequest& r) {
    Reply reply;
    reply.body = r.target;
    reply.delay = std::chrono::milliseconds(r.target.size() % 7);
    return reply;
  });
  asio::io_context context;
  http::Engine engine(context.get_executor());
  const http::Client client(engine, options_with_timeout(20s));
  constexpr int kRequests = 64;
  std::atomic<int> ok{0};
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(
        context,
        [&, i]() -> asio::awaitable<void> {
          const auto target = fmt::format("/item/{}", i);
          const auto result = co_await client.get(server.url(target));
          if (result && result->body == target) ++ok;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kRequests);
}

TEST(HttpEngine, RacedRequestsOnFourThreadsCancelTheirLosersSafely) {
  // Two requests raced from the bare executor of a context with four threads: the loser is
  // cancelled while it connects, waits or completes at the same time as the winner.
  ::testing::HttpServer server([](const ServerRequest& r) {
    Reply reply;
    reply.body = r.target;
    reply.delay = std::chrono::milliseconds(r.target.size() % 3);
    return reply;
  });
  asio::io_context context(4);
  http::Engine engine(context.get_executor());
  constexpr int kParents = 50;
  constexpr int kRounds = 20;
  std::atomic<int> won{0};
  for (int i = 0; i < kParents; ++i) {
    asio::co_spawn(
        context,
        [&, i]() -> asio::awaitable<void> {
          for (int round = 0; round < kRounds; ++round) {
            const auto a = fmt::format("/a/{}/{}", i, round);
            const auto b = fmt::format("/bb/{}", round);
            auto first = co_await platform::async::race(engine.request(http::Request::get(server.url(a))),
                                                        engine.request(http::Request::get(server.url(b))));
            const auto& response = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
            if (response && response->body == (first.index() == 0 ? a : b)) ++won;
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { context.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), kParents * kRounds);
}

TEST(HttpEngine, ShutdownFailsPendingRequests) {
  ::testing::HttpServer server([](const ServerRequest&) {
    Reply r;
    r.delay = 20s;
    return r;
  });
  asio::io_context context;
  auto engine = std::make_unique<http::Engine>(context.get_executor());
  std::optional<std::expected<http::Response, http::HttpError>> outcome;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> { outcome = co_await engine->request(http::Request::get(server.url("/slow"))); },
      asio::detached);
  for (int i = 0; i < 1000 && server.request_count() == 0; ++i) context.run_for(10ms);
  ASSERT_EQ(server.request_count(), 1u);
  engine.reset();
  context.restart();
  context.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind(), http::HttpErrorKind::cancelled);
  EXPECT_THAT(outcome->error().message(), HasSubstr("HTTP engine shut down"));
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST(HttpError, DebugFormAndKinds) {
  const http::HttpError e(http::HttpErrorKind::body_too_large, "response body \"exceeds\"");
  EXPECT_EQ(e.debug(), "HttpError { kind: body too large, message: \"response body \\\"exceeds\\\"\" }");
  EXPECT_EQ(fmt::format("{}", e), "response body \"exceeds\"");
  EXPECT_EQ(http::to_string(http::HttpErrorKind::timeout), "timeout");
  EXPECT_EQ(http::to_string(http::HttpErrorKind::connect), "connect");
  EXPECT_EQ(http::to_string(http::HttpErrorKind::cancelled), "cancelled");
  EXPECT_EQ(http::to_string(http::HttpErrorKind::transport), "transport");
}

TEST(HttpStatus, StatusText) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {599, "599 <unknown status code>"},
      {103, "103 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(http::status_text(status), text);
}

TEST(HttpHeaders, FindIsCaseInsensitiveAndSetReplacesInPlace) {
  http::Headers h{{"Retry-After", "3"}, {"X-A", "1"}, {"retry-after", "9"}};
  EXPECT_EQ(h.find("RETRY-AFTER"), "3");
  EXPECT_FALSE(h.find("retry").has_value());
  h.set("RETRY-after", "5");
  EXPECT_EQ(h, (http::Headers{{"RETRY-after", "5"}, {"X-A", "1"}}));
}

}  // namespace
}  // namespace http_test
