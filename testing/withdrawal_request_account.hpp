#pragma once

#include "common/bridge_withdrawal_request_pda.hpp"
#include "ledger/pubkey.hpp"
#include "ledger/u256.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace testing {

// A bridge withdrawal-request account as the ledger node double serves it and as tests build
// them. Texts are copied byte for byte (they may hold any bytes, NULs and invalid UTF-8 included)
// and padded with NULs; the uninterpreted bytes are zero.
struct WithdrawalRequestAccount {
  std::uint8_t kind = common::withdrawal_request_layout::kAccountKind;
  std::uint8_t status = 0;
  ledger::Pubkey user;
  std::uint32_t external_chain_id = 0;
  std::string ext_chain_withdraw_or_claim_tx_hash;
  std::int64_t valid_till = 0;
  std::int64_t created_at = 0;
  std::string request_id;
  ledger::Pubkey payer;
  ledger::Pubkey unified_mint_map;
  ledger::Pubkey mint;
  std::string external_token_address;
  std::string destination_address;
  ledger::U256 amount;
  ledger::U256 fee;
  ledger::U256 nett_amount;

  // The 672 bytes. A text longer than its field is a mistake in the test: std::invalid_argument.
  std::array<std::uint8_t, common::withdrawal_request_layout::kSize> encode() const;
};

}  // namespace testing
