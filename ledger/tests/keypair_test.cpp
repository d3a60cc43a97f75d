/*
 * Tests how key pairs are built from bytes and base58 text, how they sign, and how a list of
 * signers behaves. Expected values come from a published RFC 8032 vector or from libsodium, which
 * derives further key pairs from fixed seeds and verifies a signature independently. The rest
 * guards the handling of the secret: it must not be copied, printed, or left behind after a move.
 */
#include "ledger/keypair.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "ledger/base58.hpp"
#include "ledger/signer_error.hpp"
#include "ledger/tests/hex.hpp"

namespace ledger {
namespace {

// RFC 8032, test 1.
constexpr const char* kSecret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
// The public half that belongs to kSecret. FromBytesChecksTheHalves depends on the two matching.
constexpr const char* kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kEmptyMessageSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

// Joins the halves into the 64-byte layout that from_bytes expects: 32 bytes of secret, then 32
// bytes of public key.
std::vector<std::uint8_t> rfc_keypair_bytes() {
  auto bytes = test::from_hex(kSecret);
  const auto pub = test::from_hex(kPublic);
  bytes.insert(bytes.end(), pub.begin(), pub.end());
  return bytes;
}

// Gives a different but repeatable key pair for each fill value. libsodium writes its 64-byte
// secret key as the seed followed by the public key, which is the same layout as above.
std::vector<std::uint8_t> keypair_bytes_from_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  std::vector<std::uint8_t> sk(64);
  std::array<std::uint8_t, 32> pk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return sk;
}

// Starts from one good key pair and damages one aspect at a time, so each row reaches a different
// check or a different side of the length limit.
TEST(Keypair, FromBytesChecksTheHalves) {
  const auto good = rfc_keypair_bytes();
  const auto keypair = Keypair::from_bytes(good);
  ASSERT_TRUE(keypair.has_value());
  EXPECT_EQ(test::to_hex(keypair->pubkey().to_bytes()), kPublic);

  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  auto other_public = good;
  const auto other = keypair_bytes_from_seed(3);
  // Keeps the good secret and takes the public half of another pair. That half is a valid point,
  // so only the comparison with the derived key can refuse it.
  std::copy(other.begin() + 32, other.end(), other_public.begin() + 32);
  std::vector<std::uint8_t> off_curve(good.begin(), good.begin() + 32);
  off_curve.push_back(2);  // y = 2 is not the y of a curve point
  // The public half becomes 2 followed by 31 zeros, which is y = 2 because Ed25519 stores y with
  // the low byte first. It would not match the secret either, so the expected message also shows
  // that the point check comes before the comparison.
  off_curve.resize(64, 0);
  auto longer = good;
  // With 65 bytes the message complains about the public key's length, not about the key pair as a
  // whole.
  longer.push_back(0);
  const Case cases[] = {
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 63), "candidate keypair byte array is too short"},
      {{}, "candidate keypair byte array is too short"},
      {longer, "public key must be exactly 32 bytes long"},
      {off_curve, "public key is not a point of the curve"},
      {other_public, "keypair bytes do not specify same pubkey as derived from their secret key"},
  };
  for (const auto& c : cases) {
    const auto result = Keypair::from_bytes(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(fmt::format("{}", result.error()), c.error);
  }
}

TEST(Keypair, SignsDeterministicallyLikeRfc8032) {
  const auto keypair = Keypair::from_bytes(rfc_keypair_bytes()).value();
  const auto first = keypair.try_sign_message({});
  ASSERT_TRUE(first.has_value());
  // The typed form is one leading byte, 0 here, followed by the 64 signature bytes: 1 + 64 = 65.
  // get_signature returns the part without that byte.
  EXPECT_EQ(first->size(), 65u);
  EXPECT_EQ(first->bytes()[0], 0);
  EXPECT_EQ(test::to_hex(first->get_signature().to_bytes()), kEmptyMessageSignature);
  // Ed25519 uses no random input, so signing the same message again must give identical bytes.
  EXPECT_EQ(keypair.try_sign_message({}).value(), *first);

  const std::string message = "withdraw";
  const auto sig = keypair.sign_message(bytes_of(message));
  // Verified by libsodium itself, where 0 means that the signature is valid for this message and
  // key.
  EXPECT_EQ(crypto_sign_verify_detached(sig.get_signature().to_bytes().data(), bytes_of(message).data(), message.size(),
                                        keypair.pubkey().to_bytes().data()),
            0);
}

