#include "rpc/version.hpp"

#include "ledger/pubkey.hpp"
#include "ledger/sha256_hasher.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

namespace rpc {
namespace {

// The feature ids this client tracks. No request, header or log line carries the features or the
// word derived from them, so the client tracks none: the table exists to keep the digest defined.
constexpr std::span<const ledger::Pubkey> known_features() { return {}; }

ledger::Hash compute_feature_set_id() {
  std::vector<const ledger::Pubkey*> ids;
  for (const auto& id : known_features()) ids.push_back(&id);
  std::ranges::sort(ids, [](const ledger::Pubkey* a, const ledger::Pubkey* b) {
    return std::ranges::lexicographical_compare(a->to_bytes(), b->to_bytes());
  });
  ledger::Hasher hasher;
  for (const auto* id : ids) hasher.hash(id->to_bytes());
  return std::move(hasher).result();
}

}  // namespace

const ledger::Hash& feature_set_id() {
  static const ledger::Hash id = compute_feature_set_id();
  return id;
}

Version Version::current() {
  const auto& bytes = feature_set_id().to_bytes();
  Version v;
  v.feature_set = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                  (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  return v;
}

std::string Version::to_string() const {
  std::string out;
  append_display(out);
  return out;
}

void Version::append_display(std::string& out) const { fmt::format_to(std::back_inserter(out), "{}.{}.{}", major, minor, patch); }

void Version::append_debug(std::string& out) const {
  fmt::format_to(std::back_inserter(out),
                 "Version {{ major: {}, minor: {}, patch: {}, commit: {}, feature_set: {}, client: {} }}", major,
                 minor, patch, commit, feature_set, client);
}

}  // namespace rpc
