/*
 * Finds an encoding's request word by using the enumerator's value as a table index, so both must
 * keep one order: Base58 is 2, "base58".
 */
#include "rpc/ui_transaction_encoding.hpp"

#include <boost/json/value.hpp>

#include <array>

namespace rpc {
namespace {
constexpr std::array<std::string_view, 5> kWords = {"binary", "base64", "base58", "json", "jsonParsed"};
}  // namespace

std::string_view wire_name(UiTransactionEncoding encoding) noexcept {
  return kWords[static_cast<std::size_t>(encoding)];
}

boost::json::value to_json(UiTransactionEncoding encoding) { return boost::json::value(wire_name(encoding)); }

}  // namespace rpc
