/*
 * Checks how a deposit record is read from bytes and how status bytes map to request states. A
 * helper writes a full record field by field, and the tests then read it whole, with extra bytes
 * behind it, cut at each length, or with damaged text lengths. The record is read from the front
 * of the input, and what follows it stays available to the caller.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "ledger/borsh.hpp"
#include "ledger/bridge.hpp"

namespace ledger {
namespace {

using Data = std::vector<std::uint8_t>;

// A text is a four-byte length, counted in bytes, followed by the bytes without a terminator.
void put_text(BorshWriter& w, std::string_view text) {
  w.write_u32(static_cast<std::uint32_t>(text.size()));
  w.write_bytes(bytes_of(text));
}

// The deposit arguments as the bridge encodes them.
Data deposit_args(std::string_view mint_origin, std::string_view source_tx) {
  Data d;
  BorshWriter w(d);
  w.write_bytes(Data(32, 0x01));
  put_text(w, mint_origin);
  w.write_bytes(Data(32, 0x03));
  // The 256-bit amount is little-endian: bytes 0 to 15 are the low half and bytes 16 to 31 the
  // high half.
  Data amount(32, 0);
  amount[0] = 0x40;  // low half: 0x40 + 0x42 << 8
  amount[1] = 0x42;
  amount[16] = 2;  // high half: 2
  w.write_bytes(amount);
  w.write_u32(0x00010001);
  put_text(w, source_tx);
  w.write_bytes(Data(32, 0x07));
  w.write_bytes(Data(64, 0x08));
  w.write_bytes(Data(32, 0x09));
  return d;
}

TEST(Deposit, ReadsTheNineMembers) {
  const Data d = deposit_args("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48", "0xfeed");
  BorshReader r(d);
  const auto deposit = Deposit::deserialize_reader(r);
  ASSERT_TRUE(deposit.has_value());
  EXPECT_EQ(deposit->mint_origin_address, "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48");
  // 0x40 + (0x42 << 8) is 0x4240, or 16960, so the amount is 2 * 2^128 + 16960.
  EXPECT_EQ(deposit->amount, U256::from_halves(0x4240, 2));
  EXPECT_EQ(deposit->amount.to_string(), "680564733841876926926749214863536439872");
  EXPECT_EQ(deposit->source_chain_id, 65537u);
  EXPECT_EQ(deposit->source_tx_id, "0xfeed");
  // The fill byte of each opaque field is its position in the record, so fields read in the wrong
  // order would show here.
  EXPECT_EQ(deposit->opaque_1[0], 0x01);
  EXPECT_EQ(deposit->opaque_3[31], 0x03);
  EXPECT_EQ(deposit->opaque_7[0], 0x07);
  EXPECT_EQ(deposit->opaque_8[63], 0x08);
  EXPECT_EQ(deposit->opaque_9[31], 0x09);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Deposit, TrailingBytesAreLeftUnread) {
  Data d = deposit_args("m", "t");
  const std::size_t record = d.size();
  d.insert(d.end(), {0xDE, 0xAD});
  BorshReader r(d);
  ASSERT_TRUE(Deposit::deserialize_reader(r).has_value());
  EXPECT_EQ(r.remaining(), 2u);
  // The unread part must start exactly where the record ends, in the caller's own buffer.
  EXPECT_EQ(r.rest().data(), d.data() + record);
}

TEST(Deposit, ShortOrHostileInput) {
  const Data good = deposit_args("mint", "tx");
  // Cuts the record at each length from 0 to one byte short, so each field is met by an input that
  // ends too early.
  for (std::size_t n = 0; n < good.size(); ++n) {
    BorshReader r(Bytes(good.data(), n));
    EXPECT_EQ(Deposit::deserialize_reader(r).error(), BorshError::UnexpectedLength) << n;
  }
  struct Case {
    const char* what;
    std::size_t offset;  // of a declared text length
    std::uint32_t declared;
  };
  // The first length follows the 32-byte field. The second comes after that field, the length and
  // four bytes of "mint", two more 32-byte fields and the chain id, at offset 108. Taking 36 from
  // the size leaves the bytes behind the first length; one more is just too many.
  const Case cases[] = {
      {"first text of 4 GiB", 32, 0xFFFFFFFF},
      {"first text one past the end", 32, static_cast<std::uint32_t>(good.size() - 36 + 1)},
      {"second text of 2^31", 32 + 4 + 4 + 32 + 32 + 4, 0x80000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Data d = good;
    // Overwrites the four length bytes in place, lowest byte first.
    for (int i = 0; i < 4; ++i) d[c.offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.declared >> (8 * i));
    BorshReader r(d);
    EXPECT_EQ(Deposit::deserialize_reader(r).error(), BorshError::UnexpectedLength);
  }
  Data bad_text = good;
  // Offset 36 is the first byte of "mint": 32 bytes of the first field plus its 4-byte length.
  bad_text[36] = 0xFF;
  BorshReader r(bad_text);
  EXPECT_EQ(Deposit::deserialize_reader(r).error(), BorshError::InvalidUtf8);
}

TEST(RequestStatus, BytesAndNames) {
  struct Case {
    std::uint8_t byte;
    const char* name;
  };
  const Case cases[] = {{0, "Pending"}, {1, "Completed"}, {2, "Claimed"}, {3, "Failed"}};
  for (const auto& c : cases) {
    const auto status = request_status_from_byte(c.byte);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(fmt::format("{:?}", *status), c.name);
    EXPECT_EQ(fmt::format("{}", *status), c.name);
    EXPECT_EQ(static_cast<std::uint8_t>(*status), c.byte);
  }
  // 4 is the first byte past the known states; it gives no value instead of a default state.
  EXPECT_EQ(request_status_from_byte(4), std::nullopt);
  EXPECT_EQ(request_status_from_byte(255), std::nullopt);
}

}  // namespace
}  // namespace ledger
