/*
 * Checks Signature text, the signature that identifies a TypedSignature, and the texts of the
 * related errors. Parsing a signature limits the text length, decodes base58 and requires exactly
 * 64 bytes, and each of these has its own failure case. A typed signature of 65 bytes with a
 * leading 0 is identified by the 64 bytes after it; the other inputs tried are identified by the
 * SHA-512 digest of their whole content. Tables at the end fix display and debug texts.
 */
#include "ledger/signature.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

#include <fmt/format.h>

#include "ledger/base58.hpp"
#include "ledger/typed_signature.hpp"

namespace ledger {
namespace {

std::array<std::uint8_t, 64> filled(std::uint8_t v) {
  std::array<std::uint8_t, 64> a;
  a.fill(v);
  return a;
}

TEST(SignatureText, ParsesAndRejects) {
  // 64 bytes of 0xFF are the largest value, so their 88 characters are the longest text a
  // signature can have.
  const std::string longest = encode_base58(filled(0xFF));
  ASSERT_EQ(longest.size(), 88u);
  EXPECT_EQ(Signature::from_str(longest).value(), Signature(filled(0xFF)));

  // 89 characters are refused before decoding even when every character is valid.
  EXPECT_EQ(Signature::from_str(std::string(89, '2')).error().display(), "Invalid typed signature length");
  // 63 bytes.
  const std::array<std::uint8_t, 63> short_value{1};
  EXPECT_EQ(Signature::from_str(encode_base58(short_value)).error().display(), "Invalid typed signature length");
  // 88 "z" need more than 64 bytes: the decoder's error.
  EXPECT_EQ(Signature::from_str(std::string(88, 'z')).error().kind(), SignatureError::Base58DecodeError);
  const auto bad = Signature::from_str("0" + longest.substr(1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().display().starts_with("Base58 decode error: ")) << bad.error().display();
  // 48 is the ASCII code of 0, which the base58 alphabet leaves out; the index is its position in
  // the text.
  EXPECT_EQ(bad.error().debug(), "Base58DecodeError(InvalidCharacter { byte: 48, index: 0 })");
}

TEST(SignatureText, DisplayAndDebugAreTheBase58Text) {
  const Signature s(filled(0x42));
  EXPECT_EQ(fmt::format("{}", s), fmt::format("{:?}", s));
  EXPECT_EQ(fmt::format("{}", s), s.to_string());
  EXPECT_EQ(Signature::from_str(s.to_string()).value(), s);
  EXPECT_EQ(Signature().to_string(), std::string(64, '1'));
}

TEST(TypedSignature, IdentifyingSignature) {
  const auto raw = filled(0x5A);
  const auto typed = TypedSignature::from_ed25519(raw);
  EXPECT_EQ(typed.size(), 65u);
  EXPECT_EQ(typed.bytes()[0], 0);
  EXPECT_EQ(typed.get_signature(), Signature(raw));
  EXPECT_EQ(TypedSignature().get_signature(), Signature());
  EXPECT_EQ(TypedSignature().bytes().size(), 65u);

  // A digest taken straight from libsodium serves as the reference for the hashed cases.
  auto sha512 = [](std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 64> out;
    crypto_hash_sha512(out.data(), bytes.data(), bytes.size());
    return Signature(out);
  };
  std::vector<std::uint8_t> type1(65, 0x5A);
  // The length is still 65, so the type byte alone switches get_signature() to the digest, which
  // covers that byte too.
  type1[0] = 1;
  EXPECT_EQ(TypedSignature::from_bytes(type1).get_signature(), sha512(type1));
  // Here the leading byte is 0 but the length is 66, so the digest applies as well.
  const std::vector<std::uint8_t> longer(66, 0);
  const auto long_typed = TypedSignature::from_bytes(longer);
  EXPECT_EQ(long_typed.size(), 66u);
  EXPECT_EQ(long_typed.get_signature(), sha512(longer));
  // Empty input has no type byte to look at and is identified by the digest of no bytes.
  EXPECT_EQ(TypedSignature::from_bytes({}).get_signature(), sha512({}));

  EXPECT_EQ(TypedSignature::from_bytes(typed.bytes()), typed);
  EXPECT_FALSE(long_typed == TypedSignature());  // same leading bytes, other length
}

TEST(SignatureError, Texts) {
  struct Case {
    SignatureError error;
    const char* display;
    const char* debug;
  };
  // Display shows carried text as it is, while debug quotes it and escapes the quotes inside. A
  // carried error appears by its own display text in the first form and by its name in the second.
  const Case cases[] = {
      {SignatureError::InvalidSignatureType, "Invalid signature type", "InvalidSignatureType"},
      {SignatureError::InvalidTypedSignatureLength, "Invalid typed signature length", "InvalidTypedSignatureLength"},
      {SignatureError::InvalidTypedSignature, "Invalid typed signature", "InvalidTypedSignature"},
      {SignatureError::InvalidPublicKeyForTypedSignature, "Invalid public key for typed signature",
       "InvalidPublicKeyForTypedSignature"},
      {SignatureError::InvalidSignatureFormat, "Invalid signature format", "InvalidSignatureFormat"},
      {SignatureError::SignatureSessionExpired, "Signature session expired", "SignatureSessionExpired"},
      {SignatureError::base64_decode_error("bad \"padding\""), "Base64 decode error: bad \"padding\"",
       "Base64DecodeError(\"bad \\\"padding\\\"\")"},
      {SignatureError::sanitization_error(SanitizeError::IndexOutOfBounds), "Sanitization error: index out of bounds",
       "SanitizationError(IndexOutOfBounds)"},
      {SignatureError::crypto_error(CryptoError::InvalidPubkey), "Crypto error: InvalidPubkey",
       "CryptoError(InvalidPubkey)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
}

TEST(CryptoError, ShowsItsName) {
  const char* names[] = {"InvalidSecretKey",  "InvalidPubkey",        "InvalidMessage",        "InvalidSignature",
                         "InvalidRecoveryID", "InvalidSignatureType", "InvalidSignatureLength"};
  // The names are looked up by the numeric value of the kind, so they must stand in enum order,
  // one for each kind.
  for (std::size_t i = 0; i < CryptoError::kind_count; ++i) {
    const CryptoError e(static_cast<CryptoError::Kind>(i));
    EXPECT_EQ(fmt::format("{}", e), names[i]);
    EXPECT_EQ(fmt::format("{:?}", e), names[i]);
  }
}

}  // namespace
}  // namespace ledger
