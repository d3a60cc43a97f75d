#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ledger/signature.hpp"

namespace ledger {

// A signature as a transaction carries it: a type byte, then the signature bytes. Type 0 is
// Ed25519 (65 bytes in all); other types and lengths are carried as opaque bytes. Up to 65 bytes
// live inline, so Ed25519 signatures never allocate. The default, 65 zero bytes, marks a slot
// that is not signed yet.
class TypedSignature {
 public:
  static constexpr std::size_t kEd25519Size = 65;
  static constexpr std::uint8_t kEd25519Type = 0;

  TypedSignature() noexcept = default;
  static TypedSignature from_ed25519(const std::array<std::uint8_t, Signature::kBytes>& signature) noexcept;
  // Any bytes, type byte first.
  static TypedSignature from_bytes(std::span<const std::uint8_t> bytes);

  // The bytes, type byte included.
  std::span<const std::uint8_t> bytes() const noexcept {
    return size_ <= kEd25519Size ? std::span<const std::uint8_t>(inline_.data(), size_)
                                 : std::span<const std::uint8_t>(heap_);
  }
  std::size_t size() const noexcept { return size_; }

  // The identifying signature: the 64 signature bytes of an Ed25519 typed signature, otherwise the
  // SHA-512 of all the bytes.
  Signature get_signature() const noexcept;

  friend bool operator==(const TypedSignature& a, const TypedSignature& b) noexcept;

 private:
  std::size_t size_ = kEd25519Size;
  std::array<std::uint8_t, kEd25519Size> inline_{};
  std::vector<std::uint8_t> heap_;
};

}  // namespace ledger
