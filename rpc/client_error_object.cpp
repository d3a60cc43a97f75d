/*
 * Turns the error object of a JSON-RPC answer into a typed RpcError. The code and message are read
 * first, then the code decides how the data member is read. A failure in that second step costs
 * only the detail, so the caller still gets the node's code and message.
 */
#include "rpc/client_error_object.hpp"

#include "platform/log/log.hpp"
#include "platform/peer_text.hpp"
#include "rpc/simulate_transaction_result.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/object.hpp>

#include <utility>

namespace rpc::client_error {
namespace {

// Has static storage because data_of hands out references to it.
const boost::json::value kNull;

// The "data" member, null when missing.
const boost::json::value& data_of(const boost::json::object& error) {
  const auto* data = error.if_contains("data");
  return data != nullptr ? *data : kNull;
}

// A JSON reader's error in its debug form.
struct ReadErrorDebug {
  const platform::json::ReadError& error;

  void append_debug(std::string& out) const {
    out += "Error(";
    ledger::append_debug_quoted(out, error.message());
    out += ')';
  }
};

}  // namespace
}  // namespace rpc::client_error

// Specialised at global scope and ahead of detail_of, whose log call formats a ReadErrorDebug: a
// specialisation has to be declared before its first use.
template <>
struct fmt::formatter<rpc::client_error::ReadErrorDebug> : ledger::DebugOnlyFormatter<rpc::client_error::ReadErrorDebug> {};

namespace rpc::client_error {
namespace {

// A -32002 simulation that does not read is logged and falls through to Empty; unreadable -32005
// data gives Empty without a log line.
RpcResponseErrorDetail detail_of(std::int64_t code, const boost::json::object& error) {
  if (code == kSendTransactionPreflightFailure) {
    auto simulation = platform::json::read<RpcSimulateTransactionResult>(data_of(error));
    if (simulation) return RpcResponseErrorDetail::send_transaction_preflight_failure(std::move(*simulation));
    // Logged under the sender's target: reading the error object is part of its exchange.
    LOG_DEBUG("quorix_rpc_client::http_sender", "Failed to deserialize RpcSimulateTransactionResult: {:?}",
              ReadErrorDebug{simulation.error()});
  }
  if (code == kNodeUnhealthy) {
    auto data = platform::json::read<NodeUnhealthyErrorData>(data_of(error));
    if (data) return RpcResponseErrorDetail::node_unhealthy(data->num_slots_behind);
  }
  return {};
}

}  // namespace

RpcError rpc_error_from_object(const boost::json::value& error) {
  auto object = platform::json::read<RpcErrorObject>(error);
  if (!object) {
    return RpcError::rpc_request_error("Failed to deserialize RPC error response: " +
                                       platform::cap_peer_text(boost::json::serialize(error)) + " [" +
                                       object.error().message() + "]");
  }
  // as_object throws for a non-object, and the read above also accepts the array form, so the
  // caller has to check the type first.
  auto detail = detail_of(object->code, error.as_object());
  platform::cap_peer_text_in_place(object->message);
  return RpcError::rpc_response_error(object->code, std::move(object->message), std::move(detail));
}

}  // namespace rpc::client_error
