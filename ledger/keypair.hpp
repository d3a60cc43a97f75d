#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ledger/debug_form.hpp"
#include "ledger/signer.hpp"

namespace ledger {

// Why bytes are not a keypair; the text names the check that failed and never the key material.
class Ed25519KeyError {
 public:
  explicit Ed25519KeyError(std::string_view message) : message_(message) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] std::string display() const { return message_; }
  [[nodiscard]] std::string debug() const { return debug_quoted(message_); }
  void append_display(std::string& out) const { out += message_; }
  void append_debug(std::string& out) const { append_debug_quoted(out, message_); }

  friend bool operator==(const Ed25519KeyError&, const Ed25519KeyError&) = default;

 private:
  std::string message_;
};

// An Ed25519 keypair: the 32-byte secret seed and its public key, 64 bytes in that order. The
// secret is wiped when the keypair is destroyed or moved from, and it has no printable form: there
// is no formatter and no accessor for it. Signing is deterministic and keeps no state, so one
// keypair may sign from several threads at once.
class Keypair final : public Signer {
 public:
  static constexpr std::size_t kBytes = 64;

  // Checks that the public half is a curve point and is the key derived from the secret half.
  static std::expected<Keypair, Ed25519KeyError> from_bytes(std::span<const std::uint8_t> bytes);
  // The base58 text of the 64-byte form (the configured payers); from_bytes' errors, or
  // "keypair text is not base58" (which does not quote the text).
  static std::expected<Keypair, Ed25519KeyError> try_from_base58_string(std::string_view text);
  // As try_from_base58_string for a text the caller has already checked: an invalid text stops
  // the process with "keypair text does not hold a valid keypair".
  static Keypair from_base58_string(std::string_view text);

  Keypair(Keypair&& other) noexcept;
  Keypair& operator=(Keypair&& other) noexcept;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  ~Keypair() override;

  Pubkey pubkey() const override;
  // Never fails for a keypair; the expected form serves the Signer interface.
  std::expected<TypedSignature, SignerError> try_sign_message(Bytes message) const override;
  TypedSignature sign_message(Bytes message) const noexcept;

 private:
  Keypair() noexcept = default;

  // The secret seed followed by the public key: libsodium's Ed25519 secret-key form.
  std::array<std::uint8_t, kBytes> bytes_{};
};

}  // namespace ledger

template <>
struct fmt::formatter<ledger::Ed25519KeyError> : ledger::DisplayDebugFormatter<ledger::Ed25519KeyError> {};
