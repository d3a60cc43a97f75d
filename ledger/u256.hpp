#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace ledger {

__extension__ using Uint128 = unsigned __int128;

// An unsigned 256-bit token amount in base units. Two 128-bit halves; the wire form is 32 bytes
// little-endian (least significant byte first). Only what amounts need: comparison, the decimal
// text, division by a 64-bit divisor and narrowing to 64 bits.
class U256 {
 public:
  static constexpr std::size_t kBytes = 32;

  constexpr U256() noexcept = default;
  // Widening of a 64-bit amount.
  constexpr U256(std::uint64_t value) noexcept : low_(value) {}  // NOLINT(google-explicit-constructor)
  static constexpr U256 from_halves(Uint128 low, Uint128 high) noexcept {
    U256 v;
    v.low_ = low;
    v.high_ = high;
    return v;
  }
  static constexpr U256 max() noexcept { return from_halves(~Uint128{0}, ~Uint128{0}); }

  static U256 from_le_bytes(std::span<const std::uint8_t, kBytes> bytes) noexcept;
  std::array<std::uint8_t, kBytes> to_le_bytes() const noexcept;

  constexpr Uint128 low() const noexcept { return low_; }
  constexpr Uint128 high() const noexcept { return high_; }

  constexpr bool is_zero() const noexcept { return low_ == 0 && high_ == 0; }
  // The value when it fits in 64 bits.
  constexpr std::optional<std::uint64_t> to_u64() const noexcept {
    if (high_ != 0 || low_ > UINT64_MAX) return std::nullopt;
    return static_cast<std::uint64_t>(low_);
  }

  // Quotient (rounded down) and remainder. `divisor` must not be zero.
  std::pair<U256, std::uint64_t> div_rem(std::uint64_t divisor) const noexcept;

  // Decimal digits, no sign, no separators, no leading zeros; "0" for zero.
  std::string to_string() const;
  // Writes the decimal text into `out` (kMaxDecimalLength characters) and returns its length.
  static constexpr std::size_t kMaxDecimalLength = 78;
  std::size_t write_decimal(char* out) const noexcept;

  constexpr bool operator==(const U256&) const noexcept = default;
  constexpr std::strong_ordering operator<=>(const U256& other) const noexcept {
    if (high_ != other.high_) return high_ < other.high_ ? std::strong_ordering::less : std::strong_ordering::greater;
    if (low_ != other.low_) return low_ < other.low_ ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }

 private:
  Uint128 low_ = 0;
  Uint128 high_ = 0;
};

// A 256-bit amount as the bridge stores it in its accounts: the low 128 bits first, each half
// little-endian, so the 32 bytes are one little-endian number.
struct AlignedU256 {
  std::array<std::uint8_t, U256::kBytes> bytes{};

  U256 to_u256() const noexcept { return U256::from_le_bytes(bytes); }
  bool operator==(const AlignedU256&) const = default;
};

}  // namespace ledger

// `{}` and `{:?}` both write the decimal text.
template <>
struct fmt::formatter<ledger::U256> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("expected {} or {:?}");
    return it;
  }
  template <class FormatContext>
  auto format(const ledger::U256& value, FormatContext& ctx) const {
    char text[ledger::U256::kMaxDecimalLength];
    const std::size_t n = value.write_decimal(text);
    return std::copy(text, text + n, ctx.out());
  }
};
