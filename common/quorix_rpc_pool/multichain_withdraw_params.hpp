#pragma once

#include "ledger/pubkey.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace common::quorix_rpc_pool {

// The input of a forwarded withdrawal, filled by deposit processing.
struct MultichainWithdrawParams {
  // The receiver's address on the external chain.
  std::string destination;
  // The destination chain: seed of the operator address and the withdraw's chain id.
  std::uint32_t chain_id = 0;
  // The multichain receiver that holds the deposit: owner of the source token account and seed of
  // the withdrawal-request address.
  ledger::Pubkey receiver;
  ledger::Pubkey mint;
  ledger::Pubkey unified_mint_map;
  // The digest from which `unified_mint_map` was derived.
  std::array<std::uint8_t, 32> unified_mint_map_seed{};
  // Exactly 32 bytes.
  std::vector<std::uint8_t> request_id;
  // The token's address on its origin chain; its first 64 bytes are sent.
  std::string external_token_address;
  std::uint32_t mint_origin_chain_id = 0;
  double factor = 1.0;
};

}  // namespace common::quorix_rpc_pool
