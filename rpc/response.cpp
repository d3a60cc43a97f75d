/*
 * Gives the blockhash record its debug text and reads the node's version from JSON, where a value
 * passes two checks in turn: it must be a string, then a parsable version.
 */
#include "rpc/response.hpp"

#include "rpc/debug_form.hpp"

namespace rpc {

void RpcBlockhash::append_debug(std::string& out) const {
  debug::Struct(out, "RpcBlockhash")
      .field("blockhash", blockhash)
      .field("last_valid_block_height", last_valid_block_height)
      .finish();
}

}  // namespace rpc

namespace platform::json {

Result<rpc::RpcApiVersion> Reader<rpc::RpcApiVersion>::read(Node node) {
  const auto* text = node.value().if_string();
  if (text == nullptr) return std::unexpected(wrong_type(node.value(), "a string"));
  auto version = rpc::SemanticVersion::parse(*text);
  // The parser's own message becomes the read error, so the caller sees why the text was refused.
  if (!version) return std::unexpected(ReadError(std::move(version.error())));
  return rpc::RpcApiVersion{std::move(*version)};
}

}  // namespace platform::json
