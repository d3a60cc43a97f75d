/*
 * Derives the address of a wallet's token account for a mint and builds the instruction that
 * creates it. The builder runs the same derivation itself, so callers pass the wallet, not the
 * derived address.
 */
#include "ledger/associated_token_account.hpp"

#include "ledger/program_ids.hpp"

namespace ledger {

Pubkey get_associated_token_address_with_program_id(const Pubkey& wallet, const Pubkey& mint,
                                                    const Pubkey& token_program_id) {
  // Seed order is part of the result: swapping two seeds yields another address. With the token
  // program among them, one wallet and mint get a different address under each token program.
  return Pubkey::find_program_address({wallet.bytes(), token_program_id.bytes(), mint.bytes()},
                                      kAssociatedTokenProgramId)
      .first;
}

Instruction build_associated_token_account_instruction(const Pubkey& funding, const Pubkey& wallet,
                                                       const Pubkey& mint, const Pubkey& token_program_id,
                                                       AssociatedTokenAccountInstruction kind) {
  Instruction ix;
  ix.program_id = kAssociatedTokenProgramId;
  // The program reads accounts by position, so keep this order; the flags are signer, then
  // writable.
  ix.accounts = {
      {funding, true, true},
      {get_associated_token_address_with_program_id(wallet, mint, token_program_id), false, true},
      {wallet, false, false},
      {mint, false, false},
      {kSystemProgramId, false, false},
      {token_program_id, false, false},
  };
  // One byte of data, the kind's value: CreateIdempotent gives {1}.
  ix.data = {static_cast<std::uint8_t>(kind)};
  return ix;
}

Instruction create_associated_token_account_idempotent(const Pubkey& funding, const Pubkey& wallet,
                                                       const Pubkey& mint, const Pubkey& token_program_id) {
  return build_associated_token_account_instruction(funding, wallet, mint, token_program_id,
                                                    AssociatedTokenAccountInstruction::CreateIdempotent);
}

}  // namespace ledger
