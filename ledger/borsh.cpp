/*
 * Reads and writes little-endian binary members and gives the errors their texts. The reader moves
 * one cursor, pos_, through a byte view: each read compares the size it needs with remaining()
 * before touching the data, and finish() tells whether the cursor reached the end. The writer
 * appends to a vector that its caller owns. Errors come back as values, so a caller must test a
 * result before using it.
 */
#include "ledger/borsh.hpp"

#include <bit>
#include <cmath>

namespace ledger {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(Bytes s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Narrowing the second byte does the strict part: E0 80 80 would be an overlong form of
      // U+0000, and ED A0 80 the surrogate U+D800.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Also covers the access to i + 1 below, as `len` is at least 2 here.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

template <class T>
void append_le(std::vector<std::uint8_t>& out, T v) {
  // Shifting instead of copying memory keeps the output the same on hosts of either byte order.
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::uint8_t>(v));
    if constexpr (sizeof(T) > 1) v >>= 8;
  }
}

}  // namespace

std::string_view display_text(BorshError e) noexcept {
  switch (e) {
    case BorshError::UnexpectedLength:
      return "Unexpected length of input";
    case BorshError::NotAllBytesRead:
      return "Not all bytes read";
    case BorshError::InvalidUtf8:
      return "Invalid UTF-8 text";
    case BorshError::NanFloat:
      return "For portability reasons we do not allow to serialize NaNs.";
  }
  return "Unexpected length of input";
}

std::string_view debug_text(BorshError e) noexcept {
  switch (e) {
    case BorshError::UnexpectedLength:
      return "UnexpectedLength";
    case BorshError::NotAllBytesRead:
      return "NotAllBytesRead";
    case BorshError::InvalidUtf8:
      return "InvalidUtf8";
    case BorshError::NanFloat:
      return "NanFloat";
  }
  return "UnexpectedLength";
}

std::expected<std::uint8_t, BorshError> BorshReader::read_u8() noexcept {
  if (remaining() < 1) return std::unexpected(BorshError::UnexpectedLength);
  return data_[pos_++];
}

std::expected<std::uint32_t, BorshError> BorshReader::read_u32() noexcept {
  if (remaining() < 4) return std::unexpected(BorshError::UnexpectedLength);
  std::uint32_t v = 0;
  // Starts at the highest byte: 01 02 00 00 becomes 0x00000201 = 513. A short input returns before
  // pos_ moves.
  for (int i = 3; i >= 0; --i) v = v << 8 | data_[pos_ + static_cast<std::size_t>(i)];
  pos_ += 4;
  return v;
}

std::expected<std::uint64_t, BorshError> BorshReader::read_u64() noexcept {
  if (remaining() < 8) return std::unexpected(BorshError::UnexpectedLength);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | data_[pos_ + static_cast<std::size_t>(i)];
  pos_ += 8;
  return v;
}

std::expected<std::string, BorshError> BorshReader::read_string() {
  // Once this succeeds the cursor is past the prefix, and it stays there if the text is then
  // refused.
  const auto length = read_u32();
  if (!length) return std::unexpected(length.error());
  // The bytes must all be there before anything is allocated for them.
  if (*length > remaining()) return std::unexpected(BorshError::UnexpectedLength);
  const Bytes text = data_.subspan(pos_, *length);
  if (!is_utf8(text)) return std::unexpected(BorshError::InvalidUtf8);
  pos_ += *length;
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::expected<void, BorshError> BorshReader::finish() const noexcept {
  if (remaining() != 0) return std::unexpected(BorshError::NotAllBytesRead);
  return {};
}

void BorshWriter::write_u32(std::uint32_t v) { append_le(out_, v); }


std::expected<void, BorshError> BorshWriter::write_f64(double v) {
  // Tested before anything is appended, so a refusal leaves the buffer as it was; infinities and
  // -0.0 pass with their exact bits.
  if (std::isnan(v)) return std::unexpected(BorshError::NanFloat);
  append_le(out_, std::bit_cast<std::uint64_t>(v));
  return {};
}

}  // namespace ledger
