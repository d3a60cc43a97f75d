/*
 * Checks how StateWithExtensions unpacks raw token bytes into a Mint or an Account, plus any
 * extension bytes that follow. Each case starts from a known good buffer made by base_mint or
 * base_account, changes a few bytes with put or stretches it with extended, and unpacks it. The
 * table tests reduce the result to a string through outcome, so one comparison covers both the
 * error name and the extension length. Offsets are written out as plain numbers, so the fixtures
 * fix the byte layout independently of the reader being tested.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ledger/program_ids.hpp"
#include "ledger/token_state.hpp"

namespace ledger {
namespace {

using Data = std::vector<std::uint8_t>;

Pubkey filled_key(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(b);
  return Pubkey(bytes);
}

// Overwrites bytes in place and never grows the buffer, so offset plus the number of bytes must
// stay within d.size(); nothing here checks that.
void put(Data& d, std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(offset));
}
void put_key(Data& d, std::size_t offset, const Pubkey& key) {
  std::copy(key.bytes().begin(), key.bytes().end(), d.begin() + static_cast<std::ptrdiff_t>(offset));
}

// An initialized mint: authority 0x11.., supply 1000 with a byte in the high half, 6 decimals,
// no freeze authority (tag 0 over non-zero key bytes).
Data base_mint() {
  Data d(Mint::kLen, 0);
  // Optional fields in the stored state start with a four-byte little-endian tag, 1 for present
  // and 0 for absent. The key follows at offset 4 and fills 32 bytes, which puts the supply at 36.
  put(d, 0, {1, 0, 0, 0});
  put_key(d, 4, filled_key(0x11));
  put(d, 36, {0xE8, 0x03});
  // The supply is 32 little-endian bytes, so byte 16 of it is the lowest byte of the high 128-bit
  // half. With 0xE8, 0x03 (1000) in the low half, a reader that took only one half would give a
  // wrong value.
  d[36 + 16] = 1;
  d[68] = 6;
  d[69] = 1;
  put(d, 70, {0, 0, 0, 0});
  put_key(d, 74, filled_key(0x22));
  return d;
}

// An initialized token account: mint 0x01.., owner 0x02.., amount 5, delegate 0x03..,
// native reserve 2039280, delegated amount 2, no close authority.
Data base_account() {
  Data d(Account::kLen, 0);
  put_key(d, 0, filled_key(0x01));
  put_key(d, 32, filled_key(0x02));
  d[64] = 5;
  put(d, 96, {1, 0, 0, 0});
  put_key(d, 100, filled_key(0x03));
  d[132] = 1;
  // Four tag bytes are followed by an eight-byte little-endian value: 0xF0 + 0x1D * 256 + 0x1F *
  // 65536 = 240 + 7424 + 2031616 = 2039280.
  put(d, 133, {1, 0, 0, 0, 0xF0, 0x1D, 0x1F, 0, 0, 0, 0, 0});
  d[145] = 2;
  return d;
}

// The extended forms: padding to 213, the type byte, then extension bytes.
Data extended(Data base, std::size_t total, std::uint8_t type) {
  // Mints and accounts both put the type byte at offset 213, so a 106-byte mint gets 107 zero
  // bytes of padding first. A total of 213 or less adds no type byte, and callers pass at least
  // the base length because resize would otherwise cut the base short.
  base.resize(total, 0);
  if (total > Account::kLen) base[Account::kLen] = type;
  // Extension bytes hold the low byte of their own offset, so they are mostly non-zero and differ
  // from the padding.
  for (std::size_t i = Account::kLen + 1; i < total; ++i) base[i] = static_cast<std::uint8_t>(i);
  return base;
}

// The auto parameter lets one helper take the results for both Mint and Account. The error is
// tested first, because reading extension_data through a failed result is not allowed.
std::string outcome(const auto& result) {
  if (!result) return result.error().debug();
  return fmt::format("ok, {} extension bytes", result->extension_data.size());
}

TEST(TokenState, MintFields) {
  const Data d = base_mint();
  const auto mint = StateWithExtensions<Mint>::unpack(d);
  ASSERT_TRUE(mint.has_value());
  EXPECT_EQ(mint->base.mint_authority, filled_key(0x11));
  EXPECT_EQ(mint->base.supply, U256::from_halves(1000, 1));
  EXPECT_EQ(mint->base.decimals, 6);
  EXPECT_TRUE(mint->base.is_initialized);
  // The fixture leaves key bytes of 0x22 under a zero freeze tag, so this fails if the reader
  // looks at the key instead of the tag.
  EXPECT_EQ(mint->base.freeze_authority, std::nullopt);
  EXPECT_TRUE(mint->extension_data.empty());
}

TEST(TokenState, AccountFields) {
  const Data d = base_account();
  const auto account = StateWithExtensions<Account>::unpack(d);
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->base.mint, filled_key(0x01));
  EXPECT_EQ(account->base.owner, filled_key(0x02));
  EXPECT_EQ(account->base.amount, U256(5));
  EXPECT_EQ(account->base.delegate, filled_key(0x03));
  EXPECT_EQ(account->base.state, AccountState::Initialized);
  EXPECT_EQ(account->base.is_native, 2039280u);
  EXPECT_EQ(account->base.delegated_amount, U256(2));
  EXPECT_EQ(account->base.close_authority, std::nullopt);
}

TEST(TokenState, MintLengths) {
  struct Case {
    std::size_t length;
    std::uint8_t type;
    const char* want;
  };
  // A mint is accepted at exactly 106 bytes or from 215 upwards. Lengths 107 to 213 leave no room
  // for a type byte, and 214 has the type byte but nothing after it. Above that the extension
  // length is the total minus 214, so 354 gives 140 and 356 gives 142, while 355 is refused
  // although both neighbours pass.
  const Case cases[] = {
      {0, 1, "InvalidAccountData"},
      {105, 1, "InvalidAccountData"},
      {106, 1, "ok, 0 extension bytes"},
      {107, 1, "InvalidAccountData"},
      {200, 1, "InvalidAccountData"},
      {213, 1, "InvalidAccountData"},
      {214, 1, "InvalidAccountData"},
      {215, 1, "ok, 1 extension bytes"},
      {215, 2, "InvalidAccountData"},
      {215, 0, "InvalidAccountData"},
      {354, 1, "ok, 140 extension bytes"},
      {355, 1, "InvalidAccountData"},
      {356, 1, "ok, 142 extension bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, type {}", c.length, c.type));
    // Lengths below the base size use a zeroed buffer, since a full mint cannot be stretched to
    // fit them.
    Data d = c.length >= Mint::kLen ? extended(base_mint(), c.length, c.type) : Data(c.length, 0);
    EXPECT_EQ(outcome(StateWithExtensions<Mint>::unpack(d)), c.want);
  }
}

TEST(TokenState, ExtendedMintNeedsZeroPadding) {
  // The first, a middle and the last byte of the padding between the 106-byte mint and the type
  // byte at 213.
  for (const std::size_t offset : {106u, 150u, 212u}) {
    Data d = extended(base_mint(), 300, 1);
    d[offset] = 1;
    EXPECT_EQ(outcome(StateWithExtensions<Mint>::unpack(d)), "InvalidAccountData") << offset;
  }
  const Data d = extended(base_mint(), 300, 1);
  const auto mint = StateWithExtensions<Mint>::unpack(d);
  ASSERT_TRUE(mint.has_value());
  // Comparing addresses shows that extension_data is a view into the caller's buffer and not a
  // copy, so the buffer must outlive the unpacked state. Its size is 300 - 214 = 86.
  EXPECT_EQ(mint->extension_data.data(), d.data() + 214);
  EXPECT_EQ(mint->extension_data.size(), 86u);
}

TEST(TokenState, AccountLengths) {
  struct Case {
    std::size_t length;
    std::uint8_t type;
    const char* want;
  };
  // An account already fills all 213 bytes, so it needs no padding and the type byte follows it
  // directly. Type 2 is accepted here and type 1 refused, the reverse of the mint table.
  const Case cases[] = {
      {0, 2, "InvalidAccountData"},
      {106, 2, "InvalidAccountData"},
      {212, 2, "InvalidAccountData"},
      {213, 2, "ok, 0 extension bytes"},
      {214, 2, "InvalidAccountData"},
      {215, 2, "ok, 1 extension bytes"},
      {215, 1, "InvalidAccountData"},
      {355, 2, "InvalidAccountData"},
      {400, 2, "ok, 186 extension bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, type {}", c.length, c.type));
    Data d = c.length >= Account::kLen ? extended(base_account(), c.length, c.type) : Data(c.length, 0);
    EXPECT_EQ(outcome(StateWithExtensions<Account>::unpack(d)), c.want);
  }
}

// The 355-byte rule comes before anything else: even a valid-looking extended account is refused.
TEST(TokenState, MultisigLengthIsRefusedFirst) {
  const Data account = extended(base_account(), 355, 2);
  EXPECT_EQ(outcome(StateWithExtensions<Account>::unpack(account)), "InvalidAccountData");
  Data uninitialized = extended(base_account(), 355, 2);
  // Offset 132 is the state byte. With 0 there, an account of an accepted length reports
  // UninitializedAccount, so getting InvalidAccountData shows that the length was tested before
  // the state.
  uninitialized[132] = 0;
  EXPECT_EQ(outcome(StateWithExtensions<Account>::unpack(uninitialized)), "InvalidAccountData");
}

TEST(TokenState, StateBytes) {
  struct Case {
    const char* what;
    bool mint;
    std::size_t offset;
    std::initializer_list<std::uint8_t> bytes;
    const char* want;
  };
  // Tags are compared as whole four-byte values: 1,0,0,1 is refused although its first byte alone
  // would pass. The row that combines two faults writes 0 to the flag at 69 and 5 to the first
  // byte of the freeze tag at 70.
  const Case cases[] = {
      {"mint is_initialized 0", true, 69, {0}, "UninitializedAccount"},
      {"mint is_initialized 2", true, 69, {2}, "InvalidAccountData"},
      {"mint is_initialized 255", true, 69, {255}, "InvalidAccountData"},
      {"mint authority tag 2", true, 0, {2, 0, 0, 0}, "InvalidAccountData"},
      {"mint authority tag 1,0,0,1", true, 0, {1, 0, 0, 1}, "InvalidAccountData"},
      {"mint authority tag 0,1,0,0", true, 0, {0, 1, 0, 0}, "InvalidAccountData"},
      {"mint freeze tag 0,0,1,0", true, 70, {0, 0, 1, 0}, "InvalidAccountData"},
      // The base is read first: a bad tag wins over an uninitialized flag.
      {"mint bad tag and uninitialized", true, 69, {0, 5}, "InvalidAccountData"},
      {"account state 0", false, 132, {0}, "UninitializedAccount"},
      {"account state 2 (frozen)", false, 132, {2}, "ok, 0 extension bytes"},
      {"account state 3", false, 132, {3}, "InvalidAccountData"},
      {"account delegate tag 1,0,0,1", false, 96, {1, 0, 0, 1}, "InvalidAccountData"},
      {"account native tag 3", false, 133, {3, 0, 0, 0}, "InvalidAccountData"},
      {"account close tag 0,0,0,1", false, 177, {0, 0, 0, 1}, "InvalidAccountData"},
      {"account close tag 1", false, 177, {1, 0, 0, 0}, "ok, 0 extension bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Data d = c.mint ? base_mint() : base_account();
    put(d, c.offset, c.bytes);
    if (c.mint) {
      EXPECT_EQ(outcome(StateWithExtensions<Mint>::unpack(d)), c.want);
    } else {
      EXPECT_EQ(outcome(StateWithExtensions<Account>::unpack(d)), c.want);
    }
  }
}

TEST(TokenState, AbsentValuesIgnoreTheirBytes) {
  Data d = base_account();
  put(d, 96, {0, 0, 0, 0});    // delegate absent over key bytes 0x03..
  put(d, 133, {0, 0, 0, 0});   // native reserve absent over non-zero bytes
  const auto account = StateWithExtensions<Account>::unpack(d);
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->base.delegate, std::nullopt);
  EXPECT_EQ(account->base.is_native, std::nullopt);

  // The base readers do not require initialization.
  Data uninitialized = base_mint();
  uninitialized[69] = 0;
  // Mint::unpack_from_slice takes a span whose length is part of its type, so wrong sizes are
  // excluded before the call. It reports a zero flag as is_initialized == false, where
  // StateWithExtensions returns UninitializedAccount for the same byte.
  const auto mint = Mint::unpack_from_slice(std::span<const std::uint8_t, Mint::kLen>(uninitialized.data(), Mint::kLen));
  ASSERT_TRUE(mint.has_value());
  EXPECT_FALSE(mint->is_initialized);
}

}  // namespace
}  // namespace ledger
