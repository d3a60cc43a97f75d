#include "platform/http/tests/test_support.hpp"

#include <gmock/gmock.h>

#include "platform/async/race.hpp"

#include <string>
#include <vector>

namespace http_test {
namespace {

using ::testing::HasSubstr;
using Reply = ::testing::HttpServer::Reply;
using Chunk = ::testing::HttpServer::Chunk;
using ServerRequest = ::testing::HttpServer::Request;

struct Streamed {
  int status = 0;
  std::string content_type;
  std::vector<std::string> chunks;
  std::optional<http::HttpError> error;
};

// Reads the whole stream, chunk by chunk, until its end or an error.
asio::awaitable<Streamed> read_all(const http::Client& client, http::Request request) {
  Streamed out;
  auto head = co_await client.stream(std::move(request));
  if (!head) {
    out.error = head.error();
    co_return out;
  }
  out.status = head->status;
  out.content_type = std::string(head->headers.find("content-type").value_or(""));
  for (;;) {
    auto chunk = co_await head->body.next();
    if (!chunk) {
      out.error = chunk.error();
      co_return out;
    }
    if (!*chunk) co_return out;
    out.chunks.push_back(std::move(**chunk));
  }
}

Reply event_stream(std::vector<Chunk> chunks, bool hold_open = false) {
  Reply r;
  r.headers.add("Content-Type", "text/event-stream");
  r.chunks = std::move(chunks);
  r.hold_open = hold_open;
  return r;
}

TEST_F(HttpTest, StreamedChunksArriveInOrder) {
  server.set_handler([](const ServerRequest&) {
    return event_stream({{0ms, "data: {\"n\":1}\n\n"}, {30ms, "data: {\"n\":2}\n\n"}, {30ms, "data: {\"n\":3}\n\n"}});
  });
  const auto streamed = run(read_all(client, http::Request::get(server.url("/trace"))));
  ASSERT_FALSE(streamed.error) << streamed.error->message();
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.content_type, "text/event-stream");
  std::string joined;
  for (const auto& c : streamed.chunks) joined += c;
  EXPECT_EQ(joined, "data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: {\"n\":3}\n\n");
  EXPECT_GE(streamed.chunks.size(), 1u);
}

TEST_F(HttpTest, StreamedChunkIsDeliveredWhileTheBodyIsStillOpen) {
  server.set_handler([](const ServerRequest&) { return event_stream({{0ms, "data: first\n"}}, true); });
  const auto first = run([&]() -> asio::awaitable<std::string> {
    auto head = co_await client.stream(http::Request::get(server.url("/trace")));
    if (!head) co_return head.error().message();
    auto chunk = co_await head->body.next();
    if (!chunk) co_return chunk.error().message();
    co_return chunk->value_or("<end>");
    // Dropping the body here aborts the transfer.
  }());
  EXPECT_EQ(first, "data: first\n");
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST_F(HttpTest, CancellingAStreamedReadClosesTheConnection) {
  server.set_handler([](const ServerRequest&) { return event_stream({{0ms, "data: first\n"}}, true); });
  const auto outcome = run([&]() -> asio::awaitable<std::string> {
    auto head = co_await client.stream(http::Request::get(server.url("/trace")));
    if (!head) co_return head.error().message();
    auto first = co_await head->body.next();
    if (!first || !*first) co_return "no first chunk";
    auto raced = co_await platform::async::race(head->body.next(), sleep_for(100ms));
    co_return raced.index() == 1 ? "timer won" : "read won";
  }());
  EXPECT_EQ(outcome, "timer won");
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST_F(HttpTest, TimeOutCoversTheStreamedBody) {
  server.set_handler([](const ServerRequest&) { return event_stream({{0ms, "data: first\n"}}, true); });
  // Long enough for the head and the first chunk even on a loaded machine; the body never ends.
  const auto streamed = run(read_all(client, http::Request::get(server.url("/trace")).with_timeout(2s)));
  EXPECT_EQ(streamed.status, 200);
  ASSERT_TRUE(streamed.error.has_value());
  EXPECT_EQ(streamed.error->kind(), http::HttpErrorKind::timeout);
  ASSERT_FALSE(streamed.chunks.empty());
  EXPECT_EQ(streamed.chunks[0], "data: first\n");
}

TEST_F(HttpTest, StreamedBodyHasTheCapToo) {
  server.set_handler([](const ServerRequest&) {
    return event_stream({{0ms, std::string(600, 'a')}, {10ms, std::string(600, 'b')}});
  });
  const auto streamed = run(read_all(client, http::Request::get(server.url("/trace")).with_max_body_bytes(1000)));
  ASSERT_TRUE(streamed.error.has_value());
  EXPECT_EQ(streamed.error->kind(), http::HttpErrorKind::body_too_large);
}

// A small gzip body that decodes past the cap: a streamed read ends with the cap's error as soon
// as the decoded bytes pass it, not at the read's time-out; one that decodes to a lot of whitespace
// but stays under the cap arrives whole, however the transfer paused and resumed on the way.
TEST_F(HttpTest, CompressedStreamedBodiesEndAtTheCapOrArriveWhole) {
  const std::size_t cap = 8 << 20;
  const std::string bomb = ::testing::gzip_encode(std::string(32 << 20, '\0'));
  const std::string padded = "{\"result\":1" + std::string(6 << 20, ' ') + "}";
  const std::string padded_gzip = ::testing::gzip_encode(padded);
  server.set_handler([&](const ServerRequest& request) {
    Reply r;
    r.headers.add("Content-Encoding", "gzip");
    r.body = request.target == "/bomb" ? bomb : padded_gzip;
    return r;
  });
  // The time-out is far above what the read takes (well under a second): reaching it is the fault.
  const auto bombed =
      run(read_all(client, http::Request::get(server.url("/bomb")).with_timeout(5s).with_max_body_bytes(cap)));
  ASSERT_TRUE(bombed.error.has_value());
  EXPECT_EQ(bombed.error->kind(), http::HttpErrorKind::body_too_large) << bombed.error->message();
  EXPECT_EQ(bombed.error->message(),
            fmt::format("response body exceeds {} bytes for url (http://127.0.0.1:{})", cap, server.port()));

  const auto whole =
      run(read_all(client, http::Request::get(server.url("/padded")).with_timeout(20s).with_max_body_bytes(cap)));
  ASSERT_FALSE(whole.error) << whole.error->message();
  std::string body;
  for (const auto& chunk : whole.chunks) body += chunk;
  EXPECT_TRUE(body == padded);
}

// A short answer ends in the read that brings its head: the body is read to its end, and reading
// past the end (or past an error) gives the same again.
TEST_F(HttpTest, AnAnswerThatCameWholeReadsToItsEndAndStaysThere) {
  server.set_handler([](const ServerRequest& request) {
    return request.target == "/big" ? Reply::json(200, std::string(1500, 'x')) : Reply::json(200, "{\"n\":1}");
  });
  const auto outcome = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (const auto& [target, cap] : {std::pair<std::string, std::size_t>{"/small", 1000}, {"/big", 1000}}) {
      auto head = co_await client.stream(http::Request::get(server.url(target)).with_max_body_bytes(cap));
      if (!head) {
        seen.push_back("head: " + head.error().message());
        continue;
      }
      seen.push_back("status " + std::to_string(head->status));
      std::string body;
      for (int reads = 0; reads < 8; ++reads) {
        auto chunk = co_await head->body.next();
        if (!chunk) {
          seen.push_back(body + " | " + std::string(http::to_string(chunk.error().kind())));
          // Once more: the end repeats.
          auto again = co_await head->body.next();
          seen.push_back(again ? "again: a chunk" : "again: " + std::string(http::to_string(again.error().kind())));
          break;
        }
        if (!*chunk) {
          seen.push_back(body + " | end");
          auto again = co_await head->body.next();
          seen.push_back(again && !*again ? "again: end" : "again: not the end");
          break;
        }
        body += **chunk;
      }
    }
    co_return seen;
  }());
  EXPECT_THAT(outcome, ::testing::ElementsAre("status 200", "{\"n\":1} | end", "again: end", "status 200",
                                               " | body too large", "again: body too large"));
  EXPECT_TRUE(server.wait_for_client_closes(1));  // the connection that the cap cut off
}

TEST_F(HttpTest, StreamedErrorStatusAndEmptyBody) {
  server.set_handler([](const ServerRequest&) {
    Reply r;
    r.status = 404;
    return r;
  });
  const auto streamed = run(read_all(client, http::Request::get(server.url("/missing"))));
  ASSERT_FALSE(streamed.error) << streamed.error->message();
  EXPECT_EQ(streamed.status, 404);
  EXPECT_TRUE(streamed.chunks.empty());
}

TEST_F(HttpTest, StreamFailsBeforeTheHead) {
  server.set_handler([](const ServerRequest&) {
    Reply r;
    r.drop = true;
    return r;
  });
  const auto streamed = run(read_all(client, http::Request::get(server.url("/trace"))));
  ASSERT_TRUE(streamed.error.has_value());
  EXPECT_EQ(streamed.error->kind(), http::HttpErrorKind::transport);
}

TEST_F(HttpTest, SlowReaderGetsEveryByte) {
  // More than the engine buffers ahead of its reader, so the transfer pauses and resumes.
  std::vector<Chunk> chunks;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    chunks.push_back({0ms, std::string(100'000, static_cast<char>('a' + i % 26))});
    expected += chunks.back().data;
  }
  server.set_handler([&](const ServerRequest&) { return event_stream(chunks); });
  const auto received = run([&]() -> asio::awaitable<std::string> {
    std::string all;
    auto head = co_await client.stream(http::Request::get(server.url("/bulk")));
    if (!head) co_return head.error().message();
    co_await sleep_for(200ms);  // let the engine fill its buffer and pause
    for (;;) {
      auto chunk = co_await head->body.next();
      if (!chunk) co_return chunk.error().message();
      if (!*chunk) co_return all;
      all += **chunk;
    }
  }());
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST_F(HttpTest, ManySmallChunksQueuedAheadOfTheReaderComeOutInOrder) {
  // Hundreds of chunks, all received before the first read (the answer has ended by then) or
  // while the reader is behind: every one comes out once, in order.
  std::vector<Chunk> chunks;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    chunks.push_back({i % 100 == 99 ? 20ms : 0ms, "chunk " + std::to_string(i) + ";"});
    expected += chunks.back().data;
  }
  server.set_handler([&](const ServerRequest&) { return event_stream(chunks); });
  const auto received = run([&]() -> asio::awaitable<std::string> {
    std::string all;
    auto head = co_await client.stream(http::Request::get(server.url("/many")));
    if (!head) co_return head.error().message();
    for (int reads = 0;; ++reads) {
      if (reads % 50 == 0) co_await sleep_for(15ms);  // behind, then catching up
      auto chunk = co_await head->body.next();
      if (!chunk) co_return chunk.error().message();
      if (!*chunk) co_return all;
      all += **chunk;
    }
  }());
  EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace http_test
