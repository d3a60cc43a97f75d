#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace common::quorix_rpc_pool {

// A mint with its token metadata and the origin it names.
struct TokenMetadataInfo {
  std::string mint_address;
  std::string name;
  std::string symbol;
  std::string uri;
  // The additional key/value entries in stored order.
  std::vector<std::pair<std::string, std::string>> entries;
  // The 256-bit supply in decimal.
  std::string supply;
  std::uint8_t decimals = 0;
  std::optional<std::string> mint_authority;
  std::optional<std::string> freeze_authority;
  // The chain the token originates from (its "derived_from" entry).
  std::uint32_t origin_chain_id = 0;
  // The value of the entry keyed by `origin_chain_id` in decimal.
  std::string origin_token_address;

  friend bool operator==(const TokenMetadataInfo&, const TokenMetadataInfo&) = default;
};

}  // namespace common::quorix_rpc_pool
