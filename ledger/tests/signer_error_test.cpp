/*
 * Checks the texts of SignerError and how it turns into a general error with a cause. Display
 * gives just the outer message, even when another error is carried; debug names the carried error.
 * to_error() then places the carried error beneath the outer message, where to_string() joins both
 * with a colon and find() reaches it by type.
 */
#include "ledger/signer_error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace ledger {
namespace {

TEST(SignerError, DisplayAndDebugForms) {
  struct Case {
    SignerError error;
    const char* display;
    const char* debug;
  };
  // Protocol and UserCancel display their text with no prefix, unlike Custom, Connection and
  // InvalidInput. Debug escapes quotes and newlines, so a text with a line break still prints on
  // one line.
  const Case cases[] = {
      {SignerError::KeypairPubkeyMismatch, "keypair-pubkey mismatch", "KeypairPubkeyMismatch"},
      {SignerError::NotEnoughSigners, "not enough signers", "NotEnoughSigners"},
      {SignerError::transaction_error(TransactionError::InvalidAccountIndex), "transaction error",
       "TransactionError(InvalidAccountIndex)"},
      {SignerError::with_text(SignerError::Custom, "x \"y\""), "custom error: x \"y\"", "Custom(\"x \\\"y\\\"\")"},
      {SignerError::presigner_error(PresignerError::VerificationFailure), "presigner error",
       "PresignerError(VerificationFailure)"},
      {SignerError::with_text(SignerError::Connection, "refused"), "connection error: refused", "Connection(\"refused\")"},
      {SignerError::with_text(SignerError::InvalidInput, "bad"), "invalid input: bad", "InvalidInput(\"bad\")"},
      {SignerError::NoDeviceFound, "no device found", "NoDeviceFound"},
      {SignerError::with_text(SignerError::Protocol, "p\nq"), "p\nq", "Protocol(\"p\\nq\")"},
      {SignerError::with_text(SignerError::UserCancel, "cancelled"), "cancelled", "UserCancel(\"cancelled\")"},
      {SignerError::TooManySigners, "too many signers", "TooManySigners"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
  // A default PresignerError is the VerificationFailure kind.
  EXPECT_EQ(fmt::format("{}", PresignerError()), "pre-generated signature cannot verify data");
  EXPECT_EQ(fmt::format("{:?}", PresignerError()), "VerificationFailure");
}

TEST(SignerError, CauseIsTheCarriedError) {
  const auto tx = SignerError::transaction_error(TransactionError::InvalidAccountIndex).to_error();
  EXPECT_EQ(tx.to_string(), "transaction error: Transaction contains an invalid account reference");
  // The pointer is asserted first because the next line dereferences it.
  ASSERT_NE(tx.find<TransactionError>(), nullptr);
  EXPECT_EQ(*tx.find<TransactionError>(), TransactionError(TransactionError::InvalidAccountIndex));

  const auto presigner = SignerError::presigner_error(PresignerError()).to_error();
  EXPECT_EQ(presigner.to_string(), "presigner error: pre-generated signature cannot verify data");

  const auto plain = SignerError(SignerError::NotEnoughSigners).to_error();
  EXPECT_EQ(plain.to_string(), "not enough signers");
  // No error is carried, so the chain holds one message and SignerError itself is what find()
  // reaches.
  EXPECT_EQ(plain.messages().size(), 1u);
  ASSERT_NE(plain.find<SignerError>(), nullptr);
}

}  // namespace
}  // namespace ledger
