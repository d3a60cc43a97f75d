/*
 * Checks base58 encoding and decoding against fixed pairs, random round trips and a fixed
 * four-byte output buffer. The pairs run both ways, so one table covers the encoder and the
 * decoder. The random test goes on to compare the text length with the size bound that callers use
 * to reserve room. The buffer test covers the limits at which a decoded value no longer fits and
 * the details an error carries.
 */
#include "ledger/base58.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ledger/tests/hex.hpp"

namespace ledger {
namespace {

struct Case {
  const char* hex;
  const char* text;
};

// Reference encodings (Bitcoin alphabet, leading zero bytes as "1").
TEST(Base58, EncodesAndDecodesKnownValues) {
  const Case cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      {"ff", "5Q"},
      {"0000ff", "115Q"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = test::from_hex(c.hex);
    EXPECT_EQ(encode_base58(bytes), c.text);
    const auto decoded = decode_base58(c.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base58, RoundTripsRandomValuesWithLeadingZeros) {
  // The fixed seed repeats the same 500 inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::uint8_t> bytes(rng() % 70);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // The limit is drawn again before each pass, so the zero run varies in length and is at most
    // three bytes long.
    for (std::size_t i = 0; i < bytes.size() && i < rng() % 4; ++i) bytes[i] = 0;
    const std::string text = encode_base58(bytes);
    EXPECT_LE(text.size(), base58_max_encoded_size(bytes.size()));
    const auto back = decode_base58(text);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, bytes) << text;
  }
}

TEST(Base58, DecodingIntoAFixedBuffer) {
  std::uint8_t out[4];
  EXPECT_EQ(decode_base58_to("1111", out).value(), 4u);
  EXPECT_EQ(decode_base58_to("11111", out).error().kind, Base58Error::Kind::BufferTooSmall);
  // Six digits fill all four bytes; the next value, 2^32, needs a fifth.
  EXPECT_EQ(decode_base58_to("7YXq9G", out).value(), 4u);    // 0xffffffff
  EXPECT_EQ(decode_base58_to("7YXq9H", out).error().kind, Base58Error::Kind::BufferTooSmall);  // 2^32
  // The leading "1" stands for a zero byte of its own, so 0xffffffff behind it needs five bytes.
  EXPECT_EQ(decode_base58_to("17YXq9G", out).error().kind, Base58Error::Kind::BufferTooSmall);

  const auto bad = decode_base58_to("12l4", out);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (Base58Error{Base58Error::Kind::InvalidCharacter, 2, 'l'}));
  EXPECT_EQ(fmt::format("{}", bad.error()), "invalid base58 character (byte 0x6c) at index 2");
  // A byte outside ASCII must be refused as well, including where char is signed and 0xff is
  // negative.
  EXPECT_EQ(decode_base58_to("\xff", out).error().index, 0u);
}

}  // namespace
}  // namespace ledger
