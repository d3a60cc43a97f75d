// The pool's computations: addresses, instructions and the token-metadata reader. None touches the
// network.

#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"

#include "ledger/associated_token_account.hpp"
#include "ledger/deposit_forwarder.hpp"
#include "ledger/fatal.hpp"
#include "ledger/program_ids.hpp"
#include "ledger/token_instruction.hpp"
#include "ledger/token_metadata.hpp"
#include "ledger/token_state.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace common::quorix_rpc_pool {
namespace {

// A view of the characters, not a copy: the text must outlive the result. The callers here pass
// string literals, which do.
ledger::Bytes text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An unsigned 32-bit decimal: an optional "+", then one or more ASCII digits (leading zeros allowed).
std::optional<std::uint32_t> parse_chain_id(std::string_view text) {
  // One sign at most is dropped: "+" alone then fails as empty, and "++1" fails at its second
  // sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit arithmetic cannot overflow however long the text is. "4294967295" passes, while
    // "4294967296" fails on its last digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Returns the first match when a key occurs twice, and null when it is absent. The pointer refers
// into entries, so it is good only while that vector stays unchanged.
const std::string* find_entry(const std::vector<std::pair<std::string, std::string>>& entries, std::string_view key) {
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == key; });
  return it == entries.end() ? nullptr : &it->second;
}

// The token-metadata record starts this far into the extension area (after the metadata-pointer
// entry that precedes it).
constexpr std::size_t kMetadataOffset = 72;

}  // namespace

ledger::Pubkey QuorixRpcPool::get_unified_mint_map_pda(std::uint32_t chain_id, const std::array<std::uint8_t, 32>& seed) {
  std::array<std::uint8_t, 4> chain{};
  // The chain id enters the derivation as four little-endian bytes, whatever the host's byte
  // order: 258 becomes 2, 1, 0, 0. Another width or order would give a different address.
  for (std::size_t i = 0; i < chain.size(); ++i) chain[i] = static_cast<std::uint8_t>(chain_id >> (8 * i));
  return ledger::Pubkey::find_program_address({text_bytes("unified"), chain, seed}, ledger::kUnifiedMintMapProgramId)
      .first;
}

// The token program's id is part of the derivation, so instructions that create or use this
// account must name the same program, as those built below do.
ledger::Pubkey QuorixRpcPool::get_associated_token_address(const ledger::Pubkey& wallet, const ledger::Pubkey& mint) {
  return ledger::get_associated_token_address_with_program_id(wallet, mint, ledger::kTokenProgramId);
}

// Uses the same four-byte little-endian chain id as the unified mint map, but under the bridge
// program and with no further seed, so there is one operator address per chain id.
ledger::Pubkey QuorixRpcPool::get_operator_pda(std::uint32_t chain_id) {
  std::array<std::uint8_t, 4> chain{};
  for (std::size_t i = 0; i < chain.size(); ++i) chain[i] = static_cast<std::uint8_t>(chain_id >> (8 * i));
  return ledger::Pubkey::find_program_address({text_bytes("operator"), chain}, ledger::kBridgeProgramId).first;
}

// The receiver is a seed beside the id, so the same request id gives different addresses for
// different receivers.
ledger::Pubkey QuorixRpcPool::get_withdrawal_request_pda(const ledger::Pubkey& receiver,
                                                         std::span<const std::uint8_t> request_id) {
  return ledger::Pubkey::find_program_address({text_bytes("withdrawal_request"), receiver.to_bytes(), request_id},
                                              ledger::kBridgeProgramId)
      .first;
}

// Pairs the token account's address with the instruction that creates it at the payer's expense.
// The idempotent form also succeeds when the account already exists, so callers need not look
// first.
std::pair<ledger::Pubkey, ledger::Instruction> QuorixRpcPool::craft_ata_with_address(const ledger::Pubkey& wallet,
                                                                                    const ledger::Pubkey& mint) const {
  const ledger::Pubkey address = get_associated_token_address(wallet, mint);
  const ledger::Pubkey payer = get_payer().pubkey();
  return {address, ledger::create_associated_token_account_idempotent(payer, wallet, mint, ledger::kTokenProgramId)};
}

