#include "ledger/edwards_point.hpp"

#include <cstring>

namespace ledger {
namespace {

// Field elements mod p = 2^255 - 19 in five 51-bit limbs, least significant first. Limbs may grow a
// few bits past 51 between reductions; `canonical` gives the unique representative below p.
using u64 = std::uint64_t;
__extension__ using u128 = unsigned __int128;
struct Fe {
  u64 v[5];
};
constexpr u64 kMask51 = (u64{1} << 51) - 1;

u64 load64(const std::uint8_t* p) {
  u64 x;
  std::memcpy(&x, p, 8);
  return x;  // the build targets little-endian machines only
}

Fe from_bytes(const std::uint8_t* s) {
  // The top bit (the sign of x) is dropped; a y of p or more is taken modulo p.
  return Fe{{load64(s) & kMask51, (load64(s + 6) >> 3) & kMask51, (load64(s + 12) >> 6) & kMask51,
             (load64(s + 19) >> 1) & kMask51, (load64(s + 24) >> 12) & kMask51}};
}

// Carries the five wide column sums down to limbs of 51 bits (the second limb may keep a few more);
// what passes the top limb comes back as 19 times itself, since 2^255 = 19 mod p.
Fe carry(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  Fe r;
  r.v[0] = static_cast<u64>(t0) & kMask51;
  t1 += static_cast<u64>(t0 >> 51);
  r.v[1] = static_cast<u64>(t1) & kMask51;
  t2 += static_cast<u64>(t1 >> 51);
  r.v[2] = static_cast<u64>(t2) & kMask51;
  t3 += static_cast<u64>(t2 >> 51);
  r.v[3] = static_cast<u64>(t3) & kMask51;
  t4 += static_cast<u64>(t3 >> 51);
  r.v[4] = static_cast<u64>(t4) & kMask51;
  r.v[0] += static_cast<u64>(t4 >> 51) * 19;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask51;
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  const u64 b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
  u128 t[5];
  t[0] = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4 + (u128)a.v[2] * b3 + (u128)a.v[3] * b2 + (u128)a.v[4] * b1;
  t[1] = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4 + (u128)a.v[3] * b3 + (u128)a.v[4] * b2;
  t[2] = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] + (u128)a.v[3] * b4 + (u128)a.v[4] * b3;
  t[3] = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] + (u128)a.v[3] * b.v[0] + (u128)a.v[4] * b4;
  t[4] = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] + (u128)a.v[3] * b.v[1] + (u128)a.v[4] * b.v[0];
  return carry(t[0], t[1], t[2], t[3], t[4]);
}

Fe sq(const Fe& a) {
  const u64 a0_2 = a.v[0] * 2, a1_2 = a.v[1] * 2, a2_2 = a.v[2] * 2;
  const u64 a3_19 = a.v[3] * 19, a4_19 = a.v[4] * 19;
  u128 t[5];
  t[0] = (u128)a.v[0] * a.v[0] + (u128)a1_2 * a4_19 + (u128)a2_2 * a3_19;
  t[1] = (u128)a0_2 * a.v[1] + (u128)a2_2 * a4_19 + (u128)a.v[3] * a3_19;
  t[2] = (u128)a0_2 * a.v[2] + (u128)a.v[1] * a.v[1] + (u128)(a.v[3] * 2) * a4_19;
  t[3] = (u128)a0_2 * a.v[3] + (u128)a1_2 * a.v[2] + (u128)a.v[4] * a4_19;
  t[4] = (u128)a0_2 * a.v[4] + (u128)a1_2 * a.v[3] + (u128)a.v[2] * a.v[2];
  return carry(t[0], t[1], t[2], t[3], t[4]);
}

Fe sq_n(Fe a, int n) {
  while (n-- > 0) a = sq(a);
  return a;
}

Fe add_small(const Fe& a, u64 k) {
  Fe r = a;
  r.v[0] += k;
  return r;
}

// a - 1, computed as a + (2p - 1) so that no limb goes negative.
Fe sub_one(const Fe& a) {
  constexpr u64 two_p0 = 0xFFFFFFFFFFFDAull, two_pi = 0xFFFFFFFFFFFFEull;
  return carry(u128{a.v[0] + two_p0 - 1}, u128{a.v[1] + two_pi}, u128{a.v[2] + two_pi}, u128{a.v[3] + two_pi},
               u128{a.v[4] + two_pi});
}

// The unique representative in [0, p), limb by limb.
Fe canonical(Fe a) {
  for (int pass = 0; pass < 2; ++pass) {
    a = carry(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]);
  }
  // Now a < 2^255 + small; subtract p once if a >= p: add 19 and look at bit 255.
  u64 q = (a.v[0] + 19) >> 51;
  q = (a.v[1] + q) >> 51;
  q = (a.v[2] + q) >> 51;
  q = (a.v[3] + q) >> 51;
  q = (a.v[4] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[4] &= kMask51;
  return a;
}

bool is_value(const Fe& a, u64 k) {
  const Fe c = canonical(a);
  return c.v[0] == k && c.v[1] == 0 && c.v[2] == 0 && c.v[3] == 0 && c.v[4] == 0;
}

// z^((p-1)/2) = z^(2^254 - 10): 0, 1 or p - 1 as z is zero, a square or not a square.
Fe legendre(const Fe& z) {
  const Fe z2 = sq(z);                      // z^2
  const Fe z6 = mul(z2, sq(z2));            // z^6
  const Fe z9 = mul(z, sq_n(z2, 2));        // z^9
  const Fe z11 = mul(z9, z2);               // z^11
  const Fe z_5 = mul(z9, sq(z11));          // z^(2^5 - 1)
  const Fe z_10 = mul(sq_n(z_5, 5), z_5);   // z^(2^10 - 1)
  const Fe z_20 = mul(sq_n(z_10, 10), z_10);
  const Fe z_40 = mul(sq_n(z_20, 20), z_20);
  const Fe z_50 = mul(sq_n(z_40, 10), z_10);
  const Fe z_100 = mul(sq_n(z_50, 50), z_50);
  const Fe z_200 = mul(sq_n(z_100, 100), z_100);
  const Fe z_250 = mul(sq_n(z_200, 50), z_50);  // z^(2^250 - 1)
  return mul(sq_n(z_250, 4), z6);               // z^(2^254 - 16 + 6)
}

// d = -121665 / 121666 mod p.
constexpr std::uint8_t kD[32] = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                                 0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                                 0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};

}  // namespace

bool is_on_curve(std::span<const std::uint8_t, 32> compressed) noexcept {
  const Fe y = from_bytes(compressed.data());
  const Fe d = from_bytes(kD);
  const Fe yy = sq(y);
  const Fe u = sub_one(yy);             // y^2 - 1
  const Fe v = add_small(mul(d, yy), 1);  // d*y^2 + 1, never zero
  // u/v is a square exactly when u*v is (v^-1 = v * (v^-1)^2).
  return !is_value(add_small(legendre(mul(u, v)), 1), 0);
}

}  // namespace ledger
