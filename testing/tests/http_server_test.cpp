#include "testing/http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A server that goes while it holds back a reply (a delay, a chunk's pause, a held-open stream)
// ends those connections first: under LeakSanitizer, a connection's coroutine left suspended in
// its wait at the end of the process is a leak report, and a failed test.
TEST(HttpServerDouble, GoesCleanlyWhileRepliesAreHeldBack) {
  struct Case {
    std::string_view name;
    testing::HttpServer::Reply reply;
  };
  testing::HttpServer::Reply delayed = testing::HttpServer::Reply::json(200, "{}");
  delayed.delay = std::chrono::minutes(1);
  testing::HttpServer::Reply paused_chunk;
  paused_chunk.chunks.emplace();
  paused_chunk.chunks->push_back({std::chrono::milliseconds(0), "data: a\n\n"});
  paused_chunk.chunks->push_back({std::chrono::minutes(1), "data: b\n\n"});
  testing::HttpServer::Reply held_open;
  held_open.chunks.emplace();
  held_open.chunks->push_back({std::chrono::milliseconds(0), "data: a\n\n"});
  held_open.hold_open = true;
  for (const Case& c : {Case{"delay", delayed}, Case{"chunk pause", paused_chunk}, Case{"held open", held_open}}) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    tcp::socket client(context);
    std::optional<testing::HttpServer> server;
    server.emplace([reply = c.reply](const testing::HttpServer::Request&) { return reply; });
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
    asio::write(client, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_TRUE(server->wait_for_requests(1, std::chrono::seconds(10)));
    const auto start = std::chrono::steady_clock::now();
    server.reset();  // with the reply held back
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
