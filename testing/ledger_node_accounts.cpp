/*
 * Builds the raw bytes of mint, token and bridge configuration accounts and derives bridge and
 * token addresses, so that tests can place accounts in a node without running a program. The
 * builders append fields in order through the small put helpers or write at fixed offsets, with
 * integers little-endian. Nothing here keeps state: the same inputs give the same bytes. Field
 * order and widths are the contract with the code that unpacks these accounts, so widening one
 * field moves those after it.
 */
#include "testing/ledger_node_accounts.hpp"

#include <algorithm>
#include <array>

#include "ledger/associated_token_account.hpp"
#include "ledger/bytes.hpp"
#include "ledger/program_ids.hpp"

namespace testing {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low byte first: 0x01020304 is written as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A four-byte length, then the bytes without a terminator, so "abc" takes seven bytes.
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  put_bytes(out, ledger::bytes_of(text));
}

// Takes 36 bytes with or without a key: a four-byte tag of 1 or 0, then the key or a default one.
// The fixed width keeps later offsets constant.
void put_optional_key(std::vector<std::uint8_t>& out, const std::optional<ledger::Pubkey>& key) {
  put_u32(out, key ? 1 : 0);
  put_bytes(out, key ? key->bytes() : ledger::Pubkey().bytes());
}

std::vector<std::uint8_t> metadata_record(const ledger::TokenMetadata& m) {
  std::vector<std::uint8_t> out;
  put_bytes(out, m.authority.bytes());
  put_bytes(out, m.mint.bytes());
  put_text(out, m.name);
  put_text(out, m.symbol);
  put_text(out, m.uri);
  // The pair count goes first because the record has no end mark.
  put_u32(out, static_cast<std::uint32_t>(m.entries.size()));
  for (const auto& [key, value] : m.entries) {
    put_text(out, key);
    put_text(out, value);
  }
  return out;
}

}  // namespace

LedgerAccount program_account(const ledger::Pubkey& owner, std::vector<std::uint8_t> data, std::uint64_t lamports) {
  LedgerAccount account;
  account.lamports = lamports;
  account.data = std::move(data);
  account.owner = owner;
  return account;
}

std::vector<std::uint8_t> mint_data(const ledger::Pubkey& mint, const MintSpec& spec) {
  std::vector<std::uint8_t> out;
  put_optional_key(out, spec.mint_authority);
  put_bytes(out, spec.supply.to_le_bytes());
  out.push_back(spec.decimals);
  out.push_back(1);  // initialized
  put_optional_key(out, spec.freeze_authority);
  if (!spec.metadata) return out;

  // The base is 36 + 32 + 1 + 1 + 36 = 106 bytes. Padding it to the token account length puts the
  // type byte where an extended token account has it.
  out.resize(ledger::Account::kLen, 0);
  out.push_back(ledger::Mint::kAccountType);
  put_u16(out, kMetadataPointerExtension);
  // The length of the entry's value: two 32-byte keys.
  put_u16(out, 64);
  put_bytes(out, spec.metadata->authority.bytes());
  put_bytes(out, mint.bytes());
  const auto record = metadata_record(*spec.metadata);
  put_u16(out, kTokenMetadataExtension);
  put_u16(out, static_cast<std::uint16_t>(std::min<std::size_t>(record.size(), 0xFFFF)));
  put_bytes(out, record);
  return out;
}

std::vector<std::uint8_t> token_account_data(const ledger::Pubkey& mint, const ledger::Pubkey& owner,
                                             const ledger::U256& amount, ledger::AccountState state) {
  // The fields add up to 32 + 32 + 32 + 36 + 1 + 4 + 8 + 32 + 36 = 213 bytes.
  std::vector<std::uint8_t> out;
  put_bytes(out, mint.bytes());
  put_bytes(out, owner.bytes());
  put_bytes(out, amount.to_le_bytes());
  put_optional_key(out, std::nullopt);  // delegate
  out.push_back(static_cast<std::uint8_t>(state));
  put_u32(out, 0);  // is_native: absent
  out.resize(out.size() + 8, 0);
  put_bytes(out, ledger::U256().to_le_bytes());  // delegated_amount
  put_optional_key(out, std::nullopt);            // close_authority
  return out;
}

std::vector<std::uint8_t> chain_config_data(std::uint32_t chain_id, std::uint16_t withdrawal_fee_cents,
                                            std::uint8_t kind) {
  std::vector<std::uint8_t> out(kChainConfigSize, 0);
  out[0] = 3;
  out[8] = kind;
  // Chain id 258 puts 2 at offset 12 and 1 at offset 13.
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<std::uint8_t>(chain_id >> (8 * i));
  out[84] = static_cast<std::uint8_t>(withdrawal_fee_cents);
  out[85] = static_cast<std::uint8_t>(withdrawal_fee_cents >> 8);
  return out;
}

namespace {

std::array<std::uint8_t, 4> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

}  // namespace

ledger::Pubkey chain_config_address(std::uint32_t chain_id) {
  const auto id = le32(chain_id);
  // Seed order and the id's byte order both decide the address; first drops the rest of the
  // returned pair.
  return ledger::Pubkey::find_program_address({ledger::bytes_of("chain_config"), id}, ledger::kBridgeProgramId).first;
}

ledger::Pubkey operator_address(std::uint32_t chain_id) {
  const auto id = le32(chain_id);
  return ledger::Pubkey::find_program_address({ledger::bytes_of("operator"), id}, ledger::kBridgeProgramId).first;
}

ledger::Pubkey withdrawal_request_address(const ledger::Pubkey& receiver, std::span<const std::uint8_t> request_id) {
  return ledger::Pubkey::find_program_address({ledger::bytes_of("withdrawal_request"), receiver.bytes(), request_id},
                                              ledger::kBridgeProgramId)
      .first;
}

ledger::Pubkey associated_token_address(const ledger::Pubkey& wallet, const ledger::Pubkey& mint) {
  return ledger::get_associated_token_address_with_program_id(wallet, mint, ledger::kTokenProgramId);
}

}  // namespace testing
