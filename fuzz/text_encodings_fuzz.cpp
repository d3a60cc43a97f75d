// base58, base64 and the key, hash and signature texts: what decodes encodes back to the very
// same text.

#include "fuzz/fuzz_support.hpp"
#include "ledger/base58.hpp"
#include "ledger/hash.hpp"
#include "ledger/keypair.hpp"
#include "ledger/pubkey.hpp"
#include "ledger/signature.hpp"
#include "rpc/base64.hpp"

#include <fmt/format.h>
#include <sodium.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);

  if (const auto bytes = rpc::decode_base64(text)) {
    FUZZ_CHECK(rpc::encode_base64(*bytes) == text);
  } else if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
             std::string_view::npos) {
    // Over the alphabet alone, libsodium's strict decoder is the reference: it refuses too.
    std::vector<std::uint8_t> out(size / 4 * 3 + 3);
    std::size_t length = 0;
    FUZZ_CHECK(size % 4 != 0 || size == 0 ||
               sodium_base642bin(out.data(), out.size(), text.data(), size, nullptr, &length, nullptr,
                                 sodium_base64_VARIANT_ORIGINAL) != 0);
  }
  // Decoding costs the square of the length: longer texts are no base58 of interest here.
  if (size <= 256) {
    if (const auto bytes = ledger::decode_base58(text)) FUZZ_CHECK(ledger::encode_base58(*bytes) == text);
  }
  if (const auto key = ledger::Pubkey::from_str(text)) FUZZ_CHECK(key->to_string() == text);
  if (const auto hash = ledger::Hash::from_str(text)) FUZZ_CHECK(hash->to_string() == text);
  if (const auto signature = ledger::Signature::from_str(text)) FUZZ_CHECK(signature->to_string() == text);
  // A keypair text is a secret: its error never quotes it.
  if (const auto keypair = ledger::Keypair::try_from_base58_string(text); !keypair && size >= 64) {
    FUZZ_CHECK(fmt::format("{}", keypair.error()).find(text) == std::string::npos);
  }
  return 0;
}
