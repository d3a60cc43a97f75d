#pragma once

#include <cstdint>

#include "ledger/instruction.hpp"
#include "ledger/pubkey.hpp"

namespace ledger {

// The instruction kinds of the associated-token-account program that the service builds.
enum class AssociatedTokenAccountInstruction : std::uint8_t {
  Create = 0,
  // Creates the account if it does not exist yet, succeeds if it does.
  CreateIdempotent = 1,
};

// Where `wallet`'s token account for `mint` lives: the program-derived address of the seeds
// wallet, token program, mint under the associated-token-account program (bump dropped).
Pubkey get_associated_token_address_with_program_id(const Pubkey& wallet, const Pubkey& mint,
                                                    const Pubkey& token_program_id);

// The create instruction of the given kind: `funding` pays for the account of `wallet` for `mint`.
// Accounts: funding (signer, writable), the derived address (writable), wallet, mint, the system
// program, the token program.
Instruction build_associated_token_account_instruction(const Pubkey& funding, const Pubkey& wallet,
                                                       const Pubkey& mint, const Pubkey& token_program_id,
                                                       AssociatedTokenAccountInstruction kind);

// build_associated_token_account_instruction of kind CreateIdempotent.
Instruction create_associated_token_account_idempotent(const Pubkey& funding, const Pubkey& wallet,
                                                       const Pubkey& mint, const Pubkey& token_program_id);

}  // namespace ledger
