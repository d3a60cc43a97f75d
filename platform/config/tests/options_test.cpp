/*
 * Pins down which texts the option converters accept and the exact wording of each refusal. The
 * tests run lists of good and bad texts through one converter at a time, at the edges of its range
 * and with stray blanks, signs and other notations. Malformed text and well-formed text that is
 * out of range must give different reasons.
 */
#include "platform/config/options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// The reason a text was refused, or "<accepted>".
template <class T>
std::string reason(const std::expected<T, std::string>& result) {
  // Calling error() on a result that holds a value is undefined, so an accepted text gets a marker
  // that fails the comparison instead.
  return result ? std::string("<accepted>") : result.error();
}

TEST(OptionConverters, U8TakesASignedDecimalInRange) {
  struct Case {
    std::string_view text;
    std::optional<int> value;  // nullopt: refused
    std::string_view reason = {};
  };
  const Case cases[] = {
      {"0", 0},     {"100", 100}, {"255", 255}, {"+7", 7}, {"-0", 0}, {"007", 7},
      {"256", {}, "the number is not in the range 0 to 255"},
      {"-1", {}, "the number is not in the range 0 to 255"},
      {"99999999999999999999999", {}, "the number is not in the range 0 to 255"},
      {"", {}, "not a decimal integer"},  {"+", {}, "not a decimal integer"},
      {" 5", {}, "not a decimal integer"}, {"5 ", {}, "not a decimal integer"},
      {"1e2", {}, "not a decimal integer"}, {"0x10", {}, "not a decimal integer"},
  };
  for (const auto& c : cases) {
    const auto got = platform::config::parse_u8(c.text);
    if (c.value) {
      // ASSERT rather than EXPECT, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.reason) << c.text;
    }
  }
}

TEST(OptionConverters, U64TakesAnUnsignedDecimalWithOptionalPlus) {
  EXPECT_EQ(platform::config::parse_u64("0").value(), 0u);
  EXPECT_EQ(platform::config::parse_u64("+15000").value(), 15000u);
  EXPECT_EQ(platform::config::parse_u64("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(reason(platform::config::parse_u64("18446744073709551616")), "the number is larger than 18446744073709551615");
  // "-0" is refused here although parse_u8 takes it, and the last text is a digit outside ASCII.
  for (std::string_view bad : {"", "-1", "-0", "+", "1 ", " 1", "1.0", "1e3", "١"}) {
    EXPECT_EQ(reason(platform::config::parse_u64(bad)), "not an unsigned decimal integer") << bad;
  }
}

TEST(OptionConverters, F64TakesDecimalFloatingPointOnly) {
  const std::pair<std::string_view, double> good[] = {
      {"10", 10},   {"0.5", 0.5}, {"-2", -2},  {"+3.25", 3.25}, {".5", 0.5},
      {"5.", 5},    {"1e3", 1e3}, {"1E-3", 1e-3}, {"-0", 0},    {"007.50", 7.5},
  };
  for (const auto& [text, value] : good) {
    const auto got = platform::config::parse_f64(text);
    ASSERT_TRUE(got) << text;
    // Compared exactly, without a tolerance; "-0" passes because negative zero equals zero, so its
    // sign is not checked.
    EXPECT_EQ(*got, value) << text;
  }
  for (std::string_view bad : {"", ".", "-", "e3", "1e", "1e+", "inf", "-infinity", "nan", "NaN", "0x10", "1,5",
                               " 1", "1 ", "1.2.3", "--1", "+-1"}) {
    EXPECT_EQ(reason(platform::config::parse_f64(bad)), "not a decimal number") << bad;
  }
  // The largest finite double is about 1.8e308, so 1e400 is well formed but cannot be held.
  EXPECT_EQ(reason(platform::config::parse_f64("1e400")), "the number is out of the range of a 64-bit floating-point number");
}

TEST(OptionConverters, BoolIsExactlyTrueOrFalse) {
  EXPECT_TRUE(platform::config::parse_bool("true").value());
  EXPECT_FALSE(platform::config::parse_bool("false").value());
  for (std::string_view bad : {"", "1", "0", "TRUE", "True", "yes", " true", "true "}) {
    EXPECT_EQ(reason(platform::config::parse_bool(bad)), "possible values: true, false") << bad;
  }
}

}  // namespace
