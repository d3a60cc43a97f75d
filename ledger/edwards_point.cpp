#include "ledger/edwards_point.hpp"

#include <cstring>
#include <type_traits>
#include <utility>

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

// A number below 2^256 in four 64-bit words, least significant first.
struct Wide {
  u64 w[4];
};

Wide to_wide(const Fe& a) {  // a canonical field element
  return Wide{{a.v[0] | (a.v[1] << 51), (a.v[1] >> 13) | (a.v[2] << 38), (a.v[2] >> 26) | (a.v[3] << 25),
               (a.v[3] >> 39) | (a.v[4] << 12)}};
}

bool is_zero(const Wide& a) { return (a.w[0] | a.w[1] | a.w[2] | a.w[3]) == 0; }

// -1, 0 or 1 as a is below, equal to or above b.
int compare(const Wide& a, const Wide& b) {
  for (int i = 3; i >= 0; --i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
  }
  return 0;
}

void subtract(Wide& a, const Wide& b) {  // a >= b
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(a.w[i]) - b.w[i] - borrow;
    a.w[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
}

// Shifts a (not zero) right past its trailing zero bits; returns how many there were.
unsigned strip_twos(Wide& a) {
  unsigned shifted = 0;
  while (a.w[0] == 0) {
    a.w[0] = a.w[1];
    a.w[1] = a.w[2];
    a.w[2] = a.w[3];
    a.w[3] = 0;
    shifted += 64;
  }
  const unsigned k = static_cast<unsigned>(__builtin_ctzll(a.w[0]));
  if (k != 0) {
    a.w[0] = (a.w[0] >> k) | (a.w[1] << (64 - k));
    a.w[1] = (a.w[1] >> k) | (a.w[2] << (64 - k));
    a.w[2] = (a.w[2] >> k) | (a.w[3] << (64 - k));
    a.w[3] >>= k;
  }
  return shifted + k;
}

unsigned strip_twos(u128& a) {
  const u64 low = static_cast<u64>(a);
  const unsigned k = low != 0 ? static_cast<unsigned>(__builtin_ctzll(low))
                              : 64 + static_cast<unsigned>(__builtin_ctzll(static_cast<u64>(a >> 64)));
  a >>= k;
  return k;
}

u64 low_word(const Wide& a) { return a.w[0]; }
u64 low_word(u128 a) { return static_cast<u64>(a); }
int compare(u128 a, u128 b) { return a == b ? 0 : (a < b ? -1 : 1); }
void subtract(u128& a, u128 b) { a -= b; }

// The binary Jacobi algorithm's steps on a (not zero) and n (odd) until a is even no more and
// equals n, or, for the wide form, until both fit in 128 bits. `negative` carries the sign.
// Returns whether it finished.
template <class Number>
bool jacobi_steps(Number& a, Number& n, bool& negative) {
  for (;;) {
    // (2/n) is -1 exactly when n is 3 or 5 modulo 8.
    if ((strip_twos(a) & 1) != 0) {
      const u64 r = low_word(n) & 7;
      if (r == 3 || r == 5) negative = !negative;
    }
    const int order = compare(a, n);
    if (order == 0) return true;  // a = n = gcd(z, p), which is 1
    if (order < 0) {
      // Reciprocity for two odd numbers: the sign turns when both are 3 modulo 4.
      std::swap(a, n);
      if ((low_word(a) & 3) == 3 && (low_word(n) & 3) == 3) negative = !negative;
    }
    subtract(a, n);  // (a/n) = ((a - n)/n); a - n is even and not zero
    if constexpr (std::is_same_v<Number, Wide>) {
      if ((a.w[2] | a.w[3] | n.w[2] | n.w[3]) == 0) return false;
    }
  }
}

// Whether z (canonical) is zero or a square modulo p: the Jacobi symbol (z/p) by the binary
// algorithm, which for p prime is the Legendre symbol. It costs a few hundred word-wide subtractions
// and shifts (the last half on native 128-bit numbers) instead of the ~265 field multiplications
// of z^((p-1)/2).
bool is_square_or_zero(const Fe& z) {
  Wide a = to_wide(z);
  if (is_zero(a)) return true;
  Wide n{{0xFFFFFFFFFFFFFFEDull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull}};  // p
  bool negative = false;
  if (!jacobi_steps(a, n, negative)) {
    // a is even and not zero here, n odd; both below 2^128.
    u128 a_short = (static_cast<u128>(a.w[1]) << 64) | a.w[0];
    u128 n_short = (static_cast<u128>(n.w[1]) << 64) | n.w[0];
    jacobi_steps(a_short, n_short, negative);
  }
  return !negative;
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
  return is_square_or_zero(canonical(mul(u, v)));
}

}  // namespace ledger
