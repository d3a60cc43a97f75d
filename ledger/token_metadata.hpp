#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "ledger/borsh.hpp"
#include "ledger/bytes.hpp"
#include "ledger/pubkey.hpp"

namespace ledger {

// The token metadata a mint carries in its extension area (Borsh: two keys, three texts, then a
// list of key/value text pairs in stored order).
struct TokenMetadata {
  Pubkey authority;
  Pubkey mint;
  std::string name;
  std::string symbol;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> entries;

  // Reads a record that must fill `data` exactly: "Unexpected length of input" when the bytes run
  // out, "Not all bytes read" when some are left, InvalidUtf8 for a text that is not UTF-8.
  // Declared lengths and counts are checked against the remaining bytes before anything is
  // reserved for them.
  static std::expected<TokenMetadata, BorshError> try_from_slice(Bytes data);

  bool operator==(const TokenMetadata&) const = default;
};

}  // namespace ledger
