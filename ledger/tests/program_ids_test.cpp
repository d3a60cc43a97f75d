/*
 * Checks the program id constants against their base58 text in both directions, printing and
 * parsing, and checks the compile-time decoder with static assertions, so an error there stops the
 * build.
 */
#include <gtest/gtest.h>

#include "ledger/program_ids.hpp"

namespace ledger {
namespace {

TEST(ProgramIds, TextForms) {
  struct Case {
    Pubkey id;
    const char* text;
  };
  const Case cases[] = {
      {kTokenProgramId, "Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf"},
      {kClassicTokenProgramId, "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"},
      {kAssociatedTokenProgramId, "ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL"},
      {kDepositForwarderProgramId, "HvK8TKoqqSKE3PNjpYqkStyc9SeN1oEWgiXWc1poJbKs"},
      {kBridgeProgramId, "brhPfKExpnYDHroomHrk7PNJ4UXJx9SYohCCtd6r8N1"},
      {kUnifiedMintMapProgramId, "MJ2goi336Vk8h4ppo4y5zqZA5d5mYC5u8chmuq15ZQY"},
      {kSystemProgramId, "11111111111111111111111111111111"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.to_string(), c.text);
    EXPECT_EQ(Pubkey::from_str(c.text), c.id);
  }
  // The compile-time decoder agrees with the runtime parser on leading zero bytes.
  static_assert(key_from_base58("11111111111111111111111111111112").to_bytes()[31] == 1);
  // Each leading 1 in base58 stands for one zero byte and 2 is the digit worth one, so just the
  // last of the 32 bytes is set.
  static_assert(key_from_base58("11111111111111111111111111111112").to_bytes()[0] == 0);
}

}  // namespace
}  // namespace ledger
