/*
 * Builds Ed25519 keypairs from 64 raw bytes or their base58 text and signs with them through
 * libsodium. Text is decoded into a temporary buffer and then passes the same checks as raw bytes,
 * so both routes end with a seed and the public key derived from it.
 */
#include "ledger/keypair.hpp"

#include <algorithm>
#include <vector>

#include <sodium.h>

#include "ledger/base58.hpp"
#include "ledger/edwards_point.hpp"
#include "ledger/fatal.hpp"

namespace ledger {
namespace {

void init_sodium() {
  // The local static runs sodium_init once, even when first calls overlap. It returns 1 if the
  // library was already initialised, so only a negative result counts as failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium could not be initialised");
}

// Wipes a buffer of key material when it goes out of scope.
struct Wiped {
  std::vector<std::uint8_t> bytes;
  ~Wiped() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

}  // namespace

std::expected<Keypair, Ed25519KeyError> Keypair::from_bytes(std::span<const std::uint8_t> bytes) {
  init_sodium();
  if (bytes.size() < kBytes) return std::unexpected(Ed25519KeyError("candidate keypair byte array is too short"));
  // Only inputs above 64 bytes get here: 65 bytes leave 33 after the seed, hence the wording about
  // the public key.
  if (bytes.size() != kBytes) return std::unexpected(Ed25519KeyError("public key must be exactly 32 bytes long"));
  const auto given = bytes.subspan<32, 32>();
  if (!is_on_curve(given)) return std::unexpected(Ed25519KeyError("public key is not a point of the curve"));

  // crypto_sign_ed25519_sk_to_pk only copies the second half; the check derives it from the seed.
  Keypair keypair;
  std::array<std::uint8_t, 32> derived;
  // Writes the seed and the derived public key into keypair.bytes_. If the comparison below fails,
  // the destructor wipes them.
  crypto_sign_seed_keypair(derived.data(), keypair.bytes_.data(), bytes.data());
  const bool same = sodium_memcmp(derived.data(), given.data(), derived.size()) == 0;
  if (!same) return std::unexpected(Ed25519KeyError("keypair bytes do not specify same pubkey as derived from their secret key"));
  return keypair;
}

std::expected<Keypair, Ed25519KeyError> Keypair::try_from_base58_string(std::string_view text) {
  Wiped decoded;
  // Base58 text is never shorter than the bytes it encodes, so a buffer of the text's length is
  // large enough.
  decoded.bytes.resize(text.size());
  const auto size = decode_base58_to(text, decoded.bytes);
  if (!size) return std::unexpected(Ed25519KeyError("keypair text is not base58"));
  return from_bytes(std::span<const std::uint8_t>(decoded.bytes).first(*size));
}

Keypair Keypair::from_base58_string(std::string_view text) {
  auto keypair = try_from_base58_string(text);
  if (!keypair) fatal("keypair text does not hold a valid keypair");
  return std::move(*keypair);
}

// An array has no storage to hand over, so a move copies the bytes and must then wipe the source.
// A moved-from keypair holds zeros and must not be used to sign.
Keypair::Keypair(Keypair&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

Keypair& Keypair::operator=(Keypair&& other) noexcept {
  // Without this test a self-move would wipe the keypair's own secret.
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

Keypair::~Keypair() { sodium_memzero(bytes_.data(), bytes_.size()); }

Pubkey Keypair::pubkey() const {
  std::array<std::uint8_t, Pubkey::kBytes> key;
  std::copy(bytes_.begin() + 32, bytes_.end(), key.begin());
  return Pubkey(key);
}

std::expected<TypedSignature, SignerError> Keypair::try_sign_message(Bytes message) const {
  return sign_message(message);
}

TypedSignature Keypair::sign_message(Bytes message) const noexcept {
  std::array<std::uint8_t, Signature::kBytes> signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), bytes_.data());
  return TypedSignature::from_ed25519(signature);
}

}  // namespace ledger
