/*
 * Exercises the Borsh reader and writer on byte vectors: integers, length-prefixed texts, lists
 * and floats. The reader moves through its input as reads succeed, so the tests check what remains
 * after a failed read as well as the error itself. Malformed texts are built with a declared
 * length that is independent of the bytes behind it. The writer tests look at the output vector to
 * show that a refused float leaves it unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ledger/borsh.hpp"

namespace ledger {
namespace {

// The declared length is written as given and not taken from the bytes, so a case can claim more
// or fewer bytes than follow.
std::vector<std::uint8_t> text_record(std::uint32_t declared, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out;
  BorshWriter w(out);
  w.write_u32(declared);
  w.write_bytes(bytes);
  return out;
}

TEST(BorshReader, IntegersAreLittleEndian) {
  const std::vector<std::uint8_t> data = {7, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8};
  BorshReader r(data);
  EXPECT_EQ(r.read_u8(), 7);
  EXPECT_EQ(r.read_u32(), 0x04030201u);
  EXPECT_EQ(r.read_u64(), 0x0807060504030201ull);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.finish().has_value());
  // After the 1 + 4 + 8 bytes are used up, even a one-byte read fails.
  EXPECT_EQ(r.read_u8().error(), BorshError::UnexpectedLength);
}

TEST(BorshReader, ShortReadsConsumeNothing) {
  const std::vector<std::uint8_t> data = {1, 2, 3};
  BorshReader r(data);
  EXPECT_EQ(r.read_u32().error(), BorshError::UnexpectedLength);
  EXPECT_EQ((r.read_array<4>().error()), BorshError::UnexpectedLength);
  // Both reads wanted four bytes and found three. The position must not move, or a caller could
  // not tell how much input was left.
  EXPECT_EQ(r.remaining(), 3u);
  EXPECT_EQ(r.finish().error(), BorshError::NotAllBytesRead);
}

TEST(BorshReader, Texts) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    std::expected<std::string, BorshError> want;
  };
  // A length that runs past the input is UnexpectedLength, while bytes that are present but
  // malformed are InvalidUtf8. In the case cut by the length, 0xC3 0xA9 is a whole character, but
  // a declared length of 1 leaves 0xC3 by itself.
  const Case cases[] = {
      {"empty", text_record(0, {}), std::string()},
      {"ascii", text_record(2, {'o', 'k'}), std::string("ok")},
      {"two-byte and four-byte forms", text_record(6, {0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}),
       std::string("\xC3\xA9\xF0\x9F\x98\x80")},
      {"declared length one past the bytes", text_record(3, {'o', 'k'}), std::unexpected(BorshError::UnexpectedLength)},
      {"declared length of 4 GiB", text_record(0xFFFFFFFF, {'o', 'k'}), std::unexpected(BorshError::UnexpectedLength)},
      {"length prefix cut", {2, 0, 0}, std::unexpected(BorshError::UnexpectedLength)},
      {"lone continuation byte", text_record(1, {0x80}), std::unexpected(BorshError::InvalidUtf8)},
      {"overlong slash", text_record(2, {0xC0, 0xAF}), std::unexpected(BorshError::InvalidUtf8)},
      {"overlong three-byte", text_record(3, {0xE0, 0x80, 0xAF}), std::unexpected(BorshError::InvalidUtf8)},
      {"surrogate", text_record(3, {0xED, 0xA0, 0x80}), std::unexpected(BorshError::InvalidUtf8)},
      {"above U+10FFFF", text_record(4, {0xF4, 0x90, 0x80, 0x80}), std::unexpected(BorshError::InvalidUtf8)},
      {"sequence cut by the length", text_record(1, {0xC3, 0xA9}), std::unexpected(BorshError::InvalidUtf8)},
      {"byte 0xFF", text_record(2, {'a', 0xFF}), std::unexpected(BorshError::InvalidUtf8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BorshReader r(c.data);
    EXPECT_EQ(r.read_string(), c.want);
  }
}

TEST(BorshReader, HugeListCountFailsWithoutAHugeReservation) {
  // A count of 2^32 - 1 entries followed by one real entry: the reader must fail on the bytes,
  // not on an allocation of billions of entries.
  std::vector<std::uint8_t> data = {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 'a'};
  // The one real entry takes the last five bytes, so nothing is left for a second.
  BorshReader r(data);
  const auto list = r.read_vec<std::string>([](BorshReader& reader) { return reader.read_string(); }, 4);
  EXPECT_EQ(list.error(), BorshError::UnexpectedLength);

  // Count 2, then length 1 with "a", then length 0: an empty entry still takes its four length
  // bytes.
  const std::vector<std::uint8_t> two = {2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0, 0};
  BorshReader ok(two);
  const auto texts = ok.read_vec<std::string>([](BorshReader& reader) { return reader.read_string(); }, 4);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", ""}));
}

TEST(BorshWriter, FloatsAndNan) {
  std::vector<std::uint8_t> out;
  BorshWriter w(out);
  ASSERT_TRUE(w.write_f64(1.0).has_value());
  // 1.0 has the bit pattern 0x3FF0000000000000, so its two nonzero bytes come last in
  // little-endian order.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));

  EXPECT_EQ(w.write_f64(std::numeric_limits<double>::quiet_NaN()).error(), BorshError::NanFloat);
  EXPECT_EQ(w.write_f64(-std::nan("")).error(), BorshError::NanFloat);
  // Still the eight bytes of 1.0: neither refused NaN, whatever its sign, left a partial value
  // behind.
  EXPECT_EQ(out.size(), 8u);
  // Infinity is accepted; the refusal is for NaN and not for non-finite values in general.
  EXPECT_TRUE(w.write_f64(std::numeric_limits<double>::infinity()).has_value());
}

TEST(BorshError, Texts) {
  EXPECT_EQ(fmt::format("{}", BorshError::UnexpectedLength), "Unexpected length of input");
  EXPECT_EQ(fmt::format("{}", BorshError::NotAllBytesRead), "Not all bytes read");
  EXPECT_EQ(fmt::format("{}", BorshError::NanFloat), "For portability reasons we do not allow to serialize NaNs.");
  EXPECT_EQ(fmt::format("{:?}", BorshError::UnexpectedLength), "UnexpectedLength");
}

}  // namespace
}  // namespace ledger
