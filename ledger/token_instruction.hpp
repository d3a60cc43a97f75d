#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ledger/instruction.hpp"
#include "ledger/program_error.hpp"
#include "ledger/pubkey.hpp"
#include "ledger/u256.hpp"

namespace ledger {

// An instruction of the token program: its tag (0 to 41) and the payload members that tag carries.
// Which members a tag writes, after the tag byte:
//   0, 20                      decimals, key, optional_key
//   1, 5, 9-11, 17, 22, 26-28, 30-34, 36-41   nothing
//   2, 19                      byte
//   3, 4, 7, 8, 23             amount
//   6                          byte, optional_key
//   12-15                      amount, decimals
//   16, 18, 35                 key
//   21, 29                     values (little-endian u16 pairs, no count)
//   24                         text (its bytes, no length)
//   25                         optional_key
// Amounts are 32 bytes little-endian; an optional key is byte 0 (nothing follows) or byte 1 and
// the key. Members a tag does not carry are ignored.
struct TokenInstruction {
  static constexpr std::uint8_t kTransferChecked = 12;
  static constexpr std::uint8_t kMaxTag = 41;

  std::uint8_t tag = 0;
  U256 amount;
  std::uint8_t decimals = 0;
  std::uint8_t byte = 0;
  Pubkey key;
  std::optional<Pubkey> optional_key;
  std::vector<std::uint16_t> values;
  std::string text;

  // The checked transfer: 34 bytes of data (tag 12, the amount, the decimals).
  static TokenInstruction transfer_checked(const U256& amount, std::uint8_t decimals);

  // The instruction data. A tag above 41 is a broken caller contract and stops the process.
  std::vector<std::uint8_t> pack() const;
};

// A checked transfer of `amount` (with the mint's `decimals`) from `source` to `destination`,
// authorised by `authority` alone, or by `signer_pubkeys` when `authority` is a multisignature
// account. IncorrectProgramId unless `token_program_id` is the token program or the classic one.
std::expected<Instruction, ProgramError> transfer_checked(const Pubkey& token_program_id, const Pubkey& source,
                                                          const Pubkey& mint, const Pubkey& destination,
                                                          const Pubkey& authority,
                                                          std::span<const Pubkey> signer_pubkeys, const U256& amount,
                                                          std::uint8_t decimals);

}  // namespace ledger
