#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ledger/bytes.hpp"

namespace ledger {

// Why Borsh bytes do not read as, or a value does not write as, the expected record.
enum class BorshError : std::uint8_t {
  UnexpectedLength,  // "Unexpected length of input": the bytes end inside a member
  NotAllBytesRead,   // "Not all bytes read": bytes are left after a record that must fill its input
  InvalidUtf8,       // a text member that is not UTF-8
  NanFloat,          // a NaN float cannot be written
};

std::string_view display_text(BorshError e) noexcept;
std::string_view debug_text(BorshError e) noexcept;

// Reads Borsh members (little-endian integers, fixed byte arrays, texts and lists with a u32
// count) from the front of a byte view. Declared lengths are never trusted for allocation: a
// text is only copied once its bytes are known to be there, and a list reserves at most what the
// remaining bytes can hold and at most a fixed number of entries.
class BorshReader {
 public:
  // At most this many list entries are reserved before the entries are actually read.
  static constexpr std::size_t kMaxListReserve = 85;

  explicit BorshReader(Bytes data) noexcept : data_(data) {}

  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  // The bytes not read yet.
  Bytes rest() const noexcept { return data_.subspan(pos_); }

  std::expected<std::uint8_t, BorshError> read_u8() noexcept;
  std::expected<std::uint32_t, BorshError> read_u32() noexcept;
  std::expected<std::uint64_t, BorshError> read_u64() noexcept;

  template <std::size_t N>
  std::expected<std::array<std::uint8_t, N>, BorshError> read_array() noexcept {
    if (remaining() < N) return std::unexpected(BorshError::UnexpectedLength);
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), data_.data() + pos_, N);
    pos_ += N;
    return out;
  }

  // A u32 byte length, then that many bytes of UTF-8.
  std::expected<std::string, BorshError> read_string();

  // A u32 count, then the entries, each read by `read_entry(*this)` (which returns
  // std::expected<T, BorshError>). `entry_size_hint` is the smallest size of one entry in bytes:
  // the reservation never exceeds what the remaining bytes could hold.
  template <class T, class ReadEntry>
  std::expected<std::vector<T>, BorshError> read_vec(ReadEntry read_entry, std::size_t entry_size_hint) {
    const auto count = read_u32();
    if (!count) return std::unexpected(count.error());
    std::vector<T> out;
    const std::size_t min_size = std::max<std::size_t>(entry_size_hint, 1);
    out.reserve(std::min({static_cast<std::size_t>(*count), remaining() / min_size, kMaxListReserve}));
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto entry = read_entry(*this);
      if (!entry) return std::unexpected(entry.error());
      out.push_back(std::move(*entry));
    }
    return out;
  }

  // Success when every byte has been read, else NotAllBytesRead.
  std::expected<void, BorshError> finish() const noexcept;

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

// Appends Borsh members to a growing byte buffer.
class BorshWriter {
 public:
  explicit BorshWriter(std::vector<std::uint8_t>& out) noexcept : out_(out) {}

  void write_u8(std::uint8_t v) { out_.push_back(v); }
  void write_u32(std::uint32_t v);
  // Fixed-width byte arrays are written as they are, without a length.
  void write_bytes(Bytes bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // The 8 little-endian bytes of the IEEE 754 value; a NaN is refused and nothing is written.
  std::expected<void, BorshError> write_f64(double v);

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace ledger

// `{}` writes the message text, `{:?}` the variant name.
template <>
struct fmt::formatter<ledger::BorshError> {
  bool debug_form = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug_form = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("expected {} or {:?}");
    return it;
  }
  template <class FormatContext>
  auto format(ledger::BorshError e, FormatContext& ctx) const {
    const std::string_view text = debug_form ? ledger::debug_text(e) : ledger::display_text(e);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