// Unpacks the mint, then reads the metadata from its extension area. The origin token is found in
// two steps through the entries: "derived_from" names a chain id, and the entry whose key is that
// id holds the token's address there. With derived_from = "56", the address is the value under
// "56". A missing or malformed step returns an error of its own.
std::expected<TokenMetadataInfo, platform::Error> QuorixRpcPool::try_deserialize_token_metadata(
    std::span<const std::uint8_t> data, std::string_view mint_address) {
  auto mint = ledger::StateWithExtensions<ledger::Mint>::unpack(data);
  if (!mint) return std::unexpected(platform::Error("Failed to unpack mint data"));
  const ledger::Bytes extensions = mint->extension_data;
  // Guards the subspan below, which must not start past the end: 71 bytes fail here, while 72
  // leave an empty slice for the metadata parser to judge.
  if (extensions.size() < kMetadataOffset) return std::unexpected(platform::Error("Invalid metadata extension data"));
  auto metadata = ledger::TokenMetadata::try_from_slice(extensions.subspan(kMetadataOffset));
  if (!metadata) return std::unexpected(platform::Error("Failed to get metadata"));
  const std::string* derived_from = find_entry(metadata->entries, "derived_from");
  if (derived_from == nullptr) return std::unexpected(platform::Error("Missing 'derived_from' in metadata"));
  const auto origin_chain_id = parse_chain_id(*derived_from);
  if (!origin_chain_id) return std::unexpected(platform::Error("Invalid 'derived_from' value in metadata"));
  // The key is rebuilt from the parsed number and not taken from the text, so "+056" also looks up
  // "56".
  const std::string origin_key = std::to_string(*origin_chain_id);
  const std::string* origin_token_address = find_entry(metadata->entries, origin_key);
  if (origin_token_address == nullptr) {
    return std::unexpected(platform::Error("Missing '" + origin_key + "' in metadata"));
  }

  TokenMetadataInfo info;
  info.mint_address = std::string(mint_address);
  // Copied, not moved: the string belongs to metadata->entries, which is handed to info whole a
  // few lines down and must keep this value.
  info.origin_token_address = *origin_token_address;
  info.name = std::move(metadata->name);
  info.symbol = std::move(metadata->symbol);
  info.uri = std::move(metadata->uri);
  info.entries = std::move(metadata->entries);
  info.supply = mint->base.supply.to_string();
  info.decimals = mint->base.decimals;
  if (mint->base.mint_authority) info.mint_authority = mint->base.mint_authority->to_string();
  if (mint->base.freeze_authority) info.freeze_authority = mint->base.freeze_authority->to_string();
  info.origin_chain_id = *origin_chain_id;
  return info;
}

// Builds the two instructions that pay a USDC subsidy, and returns them with the mint's text and
// the amount. Without a subsidy payer the result is nullopt, which means no subsidy and not an
// error.
std::optional<std::tuple<std::vector<ledger::Instruction>, std::string, std::uint64_t>>
QuorixRpcPool::craft_usdc_subsidy_instructions(const ledger::Pubkey& recipient, std::uint64_t amount) const {
  const ledger::Keypair* subsidy_payer = get_subsidy_payer();
  if (subsidy_payer == nullptr) return std::nullopt;
  const ledger::Pubkey payer = get_payer().pubkey();
  const ledger::Pubkey subsidy = subsidy_payer->pubkey();
  const ledger::Pubkey source = *get_subsidy_payer_usdc_account();
  const ledger::Pubkey destination = get_associated_token_address(recipient, kUsdcMint);

  std::vector<ledger::Instruction> instructions;
  instructions.reserve(2);
  // Creation comes first so that the destination exists when the transfer runs. The ordinary payer
  // funds the account, while the tokens leave the subsidy payer's account under that key's
  // authority, so two different signers may be involved.
  instructions.push_back(
      ledger::create_associated_token_account_idempotent(payer, recipient, kUsdcMint, ledger::kTokenProgramId));
  // The checked transfer carries mint and decimals, and the token program refuses it if they do
  // not match the accounts. The amount is in the token's smallest units.
  auto transfer = ledger::transfer_checked(ledger::kTokenProgramId, source, kUsdcMint, destination, subsidy, {},
                                           ledger::U256(amount), kUsdcDecimals);
  if (!transfer) ledger::fatal("Failed to create transfer instruction");
  instructions.push_back(std::move(*transfer));
  return std::tuple{std::move(instructions), std::string(kUsdcMintText), amount};
}

// Builds the creation of the withdrawal request's token account and the withdraw instruction that
// uses it, and returns them with the request's address. The request id has to be exactly 32 bytes.
std::pair<std::vector<ledger::Instruction>, ledger::Pubkey> QuorixRpcPool::craft_multichain_withdraw_instructions(
    const MultichainWithdrawParams& params) const {
  const ledger::Pubkey payer = get_payer().pubkey();
  const ledger::Pubkey operator_key = get_operator_pda(params.chain_id);
  const ledger::Pubkey receiver_ata = get_associated_token_address(params.receiver, params.mint);
  // The id is a seed here, so an id longer than a seed may be stops in the derivation, before
  // its own length check.
  const ledger::Pubkey withdrawal_request = get_withdrawal_request_pda(params.receiver, params.request_id);
  // The owner of this token account is the derived request address, not the receiver. The
  // receiver's own account is only passed along below; no instruction here creates it.
  auto [withdrawal_request_ata, create] = craft_ata_with_address(withdrawal_request, params.mint);
  // Must stay ahead of the memcpy, which copies as many bytes as the id has. A 20-byte id gets
  // through the derivation above and is stopped here.
  if (params.request_id.size() != 32) ledger::fatal("request_id must be 32 bytes");

  ledger::WithdrawIx args;
  std::memcpy(args.request_id.data(), params.request_id.data(), args.request_id.size());
  args.mint_origin_chain_id = params.mint_origin_chain_id;
  args.external_token_address = ledger::WithdrawIx::pad_external_token_address(params.external_token_address);
  args.unified_mint_map_seed = params.unified_mint_map_seed;
  args.factor = params.factor;

  std::vector<ledger::Instruction> instructions;
  instructions.reserve(2);
  // The order is the execution order: the withdraw instruction names this account, so its creation
  // has to come first.
  instructions.push_back(std::move(create));
  instructions.push_back(ledger::withdraw(ledger::kDepositForwarderProgramId, payer, withdrawal_request,
                                          params.unified_mint_map, params.mint, receiver_ata, withdrawal_request_ata,
                                          operator_key, ledger::kTokenProgramId, params.destination, params.chain_id,
                                          ledger::kBridgeProgramId, args));
  return {std::move(instructions), withdrawal_request};
}

}  // namespace common::quorix_rpc_pool
