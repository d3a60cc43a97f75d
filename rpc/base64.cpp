#include "rpc/base64.hpp"

#include <sodium.h>

#include <array>

namespace rpc {
namespace {

constexpr std::uint8_t kInvalid = 0xff;
constexpr std::uint8_t kPad = 0xfe;

// Every byte outside the 64 alphabet characters and "=" is refused, bytes above 0x7f included.
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kInvalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  values['='] = kPad;
  return values;
}();

std::uint8_t value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (text.empty()) return out;
  const std::size_t groups = text.size() / 4;
  out.resize(groups * 3);
  std::uint8_t* to = out.data();
  const char* from = text.data();
  // Every group but the last holds four data characters.
  for (std::size_t g = 0; g + 1 < groups; ++g, from += 4, to += 3) {
    const std::uint32_t a = value_of(from[0]), b = value_of(from[1]), c = value_of(from[2]), d = value_of(from[3]);
    if ((a | b | c | d) >= 64) return std::nullopt;
    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    to[0] = static_cast<std::uint8_t>(v >> 16);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v);
  }
  // The last group: "xxxx", "xxx=" or "xx==", with the unused low bits of its last data character
  // zero, as the canonical form has them.
  const std::uint32_t a = value_of(from[0]), b = value_of(from[1]), c = value_of(from[2]), d = value_of(from[3]);
  if ((a | b) >= 64) return std::nullopt;
  if (c == kPad) {
    if (d != kPad || (b & 0x0f) != 0) return std::nullopt;
    to[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
    out.resize(out.size() - 2);
  } else if (d == kPad) {
    if (c >= 64 || (c & 0x03) != 0) return std::nullopt;
    const std::uint32_t v = a << 18 | b << 12 | c << 6;
    to[0] = static_cast<std::uint8_t>(v >> 16);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    out.resize(out.size() - 1);
  } else {
    if ((c | d) >= 64) return std::nullopt;
    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    to[0] = static_cast<std::uint8_t>(v >> 16);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v);
  }
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminator
  return out;
}

}  // namespace rpc
