#include "ledger/edwards_point.hpp"

#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>

#include <array>
#include <cstdint>

#include "ledger/tests/hex.hpp"

namespace ledger {
namespace {

// Expected values come from a separate big-integer computation of the Legendre symbol of
// (y^2 - 1) / (d*y^2 + 1); "torsion" marks curve points outside the prime-order subgroup, which
// still count as on the curve.
struct CurveCase {
  const char* hex;
  bool on_curve;
};

TEST(EdwardsPoint, DecompressionDecidesOnCurve) {
  const CurveCase cases[] = {
      {"5866666666666666666666666666666666666666666666666666666666666666", true},   // base point
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // identity, y = 1
      {"0000000000000000000000000000000000000000000000000000000000000000", true},   // y = 0, order 4
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // y = -1, order 2
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // y = p, read as 0
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // y = p + 1, read as 1
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true},   // y = 2^255 - 1, torsion
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // y = 2
      {"0200000000000000000000000000000000000000000000000000000000000080", false},  // y = 2, sign bit set
      {"0300000000000000000000000000000000000000000000000000000000000000", true},   // torsion
      {"0400000000000000000000000000000000000000000000000000000000000000", true},   // torsion
      {"6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d", false},
      {"4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a", true},   // torsion
      {"dbc1b4c900ffe48d575b5da5c638040125f65db0fe3e24494b76ea986457d986", false},
      {"084fed08b978af4d7d196a7446a86b58009e636b611db16211b65a9aadff29c5", true},   // torsion
      {"e52d9c508c502347344d8c07ad91cbd6068afc75ff6292f062a09ca381c89e71", false},
      {"e77b9a9ae9e30b0dbdb6f510a264ef9de781501d7b6b92ae89eb059c5ab743db", false},
      {"67586e98fad27da0b9968bc039a1ef34c939b9b8e523a8bef89d478608c5ecf6", true},   // torsion
      {"ca358758f6d27e6cf45272937977a748fd88391db679ceda7dc7bf1f005ee879", true},   // torsion
      {"beead77994cf573341ec17b58bbf7eb34d2711c993c1d976b128b3188dc1829a", true},   // torsion
      {"2b4c342f5433ebe591a1da77e013d1b72475562d48578dca8b84bac6651c3cb9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = test::array_from_hex<32>(c.hex);
    EXPECT_EQ(is_on_curve(bytes), c.on_curve);
  }
}

// Many pseudo-random encodings against a plain big-integer Euler criterion: the fast square test
// must agree on every one (about half of them are on the curve).
TEST(EdwardsPoint, AgreesWithEulerCriterionOnRandomEncodings) {
  using boost::multiprecision::cpp_int;
  const cpp_int p = (cpp_int(1) << 255) - 19;
  const cpp_int inverse = powm(cpp_int(121666), cpp_int(p - 2), p);
  const cpp_int d = cpp_int((p - 121665) * inverse) % p;
  std::uint64_t state = 0x243f6a8885a308d3ULL;
  int on_curve = 0;
  constexpr int kCases = 600;
  for (int i = 0; i < kCases; ++i) {
    std::array<std::uint8_t, 32> bytes{};
    for (auto& b : bytes) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<std::uint8_t>(state >> 24);
    }
    cpp_int y = 0;
    for (int k = 31; k >= 0; --k) y = (y << 8) | bytes[static_cast<std::size_t>(k)];
    y &= (cpp_int(1) << 255) - 1;
    y %= p;
    const cpp_int yy = cpp_int(y * y) % p;
    const cpp_int u = cpp_int(yy + p - 1) % p;
    const cpp_int v = cpp_int(d * yy + 1) % p;
    const cpp_int z = cpp_int(u * v) % p;
    const bool expected = z == 0 || cpp_int(powm(z, cpp_int((p - 1) / 2), p)) == 1;
    ASSERT_EQ(is_on_curve(bytes), expected) << "case " << i;
    on_curve += expected ? 1 : 0;
  }
  EXPECT_GT(on_curve, kCases / 3);
  EXPECT_LT(on_curve, 2 * kCases / 3);
}

}  // namespace
}  // namespace ledger
