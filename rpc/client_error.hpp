#pragma once

// The error of every call to a ledger node: what failed (`ErrorKind`) and, where the layer that
// raised it knows it, which method was being called. Both the display text and the debug form
// reach logs and are matched by callers.

#include "ledger/debug_form.hpp"
#include "ledger/signer_error.hpp"
#include "ledger/transaction_error.hpp"
#include "platform/error.hpp"
#include "platform/http/error.hpp"
#include "platform/json/fwd.hpp"
#include "rpc/rpc_request.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace rpc {
struct RpcSimulateTransactionResult;
}  // namespace rpc

namespace rpc::client_error {

// A failed HTTP exchange as the RPC layer sees it: the HTTP client's own failure (sending, time-out,
// cancellation, reading the body), a final status outside 200-299, or a body that is not a JSON-RPC
// answer. URLs in the texts never show credentials or a query.
class HttpError {
 public:
  enum class Kind : std::uint8_t { client, status, decode };

  // The HTTP client's failure, with its own text.
  static HttpError from_client(platform::http::HttpError error);
  // "HTTP status client error (404 Not Found) for url (https://host/rpc)", "HTTP status server error
  // (500 Internal Server Error) for url (...)"; any other status "unexpected HTTP status (302 Found)
  // for url (...)".
  static HttpError from_status(int status, std::string_view url);
  // "error decoding response body: <the JSON reader's message>"; its cause is the reader's error.
  static HttpError from_body(platform::json::ReadError error);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The status of a status error.
  [[nodiscard]] std::optional<int> status() const noexcept;
  // The HTTP client's error, for a failure of the client; null otherwise.
  [[nodiscard]] const platform::http::HttpError* client() const noexcept {
    return std::get_if<platform::http::HttpError>(&payload_);
  }
  // The JSON reader's error, for a body that did not decode; null otherwise.
  [[nodiscard]] const platform::json::ReadError* json() const noexcept {
    return std::get_if<platform::json::ReadError>(&payload_);
  }

  [[nodiscard]] const std::string& display() const noexcept { return message_; }
  void append_display(std::string& out) const { out += message_; }
  // The client's own debug form for its failures; HttpError { kind: status, message: "..." } and
  // HttpError { kind: decode, message: "..." } for the others.
  void append_debug(std::string& out) const;
  // The underlying cause: the JSON reader's error of a body that did not decode.
  [[nodiscard]] std::optional<platform::Error> source() const;

 private:
  using Payload = std::variant<platform::http::HttpError, int, platform::json::ReadError>;
  HttpError(Kind kind, std::string message, Payload payload)
      : kind_(kind), message_(std::move(message)), payload_(std::move(payload)) {}

  Kind kind_;
  std::string message_;
  Payload payload_;
};

// The data a node attached to a JSON-RPC error.
class RpcResponseErrorDetail {
 public:
  enum class Kind : std::uint8_t { Empty, SendTransactionPreflightFailure, NodeUnhealthy };
  using enum Kind;

  RpcResponseErrorDetail() noexcept = default;
  // The node's simulation of a transaction it rejected before sending it.
  static RpcResponseErrorDetail send_transaction_preflight_failure(RpcSimulateTransactionResult result);
  static RpcResponseErrorDetail node_unhealthy(std::optional<std::uint64_t> num_slots_behind) noexcept;

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The simulation of a preflight failure; null otherwise.
  [[nodiscard]] const RpcSimulateTransactionResult* simulation() const noexcept { return simulation_.get(); }
  // The count of a node-unhealthy detail.
  [[nodiscard]] std::optional<std::uint64_t> num_slots_behind() const noexcept { return num_slots_behind_; }

  // A preflight failure lists the simulation's log lines: "2 log messages:\n  a\n  b\n" (the same
  // wording for one); nothing without logs, and nothing for `Empty` and `NodeUnhealthy`.
  void append_display(std::string& out) const;
  // Empty, SendTransactionPreflightFailure(RpcSimulateTransactionResult { ... }),
  // NodeUnhealthy { num_slots_behind: Some(12) }.
  void append_debug(std::string& out) const;

