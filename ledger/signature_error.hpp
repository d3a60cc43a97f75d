#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ledger/base58.hpp"
#include "ledger/crypto_error.hpp"
#include "ledger/debug_form.hpp"
#include "ledger/sanitize_error.hpp"

namespace ledger {

// The error of typed-signature and signature-text handling.
// Display: "Invalid signature type", ..., "Base58 decode error: <decoder text>",
// "Sanitization error: <text>", "Crypto error: <name>". Debug: the variant name, with the payload's
// debug form in parentheses for the four variants that carry one.
class SignatureError {
 public:
  enum class Kind : std::uint8_t {
    InvalidSignatureType,
    InvalidTypedSignatureLength,
    InvalidTypedSignature,
    InvalidPublicKeyForTypedSignature,
    InvalidSignatureFormat,
    SignatureSessionExpired,
    SerializationError,
    JsonError,
    Base58DecodeError,
    Base64DecodeError,
    SanitizationError,
    CryptoError,
  };
  using enum Kind;
  static constexpr std::size_t kind_count = 12;

  // A variant without data; the four variants with data are built with their factories, and
  // passing them here stops the process.
  SignatureError(Kind kind);  // NOLINT(google-explicit-constructor)
  static SignatureError base58_decode_error(Base58Error error);
  static SignatureError base64_decode_error(std::string decoder_text);
  static SignatureError sanitization_error(SanitizeError error);
  static SignatureError crypto_error(ledger::CryptoError error);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string_view name() const noexcept;
  // The payloads, each null unless the variant carries it.
  [[nodiscard]] const Base58Error* base58_error() const noexcept { return std::get_if<Base58Error>(&payload_); }
  [[nodiscard]] const std::string* base64_error() const noexcept { return std::get_if<std::string>(&payload_); }
  [[nodiscard]] const SanitizeError* sanitize_error() const noexcept { return std::get_if<SanitizeError>(&payload_); }
  [[nodiscard]] const ledger::CryptoError* crypto() const noexcept { return std::get_if<ledger::CryptoError>(&payload_); }

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
  void append_display(std::string& out) const;
  void append_debug(std::string& out) const;

  friend bool operator==(const SignatureError&, const SignatureError&) = default;

 private:
  using Payload = std::variant<std::monostate, Base58Error, std::string, SanitizeError, ledger::CryptoError>;
  SignatureError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace ledger

template <>
struct fmt::formatter<ledger::SignatureError> : ledger::DisplayDebugFormatter<ledger::SignatureError> {};
