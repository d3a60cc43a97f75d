// One JSON-RPC-sized HTTP round trip to a loopback server: through the shared asynchronous engine
// (libcurl's multi interface under Asio, awaited from a coroutine) against the same POST made by a
// plain blocking libcurl easy handle. Both reuse one kept-alive connection; the server is the same
// and runs on its own thread, so the difference is the engine's own cost per exchange.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <optional>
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

// A highly compressible answer (a getBalance answer padded with whitespace, gzip on the wire), read
// buffered and streamed; and a streamed read of a gzip bomb, which must end at the body cap.
// Arguments: the decoded size in MiB.
const std::string& padded_answer(std::size_t mib) {
  static std::map<std::size_t, std::string> encoded;
  auto& text = encoded[mib];
  if (text.empty()) {
    std::string body = kAnswer;
    body.insert(body.size() - 1, std::string((mib << 20) - body.size(), ' '));
    text = ::testing::gzip_encode(body);
  }
  return text;
}

::testing::HttpServer& compressed_server() {
  static ::testing::HttpServer peer([](const ::testing::HttpServer::Request& request) {
    ::testing::HttpServer::Reply r;
    r.headers.add("Content-Encoding", "gzip");
    const auto mib = static_cast<std::size_t>(std::stoul(request.target.substr(1)));
    if (request.target.ends_with("z")) {
      static const std::string bomb = ::testing::gzip_encode(std::string(std::size_t{128} << 20, '\0'));
      r.body = bomb;
    } else {
      r.body = padded_answer(mib);
    }
    return r;
  });
  static const bool quiet = (peer.set_recording(false), true);
  (void)quiet;
  return peer;
}

void run_compressed(benchmark::State& state, bool streamed, std::string_view target) {
  asio::io_context context;
  http::Engine engine(context.get_executor());
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(90);
  const http::Client client(engine, options);
  const std::string url = compressed_server().url(target);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          std::size_t bytes = 0;
          std::optional<http::HttpError> error;
          if (streamed) {
            auto head = co_await client.stream(http::Request::get(url));
            if (!head) {
              error = head.error();
            } else {
              for (;;) {
                auto chunk = co_await head->body.next();
                if (!chunk) {
                  error = chunk.error();
                  break;
                }
                if (!*chunk) break;
                bytes += (*chunk)->size();
              }
            }
          } else {
            auto response = co_await client.get(url);
            if (!response) {
              error = response.error();
            } else {
              bytes = response->body.size();
            }
          }
          const bool bomb = target.ends_with("z");
          if (bomb != (error && error->kind() == http::HttpErrorKind::body_too_large)) {
            state.SkipWithError(error ? error->message().c_str() : "the read did not end as it should");
            break;
          }
          benchmark::DoNotOptimize(bytes);
        }
      },
      asio::detached);
  context.run();
}

void BM_CompressedBuffered(benchmark::State& state) {
  run_compressed(state, false, "/" + std::to_string(state.range(0)));
}
void BM_CompressedStreamed(benchmark::State& state) {
  run_compressed(state, true, "/" + std::to_string(state.range(0)));
}
void BM_GzipBombStreamed(benchmark::State& state) { run_compressed(state, true, "/128z"); }
void BM_GzipBombBuffered(benchmark::State& state) { run_compressed(state, false, "/128z"); }

BENCHMARK(BM_CompressedBuffered)->Arg(16)->Arg(48)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressedStreamed)->Arg(16)->Arg(48)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipBombBuffered)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipBombStreamed)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BlockingEasyHandle)->UseRealTime();
BENCHMARK(BM_AsyncEngineOneThread)->UseRealTime();
BENCHMARK(BM_AsyncEngineFourThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
