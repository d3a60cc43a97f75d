#pragma once

// The JSON-RPC error object a node sends under "error", the data of its node-unhealthy error, and
// the typed RPC error the object stands for.

#include "platform/json/json.hpp"
#include "rpc/client_error.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace rpc::client_error {

// Codes whose "data" the client reads.
inline constexpr std::int64_t kSendTransactionPreflightFailure = -32002;
inline constexpr std::int64_t kNodeUnhealthy = -32005;

// {"code": <i64>, "message": <text>}; other keys ignored. Also reads from [code, message].
struct RpcErrorObject {
  std::int64_t code = 0;
  std::string message;
};

// {"numSlotsBehind": <u64 or null>}, the key optional; other keys ignored. Also reads from
// [numSlotsBehind]. Null and any other non-record value do not read.
struct NodeUnhealthyErrorData {
  std::optional<std::uint64_t> num_slots_behind;
};

// The error a JSON-RPC error object stands for:
// - an object that does not read as RpcErrorObject gives RpcRequestError "Failed to deserialize RPC
//   error response: <the object as compact JSON> [<the reader's message>]";
// - otherwise RpcResponseError with the object's code and message, and as data, for -32002 the
//   simulation of the rejected transaction, for -32005 NodeUnhealthy with its slot count, and Empty
//   for other codes and for data that does not read.
// `error` must be a JSON object.
[[nodiscard]] RpcError rpc_error_from_object(const boost::json::value& error);

}  // namespace rpc::client_error

template <>
struct platform::json::Record<rpc::client_error::RpcErrorObject> {
  static constexpr std::string_view name = "RpcErrorObject";
  static constexpr auto fields = std::tuple{
      field("code", &rpc::client_error::RpcErrorObject::code),
      field("message", &rpc::client_error::RpcErrorObject::message),
  };
};

template <>
struct platform::json::Record<rpc::client_error::NodeUnhealthyErrorData> {
  static constexpr std::string_view name = "NodeUnhealthyErrorData";
  static constexpr auto fields = std::tuple{
      field("numSlotsBehind", &rpc::client_error::NodeUnhealthyErrorData::num_slots_behind),
  };
};