TEST(Keypair, FromBase58String) {
  const auto text = encode_base58(rfc_keypair_bytes());
  EXPECT_EQ(test::to_hex(Keypair::from_base58_string(text).pubkey().to_bytes()), kPublic);
  EXPECT_EQ(fmt::format("{}", Keypair::try_from_base58_string("0OIl").error()), "keypair text is not base58");
  // This key pair starts with byte 1, so losing its first base58 digit leaves a number that fits
  // in fewer than 64 bytes. The text is still base58, and the length check refuses it.
  EXPECT_EQ(fmt::format("{}", Keypair::try_from_base58_string(encode_base58(keypair_bytes_from_seed(1)).substr(1)).error()),
            "candidate keypair byte array is too short");
}

TEST(KeypairDeathTest, InvalidTextStopsWithoutShowingIt) {
  // The anchors make the pattern cover everything written to stderr, so the test fails if any part
  // of the given text is echoed.
  EXPECT_DEATH(Keypair::from_base58_string("3secretText"), "^keypair text does not hold a valid keypair\n$");
}

// The secret has no printable form and is never duplicated.
static_assert(!fmt::is_formattable<Keypair>::value);
static_assert(!std::is_copy_constructible_v<Keypair> && !std::is_copy_assignable_v<Keypair>);

TEST(Keypair, MovingWipesTheSource) {
  auto a = Keypair::from_bytes(rfc_keypair_bytes()).value();
  // Taken before the move, because afterwards the source no longer holds its public key.
  const Pubkey key = a.pubkey();
  Keypair b = std::move(a);
  EXPECT_EQ(b.pubkey(), key);
  EXPECT_EQ(a.pubkey(), Pubkey());  // NOLINT(bugprone-use-after-move): the wipe is the point
}

// Compares each position with a signature made by that signer alone. This works because signing is
// repeatable.
TEST(Signers, SignInListOrder) {
  const auto a = Keypair::from_bytes(keypair_bytes_from_seed(1)).value();
  const auto b = Keypair::from_bytes(keypair_bytes_from_seed(2)).value();
  // Both key pairs are const and cannot be copied, so the list can only refer to them, and they
  // have to outlive it.
  const Signers signers{a, b};
  EXPECT_EQ(signers.pubkeys(), (std::vector<Pubkey>{a.pubkey(), b.pubkey()}));
  const std::uint8_t message[] = {1, 2, 3};
  const auto signatures = signers.try_sign_message(message);
  ASSERT_TRUE(signatures.has_value());
  ASSERT_EQ(signatures->size(), 2u);
  EXPECT_EQ((*signatures)[0], a.sign_message(message));
  EXPECT_EQ((*signatures)[1], b.sign_message(message));
}

// A signer that fails, to see the first error end the list.
class FailingSigner final : public Signer {
 public:
  Pubkey pubkey() const override { return Pubkey(); }
  std::expected<TypedSignature, SignerError> try_sign_message(Bytes) const override {
    return std::unexpected(SignerError::with_text(SignerError::Connection, "unplugged"));
  }
};

TEST(Signers, FirstErrorEndsTheList) {
  const auto a = Keypair::from_bytes(keypair_bytes_from_seed(1)).value();
  const FailingSigner failing;
  // The failing signer stands between two working ones. The result holds only the error: the
  // signature already possible for the first signer is not returned.
  const auto result = Signers{a, failing, a}.try_sign_message({});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "connection error: unplugged");
}

}  // namespace
}  // namespace ledger