 private:
  Kind kind_ = Empty;
  // Shared: errors are copied and moved up through the layers, the simulation never changes.
  std::shared_ptr<const RpcSimulateTransactionResult> simulation_;
  std::optional<std::uint64_t> num_slots_behind_;
};

// A failure the JSON-RPC exchange itself reports.
class RpcError {
 public:
  enum class Kind : std::uint8_t { RpcRequestError, RpcResponseError, ParseError, ForUser };
  using enum Kind;

  // "RPC request error: {}"
  static RpcError rpc_request_error(std::string text);
  // "RPC response error {code}: {message}; {data}" (the separator stays when the data shows nothing).
  static RpcError rpc_response_error(std::int64_t code, std::string message, RpcResponseErrorDetail data);
  // "parse error: expected {}"
  static RpcError parse_error(std::string expected);
  // The text alone.
  static RpcError for_user(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The text of RpcRequestError, ParseError and ForUser; the message of RpcResponseError.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const std::string& message() const noexcept { return text_; }
  // The code and data of RpcResponseError (0 and Empty otherwise).
  [[nodiscard]] std::int64_t code() const noexcept { return code_; }
  [[nodiscard]] const RpcResponseErrorDetail& data() const noexcept { return data_; }

  [[nodiscard]] std::string display() const;
  void append_display(std::string& out) const;
  // RpcRequestError("..."), RpcResponseError { code: -32002, message: "...", data: ... },
  // ParseError("..."), ForUser("...").
  void append_debug(std::string& out) const;

 private:
  RpcError(Kind kind, std::string text, std::int64_t code, RpcResponseErrorDetail data)
      : kind_(kind), text_(std::move(text)), code_(code), data_(std::move(data)) {}

  Kind kind_;
  std::string text_;
  std::int64_t code_ = 0;
  RpcResponseErrorDetail data_;
};

// What failed. Each kind is built from its payload.
class ErrorKind {
 public:
  enum class Kind : std::uint8_t { Io, Http, Middleware, RpcError, Json, SigningError, TransactionError, Custom };
  using enum Kind;

