/*
 * Checks how the fixed-size bytes of a withdrawal request account become a
 * BridgeWithdrawalRequestPda, and how that record is written as JSON. Most tests fill a
 * testing::WithdrawalRequestAccount, encode it and hand the bytes to decode(); tests about raw
 * bytes patch the encoded array at layout offsets in between. Padded text is also tested directly
 * through bytes_to_string_without_padding. Since the decoder tests lean on the encoder for their
 * input, the last two tests check the encoder itself.
 */
#include "common/bridge_withdrawal_request_pda.hpp"

#include "testing/withdrawal_request_account.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace common {
namespace {

namespace layout = withdrawal_request_layout;
using Account = std::array<std::uint8_t, layout::kSize>;

// The result is unwrapped without a check, so the text must be a valid key.
ledger::Pubkey key(std::string_view text) { return ledger::Pubkey::from_str(text).value(); }

// Takes ints because a braced list of char would reject 0xFF as a narrowing conversion where char
// is signed. Building byte by byte also keeps embedded NULs, at which a string made from a plain
// literal would end.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Every field gets a value of its own, so two fields read from swapped offsets show up as a
// mismatch. The numbers also fit together: 1000000 - 10000 = 990000, and valid_till is 3600 after
// created_at.
testing::WithdrawalRequestAccount sample() {
  testing::WithdrawalRequestAccount a;
  a.status = 0;
  a.user = key("7HPwm48xJNFWm8oEusKq1KBPUvTBTKyNTFeTJzPsCWCY");
  a.external_chain_id = 8453;
  a.ext_chain_withdraw_or_claim_tx_hash = "0xabc123";
  a.valid_till = 1718003600;
  a.created_at = 1718000000;
  a.request_id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  a.payer = key("brhPfKExpnYDHroomHrk7PNJ4UXJx9SYohCCtd6r8N1");
  a.unified_mint_map = key("MJ2goi336Vk8h4ppo4y5zqZA5d5mYC5u8chmuq15ZQY");
  a.mint = key("5rDEn8TiL7pmw7uD1gnrskHE6FtPKyG1gBk3ucMHXrBx");
  a.external_token_address = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
  a.destination_address = "0x000000000000000000000000000000000000dEaD";
  a.amount = 1000000;
  a.fee = 10000;
  a.nett_amount = 990000;
  return a;
}

std::expected<BridgeWithdrawalRequestPda, platform::Error> decode(const Account& account) {
  return BridgeWithdrawalRequestPda::from_program_account(account);
}

TEST(BridgeWithdrawalRequestPda, DecodesEveryFieldAndWritesTheJsonGolden) {
  const auto pda = decode(sample().encode());
  // Stops the test here on a failed decode, because the lines below dereference the result.
  ASSERT_TRUE(pda) << pda.error().to_string();
  EXPECT_EQ(pda->status, "Pending");
  EXPECT_EQ(pda->user, "7HPwm48xJNFWm8oEusKq1KBPUvTBTKyNTFeTJzPsCWCY");
  EXPECT_EQ(pda->external_chain_id, 8453u);
  EXPECT_EQ(pda->ext_chain_withdraw_or_claim_tx_hash, "0xabc123");
  EXPECT_EQ(pda->valid_till, 1718003600);
  EXPECT_EQ(pda->created_at, 1718000000);
  EXPECT_EQ(pda->request_id, "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  EXPECT_EQ(pda->payer, "brhPfKExpnYDHroomHrk7PNJ4UXJx9SYohCCtd6r8N1");
  EXPECT_EQ(pda->unified_mint_map, "MJ2goi336Vk8h4ppo4y5zqZA5d5mYC5u8chmuq15ZQY");
  EXPECT_EQ(pda->mint, "5rDEn8TiL7pmw7uD1gnrskHE6FtPKyG1gBk3ucMHXrBx");
  EXPECT_EQ(pda->external_token_address, "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913");
  EXPECT_EQ(pda->destination_address, "0x000000000000000000000000000000000000dEaD");
  // Amounts come out as decimal text, unlike the chain id and the times: a 256-bit value does not
  // fit the 64-bit integers of Boost.JSON.
  EXPECT_EQ(pda->amount, "1000000");
  EXPECT_EQ(pda->fee, "10000");
  EXPECT_EQ(pda->nett_amount, "990000");

  // Comparing the serialized text also fixes the order of the keys and which values are quoted,
  // which a comparison of parsed objects would not notice.
  EXPECT_EQ(boost::json::serialize(pda->to_value()),
            R"({"status":"Pending","user":"7HPwm48xJNFWm8oEusKq1KBPUvTBTKyNTFeTJzPsCWCY",)"
            R"("external_chain_id":8453,"ext_chain_withdraw_or_claim_tx_hash":"0xabc123",)"
            R"("valid_till":1718003600,"created_at":1718000000,"request_id":"0f1e2d3c4b5a69788796a5b4c3d2e1f0",)"
            R"("payer":"brhPfKExpnYDHroomHrk7PNJ4UXJx9SYohCCtd6r8N1",)"
            R"("unified_mint_map":"MJ2goi336Vk8h4ppo4y5zqZA5d5mYC5u8chmuq15ZQY",)"
            R"("mint":"5rDEn8TiL7pmw7uD1gnrskHE6FtPKyG1gBk3ucMHXrBx",)"
            R"("external_token_address":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",)"
            R"("destination_address":"0x000000000000000000000000000000000000dEaD",)"
            R"("amount":"1000000","fee":"10000","nett_amount":"990000"})");
}

TEST(BridgeWithdrawalRequestPda, EdgeNumbersAndEmptyTexts) {
  testing::WithdrawalRequestAccount a;
  a.status = 3;
  // The largest 32-bit value, 2^32 - 1; read as a signed 32-bit number it would come out as -1.
  a.external_chain_id = 4294967295u;
  a.valid_till = -1;
  // The times are signed 64-bit values, so the lowest one must survive decoding and JSON output
  // unchanged.
  a.created_at = INT64_MIN;
  // All 256 bits set, 2^256 - 1, which gives the longest decimal text an amount can have, 78
  // digits.
  a.amount = ledger::U256::max();
  a.fee = ledger::U256::from_halves(0, 1);  // 2^128: the high half counts
  a.nett_amount = 0;
  const auto pda = decode(a.encode());
  ASSERT_TRUE(pda) << pda.error().to_string();
  EXPECT_EQ(pda->status, "Failed");
  EXPECT_EQ(pda->user, "11111111111111111111111111111111");
  EXPECT_EQ(pda->amount, "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  EXPECT_EQ(pda->fee, "340282366920938463463374607431768211456");
  EXPECT_EQ(pda->nett_amount, "0");
  EXPECT_EQ(pda->request_id, "");
  EXPECT_EQ(pda->destination_address, "");
  EXPECT_EQ(boost::json::serialize(pda->to_value()),
            R"({"status":"Failed","user":"11111111111111111111111111111111","external_chain_id":4294967295,)"
            R"("ext_chain_withdraw_or_claim_tx_hash":"","valid_till":-1,"created_at":-9223372036854775808,)"
            R"("request_id":"","payer":"11111111111111111111111111111111",)"
            R"("unified_mint_map":"11111111111111111111111111111111","mint":"11111111111111111111111111111111",)"
            R"("external_token_address":"","destination_address":"",)"
            R"("amount":"115792089237316195423570985008687907853269984665640564039457584007913129639935",)"
            R"("fee":"340282366920938463463374607431768211456","nett_amount":"0"})");
}

// Sets single bytes in otherwise zero amounts, so each expected number shows the weight of one
// byte position.
TEST(BridgeWithdrawalRequestPda, AmountBytesAreLeastSignificantFirst) {
  Account account = testing::WithdrawalRequestAccount{}.encode();
  account[layout::kAmount] = 1;
  // Byte 1 weighs 256^1, so a 1 here reads as 256.
  account[layout::kFee + 1] = 1;
  // The top bit of the last byte is bit 31 * 8 + 7 = 255, so the value is 2^255. An amount read
  // most significant byte first would give 128 instead.
  account[layout::kNettAmount + 31] = 0x80;
  const auto pda = decode(account);
  ASSERT_TRUE(pda);
  EXPECT_EQ(pda->amount, "1");
  EXPECT_EQ(pda->fee, "256");
  EXPECT_EQ(pda->nett_amount, "57896044618658097711785492504343953926634992332820282019728792003956564819968");
}

TEST(BridgeWithdrawalRequestPda, StatusNames) {
  // The position in this list is the status byte, so the order matters.
  const char* names[] = {"Pending", "Completed", "Claimed", "Failed"};
  for (std::uint8_t status = 0; status < 4; ++status) {
    testing::WithdrawalRequestAccount a;
    a.status = status;
    const auto pda = decode(a.encode());
    ASSERT_TRUE(pda);
    EXPECT_EQ(pda->status, names[status]);
  }
}

TEST(BridgeWithdrawalRequestPda, UndefinedStatusByteIsRefused) {
  // 4 is the first value past the named ones; 127 and 255 are the largest signed and unsigned
  // byte.
  for (const std::uint8_t status : {4, 5, 127, 255}) {
    testing::WithdrawalRequestAccount a;
    a.status = status;
    const auto pda = decode(a.encode());
    // Converted to int because a stream prints a uint8_t as a character, not as a number.
    ASSERT_FALSE(pda) << int{status};
    EXPECT_EQ(pda.error().to_string(), "Invalid request status byte " + std::to_string(status));
  }
}

TEST(BridgeWithdrawalRequestPda, UninterpretedBytesAreIgnored) {
  Account account = sample().encode();
  // The two loops skip bytes 0 and 8 and overwrite the rest of the first twelve. None of the
  // overwritten bytes may influence a decoded field or cause a refusal.
  for (std::size_t i = 1; i < 8; ++i) account[i] = 0xFF;
  for (std::size_t i = 9; i < 12; ++i) account[i] = 0xFF;
  account[layout::kKind] = 7;  // the caller checks the kind
  const auto pda = decode(account);
  ASSERT_TRUE(pda);
  EXPECT_EQ(*pda, *decode(sample().encode()));
}

struct PaddedCase {
  std::string name;
  std::string field;  // the bytes at the start of a 128-byte field, NUL-padded
  // nullopt means the field must be refused, which differs from an empty string, an accepted
  // result.
  std::optional<std::string> text;
};

// The accepted cases show that every NUL is dropped, not just the trailing ones: 'a', 0, 'b' gives
// "ab". The refused cases show that the whole field must be valid UTF-8, even behind the first
// NUL. They include a sequence that lacks its last byte (E2 82), overlong forms, the surrogate
// U+D800 (ED A0 80) and U+110000 (F4 90 80 80), one past the last code point.
std::vector<PaddedCase> padded_cases() {
  return {
      {"all NUL", "", ""},
      {"text then padding", "ab", "ab"},
      {"NUL between letters", bytes({'a', 0, 'b'}), "ab"},
      {"leading NULs", bytes({0, 0, 'x', 0, 'y'}), "xy"},
      {"full field without NUL", std::string(128, 'q'), std::string(128, 'q')},
      {"multi-byte UTF-8", "Grüße σ €", "Grüße σ €"},
      {"four-byte UTF-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"0xFF in the text", bytes({'a', 0xFF}), std::nullopt},
      {"0xFF after the first NUL", bytes({'a', 'b', 0, 0, 0, 0xFF}), std::nullopt},
      {"0xFF in the last byte", std::string(127, '\0') + bytes({0xFF}), std::nullopt},
      {"sequence cut by the field's end", std::string(127, 'a') + bytes({0xC3}), std::nullopt},
      {"sequence cut by padding", bytes({'a', 0xE2, 0x82}), std::nullopt},
      {"overlong NUL", bytes({0xC0, 0x80}), std::nullopt},
      {"overlong three-byte form", bytes({0xE0, 0x80, 0xAF}), std::nullopt},
      {"surrogate", bytes({0xED, 0xA0, 0x80}), std::nullopt},
      {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), std::nullopt},
      {"lone continuation byte", bytes({0x80}), std::nullopt},
  };
}

TEST(BridgeWithdrawalRequestPda, PaddedTexts) {
  for (const auto& c : padded_cases()) {
    // Zero-initialized, which supplies the NUL padding behind a shorter text.
    std::array<std::uint8_t, 128> field{};
    // The copy has no bound of its own, so a case may hold at most 128 bytes.
    std::copy(c.field.begin(), c.field.end(), field.begin());
    const auto text = bytes_to_string_without_padding(field);
    if (c.text) {
      ASSERT_TRUE(text) << c.name;
      EXPECT_EQ(*text, *c.text) << c.name;
    } else {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error().to_string(), "Invalid String") << c.name;
    }
  }
}

TEST(BridgeWithdrawalRequestPda, EveryPaddedFieldIsCheckedAndEndsTheDecoding) {
  struct Field {
    std::size_t offset;
    std::size_t width;
  };
  const Field fields[] = {{layout::kExtChainWithdrawOrClaimTxHash, layout::kLongTextWidth},
                          {layout::kRequestId, layout::kRequestIdWidth},
                          {layout::kExternalTokenAddress, layout::kLongTextWidth},
                          {layout::kDestinationAddress, layout::kLongTextWidth}};
  // Damages one field per round, so a field whose text went unchecked would let the decode succeed
  // and be named by its offset.
  for (const auto& f : fields) {
    Account account = sample().encode();
    account[f.offset + f.width - 1] = 0xFF;  // after the text and its first NUL
    const auto pda = decode(account);
    ASSERT_FALSE(pda) << f.offset;
    EXPECT_EQ(pda.error().to_string(), "Invalid String");
  }
}

// Both the status and a text are invalid here; the error returned must be the one about the
// status, which fixes the order of the checks.
TEST(BridgeWithdrawalRequestPda, StatusIsCheckedBeforeTheTexts) {
  Account account = sample().encode();
  account[layout::kStatus] = 9;
  account[layout::kRequestId] = 0xFF;
  const auto pda = decode(account);
  ASSERT_FALSE(pda);
  EXPECT_EQ(pda.error().to_string(), "Invalid request status byte 9");
}

TEST(WithdrawalRequestAccountEncoder, RefusesTextLongerThanItsField) {
  testing::WithdrawalRequestAccount a;
  a.request_id = std::string(33, 'r');
  EXPECT_THROW(a.encode(), std::invalid_argument);
  // 32 characters fill the field exactly. No closing NUL is left, and the text must still read
  // back whole.
  a.request_id = std::string(32, 'r');
  const auto account = a.encode();
  EXPECT_EQ(decode(account)->request_id, std::string(32, 'r'));
}

// Looks at raw bytes, because a round trip alone would not notice an encoder and a decoder that
// share the same mistake.
TEST(WithdrawalRequestAccountEncoder, ByteLayout) {
  const Account account = sample().encode();
  EXPECT_EQ(account[0], 2);
  EXPECT_EQ(account[layout::kExternalChainId], 0x05);  // 8453 = 0x2105
  EXPECT_EQ(account[layout::kExternalChainId + 1], 0x21);
  // The lowest byte comes first: 1718003600 & 0xFF is 0x90.
  EXPECT_EQ(account[layout::kValidTill], 1718003600 & 0xFF);
  EXPECT_EQ(account[layout::kAmount], 1000000 & 0xFF);
  // 1000000 is 0x0F4240, so byte 0 of the amount is 0x40 and byte 2 is 0x0F.
  EXPECT_EQ(account[layout::kAmount + 2], (1000000 >> 16) & 0xFF);
  EXPECT_EQ(account[layout::kRequestId], '0');
  EXPECT_EQ(account[layout::kDestinationAddress + 1], 'x');
}

}  // namespace
}  // namespace common
