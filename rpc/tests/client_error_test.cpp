#include "rpc/client_error.hpp"

#include "platform/json/parse.hpp"
#include "rpc/client_error_object.hpp"
#include "rpc/simulate_transaction_result.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace rpc::client_error {
namespace {

using platform::json::ReadError;

struct TextCase {
  std::string_view label;
  Error error;
  std::string display;
  std::string debug;
};

TEST(ClientError, DisplayAndDebugForms) {
  const std::vector<TextCase> cases = {
      {"request error", RpcError::rpc_request_error("boom \"x\""), "RPC request error: boom \"x\"",
       R"(Error { request: None, kind: RpcError(RpcRequestError("boom \"x\"")) })"},
      {"response error, empty data", RpcError::rpc_response_error(-32603, "Internal error", {}),
       "RPC response error -32603: Internal error; ",
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32603, message: "Internal error", data: Empty }) })"},
      {"node unhealthy with count",
       RpcError::rpc_response_error(-32005, "Node is unhealthy", RpcResponseErrorDetail::node_unhealthy(10)),
       "RPC response error -32005: Node is unhealthy; ",
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32005, message: "Node is unhealthy", data: NodeUnhealthy { num_slots_behind: Some(10) } }) })"},
      {"node unhealthy without count",
       RpcError::rpc_response_error(-32005, "Node is behind", RpcResponseErrorDetail::node_unhealthy(std::nullopt)),
       "RPC response error -32005: Node is behind; ",
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32005, message: "Node is behind", data: NodeUnhealthy { num_slots_behind: None } }) })"},
      {"parse error", RpcError::parse_error("x"), "parse error: expected x",
       R"(Error { request: None, kind: RpcError(ParseError("x")) })"},
      {"for user: the text alone",
       RpcError::for_user("AccountNotFound: pubkey=4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T"),
       "AccountNotFound: pubkey=4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T",
       R"(Error { request: None, kind: RpcError(ForUser("AccountNotFound: pubkey=4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T")) })"},
      {"custom", ErrorKind::custom("boom"), "Custom: boom", R"(Error { request: None, kind: Custom("boom") })"},
      {"custom, texts unescaped in display only", ErrorKind::custom("a\nb\t\"c\""), "Custom: a\nb\t\"c\"",
       R"(Error { request: None, kind: Custom("a\nb\t\"c\"") })"},
      {"transaction error", ledger::TransactionError(ledger::TransactionError::BlockhashNotFound),
       "Blockhash not found", "Error { request: None, kind: TransactionError(BlockhashNotFound) }"},
      {"signing error",
       ledger::SignerError::transaction_error(ledger::TransactionError::duplicate_instruction(1)),
       "transaction error", "Error { request: None, kind: SigningError(TransactionError(DuplicateInstruction(1))) }"},
      {"json", ReadError("missing field `code`"), "missing field `code`",
       R"(Error { request: None, kind: Json(Error("missing field `code`")) })"},
      {"client error status", HttpError::from_status(404, "https://user:secret@rpc.example.com/v1?api-key=k"),
       "HTTP status client error (404 Not Found) for url (https://rpc.example.com)",
       R"x(Error { request: None, kind: Http(HttpError { kind: status, message: "HTTP status client error (404 Not Found) for url (https://rpc.example.com)" }) })x"},
      {"server error status", HttpError::from_status(503, "http://127.0.0.1:8899/?token=t"),
       "HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:8899)",
       R"x(Error { request: None, kind: Http(HttpError { kind: status, message: "HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:8899)" }) })x"},
      {"redirect status", HttpError::from_status(302, "http://127.0.0.1:8899/"),
       "unexpected HTTP status (302 Found) for url (http://127.0.0.1:8899)",
       R"x(Error { request: None, kind: Http(HttpError { kind: status, message: "unexpected HTTP status (302 Found) for url (http://127.0.0.1:8899)" }) })x"},
      {"body not json", HttpError::from_body(ReadError("trailing characters at line 1 column 3")),
       "error decoding response body: trailing characters at line 1 column 3",
       R"(Error { request: None, kind: Http(HttpError { kind: decode, message: "error decoding response body: trailing characters at line 1 column 3" }) })"},
      {"client failure",
       HttpError::from_client(platform::http::HttpError(platform::http::HttpErrorKind::timeout, "timed out")),
       "timed out", R"(Error { request: None, kind: Http(HttpError { kind: timeout, message: "timed out" }) })"},
      {"middleware", ErrorKind::middleware(platform::Error("layer failed")), "Middleware: layer failed",
       R"(Error { request: None, kind: Middleware("layer failed") })"},
      {"io", std::error_code(ECONNREFUSED, std::system_category()), "Connection refused",
       R"(Error { request: None, kind: Io(Os { code: 111, category: "system", message: "Connection refused" }) })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.kind().display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
    EXPECT_FALSE(c.error.request().has_value());
  }
}

TEST(ClientError, RequestShowsInDebugFormOnly) {
  Error error = Error(RpcError::for_user("gone")).with_request(RpcRequest::GetBalance);
  EXPECT_EQ(error.display(), "gone");
  EXPECT_EQ(error.debug(), R"(Error { request: Some(GetBalance), kind: RpcError(ForUser("gone")) })");
  const Error custom(RpcRequest::custom("anyMethod"), ErrorKind::custom("x"));
  EXPECT_EQ(custom.debug(), R"(Error { request: Some(Custom { method: "anyMethod" }), kind: Custom("x") })");
  // As a general error value the text stays the error's text, and the error can be found again.
  const auto general = error.to_error();
  EXPECT_EQ(general.to_string(), "gone");
  ASSERT_NE(general.find<Error>(), nullptr);
  EXPECT_EQ(general.find<Error>()->request(), RpcRequest(RpcRequest::GetBalance));
}

TEST(ClientError, CauseChains) {
  // The cause of an error is its kind; the kind's own cause depends on the payload.
  const Error parse(RpcError::parse_error("x"));
  EXPECT_EQ(&parse.source(), &parse.kind());
  EXPECT_EQ(parse.source().display(), "parse error: expected x");
  EXPECT_FALSE(parse.kind().source().has_value());

  const Error signing(ledger::SignerError::transaction_error(ledger::TransactionError::BlockhashNotFound));
  const auto signing_cause = signing.kind().source();
  ASSERT_TRUE(signing_cause.has_value());
  EXPECT_EQ(signing_cause->to_string(), "Blockhash not found");
  EXPECT_NE(signing_cause->find<ledger::TransactionError>(), nullptr);

  const Error plain_signing(ledger::SignerError(ledger::SignerError::NotEnoughSigners));
  EXPECT_FALSE(plain_signing.kind().source().has_value());

  const Error body(HttpError::from_body(ReadError("syntax error at line 1 column 1")));
  const auto body_cause = body.kind().source();
  ASSERT_TRUE(body_cause.has_value());
  EXPECT_EQ(body_cause->to_string(), "syntax error at line 1 column 1");
  ASSERT_NE(body_cause->find<ReadError>(), nullptr);

  for (const Error& e : {Error(ErrorKind::custom("c")), Error(ledger::TransactionError(ledger::TransactionError::AccountInUse)),
                         Error(HttpError::from_status(500, "http://h/")), Error(ReadError("x"))}) {
    EXPECT_FALSE(e.kind().source().has_value()) << e.debug();
  }
}

TEST(ClientError, PayloadAccessors) {
  const Error status(HttpError::from_status(429, "http://h/"));
  ASSERT_NE(status.kind().http(), nullptr);
  EXPECT_EQ(status.kind().kind(), ErrorKind::Http);
  EXPECT_EQ(status.kind().http()->status(), 429);
  EXPECT_EQ(status.kind().rpc_error(), nullptr);

  const Error response(RpcError::rpc_response_error(-32005, "m", RpcResponseErrorDetail::node_unhealthy(3)));
  const auto* rpc = response.kind().rpc_error();
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->kind(), RpcError::RpcResponseError);
  EXPECT_EQ(rpc->code(), -32005);
  EXPECT_EQ(rpc->message(), "m");
  EXPECT_EQ(rpc->data().kind(), RpcResponseErrorDetail::NodeUnhealthy);
  EXPECT_EQ(rpc->data().num_slots_behind(), 3U);
}

RpcSimulateTransactionResult simulation_with_logs(std::optional<std::vector<std::string>> logs) {
  RpcSimulateTransactionResult result;
  result.logs = std::move(logs);
  return result;
}

TEST(ClientError, PreflightFailureListsTheSimulationLogs) {
  struct Case {
    std::optional<std::vector<std::string>> logs;
    std::string display;
  };
  const std::string head = "RPC response error -32002: Transaction simulation failed: Blockhash not found; ";
  const Case cases[] = {
      {std::vector<std::string>{"a", "b"}, head + "2 log messages:\n  a\n  b\n"},
      {std::vector<std::string>{"Program log: \"x\"\tdone"}, head + "1 log messages:\n  Program log: \"x\"\tdone\n"},
      {std::vector<std::string>{}, head},
      {std::nullopt, head},
  };
  for (const auto& c : cases) {
    const auto simulation = simulation_with_logs(c.logs);
    const Error error(RpcError::rpc_response_error(
        -32002, "Transaction simulation failed: Blockhash not found",
        RpcResponseErrorDetail::send_transaction_preflight_failure(simulation)));
    EXPECT_EQ(error.display(), c.display);
    std::string simulation_debug;
    simulation.append_debug(simulation_debug);
    EXPECT_EQ(error.debug(),
              R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32002, message: "Transaction simulation failed: Blockhash not found", data: SendTransactionPreflightFailure()" +
                  simulation_debug + ") }) }");
    const auto* detail = &error.kind().rpc_error()->data();
    EXPECT_EQ(detail->kind(), RpcResponseErrorDetail::SendTransactionPreflightFailure);
    ASSERT_NE(detail->simulation(), nullptr);
    EXPECT_EQ(detail->simulation()->logs, c.logs);
  }
  EXPECT_THAT(simulation_with_logs(std::vector<std::string>{"a"}).logs, ::testing::Optional(::testing::ElementsAre("a")));
}

// Error objects as a node sends them under "error", and the errors they stand for.
TEST(ClientErrorObject, ErrorFromObject) {
  struct Case {
    std::string_view object;
    std::string debug;
  };
  const Case cases[] = {
      {R"({"code":-32005,"message":"Node is behind","data":{"numSlotsBehind":42}})",
       R"(RpcResponseError { code: -32005, message: "Node is behind", data: NodeUnhealthy { num_slots_behind: Some(42) } })"},
      {R"({"code":-32005,"message":"Node is behind","data":{}})",
       R"(RpcResponseError { code: -32005, message: "Node is behind", data: NodeUnhealthy { num_slots_behind: None } })"},
      {R"({"code":-32005,"message":"Node is behind","data":{"numSlotsBehind":null,"other":1}})",
       R"(RpcResponseError { code: -32005, message: "Node is behind", data: NodeUnhealthy { num_slots_behind: None } })"},
      {R"({"code":-32005,"message":"Node is behind","data":[7]})",
       R"(RpcResponseError { code: -32005, message: "Node is behind", data: NodeUnhealthy { num_slots_behind: Some(7) } })"},
      // Data that does not read leaves the detail empty.
      {R"({"code":-32005,"message":"Node is behind"})",
       R"(RpcResponseError { code: -32005, message: "Node is behind", data: Empty })"},
      {R"({"code":-32005,"message":"Node is behind","data":null})",
       R"(RpcResponseError { code: -32005, message: "Node is behind", data: Empty })"},
      {R"({"code":-32005,"message":"Node is behind","data":{"numSlotsBehind":"42"}})",
       R"(RpcResponseError { code: -32005, message: "Node is behind", data: Empty })"},
      {R"({"code":-32005,"message":"Node is behind","data":{"numSlotsBehind":-1}})",
       R"(RpcResponseError { code: -32005, message: "Node is behind", data: Empty })"},
      {R"({"code":-32002,"message":"m","data":{"logs":["a"]}})",
       R"(RpcResponseError { code: -32002, message: "m", data: SendTransactionPreflightFailure(RpcSimulateTransactionResult { err: None, logs: Some(["a"]), accounts: None, units_consumed: None, return_data: None, inner_instructions: None, replacement_blockhash: None }) })"},
      {R"({"code":-32002,"message":"m","data":{"err":"BlockhashNotFound","logs":[],"unitsConsumed":0}})",
       R"(RpcResponseError { code: -32002, message: "m", data: SendTransactionPreflightFailure(RpcSimulateTransactionResult { err: Some(BlockhashNotFound), logs: Some([]), accounts: None, units_consumed: Some(0), return_data: None, inner_instructions: None, replacement_blockhash: None }) })"},
      {R"({"code":-32002,"message":"m"})", R"(RpcResponseError { code: -32002, message: "m", data: Empty })"},
      {R"({"code":-32002,"message":"m","data":null})", R"(RpcResponseError { code: -32002, message: "m", data: Empty })"},
      {R"({"code":-32002,"message":"m","data":{"logs":"a"}})", R"(RpcResponseError { code: -32002, message: "m", data: Empty })"},
      // Other codes do not look at the data.
      {R"({"code":-32602,"message":"Invalid params","data":{"numSlotsBehind":1}})",
       R"(RpcResponseError { code: -32602, message: "Invalid params", data: Empty })"},
      {R"({"code":-9223372036854775808,"message":""})",
       R"(RpcResponseError { code: -9223372036854775808, message: "", data: Empty })"},
      // Objects that are not error objects.
      {R"({"message":"m"})",
       R"(RpcRequestError("Failed to deserialize RPC error response: {\"message\":\"m\"} [missing field `code`]"))"},
      {R"({"code":1})",
       R"(RpcRequestError("Failed to deserialize RPC error response: {\"code\":1} [missing field `message`]"))"},
      {R"({})", R"(RpcRequestError("Failed to deserialize RPC error response: {} [missing field `code`]"))"},
      {R"({"code":"x","message":"m"})",
       R"(RpcRequestError("Failed to deserialize RPC error response: {\"code\":\"x\",\"message\":\"m\"} [invalid type: string \"x\", expected i64]"))"},
      {R"({"code":1,"message":5})",
       R"(RpcRequestError("Failed to deserialize RPC error response: {\"code\":1,\"message\":5} [invalid type: integer `5`, expected a string]"))"},
      {R"({"code":9223372036854775808,"message":"m"})",
       R"(RpcRequestError("Failed to deserialize RPC error response: {\"code\":9223372036854775808,\"message\":\"m\"} [invalid value: integer `9223372036854775808`, expected i64]"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    const auto value = platform::json::parse(c.object);
    ASSERT_TRUE(value.has_value());
    const auto error = rpc_error_from_object(*value);
    std::string debug;
    error.append_debug(debug);
    EXPECT_EQ(debug, c.debug);
  }
  const auto text = rpc_error_from_object(*platform::json::parse(R"({"message":"m"})")).display();
  EXPECT_EQ(text, R"(RPC request error: Failed to deserialize RPC error response: {"message":"m"} [missing field `code`])");
}

TEST(ClientErrorObject, RecordForms) {
  struct Case {
    std::string_view text;
    std::string error;  // empty: reads
  };
  const Case objects[] = {
      {R"([-32005,"m"])", ""},
      {R"([-32005])", "invalid length 1, expected struct RpcErrorObject with 2 elements"},
      {R"([-32005,"m",1])", "invalid length 3, expected fewer elements in array"},
      {R"("x")", R"(invalid type: string "x", expected struct RpcErrorObject)"},
  };
  for (const auto& c : objects) {
    const auto r = platform::json::read<RpcErrorObject>(*platform::json::parse(c.text));
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.text;
  }
  const Case data[] = {
      {R"([5])", ""},
      {R"([null])", ""},
      {R"([])", "invalid length 0, expected struct NodeUnhealthyErrorData with 1 element"},
      {R"([5,6])", "invalid length 2, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct NodeUnhealthyErrorData"},
      {R"(5)", "invalid type: integer `5`, expected struct NodeUnhealthyErrorData"},
  };
  for (const auto& c : data) {
    const auto r = platform::json::read<NodeUnhealthyErrorData>(*platform::json::parse(c.text));
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.text;
  }
  const auto read = platform::json::read<RpcErrorObject>(*platform::json::parse(R"({"message":"m","code":-1,"data":0})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->code, -1);
  EXPECT_EQ(read->message, "m");
}

}  // namespace
}  // namespace rpc::client_error
