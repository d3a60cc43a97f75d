/*
 * Checks the quoting of text for debug output and the format specifiers that the error types
 * accept. Quoting is tested on whole strings and when appended to existing text. The formatter
 * tests cover the display form, the debug form and the refusal of other specifiers.
 */
#include "ledger/debug_form.hpp"
#include "ledger/program_error.hpp"
#include "ledger/sanitize_error.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using namespace std::string_view_literals;

// Views built from sv literals carry their length, so the case with a NUL inside is not cut short
// there.
struct QuoteCase {
  std::string_view text;
  std::string_view quoted;
};

TEST(DebugQuoted, EscapesAsTheDebugFormRequires) {
  const QuoteCase cases[] = {
      {""sv, R"("")"sv},
      {"a\"b"sv, R"("a\"b")"sv},
      {"back\\slash"sv, R"("back\\slash")"sv},
      {"tab\tcr\rlf\n"sv, R"("tab\tcr\rlf\n")"sv},
      {"nul\0end"sv, R"("nul\0end")"sv},
      {"it's {}"sv, R"("it's {}")"sv},
      {"\x01\x1f\x7f"sv, R"("\u{1}\u{1f}\u{7f}")"sv},
      {"\u0085 \u00a0 \u00ad"sv, R"("\u{85} \u{a0} \u{ad}")"sv},
      {"\u2028\u200b\ufeff"sv, R"("\u{2028}\u{200b}\u{feff}")"sv},
      {"\ue000"sv, R"("\u{e000}")"sv},
      {"caf\u00e9 \u4e2d \U0001f600"sv, "\"caf\u00e9 \u4e2d \U0001f600\""sv},
      // Not UTF-8: a lone continuation byte, a truncated sequence, an overlong NUL, a surrogate.
      {"\x80|\xc3|\xc0\x80|\xed\xa0\x80"sv, R"("\x80|\xc3|\xc0\x80|\xed\xa0\x80")"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ledger::debug_quoted(c.text), c.quoted);
  }
}

TEST(DebugQuoted, AppendsBehindExistingText) {
  std::string out = "BorshIoError(";
  ledger::append_debug_quoted(out, "x");
  // The text gets both of its quotes, but the open parenthesis stays open: closing it is up to the
  // caller.
  EXPECT_EQ(out, R"(BorshIoError("x")");
}

TEST(ErrorFormatters, BraceIsDisplayAndQuestionMarkIsDebug) {
  const ledger::SanitizeError e = ledger::SanitizeError::IndexOutOfBounds;
  EXPECT_EQ(fmt::format("{} / {:?}", e, e), "index out of bounds / IndexOutOfBounds");
  // A program error has no display text: both forms write its debug form.
  EXPECT_EQ(fmt::format("{:?} / {}", ledger::ProgramError::custom(6), ledger::ProgramError::custom(6)),
            "Custom(6) / Custom(6)");
}

TEST(ErrorFormatters, RejectOtherSpecifiers) {
  const ledger::SanitizeError e = ledger::SanitizeError::InvalidValue;
  // fmt::runtime moves the check of the format string to run time; a bad literal could otherwise
  // fail to compile and not throw.
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), e), fmt::format_error);
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:?x}"), e), fmt::format_error);
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), ledger::ProgramError(ledger::ProgramError::Immutable)),
               fmt::format_error);
}

}  // namespace
