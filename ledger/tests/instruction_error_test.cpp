/*
 * Pins down the texts, names and payloads of InstructionError without any JSON. A table compares
 * the display and debug forms, both called directly and through fmt. A loop over all kinds then
 * checks that number, name and kind convert into each other, and the remaining tests cover payload
 * access, equality and the refusal to build a variant without its data.
 */
#include "ledger/instruction_error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using ledger::InstructionError;

struct TextCase {
  InstructionError error;
  std::string_view display;
  std::string_view debug;
};

// The display form is a sentence for people, with a custom code in hexadecimal; the debug form is
// the variant name with its payload, and there the code is decimal. 4294967295 is the largest u32
// and prints as 0xffffffff.
TEST(InstructionError, DisplayAndDebugTexts) {
  // The text "line\n{}\\" holds braces, a newline and a backslash. Display must pass all of them
  // through untouched, so the payload must not be used as a format string. Debug escapes the
  // newline, the backslash and quotes, but leaves the braces alone.
  const TextCase cases[] = {
      {InstructionError::custom(6001), "custom program error: 0x1771", "Custom(6001)"},
      {InstructionError::custom(0), "custom program error: 0x0", "Custom(0)"},
      {InstructionError::custom(4294967295U), "custom program error: 0xffffffff", "Custom(4294967295)"},
      {InstructionError::borsh_io_error("a\"b"), "Failed to serialize or deserialize account data: a\"b",
       R"(BorshIoError("a\"b"))"},
      {InstructionError::borsh_io_error("line\n{}\\"), "Failed to serialize or deserialize account data: line\n{}\\",
       R"(BorshIoError("line\n{}\\"))"},
      {InstructionError::GenericError, "generic instruction error", "GenericError"},
      {InstructionError::InvalidAccountData, "invalid account data for instruction", "InvalidAccountData"},
      {InstructionError::InsufficientFunds, "insufficient funds for instruction", "InsufficientFunds"},
      {InstructionError::AccountDataSizeChanged,
       "program other than the account's owner changed the size of the account data", "AccountDataSizeChanged"},
      {InstructionError::ExecutableAccountNotRentExempt, "executable accounts must be rent exempt",
       "ExecutableAccountNotRentExempt"},
      {InstructionError::UnsupportedProgramId, "Unsupported program id", "UnsupportedProgramId"},
      {InstructionError::AccountNotRentExempt, "An account does not have enough lamports to be rent-exempt",
       "AccountNotRentExempt"},
      {InstructionError::BuiltinProgramsMustConsumeComputeUnits, "Builtin programs must consume compute units",
       "BuiltinProgramsMustConsumeComputeUnits"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The plain format must agree with display() and {:?} with debug(), since other code reaches
    // the texts through fmt.
    EXPECT_EQ(fmt::format("{}|{:?}", c.error, c.error), fmt::format("{}|{}", c.display, c.debug));
  }
}

// The fixed positions tie names to declaration order. Inserting or moving a kind shifts them and
// fails here, even where the round trip below would still hold.
TEST(InstructionError, NamesInDeclarationOrder) {
  const auto names = InstructionError::variant_names();
  ASSERT_EQ(names.size(), InstructionError::kind_count);
  EXPECT_EQ(names[0], "GenericError");
  EXPECT_EQ(names[1], "InvalidArgument");
  EXPECT_EQ(names[25], "Custom");
  EXPECT_EQ(names[30], "UnsupportedProgramId");
  EXPECT_EQ(names[44], "BorshIoError");
  EXPECT_EQ(names[53], "BuiltinProgramsMustConsumeComputeUnits");
  // A set drops repeats, so equal sizes mean that no name occurs twice. A repeated name could not
  // lead back to both of its kinds.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Relies on the kinds being numbered from 0 without gaps, so that the position in the list is
    // also the kind's value.
    const auto kind = static_cast<InstructionError::Kind>(i);
    EXPECT_EQ(InstructionError::kind_name(kind), names[i]);
    EXPECT_EQ(InstructionError::kind_from_name(names[i]), kind);
    // These two carry data, so a bare kind does not describe them; building BorshIoError that way
    // ends the process, as the death test below shows.
    if (kind != InstructionError::Custom && kind != InstructionError::BorshIoError) {
      const InstructionError e = kind;
      EXPECT_EQ(e.debug(), names[i]);
      EXPECT_FALSE(e.display().empty());
      EXPECT_NE(e.display().back(), '.');
    }
  }
  // The lookup is exact: neither letter case nor a trailing space is forgiven, and a miss gives
  // nullopt.
  EXPECT_EQ(InstructionError::kind_from_name("invalidAccountData"), std::nullopt);
  EXPECT_EQ(InstructionError::kind_from_name("InvalidAccountData "), std::nullopt);
}

// An accessor asked for a payload the variant does not have answers nullopt. Equality looks at the
// payload as well as the kind, so custom(1) and custom(2) differ.
TEST(InstructionError, PayloadsAndEquality) {
  EXPECT_EQ(InstructionError::custom(6001).custom_code(), 6001U);
  EXPECT_EQ(InstructionError(InstructionError::InvalidSeeds).custom_code(), std::nullopt);
  EXPECT_EQ(InstructionError::borsh_io_error("x").borsh_io_text(), "x");
  EXPECT_EQ(InstructionError::custom(1), InstructionError::custom(1));
  EXPECT_NE(InstructionError::custom(1), InstructionError::custom(2));
  EXPECT_NE(InstructionError::borsh_io_error("x"), InstructionError::borsh_io_error("y"));
  EXPECT_EQ(InstructionError(InstructionError::CallDepth), InstructionError::CallDepth);
}

TEST(InstructionErrorDeathTest, VariantWithDataBuiltWithoutIt) {
  // The message must name the variant, which points to the call that should have used the factory
  // function with data.
  EXPECT_DEATH((void)InstructionError(InstructionError::BorshIoError), "InstructionError::BorshIoError carries data");
}

}  // namespace
