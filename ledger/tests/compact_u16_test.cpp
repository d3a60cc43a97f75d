/*
 * Checks the one- to three-byte encoding of lengths up to 65535 and the text of its error.
 */
#include "ledger/compact_u16.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ledger {
namespace {

TEST(CompactU16, EncodesTheTable) {
  struct Case {
    std::size_t value;
    std::vector<std::uint8_t> bytes;
  };
  // 300 is 0b10'0101100: the low seven bits with the continue bit give 0xAC, and the remaining 2
  // follows.
  const Case cases[] = {
      {0, {0x00}},          {127, {0x7F}},       {128, {0x80, 0x01}},          {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}}, {16384, {0x80, 0x80, 0x01}}, {65535, {0xFF, 0xFF, 0x03}},
  };
  for (const auto& c : cases) {
    std::uint8_t out[3] = {0xEE, 0xEE, 0xEE};
    const std::size_t n = write_compact_u16(c.value, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), c.bytes) << c.value;
    EXPECT_EQ(compact_u16_size(c.value), c.bytes.size()) << c.value;
  }
  EXPECT_EQ(fmt::format("{}", EncodeError{}), "length larger than u16");
}

}  // namespace
}  // namespace ledger
