/*
 * Pins down the texts, names and payloads of TransactionError, along with its conversion to a
 * general error value. The same errors are viewed in two forms: display gives the sentence for
 * people, and debug gives the variant name with its data. Variants that carry data are built
 * through factory functions, while the others convert straight from their Kind; the death test at
 * the end shows what happens when a data variant is built the second way. Kind values double as
 * indexes into variant_names, which lets one loop walk the whole enumeration.
 */
#include "ledger/transaction_error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using ledger::InstructionError;
using ledger::TransactionError;

// The views refer to string literals, which live for the whole program, so the table can hold them
// without copying.
struct TextCase {
  TransactionError error;
  std::string_view display;
  std::string_view debug;
};

TEST(TransactionError, DisplayAndDebugTexts) {
  // Covers each of the four variants with data and a selection of those without. A custom program
  // code is printed in hexadecimal by display and in decimal by debug: 6001 = 0x1771. Quotes
  // inside a Borsh message stay as they are in display but are escaped in debug, so both forms
  // need their own expected text.
  const TextCase cases[] = {
      {TransactionError::instruction_error(0, InstructionError::custom(6001)),
       "Error processing Instruction 0: custom program error: 0x1771", "InstructionError(0, Custom(6001))"},
      {TransactionError::instruction_error(2, InstructionError::InvalidAccountData),
       "Error processing Instruction 2: invalid account data for instruction", "InstructionError(2, InvalidAccountData)"},
      {TransactionError::instruction_error(255, InstructionError::borsh_io_error("bad \"len\"")),
       "Error processing Instruction 255: Failed to serialize or deserialize account data: bad \"len\"",
       R"(InstructionError(255, BorshIoError("bad \"len\"")))"},
      {TransactionError::duplicate_instruction(1), "Transaction contains a duplicate instruction (1) that is not allowed",
       "DuplicateInstruction(1)"},
      {TransactionError::insufficient_funds_for_rent(2),
       "Transaction results in an account (2) with insufficient funds for rent",
       "InsufficientFundsForRent { account_index: 2 }"},
      {TransactionError::program_execution_temporarily_restricted(4),
       "Execution of the program referenced by account at index 4 is temporarily restricted.",
       "ProgramExecutionTemporarilyRestricted { account_index: 4 }"},
      {TransactionError::AccountInUse, "Account in use", "AccountInUse"},
      {TransactionError::AccountNotFound, "Attempt to debit an account but found no record of a prior credit.",
       "AccountNotFound"},
      {TransactionError::BlockhashNotFound, "Blockhash not found", "BlockhashNotFound"},
      {TransactionError::WouldExceedMaxBlockCostLimit, "Transaction would exceed max Block Cost Limit",
       "WouldExceedMaxBlockCostLimit"},
      {TransactionError::InvalidLoadedAccountsDataSizeLimit,
       "LoadedAccountsDataSizeLimit set for transaction must be greater than 0.", "InvalidLoadedAccountsDataSizeLimit"},
      {TransactionError::ResanitizationNeeded, "ResanitizationNeeded", "ResanitizationNeeded"},
      {TransactionError::InvalidOpenIdZKSignature, "Invalid OpenID ZK signature", "InvalidOpenIdZKSignature"},
      {TransactionError::SessionKeyExpired, "Signature session expired", "SessionKeyExpired"},
      {TransactionError::UnsupportedProgramUpdateInBatchedTransaction,
       "Transaction either changed program or allocated more data which is not allowed in batched transaction",
       "UnsupportedProgramUpdateInBatchedTransaction"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The formatter has to agree with the methods: {} gives the display text and {:?} the debug
    // text. Using both in one call also shows that the two specifiers do not affect each other.
    EXPECT_EQ(fmt::format("{}|{:?}", c.error, c.error), fmt::format("{}|{}", c.display, c.debug));
  }
}

TEST(TransactionError, ConfirmationMessageNamesTheVariants) {
  const auto message = fmt::format("Transaction failed with error: {:?}",
                                   TransactionError::instruction_error(0, InstructionError::custom(6001)));
  EXPECT_EQ(message, "Transaction failed with error: InstructionError(0, Custom(6001))");
  const auto inner = fmt::format("{:?}", TransactionError::instruction_error(1, InstructionError::InvalidAccountData));
  // These are substring searches, so the shorter "InvalidAccount" also matches inside
  // "InvalidAccountData". Code that looks for an error by a short name will match longer variant
  // names as well.
  EXPECT_NE(inner.find("InvalidAccountData"), std::string::npos);
  EXPECT_NE(inner.find("InvalidAccount"), std::string::npos);
  const auto rent = fmt::format("{:?}", TransactionError::insufficient_funds_for_rent(0));
  EXPECT_NE(rent.find("InsufficientFunds"), std::string::npos);
}

