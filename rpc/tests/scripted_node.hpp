/*
 * Lets a client run over real HTTP against replies chosen by the test. The test sets them with
 * on(), answer() or fail(), points the client at url(), then checks calls() and params_of().
 * handle() logs the call, looks up the method's answer and runs it. One mutex guards both script
 * and log, so a test may change or read them while requests come in.
 */
#pragma once

// A loopback ledger node for client tests: answers JSON-RPC by method from a script and records the
// parameters of every call.

#include "platform/json/parse.hpp"
#include "testing/http_server.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rpc::test {

class ScriptedNode {
 public:
  using Reply = ::testing::HttpServer::Reply;
  // Gets the call's params; returns the reply.
  using Answer = std::function<Reply(const boost::json::value& params)>;

  ScriptedNode() {
    // The handler keeps `this`, so the node must stay where it was built; the mutex member already
    // rules out copying and moving it.
    server_.set_handler([this](const ::testing::HttpServer::Request& request) { return handle(request); });
  }

  // A 200 answer with `result_json` as the result.
  static Reply result(std::string result_json, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    // `result_json` is spliced in as raw JSON, so a string result needs its own quotes. The id is
    // 0 whatever the request sent.
    auto reply = Reply::json(200, R"({"jsonrpc":"2.0","id":0,"result":)" + result_json + "}");
    reply.delay = delay;
    return reply;
  }
  // A JSON-RPC error object.
  static Reply rpc_error(int code, std::string message) {
    return Reply::json(200, R"({"jsonrpc":"2.0","id":0,"error":{"code":)" + std::to_string(code) +
                                R"(,"message":")" + message + R"("}})");
  }

  void on(const std::string& method, Answer answer) {
    const std::lock_guard lock(mutex_);
    // A later script for the same method replaces the earlier one.
    answers_[method] = std::move(answer);
  }
  void answer(const std::string& method, std::string result_json,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    on(method, [result_json = std::move(result_json), delay](const boost::json::value&) { return result(result_json, delay); });
  }
  void fail(const std::string& method, unsigned status = 500) {
    on(method, [status](const boost::json::value&) { return Reply::json(status, "{}"); });
  }

  // The params of every call of `method`, as compact JSON, in arrival order.
  std::vector<std::string> params_of(const std::string& method) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [m, p] : calls_) {
      if (m == method) out.push_back(p);
    }
    return out;
  }
  std::size_t calls() const {
    const std::lock_guard lock(mutex_);
    return calls_.size();
  }

  std::string url() const { return server_.url("/"); }
  ::testing::HttpServer& server() { return server_; }

 private:
  Reply handle(const ::testing::HttpServer::Request& request) {
    auto body = platform::json::parse(request.body);
    if (!body || !body->is_object()) return Reply::json(400, "{}");
    const auto& object = body->as_object();
    const std::string method(object.at("method").as_string());
    const boost::json::value params = object.contains("params") ? object.at("params") : boost::json::value();
    Answer answer;
    {
      const std::lock_guard lock(mutex_);
      // Logged before the lookup, so unscripted methods count too; absent params are logged as
      // "null".
      calls_.emplace_back(method, boost::json::serialize(params));
      // Copied out to run after the lock is released: an answer may itself call on() or calls(),
      // which take the same non-recursive mutex.
      if (auto it = answers_.find(method); it != answers_.end()) answer = it->second;
    }
    if (!answer) return rpc_error(-32601, "Method not found");
    return answer(params);
  }

  // Members are destroyed in reverse order, so server_ goes first and the state its handler uses
  // outlives it.
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::pair<std::string, std::string>> calls_;
  ::testing::HttpServer server_;
};

}  // namespace rpc::test
