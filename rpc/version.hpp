#pragma once

#include "ledger/debug_form.hpp"
#include "ledger/hash.hpp"

#include <cstdint>
#include <string>

namespace rpc {

// The digest of the ledger features this client knows of: the SHA-256 of their ids in ascending
// byte order. Computed once, on first use.
[[nodiscard]] const ledger::Hash& feature_set_id();

// The client's version. Its text form, "2.1.6" by default, goes into the header that names the
// client on every RPC request. The other three words travel nowhere.
struct Version {
  std::uint16_t major = 2;
  std::uint16_t minor = 1;
  std::uint16_t patch = 6;
  std::uint32_t commit = 0;
  std::uint32_t feature_set = 0;
  std::uint16_t client = 3;

  // The default version: 2.1.6, with the first four bytes of `feature_set_id()` (little-endian)
  // as its feature word.
  [[nodiscard]] static Version current();

  // "2.1.6".
  [[nodiscard]] std::string to_string() const;
  void append_display(std::string& out) const;
  // Version { major: 2, minor: 1, patch: 6, commit: 0, feature_set: 0, client: 3 }
  void append_debug(std::string& out) const;

  friend bool operator==(const Version&, const Version&) = default;
};

}  // namespace rpc

template <>
struct fmt::formatter<rpc::Version> : ledger::DisplayDebugFormatter<rpc::Version> {};
