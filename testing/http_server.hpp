#pragma once

#include "platform/http/message.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing {

// A scriptable HTTP/1.1 server on a free loopback port, run on a thread of its own. Every request
// goes to the handler, which the test sets; the server records what it received. Connections are
// kept alive as the client asks.
class HttpServer {
 public:
  struct Request {
    std::string method;  // "GET", "POST"
    std::string target;  // path and query as sent: "/rpc?x=1"
    platform::http::Headers headers;
    std::string body;
    std::size_t connection = 0;  // which accepted connection carried it, counted from 1
  };

  struct Chunk {
    std::chrono::milliseconds delay{0};  // before the chunk is written
    std::string data;                    // empty chunks are skipped (an empty one would end the body)
  };

  struct Reply {
    unsigned status = 200;
    platform::http::Headers headers;
    std::string body;
    // Before the head is written. A client that leaves meanwhile is noticed and counted.
    std::chrono::milliseconds delay{0};
    // After the delay, the answer waits for as long as this returns true (asked every few
    // milliseconds, on the server's thread): a gate that the test opens.
    std::function<bool()> held;
    // A streamed answer: chunked transfer encoding, each chunk after its delay; `body` is unused.
    std::optional<std::vector<Chunk>> chunks;
    // After the last chunk, keep the body open until the client leaves.
    bool hold_open = false;
    // After the last chunk, close the connection without ending the body: a broken stream.
    bool break_off = false;
    // Close the connection after this answer.
    bool close = false;
    // Close the connection at once instead of answering.
    bool drop = false;

    // A JSON body with its content type.
    static Reply json(unsigned status, std::string body);
  };

  // Runs on the server's thread, one request at a time.
  using Handler = std::function<Reply(const Request&)>;

  // Answers 200 with an empty body until a handler is set. Port 0 takes a free one.
  explicit HttpServer(Handler handler = {}, std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void set_handler(Handler handler);
  // Whether `requests()` keeps what arrives (it does by default); counts are kept either way.
  // Long benchmark runs switch it off.
  void set_recording(bool on);

  // Resets every open connection and, until accept_connections, every new one before it is read:
  // a client's requests fail as on a server that is down. Blocks until done.
  void refuse_connections();
  // Serves new connections again. Blocks until done.
  void accept_connections();

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by the target.
  [[nodiscard]] std::string url(std::string_view target = "/") const;

  // Everything received so far, in arrival order.
  [[nodiscard]] std::vector<Request> requests() const;
  [[nodiscard]] std::size_t request_count() const;
  [[nodiscard]] std::size_t connections_accepted() const;
  // Connections that the client closed (or reset) while the server waited for a request, delayed
  // an answer, or held a streamed body open; and connections that broke while the server wrote.
  [[nodiscard]] std::size_t connections_closed_by_client() const;

  // Block the calling thread until the count is reached or the time-out runs out (false then).
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_client_closes(std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Encoded bodies for answers with a content-encoding.
[[nodiscard]] std::string gzip_encode(std::string_view data);
[[nodiscard]] std::string deflate_encode(std::string_view data);  // the zlib format HTTP calls deflate
[[nodiscard]] std::string brotli_encode(std::string_view data);

}  // namespace testing
