/*
 * Converts hashes to and from base58 through caller-side fixed buffers, so parsing and writing
 * need no heap memory.
 */
#include "ledger/hash.hpp"

#include "ledger/base58.hpp"

namespace ledger {

std::expected<Hash, HashParseError> Hash::from_str(std::string_view text) noexcept {
  // 32 bytes never need more than 44 base58 characters, so longer text is refused undecoded.
  if (text.size() > kMaxBase58Length) return std::unexpected(HashParseError::WrongSize);
  std::array<std::uint8_t, kBytes> bytes;
  const auto size = decode_base58_to(text, bytes);
  if (!size) return std::unexpected(HashParseError::Invalid);
  // Short text can be valid base58 yet too few bytes: "1" decodes to one.
  if (*size != kBytes) return std::unexpected(HashParseError::WrongSize);
  return Hash(bytes);
}

std::string Hash::to_string() const {
  char text[kMaxBase58Length];
  return std::string(text, write_as_base58(text));
}

std::size_t Hash::write_as_base58(char* out) const noexcept { return encode_base58_to(bytes_, out); }

}  // namespace ledger
