/*
 * Reads an account key's source from its JSON variant identifier, with the position in the name
 * table becoming the enum value.
 */
#include "rpc/parsed_account.hpp"

#include <array>

namespace platform::json {
namespace {
// The order must match the enumerators: "lookupTable" sits at index 1 and so becomes LookupTable.
constexpr std::array<std::string_view, 2> kSourceNames = {"transaction", "lookupTable"};
}  // namespace

Result<rpc::ParsedAccountSource> Reader<rpc::ParsedAccountSource>::read(Node node) {
  auto index = read_identifier(node, kSourceNames, true);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<rpc::ParsedAccountSource>(*index);
}

}  // namespace platform::json