TEST(TransactionError, NamesInDeclarationOrder) {
  const auto names = TransactionError::variant_names();
  ASSERT_EQ(names.size(), TransactionError::kind_count);
  // Fixed positions catch a variant inserted, removed or moved ahead of them, which would shift
  // the numeric Kind of those that follow. Comparing names with kinds alone would miss this if
  // both changed together.
  EXPECT_EQ(names[0], "AccountInUse");
  EXPECT_EQ(names[8], "InstructionError");
  EXPECT_EQ(names[26], "DuplicateInstruction");
  EXPECT_EQ(names[27], "InsufficientFundsForRent");
  EXPECT_EQ(names[31], "ProgramExecutionTemporarilyRestricted");
  EXPECT_EQ(names[36], "SessionKeyExpired");
  EXPECT_EQ(names[37], "UnsupportedProgramUpdateInBatchedTransaction");
  // A set drops duplicates, so equal sizes mean that no two variants share a name. Without that,
  // kind_from_name could not map each name back to its own kind.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
  int full_stops = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto kind = static_cast<TransactionError::Kind>(i);
    EXPECT_EQ(TransactionError::kind_from_name(names[i]), kind);
    // These four carry an index, or an index and an inner error, so they cannot be built from a
    // bare kind as is done below.
    if (kind == TransactionError::InstructionError || kind == TransactionError::DuplicateInstruction ||
        kind == TransactionError::InsufficientFundsForRent ||
        kind == TransactionError::ProgramExecutionTemporarilyRestricted) {
      continue;
    }
    const TransactionError e = kind;
    EXPECT_EQ(e.debug(), names[i]);
    // The comparison adds 1 or 0. Calling back() needs a non-empty string, so each display text
    // visited here must have at least one character.
    full_stops += e.display().back() == '.';
  }
  // The count covers only the variants that the loop does not skip.
  // ProgramExecutionTemporarilyRestricted also ends in a full stop but is among the skipped ones,
  // so it adds nothing.
  EXPECT_EQ(full_stops, 2);  // AccountNotFound and InvalidLoadedAccountsDataSizeLimit
  EXPECT_EQ(TransactionError::kind_from_name("NotAVariant"), std::nullopt);
}

TEST(TransactionError, Payloads) {
  const auto ie = TransactionError::instruction_error(3, InstructionError::custom(9));
  // The accessors return nothing when the variant lacks that piece of data: an empty optional for
  // an index, a null pointer for the inner error. An instruction index and an account index stay
  // separate, so an instruction error answers only the first.
  EXPECT_EQ(ie.instruction_index(), 3);
  EXPECT_EQ(ie.account_index(), std::nullopt);
  // Stops the test on a null pointer before the next line dereferences it.
  ASSERT_NE(ie.inner(), nullptr);
  EXPECT_EQ(*ie.inner(), InstructionError::custom(9));

  EXPECT_EQ(TransactionError::duplicate_instruction(5).instruction_index(), 5);
  EXPECT_EQ(TransactionError::duplicate_instruction(5).inner(), nullptr);
  EXPECT_EQ(TransactionError::insufficient_funds_for_rent(6).account_index(), 6);
  EXPECT_EQ(TransactionError::program_execution_temporarily_restricted(7).account_index(), 7);
  EXPECT_EQ(TransactionError(TransactionError::AccountInUse).instruction_index(), std::nullopt);

  // Equality takes in the index and the inner error as well as the variant; each of the next two
  // lines changes just one of these. The last comparison uses the same index, 1, under two
  // different variants, so equal payloads alone are not enough.
  EXPECT_EQ(ie, TransactionError::instruction_error(3, InstructionError::custom(9)));
  EXPECT_NE(ie, TransactionError::instruction_error(3, InstructionError::custom(8)));
  EXPECT_NE(ie, TransactionError::instruction_error(4, InstructionError::custom(9)));
  EXPECT_NE(TransactionError::insufficient_funds_for_rent(1),
            TransactionError::program_execution_temporarily_restricted(1));
}

TEST(TransactionError, AsAnErrorValue) {
  const auto e = TransactionError::duplicate_instruction(3);
  const auto error = e.to_error();
  EXPECT_EQ(error.to_string(), "Transaction contains a duplicate instruction (3) that is not allowed");
  EXPECT_EQ(error.messages().size(), 1U);
  // find recovers the typed value from the general error, so a caller can still branch on the
  // variant and its index after conversion instead of parsing the text.
  ASSERT_NE(error.find<TransactionError>(), nullptr);
  EXPECT_EQ(*error.find<TransactionError>(), e);
}

TEST(TransactionErrorDeathTest, VariantWithDataBuiltWithoutIt) {
  // EXPECT_DEATH runs the statement in a child process and matches its error output against the
  // pattern, so the test process itself survives. GoogleTest runs suites whose names end in
  // DeathTest before the others.
  EXPECT_DEATH((void)TransactionError(TransactionError::InsufficientFundsForRent),
               "TransactionError::InsufficientFundsForRent carries data");
}

}  // namespace
