/*
 * Converts between bytes and base58 text by repeated multiply-and-add on a big number kept in
 * 32-bit limbs, least significant limb first. Both directions count the leading zeros apart,
 * because they add nothing to the number's value, then fold in the rest from the most significant
 * end, four bytes or five digits at a time. The allocating functions size a buffer, call the
 * matching _to function and shrink the buffer to the returned length.
 */
#include "ledger/base58.hpp"

#include <array>
#include <cstring>

namespace ledger {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_digit_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 58; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDigit = make_digit_table();

// The big number is held in limbs of five base58 digits (58^5 < 2^30) while encoding and of 32 bits
// while decoding, so that each step multiplies a limb by at most 2^32 in 64-bit arithmetic.
constexpr std::uint64_t kLimbBase = 58ull * 58 * 58 * 58 * 58;
constexpr std::uint64_t kPow58[] = {1, 58, 58 * 58, 58 * 58 * 58, 58ull * 58 * 58 * 58, kLimbBase};

// Small values live on the stack; only unusually long inputs take the heap.
class LimbBuffer {
 public:
  explicit LimbBuffer(std::size_t count) {
    if (count > inline_.size()) {
      heap_.resize(count);
      data_ = heap_.data();
    } else {
      data_ = inline_.data();
    }
  }
  std::uint32_t* data() { return data_; }

 private:
  // Left uninitialised, as the callers read only limbs below their own `used` count. When
  // encoding, 257 bytes after the leading zeros still fit: 257 * 138 / 500 + 2 = 72.
  std::array<std::uint32_t, 72> inline_;
  std::vector<std::uint32_t> heap_;
  // May point into this same object, so a buffer must not be copied or moved.
  std::uint32_t* data_;
};

}  // namespace

std::size_t encode_base58_to(std::span<const std::uint8_t> bytes, char* out) noexcept {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  const std::uint8_t* p = bytes.data() + zeros;
  std::size_t left = bytes.size() - zeros;

  // A byte needs about 1.366 digits, or 0.2732 limbs; 138 / 500 = 0.276 rounds that up and the 2
  // covers the truncation.
  LimbBuffer buffer(left * 138 / 500 + 2);
  std::uint32_t* limb = buffer.data();
  std::size_t used = 0;
  // Most significant bytes first, up to four at a time.
  std::size_t take = left % 4 == 0 ? 4 : left % 4;
  while (left > 0) {
    std::uint64_t chunk = 0;
    for (std::size_t i = 0; i < take; ++i) chunk = (chunk << 8) | p[i];
    const unsigned shift = static_cast<unsigned>(8 * take);
    std::uint64_t carry = chunk;
    for (std::size_t i = 0; i < used; ++i) {
      const std::uint64_t t = (static_cast<std::uint64_t>(limb[i]) << shift) + carry;
      limb[i] = static_cast<std::uint32_t>(t % kLimbBase);
      carry = t / kLimbBase;
    }
    // The carry can reach 2^32 - 1, over six times kLimbBase, so one group may add two limbs. The
    // last one added is never zero, which the output of the top limb relies on.
    while (carry != 0) {
      limb[used++] = static_cast<std::uint32_t>(carry % kLimbBase);
      carry /= kLimbBase;
    }
    p += take;
    left -= take;
    take = 4;
  }

  char* o = out;
  for (std::size_t i = 0; i < zeros; ++i) *o++ = '1';
  if (used == 0) return static_cast<std::size_t>(o - out);
  // The top limb without leading zero digits, every other limb with exactly five digits.
  char top[5];
  int n = 0;
  // For bytes 00 01 00 the only limb is 256 = 4 * 58 + 24: the digits come out as 'R', '5' and are
  // then reversed, giving "15R".
  for (std::uint32_t v = limb[used - 1]; v != 0; v /= 58) top[n++] = kAlphabet[v % 58];
  while (n > 0) *o++ = top[--n];
  for (std::size_t i = used - 1; i-- > 0;) {
    std::uint32_t v = limb[i];
    for (int d = 4; d >= 0; --d) {
      o[d] = kAlphabet[v % 58];
      v /= 58;
    }
    o += 5;
  }
  return static_cast<std::size_t>(o - out);
}

std::string encode_base58(std::span<const std::uint8_t> bytes) {
  std::string text(base58_max_encoded_size(bytes.size()), '\0');
  text.resize(encode_base58_to(bytes, text.data()));
  return text;
}

std::expected<std::size_t, Base58Error> decode_base58_to(std::string_view text, std::span<std::uint8_t> out) noexcept {
  // The whole text is checked first, so a bad character is reported ahead of a lack of room and
  // the digit lookups below need no check.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kDigit[c] == kInvalid) return std::unexpected(Base58Error{Base58Error::Kind::InvalidCharacter, i, c});
  }
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  if (ones > out.size()) return std::unexpected(Base58Error{Base58Error::Kind::BufferTooSmall});

  const std::size_t room = out.size() - ones;
  const std::size_t max_limbs = (room + 3) / 4;
  LimbBuffer buffer(max_limbs);
  std::uint32_t* limb = buffer.data();
  std::size_t used = 0;

  const char* p = text.data() + ones;
  std::size_t left = text.size() - ones;
  std::size_t take = left % 5 == 0 ? 5 : left % 5;
  while (left > 0) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < take; ++i) carry = carry * 58 + kDigit[static_cast<unsigned char>(p[i])];
    const std::uint64_t mul = kPow58[take];
    for (std::size_t i = 0; i < used; ++i) {
      // Stays below 2^62, as the limb is under 2^32 and the multiplier at most 58^5; the final
      // carry therefore fits in one new limb.
      const std::uint64_t t = limb[i] * mul + carry;
      limb[i] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) {
      if (used == max_limbs) return std::unexpected(Base58Error{Base58Error::Kind::BufferTooSmall});
      limb[used++] = static_cast<std::uint32_t>(carry);
    }
    p += take;
    left -= take;
    take = 5;
  }

  std::size_t value_bytes = 0;
  if (used > 0) {
    std::uint32_t top = limb[used - 1];
    std::size_t top_bytes = 0;
    while (top != 0) {
      ++top_bytes;
      top >>= 8;
    }
    value_bytes = 4 * (used - 1) + top_bytes;
  }
  // The limb count rounds the room up: 5 free bytes allow 2 limbs, so a 6-byte value gets this
  // far. Nothing has been written to `out` yet.
  if (value_bytes > room) return std::unexpected(Base58Error{Base58Error::Kind::BufferTooSmall});

  if (ones > 0) std::memset(out.data(), 0, ones);
  std::uint8_t* o = out.data() + ones + value_bytes;
  // Limb 0 holds the last bytes, hence the backward fill: "15R" gives the limb 256, written as 00
  // and then 01 in front of it.
  for (std::size_t i = 0; i < value_bytes; ++i) *--o = static_cast<std::uint8_t>(limb[i / 4] >> (8 * (i % 4)));
  return ones + value_bytes;
}

std::expected<std::vector<std::uint8_t>, Base58Error> decode_base58(std::string_view text) {
  // A digit carries less than a byte and a leading "1" exactly one, so the text length bounds the size.
  std::vector<std::uint8_t> bytes(text.size());
  auto size = decode_base58_to(text, bytes);
  if (!size) return std::unexpected(size.error());
  bytes.resize(*size);
  return bytes;
}

}  // namespace ledger
