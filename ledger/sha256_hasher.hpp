#pragma once

#include <initializer_list>
#include <span>

#include <sodium.h>

#include "ledger/bytes.hpp"
#include "ledger/hash.hpp"

namespace ledger {

// Incremental SHA-256. All state is inline; whole 64-byte blocks are compressed straight from the
// input.
class Hasher {
 public:
  Hasher() noexcept;

  // Appends one byte string.
  void hash(Bytes bytes) noexcept;
  // Appends each byte string in order.
  void hashv(std::span<const Bytes> parts) noexcept;
  void hashv(std::initializer_list<Bytes> parts) noexcept { hashv(std::span<const Bytes>(parts.begin(), parts.size())); }

  // The digest; the hasher is used up.
  Hash result() && noexcept;

 private:
  crypto_hash_sha256_state state_;
};

// SHA-256 of one byte string.
Hash hash(Bytes bytes) noexcept;
// SHA-256 of the concatenation of the byte strings in order, without separators or lengths.
Hash hashv(std::span<const Bytes> parts) noexcept;
inline Hash hashv(std::initializer_list<Bytes> parts) noexcept {
  return hashv(std::span<const Bytes>(parts.begin(), parts.size()));
}

}  // namespace ledger
