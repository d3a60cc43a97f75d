/*
 * Builds signer errors and renders them for display, for debugging and as a platform error. A
 * table indexed by kind gives the name, the display template and whether the kind carries text.
 * The constructor and with_text check the kind against it, so the payload that the rendering
 * methods test for later fits the kind.
 */
#include "ledger/signer_error.hpp"

#include <array>

namespace ledger {
namespace {

struct Row {
  std::string_view name;
  std::string_view text;  // "{}" stands for the carried text
  // Marks the kinds that with_text accepts and the plain constructor refuses.
  bool has_text;
};

constexpr std::array<Row, SignerError::kind_count> kRows = {{
    {"KeypairPubkeyMismatch", "keypair-pubkey mismatch", false},
    {"NotEnoughSigners", "not enough signers", false},
    {"TransactionError", "transaction error", false},
    {"Custom", "custom error: {}", true},
    {"PresignerError", "presigner error", false},
    {"Connection", "connection error: {}", true},
    {"InvalidInput", "invalid input: {}", true},
    {"NoDeviceFound", "no device found", false},
    {"Protocol", "{}", true},
    {"UserCancel", "{}", true},
    {"TooManySigners", "too many signers", false},
}};

const Row& row(SignerError::Kind kind) { return kRows[static_cast<std::size_t>(kind)]; }

}  // namespace

SignerError::SignerError(Kind kind) : kind_(kind) {
  // Transaction and presigner errors carry an error object, not text, so their has_text is false
  // and they need their own test.
  if (kind == TransactionError || kind == PresignerError || row(kind).has_text)
    detail::abort_unit_without_payload("SignerError", row(kind).name);
}

SignerError SignerError::transaction_error(ledger::TransactionError error) { return {TransactionError, std::move(error)}; }

SignerError SignerError::presigner_error(ledger::PresignerError error) { return {PresignerError, error}; }

SignerError SignerError::with_text(Kind kind, std::string text) {
  if (!row(kind).has_text) detail::abort_unit_without_payload("SignerError", row(kind).name);
  return {kind, std::move(text)};
}

std::string_view SignerError::name() const noexcept { return row(kind_).name; }

std::string SignerError::display() const {
  std::string out;
  append_display(out);
  return out;
}

std::string SignerError::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

void SignerError::append_display(std::string& out) const {
  if (const auto* t = text()) {
    // For Custom with the text "no key", the template gives "custom error: no key"; the template
    // of Protocol and UserCancel is just "{}", so their text stands alone.
    detail::append_filled(out, row(kind_).text, {*t});
  } else {
    out += row(kind_).text;
  }
}

void SignerError::append_debug(std::string& out) const {
  out += name();
  if (const auto* t = transaction()) {
    out += '(';
    t->append_debug(out);
    out += ')';
  } else if (const auto* p = presigner()) {
    out += '(';
    p->append_debug(out);
    out += ')';
  } else if (const auto* t = text()) {
    out += '(';
    append_debug_quoted(out, *t);
    out += ')';
  }
}

platform::Error SignerError::to_error() const {
  // A wrapped error is converted by its own to_error and gets this display text as context;
  // without one, the signer error itself becomes the typed platform error.
  if (const auto* t = transaction()) return t->to_error().context(display());
  if (const auto* p = presigner()) return p->to_error().context(display());
  return platform::Error::typed(*this, display());
}

}  // namespace ledger
