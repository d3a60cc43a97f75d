/*
 * Checks that TokenMetadata::try_from_slice() reads a Borsh record and turns down damaged ones.
 * record() writes two 32-byte keys, three length-prefixed texts and a counted list of text pairs;
 * the tests then read it back whole, cut it, extend it or overwrite bytes in place. Input that
 * ends early gives UnexpectedLength, spare bytes give NotAllBytesRead and malformed text gives
 * InvalidUtf8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/borsh.hpp"
#include "ledger/token_metadata.hpp"

namespace ledger {
namespace {

using Data = std::vector<std::uint8_t>;

void put_text(BorshWriter& w, std::string_view text) {
  w.write_u32(static_cast<std::uint32_t>(text.size()));
  w.write_bytes(bytes_of(text));
}

Data record(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  Data d;
  BorshWriter w(d);
  // Different fill bytes for the two keys make a swap of authority and mint visible.
  w.write_bytes(std::vector<std::uint8_t>(32, 0xA1));
  w.write_bytes(std::vector<std::uint8_t>(32, 0xB2));
  put_text(w, "Wrapped Ether");
  put_text(w, "WETH");
  put_text(w, "https://example.org/weth.json");
  w.write_u32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [k, v] : entries) {
    put_text(w, k);
    put_text(w, v);
  }
  return d;
}

TEST(TokenMetadata, ReadsAWholeRecord) {
  const Data d = record({{"derived_from", "1"}, {"1", "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2"}, {"", ""}});
  const auto m = TokenMetadata::try_from_slice(d);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->authority.bytes()[0], 0xA1);
  EXPECT_EQ(m->mint.bytes()[31], 0xB2);
  EXPECT_EQ(m->name, "Wrapped Ether");
  EXPECT_EQ(m->symbol, "WETH");
  EXPECT_EQ(m->uri, "https://example.org/weth.json");
  ASSERT_EQ(m->entries.size(), 3u);
  EXPECT_EQ(m->entries[0], (std::pair<std::string, std::string>{"derived_from", "1"}));
  EXPECT_EQ(m->entries[1].second, "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2");
  EXPECT_EQ(m->entries[2], (std::pair<std::string, std::string>{"", ""}));
}

TEST(TokenMetadata, MustFillItsInputExactly) {
  Data d = record({{"derived_from", "7"}});
  // One spare byte is enough to fail, and removing it makes the same record valid again.
  d.push_back(0);
  EXPECT_EQ(TokenMetadata::try_from_slice(d).error(), BorshError::NotAllBytesRead);
  d.pop_back();
  EXPECT_TRUE(TokenMetadata::try_from_slice(d).has_value());
  // Every shorter prefix runs out of bytes somewhere.
  for (std::size_t n = 0; n < d.size(); ++n) {
    EXPECT_EQ(TokenMetadata::try_from_slice(Bytes(d.data(), n)).error(), BorshError::UnexpectedLength) << n;
  }
}

// Offsets of the declared lengths in a record with one entry: name at 64.
TEST(TokenMetadata, HostileLengthsFailWithoutHugeAllocations) {
  const Data good = record({{"k", "v"}});
  // The sums follow the record: 4 bytes for each length and then the text, 13 for the name, 4 for
  // the symbol and 29 for the uri. That gives offsets 64, 81, 89, 122, 126 and 131, and the record
  // ends at 136.
  const std::size_t name_len = 64;
  const std::size_t symbol_len = name_len + 4 + 13;
  const std::size_t uri_len = symbol_len + 4 + 4;
  const std::size_t count = uri_len + 4 + 29;
  const std::size_t key_len = count + 4;
  const std::size_t value_len = key_len + 4 + 1;
  // Guards the offsets: a change in the size of record() fails here instead of making the cases
  // overwrite the wrong bytes.
  ASSERT_EQ(value_len + 4 + 1, good.size());

  struct Case {
    const char* what;
    std::size_t offset;
    std::uint32_t declared;
    BorshError want;
  };
  // The symbol case declares 52 bytes where 136 - 81 - 4 = 51 remain.
  const Case cases[] = {
      {"name of 4 GiB", name_len, 0xFFFFFFFF, BorshError::UnexpectedLength},
      {"name of 1 MiB + 1", name_len, (1u << 20) + 1, BorshError::UnexpectedLength},
      {"symbol one byte past the end", symbol_len, static_cast<std::uint32_t>(good.size() - symbol_len - 4 + 1),
       BorshError::UnexpectedLength},
      {"uri of 2^31", uri_len, 0x80000000, BorshError::UnexpectedLength},
      {"entry count of 2^32 - 1", count, 0xFFFFFFFF, BorshError::UnexpectedLength},
      {"entry count of 86", count, 86, BorshError::UnexpectedLength},
      {"entry count of 0 leaves the entry unread", count, 0, BorshError::NotAllBytesRead},
      {"entry key of 4 GiB", key_len, 0xFFFFFFFF, BorshError::UnexpectedLength},
      {"entry value of 2", value_len, 2, BorshError::UnexpectedLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Data d = good;
    // Writes the declared length little-endian over the four bytes at the offset and leaves the
    // rest alone, so 86 becomes 56 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) d[c.offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.declared >> (8 * i));
    EXPECT_EQ(TokenMetadata::try_from_slice(d).error(), c.want);
  }
}

TEST(TokenMetadata, TextsMustBeUtf8) {
  Data d = record({{"derived_from", "7"}});
  d[64 + 4] = 0xFF;  // first byte of the name
  EXPECT_EQ(TokenMetadata::try_from_slice(d).error(), BorshError::InvalidUtf8);
  Data value = record({{"derived_from", "7"}});
  // The length still says one byte, so the text is complete and just its content is at fault: 0xC0
  // never occurs in UTF-8.
  value.back() = 0xC0;
  EXPECT_EQ(TokenMetadata::try_from_slice(value).error(), BorshError::InvalidUtf8);
}

}  // namespace
}  // namespace ledger
