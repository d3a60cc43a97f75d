#include "rpc/client_error.hpp"

#include "platform/peer_text.hpp"

#include "platform/http/status.hpp"
#include "platform/url.hpp"
#include "rpc/simulate_transaction_result.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>

namespace rpc::client_error {
namespace {

void append_quoted(std::string& out, std::string_view text) { ledger::append_debug_quoted(out, text); }

// The debug form of a JSON reader's error.
void append_json_debug(std::string& out, const platform::json::ReadError& error) {
  out += "Error(";
  append_quoted(out, error.message());
  out += ')';
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// HttpError

HttpError HttpError::from_client(platform::http::HttpError error) {
  std::string message = error.message();
  return HttpError(Kind::client, std::move(message), std::move(error));
}

HttpError HttpError::from_status(int status, std::string_view url) {
  std::string_view prefix = "unexpected HTTP status";
  if (status >= 400 && status <= 499) {
    prefix = "HTTP status client error";
  } else if (status >= 500 && status <= 599) {
    prefix = "HTTP status server error";
  }
  auto message = fmt::format("{} ({}) for url ({})", prefix, platform::http::status_text(status),
                             platform::redact_url(url));
  return HttpError(Kind::status, std::move(message), status);
}

HttpError HttpError::from_body(platform::json::ReadError error) {
  auto message = "error decoding response body: " + error.message();
  return HttpError(Kind::decode, std::move(message), std::move(error));
}

std::optional<int> HttpError::status() const noexcept {
  if (const auto* s = std::get_if<int>(&payload_)) return *s;
  return std::nullopt;
}

void HttpError::append_debug(std::string& out) const {
  if (const auto* c = client()) {
    out += c->debug();
    return;
  }
  out += kind_ == Kind::status ? "HttpError { kind: status, message: " : "HttpError { kind: decode, message: ";
  append_quoted(out, message_);
  out += " }";
}

std::optional<platform::Error> HttpError::source() const {
  if (const auto* j = json()) return platform::Error::typed(*j, j->message());
  return std::nullopt;
}

// ----------------------------------------------------------------------------------------------
// RpcResponseErrorDetail

RpcResponseErrorDetail RpcResponseErrorDetail::node_unhealthy(std::optional<std::uint64_t> num_slots_behind) noexcept {
  RpcResponseErrorDetail d;
  d.kind_ = NodeUnhealthy;
  d.num_slots_behind_ = num_slots_behind;
  return d;
}

RpcResponseErrorDetail RpcResponseErrorDetail::send_transaction_preflight_failure(RpcSimulateTransactionResult result) {
  RpcResponseErrorDetail d;
  d.kind_ = SendTransactionPreflightFailure;
  d.simulation_ = std::make_shared<const RpcSimulateTransactionResult>(std::move(result));
  return d;
}

void RpcResponseErrorDetail::append_display(std::string& out) const {
  if (kind_ != SendTransactionPreflightFailure || !simulation_->logs || simulation_->logs->empty()) return;
  const auto& logs = *simulation_->logs;
  fmt::format_to(std::back_inserter(out), "{} log messages:\n", logs.size());
  // The node's logs are its own text: a few KiB of them tell what failed.
  std::size_t whole = 0;
  std::string lines;
  for (const auto& line : logs) {
    whole += line.size() + 3;
    if (lines.size() > platform::kPeerTextLimit) continue;
    lines += "  ";
    lines += line;
    lines += '\n';
  }
  out += lines.size() <= platform::kPeerTextLimit ? lines : platform::cap_peer_text_head(lines, whole) + '\n';
}

void RpcResponseErrorDetail::append_debug(std::string& out) const {
  switch (kind_) {
    case Empty:
      out += "Empty";
      return;
    case SendTransactionPreflightFailure:
      out += "SendTransactionPreflightFailure(";
      simulation_->append_debug(out);
      out += ')';
      return;
    case NodeUnhealthy:
      if (num_slots_behind_) {
        fmt::format_to(std::back_inserter(out), "NodeUnhealthy {{ num_slots_behind: Some({}) }}", *num_slots_behind_);
      } else {
        out += "NodeUnhealthy { num_slots_behind: None }";
      }
      return;
  }
}

// ----------------------------------------------------------------------------------------------
// RpcError

RpcError RpcError::rpc_request_error(std::string text) { return RpcError(RpcRequestError, std::move(text), 0, {}); }

RpcError RpcError::rpc_response_error(std::int64_t code, std::string message, RpcResponseErrorDetail data) {
  return RpcError(RpcResponseError, std::move(message), code, std::move(data));
}

RpcError RpcError::parse_error(std::string expected) { return RpcError(ParseError, std::move(expected), 0, {}); }

RpcError RpcError::for_user(std::string text) { return RpcError(ForUser, std::move(text), 0, {}); }

std::string RpcError::display() const {
  std::string out;
  append_display(out);
  return out;
}

void RpcError::append_display(std::string& out) const {
  switch (kind_) {
    case RpcRequestError:
      out += "RPC request error: ";
      out += text_;
      return;
    case RpcResponseError:
      fmt::format_to(std::back_inserter(out), "RPC response error {}: {}; ", code_, text_);
      data_.append_display(out);
      return;
    case ParseError:
      out += "parse error: expected ";
      out += text_;
      return;
    case ForUser:
      out += text_;
      return;
  }
}

void RpcError::append_debug(std::string& out) const {
  constexpr std::array<std::string_view, 4> kNames = {"RpcRequestError", "RpcResponseError", "ParseError", "ForUser"};
  if (kind_ == RpcResponseError) {
    fmt::format_to(std::back_inserter(out), "RpcResponseError {{ code: {}, message: ", code_);
    append_quoted(out, text_);
    out += ", data: ";
    data_.append_debug(out);
    out += " }";
    return;
  }
  out += kNames[static_cast<std::size_t>(kind_)];
  out += '(';
  append_quoted(out, text_);
  out += ')';
}

// ----------------------------------------------------------------------------------------------
// ErrorKind

std::string_view ErrorKind::name() const noexcept {
  constexpr std::array<std::string_view, 8> kNames = {"Io",   "Http",         "Middleware",       "RpcError",
                                                      "Json", "SigningError", "TransactionError", "Custom"};
  return kNames[static_cast<std::size_t>(kind_)];
}

std::string ErrorKind::display() const {
  std::string out;
  append_display(out);
  return out;
}

void ErrorKind::append_display(std::string& out) const {
  switch (kind_) {
    case Io:
      out += io()->message();
      return;
    case Http:
      http()->append_display(out);
      return;
    case Middleware:
      out += "Middleware: ";
      out += middleware()->to_string();
      return;
    case RpcError:
      rpc_error()->append_display(out);
      return;
    case Json:
      out += json()->message();
      return;
    case SigningError:
      signer()->append_display(out);
      return;
    case TransactionError:
      transaction()->append_display(out);
      return;
    case Custom:
      out += "Custom: ";
      out += *custom_text();
      return;
  }
}

void ErrorKind::append_debug(std::string& out) const {
  out += name();
  out += '(';
  switch (kind_) {
    case Io:
      fmt::format_to(std::back_inserter(out), "Os {{ code: {}, category: ", io()->value());
      append_quoted(out, io()->category().name());
      out += ", message: ";
      append_quoted(out, io()->message());
      out += " }";
      break;
    case Http:
      http()->append_debug(out);
      break;
    case Middleware:
      append_quoted(out, middleware()->to_string());
      break;
    case RpcError:
      rpc_error()->append_debug(out);
      break;
    case Json:
      append_json_debug(out, *json());
      break;
    case SigningError:
      signer()->append_debug(out);
      break;
    case TransactionError:
      transaction()->append_debug(out);
      break;
    case Custom:
      append_quoted(out, *custom_text());
      break;
  }
  out += ')';
}

std::string ErrorKind::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

std::optional<platform::Error> ErrorKind::source() const {
  if (const auto* h = http()) return h->source();
  if (const auto* s = signer()) {
    if (const auto* t = s->transaction()) return t->to_error();
    if (const auto* p = s->presigner()) return p->to_error();
  }
  return std::nullopt;
}

// ----------------------------------------------------------------------------------------------
// Error

void Error::append_debug(std::string& out) const {
  out += "Error { request: ";
  if (request_) {
    out += "Some(";
    request_->append_debug(out);
    out += ')';
  } else {
    out += "None";
  }
  out += ", kind: ";
  kind_.append_debug(out);
  out += " }";
}

std::string Error::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

}  // namespace rpc::client_error
