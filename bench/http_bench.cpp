// One JSON-RPC-sized HTTP round trip to a loopback server: through the shared asynchronous engine
// (libcurl's multi interface under Asio, awaited from a coroutine) against the same POST made by a
// plain blocking libcurl easy handle. Both reuse one kept-alive connection; the server is the same
// and runs on its own thread, so the difference is the engine's own cost per exchange.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/http/engine.hpp"
#include "testing/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;

const std::string kRequestBody =
    R"({"jsonrpc":"2.0","id":0,"method":"getBalance","params":["4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T"]})";
const std::string kAnswer = R"({"jsonrpc":"2.0","result":{"context":{"slot":254108257},"value":1002039280},"id":0})";

// The loopback peer, answering every call alike; it keeps no record, which would dominate a long run.
struct Peer {
  Peer() { server.set_recording(false); }
  ::testing::HttpServer server{
      [](const ::testing::HttpServer::Request&) { return ::testing::HttpServer::Reply::json(200, kAnswer); }};
};

::testing::HttpServer& server() {
  static Peer peer;
  return peer.server;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * count);
  return size * count;
}

void BM_BlockingEasyHandle(benchmark::State& state) {
  const std::string url = server().url("/rpc");
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/json");
  headers = curl_slist_append(headers, "quorix-client: cpp/2.1.6");
  headers = curl_slist_append(headers, "Expect:");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kRequestBody.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kRequestBody.size()));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    const CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK || body != kAnswer) {
      state.SkipWithError("blocking round trip failed");
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}

// The engine on an io_context run by `threads` threads; one coroutine makes the calls in turn.
void run_async(benchmark::State& state, int threads) {
  asio::io_context context;
  http::Engine engine(context.get_executor());
  http::ClientOptions options;
  options.default_headers = {{"quorix-client", "cpp/2.1.6"}};
  options.timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::seconds(30);
  const http::Client client(engine, options);
  const std::string url = server().url("/rpc");
  // Named here: g++ 12 mishandles brace-initialised temporaries inside a co_await expression.
  const http::Headers json{{"content-type", "application/json"}};
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto response = co_await client.post(url, kRequestBody, json);
          if (!response || response->body != kAnswer) {
            state.SkipWithError("asynchronous round trip failed");
            break;
          }
        }
      },
      asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { context.run(); });
  context.run();
  for (auto& t : pool) t.join();
}

void BM_AsyncEngineOneThread(benchmark::State& state) { run_async(state, 1); }
void BM_AsyncEngineFourThreads(benchmark::State& state) { run_async(state, 4); }

BENCHMARK(BM_BlockingEasyHandle)->UseRealTime();
BENCHMARK(BM_AsyncEngineOneThread)->UseRealTime();
BENCHMARK(BM_AsyncEngineFourThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
