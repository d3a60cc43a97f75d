#pragma once

#include <cstdint>
#include <vector>

#include "ledger/pubkey.hpp"

namespace ledger {

// One account entry of an instruction.
struct AccountRef {
  Pubkey pubkey;
  bool is_signer = false;
  bool is_writable = false;

  bool operator==(const AccountRef&) const = default;
};

// A call of a program: its id, the accounts it touches in the order the program expects (a key may
// appear more than once), and opaque data.
struct Instruction {
  Pubkey program_id;
  std::vector<AccountRef> accounts;
  std::vector<std::uint8_t> data;

  bool operator==(const Instruction&) const = default;
};

}  // namespace ledger
