#include <gtest/gtest.h>

#include <vector>

#include "ledger/associated_token_account.hpp"
#include "ledger/program_ids.hpp"

namespace ledger {
namespace {

constexpr Pubkey kUsdc = key_from_base58("5rDEn8TiL7pmw7uD1gnrskHE6FtPKyG1gBk3ucMHXrBx");

// Addresses computed apart from this code from the derivation rules (the first is the shared
// address vector, the others from the same separate script).
TEST(AssociatedTokenAccount, Derivation) {
  struct Case {
    Pubkey wallet;
    Pubkey token_program;
    const char* address;
  };
  const Case cases[] = {
      {kSystemProgramId, kTokenProgramId, "7HPwm48xJNFWm8oEusKq1KBPUvTBTKyNTFeTJzPsCWCY"},
      // Bump 254: the search steps past an on-curve candidate.
      {kBridgeProgramId, kTokenProgramId, "2gh25EYzbwJoSMeovCgrmshJKvGpaUM6Boy3WVaLiTM3"},
      // The token program is a seed: another program gives another address.
      {kSystemProgramId, kClassicTokenProgramId, "BqbTHBCnCiCPJ893XwFqpiuppBVyKK19kbiBV7jReJqP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(get_associated_token_address_with_program_id(c.wallet, kUsdc, c.token_program).to_string(), c.address);
    // Same inputs, same address on every call.
    EXPECT_EQ(get_associated_token_address_with_program_id(c.wallet, kUsdc, c.token_program),
              get_associated_token_address_with_program_id(c.wallet, kUsdc, c.token_program));
  }
  // The seeds are wallet, token program, mint in that order: swapping wallet and mint moves it.
  EXPECT_NE(get_associated_token_address_with_program_id(kUsdc, kSystemProgramId, kTokenProgramId),
            get_associated_token_address_with_program_id(kSystemProgramId, kUsdc, kTokenProgramId));
}

TEST(AssociatedTokenAccount, IdempotentCreateInstruction) {
  const Pubkey funding = kDepositForwarderProgramId;  // any key will do
  const Pubkey wallet = kBridgeProgramId;
  const Instruction ix = create_associated_token_account_idempotent(funding, wallet, kUsdc, kTokenProgramId);
  EXPECT_EQ(ix.program_id, kAssociatedTokenProgramId);
  EXPECT_EQ(ix.data, std::vector<std::uint8_t>{1});
  EXPECT_EQ(ix.accounts,
            (std::vector<AccountRef>{
                {funding, true, true},
                {key_from_base58("2gh25EYzbwJoSMeovCgrmshJKvGpaUM6Boy3WVaLiTM3"), false, true},
                {wallet, false, false},
                {kUsdc, false, false},
                {kSystemProgramId, false, false},
                {kTokenProgramId, false, false},
            }));

  const Instruction create = build_associated_token_account_instruction(funding, wallet, kUsdc, kTokenProgramId,
                                                                        AssociatedTokenAccountInstruction::Create);
  EXPECT_EQ(create.data, std::vector<std::uint8_t>{0});
  EXPECT_EQ(create.accounts, ix.accounts);
}

}  // namespace
}  // namespace ledger
