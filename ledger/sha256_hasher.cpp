/*
 * Computes SHA-256 through libsodium, either piece by piece in a hasher that carries the state or
 * in one call.
 */
#include "ledger/sha256_hasher.hpp"

#include <array>

namespace ledger {

Hasher::Hasher() noexcept { crypto_hash_sha256_init(&state_); }

void Hasher::hash(Bytes bytes) noexcept { crypto_hash_sha256_update(&state_, bytes.data(), bytes.size()); }

void Hasher::hashv(std::span<const Bytes> parts) noexcept {
  for (const Bytes part : parts) hash(part);
}

// Finalizing ends the running state, hence the rvalue qualifier: callers write
// std::move(hasher).result() and start a new hasher for another digest.
Hash Hasher::result() && noexcept {
  std::array<std::uint8_t, Hash::kBytes> digest;
  crypto_hash_sha256_final(&state_, digest.data());
  return Hash(digest);
}

Hash hash(Bytes bytes) noexcept {
  std::array<std::uint8_t, Hash::kBytes> digest;
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return Hash(digest);
}

Hash hashv(std::span<const Bytes> parts) noexcept {
  Hasher hasher;
  hasher.hashv(parts);
  return std::move(hasher).result();
}

}  // namespace ledger
