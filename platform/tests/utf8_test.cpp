#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::string_view R = "\xEF\xBF\xBD";

std::string rs(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += R;
  return out;
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const struct {
    std::string_view name;
    std::string_view bytes;
    std::string text;
  } cases[] = {
      {"empty", "", ""},
      {"ascii", "abc", "abc"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation bytes", "a\x80\xBFz", "a" + rs(2) + "z"},
      {"lone FF then ascii", "\xFFx", rs(1) + "x"},
      {"C0 and C1 never start a sequence", "\xC0\xAF\xC1\x81", rs(4)},
      {"three-byte form cut short, then ascii", "\xE2\x82x", rs(1) + "x"},
      {"four-byte form cut short at the end", "\xF0\x9F\x98", rs(1)},
      {"overlong E0 80 80", "\xE0\x80\x80", rs(3)},
      {"surrogate ED A0 80", "\xED\xA0\x80", rs(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", rs(4)},
      {"F5 and above", "\xF5\x80", rs(2)},
      {"the breaking byte starts again", "\xE2\xC3\xA9", rs(1) + "\xC3\xA9"},
      {"Unicode's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + rs(1) + rs(1) + rs(1) + "b" + rs(1) + "c" + rs(2) + "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::utf8_lossy(c.bytes), c.text) << c.name;
}

TEST(Utf8Lossy, AppendsToWhatIsThere) {
  std::string out = "x";
  platform::append_utf8_lossy(out, "\xFF");
  EXPECT_EQ(out, "x" + rs(1));
}

}  // namespace
