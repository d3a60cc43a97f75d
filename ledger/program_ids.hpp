#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ledger/pubkey.hpp"

namespace ledger {

// A key written as its base58 text, decoded at compile time: a text that is not the base58 form
// of exactly 32 bytes does not compile.
consteval Pubkey key_from_base58(std::string_view text) {
  constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::array<std::uint8_t, Pubkey::kBytes> bytes{};
  std::size_t leading_ones = 0;
  while (leading_ones < text.size() && text[leading_ones] == '1') ++leading_ones;
  for (const char c : text) {
    const std::size_t digit = alphabet.find(c);
    if (digit == std::string_view::npos) throw "not a base58 character";
    unsigned carry = static_cast<unsigned>(digit);
    for (std::size_t i = Pubkey::kBytes; i-- > 0;) {
      carry += 58u * bytes[i];
      bytes[i] = static_cast<std::uint8_t>(carry);
      carry >>= 8;
    }
    if (carry != 0) throw "value needs more than 32 bytes";
  }
  std::size_t zero_bytes = 0;
  while (zero_bytes < Pubkey::kBytes && bytes[zero_bytes] == 0) ++zero_bytes;
  if (zero_bytes != leading_ones) throw "value is not exactly 32 bytes";
  return Pubkey(bytes);
}

// The programs the service talks to.

// Program of every mint and token account the service touches.
inline constexpr Pubkey kTokenProgramId = key_from_base58("Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf");
// The older token program; a checked transfer accepts it too.
inline constexpr Pubkey kClassicTokenProgramId = key_from_base58("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA");
// Owner of associated token accounts; program of their create instruction.
inline constexpr Pubkey kAssociatedTokenProgramId = key_from_base58("ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL");
// Program of the withdraw instruction; owner of the multichain receiver addresses.
inline constexpr Pubkey kDepositForwarderProgramId = key_from_base58("HvK8TKoqqSKE3PNjpYqkStyc9SeN1oEWgiXWc1poJbKs");
// Owner of the withdrawal-request, operator and chain-configuration accounts.
inline constexpr Pubkey kBridgeProgramId = key_from_base58("brhPfKExpnYDHroomHrk7PNJ4UXJx9SYohCCtd6r8N1");
// Owner of the unified mint map addresses.
inline constexpr Pubkey kUnifiedMintMapProgramId = key_from_base58("MJ2goi336Vk8h4ppo4y5zqZA5d5mYC5u8chmuq15ZQY");
// The all-zero key.
inline constexpr Pubkey kSystemProgramId{};

}  // namespace ledger
