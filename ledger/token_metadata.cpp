/*
 * Decodes a metadata record in one forward pass over a single reader, so the order of the reads is
 * the byte layout and the first failed read ends the decode with its own error.
 */
#include "ledger/token_metadata.hpp"

namespace ledger {
namespace {

using Entry = std::pair<std::string, std::string>;

std::expected<Entry, BorshError> read_entry(BorshReader& r) {
  auto key = r.read_string();
  if (!key) return std::unexpected(key.error());
  auto value = r.read_string();
  if (!value) return std::unexpected(value.error());
  return Entry{std::move(*key), std::move(*value)};
}

}  // namespace

std::expected<TokenMetadata, BorshError> TokenMetadata::try_from_slice(Bytes data) {
  BorshReader r(data);
  TokenMetadata m;
  const auto authority = r.read_array<Pubkey::kBytes>();
  if (!authority) return std::unexpected(authority.error());
  m.authority = Pubkey(*authority);
  const auto mint = r.read_array<Pubkey::kBytes>();
  if (!mint) return std::unexpected(mint.error());
  m.mint = Pubkey(*mint);
  // The list order is the wire order. Swapping two entries would still decode without an error,
  // but would put the texts into the wrong members.
  for (std::string* text : {&m.name, &m.symbol, &m.uri}) {
    auto read = r.read_string();
    if (!read) return std::unexpected(read.error());
    *text = std::move(*read);
  }
  // An entry is at least its two 4-byte lengths.
  auto entries = r.read_vec<Entry>(read_entry, 8);
  if (!entries) return std::unexpected(entries.error());
  m.entries = std::move(*entries);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return m;
}

}  // namespace ledger
