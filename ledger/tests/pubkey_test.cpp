/*
 * Checks how Pubkey and Hash move between 32 bytes and base58 text, and how keys are ordered. The
 * parse table runs each text through both types: accepted text must print back unchanged and give
 * the same bytes, and rejected text must fail for the matching reason. Further tests fix the error
 * texts, the equality of display and debug forms, and the byte order.
 */
#include "ledger/pubkey.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "ledger/hash.hpp"

namespace ledger {
namespace {

// An empty outcome means the text must parse; otherwise it holds the error expected from Pubkey.
struct ParseCase {
  std::string text;
  std::expected<void, ParsePubkeyError> outcome;
};

TEST(PubkeyText, ParsesAndRejectsLikeTheLedger) {
  // The texts with a foreign character are 32 bytes long, including the one with a two-byte
  // character, so their size alone cannot be what rejects them.
  const std::vector<ParseCase> cases = {
      {std::string(32, '1'), {}},
      {"", std::unexpected(ParsePubkeyError::WrongSize)},
      {std::string(31, '1'), std::unexpected(ParsePubkeyError::WrongSize)},
      // 45 characters are refused before decoding, even though they are all in the alphabet.
      {std::string(45, '1'), std::unexpected(ParsePubkeyError::WrongSize)},
      // 44 characters are decoded: 44 "z" need 33 bytes, which is Invalid, not WrongSize.
      {std::string(44, 'z'), std::unexpected(ParsePubkeyError::Invalid)},
      {"0" + std::string(31, '1'), std::unexpected(ParsePubkeyError::Invalid)},
      {"O" + std::string(31, '1'), std::unexpected(ParsePubkeyError::Invalid)},
      {"I" + std::string(31, '1'), std::unexpected(ParsePubkeyError::Invalid)},
      {"l" + std::string(31, '1'), std::unexpected(ParsePubkeyError::Invalid)},
      {"\xc3\xa9" + std::string(30, '1'), std::unexpected(ParsePubkeyError::Invalid)},
      {"Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf", {}},
      {"ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto key = Pubkey::from_str(c.text);
    const auto hash = Hash::from_str(c.text);
    if (c.outcome) {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(key->to_string(), c.text);
      ASSERT_TRUE(hash.has_value());
      EXPECT_EQ(hash->to_string(), c.text);
      EXPECT_EQ(hash->to_bytes(), key->to_bytes());
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), c.outcome.error());
      ASSERT_FALSE(hash.has_value());
      // The two types have separate error enums, so the comparison is by whether each one reports
      // a wrong size.
      EXPECT_EQ(hash.error() == HashParseError::WrongSize, c.outcome.error() == ParsePubkeyError::WrongSize);
    }
  }
}

TEST(PubkeyText, ErrorTexts) {
  EXPECT_EQ(fmt::format("{}", ParsePubkeyError::WrongSize), "String is the wrong size");
  EXPECT_EQ(fmt::format("{}", ParsePubkeyError::Invalid), "Invalid Base58 string");
  EXPECT_EQ(fmt::format("{:?}", ParsePubkeyError::WrongSize), "WrongSize");
  EXPECT_EQ(fmt::format("{:?}", ParsePubkeyError::Invalid), "Invalid");
  EXPECT_EQ(fmt::format("{:?}", HashParseError::Invalid), "Invalid");
}

TEST(PubkeyText, DisplayAndDebugAreTheBase58Text) {
  const Pubkey zero;
  EXPECT_EQ(zero.to_string(), std::string(32, '1'));
  EXPECT_EQ(fmt::format("{}", zero), std::string(32, '1'));
  const auto key = Pubkey::from_str("HvK8TKoqqSKE3PNjpYqkStyc9SeN1oEWgiXWc1poJbKs").value();
  EXPECT_EQ(fmt::format("{}", key), "HvK8TKoqqSKE3PNjpYqkStyc9SeN1oEWgiXWc1poJbKs");
  EXPECT_EQ(fmt::format("{:?}", key), fmt::format("{}", key));
  EXPECT_EQ(Pubkey::from_str(fmt::format("{}", key)).value(), key);
  const Hash h(key.to_bytes());
  EXPECT_EQ(fmt::format("{:?}", h), "HvK8TKoqqSKE3PNjpYqkStyc9SeN1oEWgiXWc1poJbKs");
}

TEST(PubkeyOrder, ComparesBytesAsUnsigned) {
  std::array<std::uint8_t, 32> low{}, high{};
  // Compared as signed bytes, 0x80 would be -128 and sort below 0x7F.
  low[0] = 0x7F;
  high[0] = 0x80;
  EXPECT_LT(Pubkey(low), Pubkey(high));
  low[0] = 0x80;
  // With the first bytes now equal, the last byte decides: 1 against 0 makes low the greater key.
  low[31] = 1;
  EXPECT_GT(Pubkey(low), Pubkey(high));
}

}  // namespace
}  // namespace ledger
