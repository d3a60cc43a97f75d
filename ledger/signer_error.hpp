#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ledger/debug_form.hpp"
#include "ledger/presigner_error.hpp"
#include "ledger/transaction_error.hpp"
#include "platform/error.hpp"

namespace ledger {

// The error of signing. Display: "keypair-pubkey mismatch", "not enough signers",
// "transaction error", "custom error: <text>", ... Debug: the variant name, with the payload's debug
// form in parentheses (a text quoted): "TransactionError(InvalidAccountIndex)", "Custom(\"x\")".
class SignerError {
 public:
  enum class Kind : std::uint8_t {
    KeypairPubkeyMismatch,
    NotEnoughSigners,
    TransactionError,
    Custom,
    PresignerError,
    Connection,
    InvalidInput,
    NoDeviceFound,
    Protocol,
    UserCancel,
    TooManySigners,
  };
  using enum Kind;
  static constexpr std::size_t kind_count = 11;

  // A variant without data; the variants with data are built with their factories, and passing
  // them here stops the process.
  SignerError(Kind kind);  // NOLINT(google-explicit-constructor)
  static SignerError transaction_error(ledger::TransactionError error);
  static SignerError presigner_error(ledger::PresignerError error);
  // Custom, Connection, InvalidInput, Protocol or UserCancel with their text.
  static SignerError with_text(Kind kind, std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string_view name() const noexcept;
  // The payloads, each null unless the variant carries it. The first two are also the error's
  // underlying cause; the other variants name none.
  [[nodiscard]] const ledger::TransactionError* transaction() const noexcept {
    return std::get_if<ledger::TransactionError>(&payload_);
  }
  [[nodiscard]] const ledger::PresignerError* presigner() const noexcept {
    return std::get_if<ledger::PresignerError>(&payload_);
  }
  [[nodiscard]] const std::string* text() const noexcept { return std::get_if<std::string>(&payload_); }

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
  void append_display(std::string& out) const;
  void append_debug(std::string& out) const;

  // The error as an error value: the display text as message; below it the carried transaction or
  // presigner error as its cause, if any.
  [[nodiscard]] platform::Error to_error() const;

  friend bool operator==(const SignerError&, const SignerError&) = default;

 private:
  using Payload = std::variant<std::monostate, ledger::TransactionError, ledger::PresignerError, std::string>;
  SignerError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace ledger

template <>
struct fmt::formatter<ledger::SignerError> : ledger::DisplayDebugFormatter<ledger::SignerError> {};
