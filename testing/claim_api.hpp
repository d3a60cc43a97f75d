#pragma once

// A Claim API double: the claim endpoint and the claims' server-sent-event traces over loopback
// HTTP, scriptable from a test while it serves.
//
//   POST /claim            body {"requestAccountAddress": "..."}: by default 200 with
//                          {"sseTraceUrl": "<trace_url(address)>"}
//   GET  /trace/<address>  by default 200 text/event-stream with one terminating event without
//                          error
//   anything else          404
//
// Scripted answers are queued per endpoint and used once each, in order; then the endpoint's
// default answers again. Any answer of the test HTTP server can be scripted: statuses and bodies,
// a delay before the head (a time-out), a dropped connection, a stream in chunks with a pause
// before each, held open until the client leaves, or broken off before its end.

#include "testing/http_server.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing {

class ClaimApi {
 public:
  using Reply = HttpServer::Reply;
  using Chunk = HttpServer::Chunk;

  // One claim POST as received.
  struct Claim {
    platform::http::Headers headers;
    std::string body;
    // The body's "requestAccountAddress" when it is a JSON object holding that string.
    std::optional<std::string> request_account_address;
  };

  // Claim answers.
  // 200 {"sseTraceUrl": url}, with `extra` members written after it (",\"k\":1").
  static Reply claim_started(std::string_view trace_url, std::string_view extra = {});
  // 409 with a body naming the unique-request error, as the Claim API answers a second claim.
  static Reply already_claimed();
  static Reply claim_error(unsigned status, std::string body);

  // Trace answers.
  // The text of one event: "data: {...}\n\n". `error` none writes "error": null; `error_key`
  // false leaves the key out.
  static std::string event(bool terminating, std::optional<std::string> error = std::nullopt, bool error_key = true);
  // 200 text/event-stream sending `text` cut into pieces at the given offsets, each piece after
  // `gap` (so that the client reads them apart where it can).
  static Reply trace(std::string_view text, const std::vector<std::size_t>& cuts = {},
                     std::chrono::milliseconds gap = std::chrono::milliseconds(5));
  // A trace that sends `text` and then stays open until the client leaves.
  static Reply trace_held_open(std::string_view text);
  // A trace that sends `text` and then breaks the connection off mid-body.
  static Reply trace_broken(std::string_view text);

  ClaimApi();
  ~ClaimApi();
  ClaimApi(const ClaimApi&) = delete;
  ClaimApi& operator=(const ClaimApi&) = delete;

  // "http://127.0.0.1:<port>/claim"
  [[nodiscard]] std::string claim_url() const;
  // "http://127.0.0.1:<port>/trace/<address>"
  [[nodiscard]] std::string trace_url(std::string_view address) const;
  // "http://127.0.0.1:<port>" followed by the target.
  [[nodiscard]] std::string url(std::string_view target) const;

  // Scripting; safe from any thread while the double serves.
  void push_claim_reply(Reply reply);
  void push_trace_reply(Reply reply);
  // Replaces the default answers (unset: the ones described above).
  void set_default_claim_reply(std::optional<Reply> reply);
  void set_default_trace_reply(std::optional<Reply> reply);
  // Runs on the server's thread for each trace request, with its address, before it is answered:
  // a test changes the ledger here to make the claim show while the trace is open.
  void on_trace(std::function<void(const std::string& address)> hook);

  // Read-back.
  [[nodiscard]] std::vector<Claim> claims() const;
  [[nodiscard]] std::size_t claim_count() const;
  // The address of every trace request, in arrival order.
  [[nodiscard]] std::vector<std::string> traces() const;
  [[nodiscard]] std::size_t trace_count() const;
  // Connections the client closed while the double waited, paused or held a stream open.
  [[nodiscard]] std::size_t client_closes() const;
  bool wait_for_claims(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace testing
