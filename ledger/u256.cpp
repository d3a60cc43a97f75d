/*
 * Converts 256-bit amounts to and from 32 little-endian bytes and prints them in decimal. Printing
 * rests on div_rem: write_decimal divides by 10^19 until nothing is left and turns each remainder
 * into digits. to_string wraps that text in a string.
 */
#include "ledger/u256.hpp"

#include <algorithm>

namespace ledger {
namespace {

Uint128 load_half(const std::uint8_t* p) noexcept {
  Uint128 v = 0;
  // Starts at the top byte, so p[0] ends up lowest: bytes 01 02 and then zeros give 0x0201, or
  // 513.
  for (int i = 15; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void store_half(Uint128 v, std::uint8_t* p) noexcept {
  for (int i = 0; i < 16; ++i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// The largest power of ten that fits in 64 bits, so one division yields 19 digits.
constexpr std::uint64_t kTenPow19 = 10'000'000'000'000'000'000ULL;

}  // namespace

U256 U256::from_le_bytes(std::span<const std::uint8_t, kBytes> bytes) noexcept {
  return from_halves(load_half(bytes.data()), load_half(bytes.data() + 16));
}

std::array<std::uint8_t, U256::kBytes> U256::to_le_bytes() const noexcept {
  std::array<std::uint8_t, kBytes> out;
  store_half(low_, out.data());
  store_half(high_, out.data() + 16);
  return out;
}

std::pair<U256, std::uint64_t> U256::div_rem(std::uint64_t divisor) const noexcept {
  // Schoolbook division over four 64-bit limbs, most significant first; each step divides a
  // 128-bit value whose high half (the remainder) is below the divisor.
  const std::uint64_t limbs[4] = {static_cast<std::uint64_t>(high_ >> 64), static_cast<std::uint64_t>(high_),
                                  static_cast<std::uint64_t>(low_ >> 64), static_cast<std::uint64_t>(low_)};
  std::uint64_t quotient[4];
  Uint128 rem = 0;
  for (int i = 0; i < 4; ++i) {
    // As rem is below the divisor, cur / divisor fits in 64 bits and the cast loses nothing.
    const Uint128 cur = rem << 64 | limbs[i];
    quotient[i] = static_cast<std::uint64_t>(cur / divisor);
    rem = cur % divisor;
  }
  return {from_halves(Uint128{quotient[2]} << 64 | quotient[3], Uint128{quotient[0]} << 64 | quotient[1]),
          static_cast<std::uint64_t>(rem)};
}

std::size_t U256::write_decimal(char* out) const noexcept {
  // Chunks of 19 digits, least significant first, written from the end of a scratch buffer.
  char buffer[kMaxDecimalLength];
  std::size_t start = kMaxDecimalLength;
  U256 rest = *this;
  do {
    auto [q, chunk] = rest.div_rem(kTenPow19);
    rest = q;
    const bool last = rest.is_zero();
    // A chunk that is not the last keeps its leading zeros; the last stops once it runs out, but
    // writes one digit even for zero. For 10^19 + 5 the first chunk gives 0000000000000000005 and
    // the last adds 1 in front.
    for (int digit = 0; digit < 19 && (!last || chunk != 0 || digit == 0); ++digit) {
      buffer[--start] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  } while (!rest.is_zero());
  const std::size_t n = kMaxDecimalLength - start;
  std::copy(buffer + start, buffer + kMaxDecimalLength, out);
  return n;
}

std::string U256::to_string() const {
  char text[kMaxDecimalLength];
  return std::string(text, write_decimal(text));
}

}  // namespace ledger
