/*
 * Turns a deposit or an old request into the record that the withdraw instructions are crafted
 * from. The request id is derived first, by hashing alone, and passed to `build_withdraw_params`,
 * which resolves the mint's origin, reads the receiver's balance and fills the record. The hash of
 * the destination chain's token address links the steps, as it both selects the unified mint map
 * and travels in the record as its seed. No state is kept between calls, so equal inputs give
 * equal ids.
 */
#include "caldreth/processors/withdrawal_builder.hpp"

#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/debug_form.hpp"
#include "ledger/sha256_hasher.hpp"
#include "platform/log/log.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace caldreth {
namespace {

namespace qrp = common::quorix_rpc_pool;

constexpr std::string_view kTarget = "caldreth::processors::withdrawal_builder";
// The withdraw instruction carries at most this many bytes of the origin token address.
constexpr std::size_t kExternalTokenAddressBytes = 64;

// ["k1", "k2"]
std::string debug_keys(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ", ";
    ledger::append_debug_quoted(out, entries[i].first);
  }
  out += ']';
  return out;
}

// [("k1", "v1"), ("k2", "v2")]
std::string debug_entries(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ", ";
    out += '(';
    ledger::append_debug_quoted(out, entries[i].first);
    out += ", ";
    ledger::append_debug_quoted(out, entries[i].second);
    out += ')';
  }
  out += ']';
  return out;
}

// The domains of the two kinds of request id (the NUL ends each text), so that no deposit's id is
// ever a replacement's.
constexpr std::string_view kDepositRequestDomain{"caldreth deposit request\0", 25};
// The length is given because a string_view built from the literal alone would stop at the NUL and
// drop it. Here 28 characters and the NUL make 29, so a change to the text needs a new count.
constexpr std::string_view kReprocessingRequestDomain{"caldreth reprocessed request\0", 29};

// The first 16 bytes of `digest` as a version-4 UUID (variant 10xx) in lowercase hexadecimal
// without hyphens.
std::string uuid_form(const ledger::Hash& digest) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(digest.to_bytes().begin(), bytes.size(), bytes.begin());
  // Two fixed fields overwrite six bits and leave 122 from the digest. For example, 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

platform::Error mint_resolution_failed(const ledger::Pubkey& mint, std::string reason) {
  return WithdrawalBuilderError{WithdrawalBuilderError::Kind::MintResolutionFailed, mint.to_string(),
                                std::move(reason)}
      .to_error();
}

}  // namespace

std::string WithdrawalBuilderError::display() const {
  if (kind == Kind::MintResolutionFailed) return fmt::format("Mint origin resolution failed for {}: {}", account, reason);
  return fmt::format("Failed to fetch token balance for {}: {}", account, reason);
}

std::string WithdrawalBuilderError::debug() const {
  std::string out = kind == Kind::MintResolutionFailed ? "MintResolutionFailed { mint: " : "BalanceFetchFailed { ata: ";
  ledger::append_debug_quoted(out, account);
  out += ", reason: ";
  ledger::append_debug_quoted(out, reason);
  out += " }";
  return out;
}

platform::Error WithdrawalBuilderError::to_error() const { return platform::Error::typed(*this, display()); }

// Hashes the domain, the length of the transaction id, its text and the receiver key, in that
// order. Changing the order, the domain or the encoding would give a rerun another id and so
// another request address, and the ledger would no longer recognise the withdrawal as already
// made.
std::string deposit_request_id(std::string_view quorix_tx_id, const ledger::Pubkey& receiver) {
  // The text's length first, so that no other pair of inputs hashes the same bytes.
  std::array<std::uint8_t, 8> length{};
  // Writes the length as eight bytes, lowest first, whatever the platform's byte order: 300
  // becomes 2C 01 and six zero bytes. The cast to 64 bits comes before the shift because shifts go
  // up to 56, too far for a narrower size_t.
  for (std::size_t i = 0; i < length.size(); ++i) {
    length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(quorix_tx_id.size()) >> (8 * i));
  }
  const auto key = receiver.to_bytes();
  return uuid_form(ledger::hashv({ledger::bytes_of(kDepositRequestDomain), length, ledger::bytes_of(quorix_tx_id), key}));
}

// Needs no length prefix, since the key has a fixed size and is the only input after the domain.
// Replacing the same old request again gives the same id, so the replacement too can be opened
// once only.
std::string reprocessing_request_id(const ledger::Pubkey& old_request) {
  const auto key = old_request.to_bytes();
  return uuid_form(ledger::hashv({ledger::bytes_of(kReprocessingRequestDomain), key}));
}

