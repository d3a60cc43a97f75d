#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "ledger/borsh.hpp"
#include "ledger/instruction.hpp"
#include "ledger/pubkey.hpp"

namespace ledger {

// The arguments of the deposit forwarder's withdraw instruction: 140 bytes of Borsh, all members
// of fixed width.
struct WithdrawIx {
  static constexpr std::size_t kEncodedLen = 140;
  static constexpr std::size_t kExternalTokenAddressLen = 64;

  // The withdrawal request id (the service's ids are 32 ASCII characters).
  std::array<std::uint8_t, 32> request_id{};
  // The chain on which the withdrawn token originates.
  std::uint32_t mint_origin_chain_id = 0;
  // The token's address text on its origin chain, cut at 64 bytes and zero-filled to 64.
  std::array<std::uint8_t, kExternalTokenAddressLen> external_token_address{};
  // The digest from which the unified mint map address was derived.
  std::array<std::uint8_t, 32> unified_mint_map_seed{};
  // The service always passes 1.0; a NaN cannot be encoded.
  double factor = 1.0;

  // The first 64 bytes of `text`, then zero bytes up to 64.
  static std::array<std::uint8_t, kExternalTokenAddressLen> pad_external_token_address(std::string_view text);

  // Appends the 140 bytes to `out`; NanFloat ("For portability reasons we do not allow to
  // serialize NaNs.") for a NaN factor, with nothing appended.
  std::expected<void, BorshError> serialize(std::vector<std::uint8_t>& out) const;

  bool operator==(const WithdrawIx&) const = default;
};

// The forwarder's instruction tag of withdraw.
inline constexpr std::uint8_t kWithdrawTag = 1;

// The multichain receiver address of an external destination: the program-derived address, under
// the forwarder `program_id`, of the seeds "multichain", the SHA-256 of the destination text
// zero-padded (or cut) to 128 bytes, and the chain id as 4 bytes little-endian.
Pubkey find_multichain_receiver_address(const Pubkey& program_id, std::string_view destination,
                                        std::uint32_t chain_id);

// The withdraw instruction: data is the tag and the encoded `args` (141 bytes); accounts are, in
// order, payer (signer, writable), withdrawal_request (writable), unified_mint_map, mint,
// receiver_ata (writable), withdrawal_request_ata (writable), operator_key, token_program, the
// system program, the multichain receiver of `destination` and `chain_id` (writable), and
// bridge_program. `args.factor` must not be NaN: that is a broken caller contract and stops the
// process with the encoder's message.
Instruction withdraw(const Pubkey& program_id, const Pubkey& payer, const Pubkey& withdrawal_request,
                     const Pubkey& unified_mint_map, const Pubkey& mint, const Pubkey& receiver_ata,
                     const Pubkey& withdrawal_request_ata, const Pubkey& operator_key, const Pubkey& token_program,
                     std::string_view destination, std::uint32_t chain_id, const Pubkey& bridge_program,
                     const WithdrawIx& args);

}  // namespace ledger
