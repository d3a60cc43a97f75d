/*
 * Builds the forwarder program's withdraw call from plain keys, a destination text and the
 * argument struct. The external receiver takes no key from the caller: its address is derived from
 * the destination and chain id while the account list is filled. The arguments are then encoded
 * straight behind the tag byte in the same data buffer, so an encoding failure ends the process
 * instead of returning a half-built instruction.
 */
#include "ledger/deposit_forwarder.hpp"

#include <algorithm>
#include <cmath>

#include "ledger/fatal.hpp"
#include "ledger/program_ids.hpp"
#include "ledger/sha256_hasher.hpp"

namespace ledger {
namespace {

constexpr std::size_t kDestinationSeedLen = 128;

}  // namespace

std::array<std::uint8_t, WithdrawIx::kExternalTokenAddressLen> WithdrawIx::pad_external_token_address(
    std::string_view text) {
  std::array<std::uint8_t, kExternalTokenAddressLen> out{};
  // The cut bounds the copy below to the array; a 42-character text leaves 22 zero bytes.
  const Bytes bytes = bytes_of(text.substr(0, kExternalTokenAddressLen));
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::expected<void, BorshError> WithdrawIx::serialize(std::vector<std::uint8_t>& out) const {
  // Refused before anything is written, so a failure leaves `out` as it was.
  if (std::isnan(factor)) return std::unexpected(BorshError::NanFloat);
  // The order of writes is the wire layout: 32 + 4 + 64 + 32 + 8 = 140 bytes, which kEncodedLen
  // must match.
  BorshWriter w(out);
  w.write_bytes(request_id);
  w.write_u32(mint_origin_chain_id);
  w.write_bytes(external_token_address);
  w.write_bytes(unified_mint_map_seed);
  return w.write_f64(factor);
}

Pubkey find_multichain_receiver_address(const Pubkey& program_id, std::string_view destination,
                                        std::uint32_t chain_id) {
  // The whole padded buffer is hashed, not just the text.
  std::array<std::uint8_t, kDestinationSeedLen> padded{};
  const Bytes text = bytes_of(destination.substr(0, kDestinationSeedLen));
  std::copy(text.begin(), text.end(), padded.begin());
  const Hash digest = hash(padded);
  // Shifting fixes the byte order whatever the host: chain id 258 gives 2, 1, 0, 0.
  const std::uint8_t chain[4] = {static_cast<std::uint8_t>(chain_id), static_cast<std::uint8_t>(chain_id >> 8),
                                 static_cast<std::uint8_t>(chain_id >> 16), static_cast<std::uint8_t>(chain_id >> 24)};
  // A seed may hold at most 32 bytes, which the digest meets for a destination of any length. Seed
  // order matters: swapping two seeds gives another address.
  return Pubkey::find_program_address({bytes_of("multichain"), digest.bytes(), chain}, program_id).first;
}

Instruction withdraw(const Pubkey& program_id, const Pubkey& payer, const Pubkey& withdrawal_request,
                     const Pubkey& unified_mint_map, const Pubkey& mint, const Pubkey& receiver_ata,
                     const Pubkey& withdrawal_request_ata, const Pubkey& operator_key, const Pubkey& token_program,
                     std::string_view destination, std::uint32_t chain_id, const Pubkey& bridge_program,
                     const WithdrawIx& args) {
  Instruction ix;
  ix.program_id = program_id;
  // The flags after each key are signer, then writable. The program finds accounts by position, so
  // entries must not be reordered.
  ix.accounts = {
      {payer, true, true},
      {withdrawal_request, false, true},
      {unified_mint_map, false, false},
      {mint, false, false},
      {receiver_ata, false, true},
      {withdrawal_request_ata, false, true},
      {operator_key, false, false},
      {token_program, false, false},
      {kSystemProgramId, false, false},
      {find_multichain_receiver_address(program_id, destination, chain_id), false, true},
      {bridge_program, false, false},
  };
  ix.data.reserve(1 + WithdrawIx::kEncodedLen);
  ix.data.push_back(kWithdrawTag);
  if (auto encoded = args.serialize(ix.data); !encoded) fatal(display_text(encoded.error()));
  return ix;
}

}  // namespace ledger