// Reads the ledger once, for the mint account; the metadata is decoded from those bytes and the
// map's address is computed from the chain id and the hash.
boost::asio::awaitable<std::expected<MintOrigin, platform::Error>> resolve_mint_origin(
    const qrp::QuorixRpcPool& pool, ledger::Pubkey mint, std::uint32_t target_chain_id) {
  LOG_INFO(kTarget, "Resolving mint origin", field("mint", mint), field("chain_id", target_chain_id));

  auto data = co_await pool.get_account_data(mint);
  if (!data) {
    co_return std::unexpected(
        mint_resolution_failed(mint, "could not fetch mint account data: " + data.error().to_string()));
  }
  const std::string mint_text = mint.to_string();
  auto metadata = qrp::QuorixRpcPool::try_deserialize_token_metadata(*data, mint_text);
  if (!metadata) {
    co_return std::unexpected(
        mint_resolution_failed(mint, "could not decode token metadata: " + metadata.error().to_string()));
  }

  MintOrigin origin;
  // A cut inside a character leaves an incomplete sequence, which becomes U+FFFD.
  const std::string_view origin_address = metadata->origin_token_address;
  // The cut counts bytes, not characters, and `substr` accepts a shorter text, so an address under
  // 64 bytes is taken whole.
  origin.external_token_address = platform::utf8_lossy(origin_address.substr(0, kExternalTokenAddressBytes));
  origin.mint_origin_chain_id = metadata->origin_chain_id;
  const std::string metadata_keys = debug_keys(metadata->entries);
  const std::string metadata_entries = debug_entries(metadata->entries);
  LOG_INFO(kTarget, "Loaded mint metadata for withdrawal resolution", field("mint", mint),
           field("target_chain_id", target_chain_id), field("mint_origin_chain_id", origin.mint_origin_chain_id),
           field("external_token_address", origin.external_token_address), field("metadata_keys", metadata_keys),
           field("metadata_entries", metadata_entries));

  const std::string chain_key = fmt::format("{}", target_chain_id);
  // Keys are compared as exact text, so chain id 10 matches "10" but not "010". If a key occurs
  // twice, the first entry wins.
  const auto entry = std::find_if(metadata->entries.begin(), metadata->entries.end(),
                                  [&](const auto& e) { return e.first == chain_key; });
  if (entry == metadata->entries.end()) {
    LOG_WARN(kTarget, "Target chain token address missing from mint metadata", field("mint", mint),
             field("target_chain_id", target_chain_id), field("mint_origin_chain_id", origin.mint_origin_chain_id),
             field("external_token_address", origin.external_token_address), field("metadata_keys", metadata_keys),
             field("metadata_entries", metadata_entries));
    co_return std::unexpected(platform::Error(
        fmt::format("Chain's USDC token address not found in metadata for chain id: {}", target_chain_id)));
  }

  // The value is hashed as it stands, with no trimming or change of case, so two spellings of one
  // address give different hashes and different mint maps.
  const ledger::Hash digest = ledger::hash(ledger::Bytes(reinterpret_cast<const std::uint8_t*>(entry->second.data()),
                                                         entry->second.size()));
  origin.target_token_address_hash = digest.to_bytes();
  origin.unified_mint_map = qrp::QuorixRpcPool::get_unified_mint_map_pda(target_chain_id, origin.target_token_address_hash);
  LOG_INFO(kTarget, "Resolved mint origin", field("mint", mint), field("target_chain_id", target_chain_id),
           field("mint_origin_chain_id", origin.mint_origin_chain_id),
           field("external_token_address", origin.external_token_address),
           field("unified_mint_map", origin.unified_mint_map));
  co_return origin;
}

// The origin is resolved before the balance is read, so a mint that cannot be resolved fails
// without that second read.
boost::asio::awaitable<std::expected<qrp::MultichainWithdrawParams, platform::Error>> build_withdraw_params(
    const qrp::QuorixRpcPool& pool, ledger::Pubkey receiver, std::string destination_address, ledger::Pubkey mint,
    std::uint32_t chain_id, std::string request_id, double float_param) {
  auto origin = co_await resolve_mint_origin(pool, mint, chain_id);
  if (!origin) co_return std::unexpected(std::move(origin.error()));

  const ledger::Pubkey receiver_ata = qrp::QuorixRpcPool::get_associated_token_address(receiver, mint);
  auto balance = co_await pool.get_token_account_balance(receiver_ata);
  if (!balance) {
    co_return std::unexpected(WithdrawalBuilderError{WithdrawalBuilderError::Kind::BalanceFetchFailed,
                                                     receiver_ata.to_string(), balance.error().to_string()}
                                  .to_error());
  }
  LOG_INFO(kTarget, "Receiver token account balance", field("receiver", receiver), field("receiver_ata", receiver_ata),
           field("balance", balance->to_string()));
  // A zero balance is logged and the record is still built, so a caller that must not send an
  // empty withdrawal cannot take a returned record as proof of funds.
  if (balance->is_zero()) {
    LOG_WARN(kTarget, "Zero balance — funds may not have arrived yet or were already withdrawn",
             field("receiver", receiver), field("receiver_ata", receiver_ata));
  }

  qrp::MultichainWithdrawParams params;
  params.destination = std::move(destination_address);
  params.chain_id = chain_id;
  params.receiver = receiver;
  params.mint = mint;
  params.unified_mint_map = origin->unified_mint_map;
  // The seed must be the same hash that the map's address was derived from. Both come from one
  // MintOrigin, so they are to be changed together.
  params.unified_mint_map_seed = origin->target_token_address_hash;
  // The characters themselves are copied, not decoded from hexadecimal: a 32-character id gives 32
  // bytes, not 16. It is copied and not moved because the log line below still reads `request_id`.
  params.request_id.assign(request_id.begin(), request_id.end());
  params.external_token_address = std::move(origin->external_token_address);
  params.mint_origin_chain_id = origin->mint_origin_chain_id;
  params.factor = float_param;
  LOG_INFO(kTarget, "Built withdrawal params", field("receiver", receiver), field("destination", params.destination),
           field("chain_id", chain_id), field("mint", mint), field("unified_mint_map", params.unified_mint_map),
           field("request_id", request_id));
  co_return params;
}

}  // namespace caldreth
