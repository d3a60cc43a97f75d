/*
 * Checks the byte layout of TokenInstruction::pack() and the instruction that transfer_checked()
 * builds with it. pack() writes the tag byte and then just the fields that the tag calls for, with
 * integers little-endian and no length before lists or text. transfer_checked() accepts both token
 * programs and refuses the other ids tried, and it orders the accounts as source, mint,
 * destination and authority, followed by separate signers if there are some.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/program_ids.hpp"
#include "ledger/tests/hex.hpp"
#include "ledger/token_instruction.hpp"

namespace ledger {
namespace {

using test::to_hex;

Pubkey filled_key(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(b);
  return Pubkey(bytes);
}

std::string repeat(const char* hex, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += hex;
  return out;
}

TEST(TokenInstruction, TransferCheckedData) {
  const auto data = TokenInstruction::transfer_checked(U256::from_halves(0x0102, 0x03), 6).pack();
  ASSERT_EQ(data.size(), 34u);
  // The first argument is the low half: 0x0102 packs as 02 01 and 14 zero bytes, and 3 follows at
  // byte 16 of the amount. With the tag and the decimals the total is 1 + 32 + 1 = 34.
  EXPECT_EQ(to_hex(data), "0c" "0201" + repeat("00", 14) + "03" + repeat("00", 15) + "06");
}

TEST(TokenInstruction, PackCoversEveryPayloadShape) {
  // Each field is filled with its own value, so a field packed in the wrong place or for the wrong
  // tag shows up in the bytes.
  TokenInstruction base;
  base.amount = U256(1);
  base.decimals = 9;
  base.byte = 3;
  base.key = filled_key(0xAA);
  base.optional_key = filled_key(0xBB);
  base.values = {0x0102, 0xFFFF};
  base.text = "1.5";
  const std::string amount = "01" + repeat("00", 31);
  const std::string key = repeat("aa", 32);
  const std::string some_key = "01" + repeat("bb", 32);

  struct Case {
    std::uint8_t tag;
    std::string payload;
  };
  const Case cases[] = {
      {0, "09" + key + some_key},
      {20, "09" + key + some_key},
      {1, ""},
      {26, ""},
      {41, ""},
      {2, "03"},
      {19, "03"},
      {3, amount},
      {23, amount},
      {6, "03" + some_key},
      {12, amount + "09"},
      {15, amount + "09"},
      {16, key},
      {35, key},
      {21, "0201ffff"},
      {29, "0201ffff"},
      {24, "312e35"},
      {25, some_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tag));
    TokenInstruction ix = base;
    ix.tag = c.tag;
    EXPECT_EQ(to_hex(ix.pack()), to_hex(std::vector<std::uint8_t>{c.tag}) + c.payload);
  }

  // An absent optional key packs as a single 0 byte, where a present one is 1 followed by the key;
  // tag 25 is 0x19, hence 1900.
  TokenInstruction absent = base;
  absent.optional_key.reset();
  absent.tag = 25;
  EXPECT_EQ(to_hex(absent.pack()), "1900");
  absent.tag = 0;
  EXPECT_EQ(to_hex(absent.pack()), "0009" + key + "00");
  absent.tag = 21;
  // No count is written for the list, so an empty one leaves just the tag: 21 is 0x15.
  absent.values.clear();
  EXPECT_EQ(to_hex(absent.pack()), "15");
}

TEST(TokenInstructionDeathTest, UnknownTagStopsTheProcess) {
  TokenInstruction ix;
  ix.tag = 42;
  EXPECT_DEATH((void)ix.pack(), "token instruction tag 42");
}

TEST(TransferChecked, AccountsAndFlags) {
  const Pubkey source = filled_key(1), mint = filled_key(2), destination = filled_key(3), authority = filled_key(4);
  const auto ix = transfer_checked(kTokenProgramId, source, mint, destination, authority, {}, U256(1'500'000), 6);
  ASSERT_TRUE(ix.has_value());
  EXPECT_EQ(ix->program_id, kTokenProgramId);
  // The flags are signer, then writable. Source and destination are writable, and the authority
  // signs because no separate signers are given.
  EXPECT_EQ(ix->accounts, (std::vector<AccountRef>{
                              {source, false, true},
                              {mint, false, false},
                              {destination, false, true},
                              {authority, true, false},
                          }));
  EXPECT_EQ(ix->data, TokenInstruction::transfer_checked(U256(1'500'000), 6).pack());
  EXPECT_EQ(ix->data[1], 0x60);  // 1500000 = 0x16e360, little-endian
  EXPECT_EQ(ix->data[2], 0xE3);
  EXPECT_EQ(ix->data[3], 0x16);
  // The tag is byte 0 and the amount takes bytes 1 to 32, so the decimals land at 33.
  EXPECT_EQ(ix->data[33], 6);
}

TEST(TransferChecked, MultisignatureSigners) {
  const Pubkey signers[] = {filled_key(8), filled_key(9)};
  const auto ix = transfer_checked(kTokenProgramId, filled_key(1), filled_key(2), filled_key(3), filled_key(4),
                                   signers, U256(1), 0);
  ASSERT_TRUE(ix.has_value());
  ASSERT_EQ(ix->accounts.size(), 6u);
  // Once signers are listed, the authority stops signing itself and the listed keys sign in its
  // place, in the given order.
  EXPECT_EQ(ix->accounts[3], (AccountRef{filled_key(4), false, false}));
  EXPECT_EQ(ix->accounts[4], (AccountRef{filled_key(8), true, false}));
  EXPECT_EQ(ix->accounts[5], (AccountRef{filled_key(9), true, false}));
}

TEST(TransferChecked, ProgramId) {
  const auto classic = transfer_checked(kClassicTokenProgramId, filled_key(1), filled_key(2), filled_key(3),
                                        filled_key(4), {}, U256(1), 6);
  ASSERT_TRUE(classic.has_value());
  EXPECT_EQ(classic->program_id, kClassicTokenProgramId);

  for (const Pubkey& other : {kAssociatedTokenProgramId, kSystemProgramId, filled_key(7)}) {
    const auto ix = transfer_checked(other, filled_key(1), filled_key(2), filled_key(3), filled_key(4), {}, U256(1), 6);
    ASSERT_FALSE(ix.has_value());
    EXPECT_EQ(ix.error().debug(), "IncorrectProgramId");
  }
}

}  // namespace
}  // namespace ledger
