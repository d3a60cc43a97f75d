/*
 * Converts signatures between their 64 bytes and base58 text.
 */
#include "ledger/signature.hpp"

#include "ledger/base58.hpp"

namespace ledger {

std::expected<Signature, SignatureError> Signature::from_str(std::string_view text) {
  // Turns away long text before decoding; 88 characters suffice for 64 bytes, since 512 bits /
  // log2(58) is about 87.4.
  if (text.size() > kMaxBase58Length) return std::unexpected(SignatureError::InvalidTypedSignatureLength);
  std::array<std::uint8_t, kBytes> bytes;
  const auto size = decode_base58_to(text, bytes);
  if (!size) return std::unexpected(SignatureError::base58_decode_error(size.error()));
  // The array starts uninitialized, so a shorter value must not reach the constructor.
  if (*size != kBytes) return std::unexpected(SignatureError::InvalidTypedSignatureLength);
  return Signature(bytes);
}

std::string Signature::to_string() const {
  char text[kMaxBase58Length];
  return std::string(text, write_as_base58(text));
}

std::size_t Signature::write_as_base58(char* out) const noexcept { return encode_base58_to(bytes_, out); }

}  // namespace ledger
