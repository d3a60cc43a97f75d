/*
 * Builds signature errors and renders them as display or debug text. A table indexed by kind
 * supplies the name and fixed text, and a variant payload, set through the four factories,
 * supplies the rest. The append methods do the rendering by trying the payload accessors in turn;
 * the string-returning forms call them on an empty string.
 */
#include "ledger/signature_error.hpp"

#include <array>

#include <fmt/format.h>

namespace ledger {
namespace {

struct Row {
  std::string_view name;
  std::string_view text;  // the display text, followed by the payload's display text if any
};

// Lookups use the kind's numeric value as the index, so a new kind needs its row at the same
// position as in the enum.
constexpr std::array<Row, SignatureError::kind_count> kRows = {{
    {"InvalidSignatureType", "Invalid signature type"},
    {"InvalidTypedSignatureLength", "Invalid typed signature length"},
    {"InvalidTypedSignature", "Invalid typed signature"},
    {"InvalidPublicKeyForTypedSignature", "Invalid public key for typed signature"},
    {"InvalidSignatureFormat", "Invalid signature format"},
    {"SignatureSessionExpired", "Signature session expired"},
    {"SerializationError", "Serialization error"},
    {"JsonError", "JSON error"},
    {"Base58DecodeError", "Base58 decode error: "},
    {"Base64DecodeError", "Base64 decode error: "},
    {"SanitizationError", "Sanitization error: "},
    {"CryptoError", "Crypto error: "},
}};

}  // namespace

SignatureError::SignatureError(Kind kind) : kind_(kind) {
  // Relies on the four kinds with data being declared last, from Base58DecodeError (8) to
  // CryptoError (11). A new kind without data must go before them, or it would be refused here.
  if (kind >= Base58DecodeError) detail::abort_unit_without_payload("SignatureError", kRows[static_cast<std::size_t>(kind)].name);
}

SignatureError SignatureError::base58_decode_error(Base58Error error) { return {Base58DecodeError, error}; }
SignatureError SignatureError::base64_decode_error(std::string decoder_text) {
  return {Base64DecodeError, std::move(decoder_text)};
}
SignatureError SignatureError::sanitization_error(SanitizeError error) { return {SanitizationError, error}; }
// The parameter type needs its namespace because inside the class CryptoError names the
// enumerator.
SignatureError SignatureError::crypto_error(ledger::CryptoError error) { return {CryptoError, error}; }

std::string_view SignatureError::name() const noexcept { return kRows[static_cast<std::size_t>(kind_)].name; }

std::string SignatureError::display() const {
  std::string out;
  append_display(out);
  return out;
}

std::string SignatureError::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

void SignatureError::append_display(std::string& out) const {
  out += kRows[static_cast<std::size_t>(kind_)].text;
  // The variant holds one alternative, so at most one of these accessors is non-null; with none,
  // the fixed text stands alone.
  if (const auto* e = base58_error()) {
    out += fmt::format("{}", *e);
  } else if (const auto* text = base64_error()) {
    out += *text;
  } else if (const auto* s = sanitize_error()) {
    s->append_display(out);
  } else if (const auto* c = crypto()) {
    c->append_display(out);
  }
}

void SignatureError::append_debug(std::string& out) const {
  out += name();
  // A kind without data prints as its bare name, such as JsonError, with no empty parentheses.
  if (std::holds_alternative<std::monostate>(payload_)) return;
  out += '(';
  if (const auto* e = base58_error()) {
    out += fmt::format("{:?}", *e);
  } else if (const auto* text = base64_error()) {
    append_debug_quoted(out, *text);
  } else if (const auto* s = sanitize_error()) {
    s->append_debug(out);
  } else if (const auto* c = crypto()) {
    c->append_debug(out);
  }
  out += ')';
}

}  // namespace ledger
