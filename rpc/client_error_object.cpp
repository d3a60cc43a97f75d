#include "rpc/client_error_object.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/object.hpp>

#include <utility>

namespace rpc::client_error {
namespace {

const boost::json::value kNull;

// The "data" member, null when missing.
const boost::json::value& data_of(const boost::json::object& error) {
  const auto* data = error.if_contains("data");
  return data != nullptr ? *data : kNull;
}

RpcResponseErrorDetail detail_of(std::int64_t code, const boost::json::object& error) {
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
    return RpcError::rpc_request_error("Failed to deserialize RPC error response: " + boost::json::serialize(error) +
                                       " [" + object.error().message() + "]");
  }
  auto detail = detail_of(object->code, error.as_object());
  return RpcError::rpc_response_error(object->code, std::move(object->message), std::move(detail));
}

}  // namespace rpc::client_error
