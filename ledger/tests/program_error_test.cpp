/*
 * Pins the text and the data that ledger::ProgramError exposes. One table fixes the debug form of
 * chosen errors, and a second test walks the indices of variant_names, casts each to a Kind and
 * looks the name up again, so the order of the names and the numeric values of the kinds must stay
 * in step. Payload accessors give nothing for a kind that does not carry the payload asked for,
 * and building Custom from its bare kind ends the process.
 */
#include "ledger/program_error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using ledger::ProgramError;

TEST(ProgramError, DebugForms) {
  struct Case {
    ProgramError error;
    std::string_view debug;
  };
  const Case cases[] = {
      {ProgramError::custom(0), "Custom(0)"},
      {ProgramError::custom(6), "Custom(6)"},
      {ProgramError::custom(4294967295U), "Custom(4294967295)"},
      {ProgramError::borsh_io_error(""), R"(BorshIoError(""))"},
      {ProgramError::borsh_io_error("Unexpected \"eof\"\n"), R"(BorshIoError("Unexpected \"eof\"\n"))"},
      {ProgramError::InvalidArgument, "InvalidArgument"},
      {ProgramError::InvalidAccountData, "InvalidAccountData"},
      {ProgramError::UninitializedAccount, "UninitializedAccount"},
      {ProgramError::IncorrectProgramId, "IncorrectProgramId"},
      {ProgramError::AccountNotRentExempt, "AccountNotRentExempt"},
      {ProgramError::ConfidentialTransfersDisabled, "ConfidentialTransfersDisabled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(fmt::format("Failed to unpack token account: {:?}", c.error),
              fmt::format("Failed to unpack token account: {}", c.debug));
  }
}

TEST(ProgramError, UnitVariantsPrintTheirDistinctNames) {
  const auto names = ProgramError::variant_names();
  ASSERT_EQ(names.size(), ProgramError::kind_count);
  EXPECT_EQ(names.front(), "Custom");
  // Fixes a position in the middle, so a kind inserted or removed before it shows up here.
  EXPECT_EQ(names[14], "BorshIoError");
  EXPECT_EQ(names.back(), "ConfidentialTransfersDisabled");
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto kind = static_cast<ProgramError::Kind>(i);
    EXPECT_EQ(ProgramError::kind_from_name(names[i]), kind);
    // These two print their payload with the name, as in Custom(6), so debug() cannot equal the
    // bare name.
    if (kind != ProgramError::Custom && kind != ProgramError::BorshIoError) {
      EXPECT_EQ(ProgramError(kind).debug(), names[i]);
    }
  }
  // Lookup is case-sensitive: a lower-case first letter finds nothing.
  EXPECT_EQ(ProgramError::kind_from_name("invalidAccountData"), std::nullopt);
}

TEST(ProgramError, PayloadsAndEquality) {
  EXPECT_EQ(ProgramError::custom(7).custom_code(), 7U);
  EXPECT_EQ(ProgramError::custom(7).borsh_io_text(), std::nullopt);
  EXPECT_EQ(ProgramError::borsh_io_error("x").borsh_io_text(), "x");
  EXPECT_EQ(ProgramError(ProgramError::InvalidSeeds).custom_code(), std::nullopt);
  EXPECT_EQ(ProgramError::custom(7), ProgramError::custom(7));
  EXPECT_NE(ProgramError::custom(7), ProgramError::custom(8));
  EXPECT_NE(ProgramError(ProgramError::InvalidSeeds), ProgramError(ProgramError::Immutable));
}

TEST(ProgramErrorDeathTest, VariantWithDataBuiltWithoutIt) {
  EXPECT_DEATH((void)ProgramError(ProgramError::Custom), "ProgramError::Custom carries data");
}

}  // namespace