  ErrorKind(std::error_code io) : kind_(Io), payload_(io) {}  // NOLINT(google-explicit-constructor)
  ErrorKind(client_error::HttpError http) : kind_(Http), payload_(std::move(http)) {}  // NOLINT
  ErrorKind(client_error::RpcError rpc) : kind_(RpcError), payload_(std::move(rpc)) {}  // NOLINT
  ErrorKind(platform::json::ReadError json) : kind_(Json), payload_(std::move(json)) {}  // NOLINT
  ErrorKind(ledger::SignerError signer) : kind_(SigningError), payload_(std::move(signer)) {}  // NOLINT
  ErrorKind(ledger::TransactionError tx) : kind_(TransactionError), payload_(std::move(tx)) {}  // NOLINT
  // "Middleware: {}" with the error's text.
  static ErrorKind middleware(platform::Error error) { return ErrorKind(Middleware, std::move(error)); }
  // "Custom: {}" with the text.
  static ErrorKind custom(std::string text) { return ErrorKind(Custom, std::move(text)); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string_view name() const noexcept;
  // The payload of the kind, or null.
  [[nodiscard]] const std::error_code* io() const noexcept { return std::get_if<std::error_code>(&payload_); }
  [[nodiscard]] const client_error::HttpError* http() const noexcept {
    return std::get_if<client_error::HttpError>(&payload_);
  }
  [[nodiscard]] const platform::Error* middleware() const noexcept { return std::get_if<platform::Error>(&payload_); }
  [[nodiscard]] const client_error::RpcError* rpc_error() const noexcept {
    return std::get_if<client_error::RpcError>(&payload_);
  }
  [[nodiscard]] const platform::json::ReadError* json() const noexcept {
    return std::get_if<platform::json::ReadError>(&payload_);
  }
  [[nodiscard]] const ledger::SignerError* signer() const noexcept {
    return std::get_if<ledger::SignerError>(&payload_);
  }
  [[nodiscard]] const ledger::TransactionError* transaction() const noexcept {
    return std::get_if<ledger::TransactionError>(&payload_);
  }
  [[nodiscard]] const std::string* custom_text() const noexcept { return std::get_if<std::string>(&payload_); }

  [[nodiscard]] std::string display() const;
  void append_display(std::string& out) const;
  // The variant name with the payload's debug form in parentheses: RpcError(ParseError("x")),
  // Custom("boom"), Http(HttpError { ... }), Json(Error("missing field `code`")).
  void append_debug(std::string& out) const;
  [[nodiscard]] std::string debug() const;

  // The payload's own cause: the HTTP error's (a body that did not decode: the JSON error), the
  // signer error's (the transaction or presigner error it carries). None for the other kinds.
  [[nodiscard]] std::optional<platform::Error> source() const;

 private:
  using Payload = std::variant<std::error_code, client_error::HttpError, platform::Error, client_error::RpcError,
                               platform::json::ReadError, ledger::SignerError, ledger::TransactionError, std::string>;
  template <class P>
  ErrorKind(Kind kind, P payload) : kind_(kind), payload_(std::in_place_type<P>, std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// The error of an RPC call.
class Error {
 public:
  // An error without the method: built from a kind or from any payload a kind is built from.
  template <class P>
    requires std::constructible_from<ErrorKind, P&&>
  Error(P&& kind) : kind_(std::forward<P>(kind)) {}  // NOLINT(google-explicit-constructor)
  Error(std::optional<RpcRequest> request, ErrorKind kind) : request_(request), kind_(std::move(kind)) {}

  [[nodiscard]] const std::optional<RpcRequest>& request() const noexcept { return request_; }
  [[nodiscard]] const ErrorKind& kind() const noexcept { return kind_; }
  // The cause of the error is always its kind; the kind's own cause is `kind().source()`.
  [[nodiscard]] const ErrorKind& source() const noexcept { return kind_; }

  // The same error with the failed method attached.
  [[nodiscard]] Error with_request(RpcRequest request) && {
    request_ = request;
    return std::move(*this);
  }

  // The kind's text; the method is not part of it.
  [[nodiscard]] std::string display() const { return kind_.display(); }
  void append_display(std::string& out) const { kind_.append_display(out); }
  // Error { request: Some(GetBalance), kind: RpcError(ForUser("...")) }
  void append_debug(std::string& out) const;
  [[nodiscard]] std::string debug() const;

  // The error as a general error value: its display text as the message, carrying this error (find
  // it with `find<rpc::client_error::Error>()`).
  [[nodiscard]] platform::Error to_error() const { return platform::Error::typed(*this, display()); }

 private:
  std::optional<RpcRequest> request_;
  ErrorKind kind_;
};

}  // namespace rpc::client_error

template <>
struct fmt::formatter<rpc::client_error::HttpError> : ledger::DisplayDebugFormatter<rpc::client_error::HttpError> {};
template <>
struct fmt::formatter<rpc::client_error::RpcResponseErrorDetail>
    : ledger::DisplayDebugFormatter<rpc::client_error::RpcResponseErrorDetail> {};
template <>
struct fmt::formatter<rpc::client_error::RpcError> : ledger::DisplayDebugFormatter<rpc::client_error::RpcError> {};
template <>
struct fmt::formatter<rpc::client_error::ErrorKind> : ledger::DisplayDebugFormatter<rpc::client_error::ErrorKind> {};
template <>
struct fmt::formatter<rpc::client_error::Error> : ledger::DisplayDebugFormatter<rpc::client_error::Error> {};
