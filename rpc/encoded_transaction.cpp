/*
 * Reads the encoding names and the [text, encoding] form of a transaction, passing a reader's
 * error on to the caller unchanged.
 */
#include "rpc/encoded_transaction.hpp"

#include <array>

namespace platform::json {
namespace {
// The order must match TransactionBinaryEncoding, since the index found here is cast to it:
// "base64" is at 1, which is Base64.
constexpr std::array<std::string_view, 2> kBinaryEncodingNames = {"base58", "base64"};
}  // namespace

Result<rpc::TransactionBinaryEncoding> Reader<rpc::TransactionBinaryEncoding>::read(Node node) {
  auto index = read_identifier(node, kBinaryEncodingNames, true);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<rpc::TransactionBinaryEncoding>(*index);
}

Result<rpc::EncodedTransaction> Untagged<rpc::EncodedTransaction>::read_binary(Node node) {
  auto pair = read_sequence<std::string, rpc::TransactionBinaryEncoding>(
      node, Expecting{"tuple variant", "EncodedTransaction", "Binary"});
  if (!pair) return std::unexpected(std::move(pair.error()));
  return rpc::EncodedTransaction{rpc::EncodedTransaction::Binary{std::move(std::get<0>(*pair)), std::get<1>(*pair)}};
}

}  // namespace platform::json
