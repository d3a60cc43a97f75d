/*
 * Checks each SanitizeError kind against its fixed display text and its debug name, and checks
 * that a formatted message embeds the display text.
 */
#include "ledger/sanitize_error.hpp"

#include <gtest/gtest.h>

namespace {

using ledger::SanitizeError;

TEST(SanitizeError, DisplayIsTheFixedTextAndDebugTheName) {
  struct Case {
    SanitizeError error;
    std::string_view display;
    std::string_view debug;
  };
  const Case cases[] = {
      {SanitizeError::IndexOutOfBounds, "index out of bounds", "IndexOutOfBounds"},
      {SanitizeError::ValueOutOfBounds, "value out of bounds", "ValueOutOfBounds"},
      {SanitizeError::InvalidValue, "invalid value", "InvalidValue"},
      {SanitizeError::TooManyValues, "too many values", "TooManyValues"},
      {SanitizeError::InvalidActionAccountsOrdering, "invalid action accounts ordering",
       "InvalidActionAccountsOrdering"},
  };
  // Holds the table to the number of kinds, so adding a kind stops the build until the table gains
  // a row.
  static_assert(std::size(cases) == SanitizeError::kind_count);
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(fmt::format("Sanitization error: {}", c.error), fmt::format("Sanitization error: {}", c.display));
  }
}

}  // namespace
