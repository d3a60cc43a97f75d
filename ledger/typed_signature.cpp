/*
 * Builds typed signatures, reduces them to their 64-byte identifying form and compares them,
 * reading back through bytes() so that inline and heap storage look the same.
 */
#include "ledger/typed_signature.hpp"

#include <algorithm>
#include <cstring>

#include <sodium.h>

namespace ledger {

TypedSignature TypedSignature::from_ed25519(const std::array<std::uint8_t, Signature::kBytes>& signature) noexcept {
  TypedSignature typed;
  typed.inline_[0] = kEd25519Type;
  std::memcpy(typed.inline_.data() + 1, signature.data(), signature.size());
  return typed;
}

TypedSignature TypedSignature::from_bytes(std::span<const std::uint8_t> bytes) {
  TypedSignature typed;
  typed.size_ = bytes.size();
  // Must match the size test in bytes(), which picks the storage by size alone: 65 bytes stay
  // inline, 66 go to the heap.
  if (bytes.size() <= kEd25519Size) {
    std::copy(bytes.begin(), bytes.end(), typed.inline_.begin());
  } else {
    typed.heap_.assign(bytes.begin(), bytes.end());
  }
  return typed;
}

Signature TypedSignature::get_signature() const noexcept {
  std::array<std::uint8_t, Signature::kBytes> out;
  const auto b = bytes();
  // The size is tested first, so b[0] is not read from an empty span.
  if (b.size() == kEd25519Size && b[0] == kEd25519Type) {
    std::memcpy(out.data(), b.data() + 1, out.size());
  } else {
    crypto_hash_sha512(out.data(), b.data(), b.size());
  }
  return Signature(out);
}

bool operator==(const TypedSignature& a, const TypedSignature& b) noexcept {
  const auto x = a.bytes(), y = b.bytes();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

}  // namespace ledger
