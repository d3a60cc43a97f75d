/*
 * Checks 256-bit unsigned numbers held as two 128-bit halves: conversion to decimal text and to
 * bytes, division, narrowing and ordering. Many values sit at the edge between the halves, such as
 * 2^128, which is a low half of 0 and a high half of 1. Code that ignored one half would fail on
 * them.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "ledger/u256.hpp"

namespace ledger {
namespace {

std::array<std::uint8_t, 32> byte_at(std::size_t index, std::uint8_t value) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[index] = value;
  return bytes;
}

TEST(U256, DecimalText) {
  const Uint128 two64 = Uint128{1} << 64;
  struct Case {
    U256 value;
    const char* text;
  };
  const Case cases[] = {
      {U256(), "0"},
      {U256(1), "1"},
      {U256(10), "10"},
      {U256(UINT64_MAX), "18446744073709551615"},
      {U256::from_halves(two64, 0), "18446744073709551616"},
      // Around the 19-digit chunks the text is built from: inner zeros must be kept.
      {U256(9'999'999'999'999'999'999ULL), "9999999999999999999"},
      {U256(10'000'000'000'000'000'000ULL), "10000000000000000000"},
      {U256::from_halves(Uint128{10'000'000'000'000'000'000ULL} * 10'000'000'000'000'000'000ULL, 0),
       "100000000000000000000000000000000000000"},
      {U256::from_halves(~Uint128{0}, 0), "340282366920938463463374607431768211455"},
      {U256::from_halves(0, 1), "340282366920938463463374607431768211456"},
      {U256::max(), "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.value), c.text);
    EXPECT_EQ(fmt::format("{:?}", c.value), c.text);
  }
  EXPECT_EQ(U256::max().to_string().size(), U256::kMaxDecimalLength);
}

TEST(U256, LittleEndianBytes) {
  EXPECT_EQ(AlignedU256{byte_at(0, 1)}.to_u256(), U256(1));
  // Byte 16 is the first byte of the high half. Bit 7 of byte 31 is bit 255 overall, or bit 127 of
  // that half, and a 2 in byte 1 is worth 2 * 256 = 512.
  EXPECT_EQ(AlignedU256{byte_at(16, 1)}.to_u256(), U256::from_halves(0, 1));
  EXPECT_EQ(AlignedU256{byte_at(31, 0x80)}.to_u256(), U256::from_halves(0, Uint128{1} << 127));
  EXPECT_EQ(AlignedU256{byte_at(1, 2)}.to_u256(), U256(512));

  std::array<std::uint8_t, 32> all{};
  all.fill(0xFF);
  EXPECT_EQ(U256::from_le_bytes(all), U256::max());

  std::array<std::uint8_t, 32> counting{};
  // All 32 bytes differ, so a swapped byte or half would show in the round trip.
  for (std::size_t i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(U256::from_le_bytes(counting).to_le_bytes(), counting);
}

TEST(U256, DivisionAndNarrowing) {
  // Whole USDC of a balance in base units.
  EXPECT_EQ(U256(1'500'000).div_rem(1'000'000), (std::pair<U256, std::uint64_t>{U256(1), 500'000}));
  EXPECT_EQ(U256(999'999).div_rem(1'000'000).first, U256());
  // Dividing by 10^6 splits the decimal text: the last six digits, 639935, are the remainder and
  // the rest is the quotient.
  const auto [q, r] = U256::max().div_rem(1'000'000);
  EXPECT_EQ(q.to_string(), "115792089237316195423570985008687907853269984665640564039457584007913129");
  EXPECT_EQ(r, 639935u);
  // 2^128 / 2 = 2^127, so the remainder of the high half must carry into the low half.
  EXPECT_EQ(U256::from_halves(0, 1).div_rem(2).first, U256::from_halves(Uint128{1} << 127, 0));

  EXPECT_EQ(U256(UINT64_MAX).to_u64(), UINT64_MAX);
  // The low half alone can exceed 64 bits, so a zero high half is not enough to narrow. In the
  // next case the low half is 0, and looking only there would wrongly give 0.
  EXPECT_EQ(U256::from_halves(Uint128{1} << 64, 0).to_u64(), std::nullopt);
  EXPECT_EQ(U256::from_halves(0, 1).to_u64(), std::nullopt);
  EXPECT_TRUE(U256().is_zero());
  EXPECT_FALSE(U256::from_halves(0, 1).is_zero());
}

TEST(U256, OrderComparesTheHighHalfFirst) {
  EXPECT_LT(U256(UINT64_MAX), U256::from_halves(0, 1));
  EXPECT_LT(U256::from_halves(~Uint128{0}, 0), U256::from_halves(0, 1));
  // With equal high halves, the low halves decide.
  EXPECT_LT(U256::from_halves(5, 1), U256::from_halves(6, 1));
  EXPECT_EQ(U256(7), U256::from_halves(7, 0));
}

}  // namespace
}  // namespace ledger
