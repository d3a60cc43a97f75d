/*
 * Checks the receiver address derivation and the withdraw instruction of the deposit forwarder.
 * The derivation tests fix how the destination text and the chain id enter the address. The
 * withdraw tests share one set of sample arguments and compare the encoded data by offset and the
 * accounts by order and flags. The last tests cover the fixed-size token address field and a NaN
 * factor, which serialize reports as an error but withdraw answers by stopping the process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ledger/deposit_forwarder.hpp"
#include "ledger/program_ids.hpp"
#include "ledger/tests/hex.hpp"

namespace ledger {
namespace {

using test::to_hex;

// A key of one repeated byte, so that each account in a test has its own easily recognised key.
Pubkey filled_key(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(b);
  return Pubkey(bytes);
}

// Addresses computed apart from this code from the derivation rules (the first is the shared
// address vector, the others from the same separate script).
TEST(MultichainReceiver, Derivation) {
  struct Case {
    std::string destination;
    std::uint32_t chain_id;
    const char* address;
  };
  // The lengths 127, 128 and 129 surround the 128-byte limit: the first two give different
  // addresses, while anything behind byte 128 changes nothing.
  const Case cases[] = {
      // The digest of 128 zero bytes, chain seed 01 00 00 00.
      {"", 1, "AKe8p3rVfKgythJncpK6UYVwJFQ7E8QLhFApZvD3mwbP"},
      // Chain seed 04 03 02 01: little-endian.
      {"0x52908400098527886E0F7030069857D2E4169EE7", 0x01020304, "BVPgq7oFA7gtCPU2rp9PA8oh6gGbMWZSyLZBo5aH8vpK"},
      {std::string(127, 'a'), 56, "eCg8S2FHu8Rj8jg1YfQQtegE5M36be9HAZA3vaU1YF6"},
      {std::string(128, 'a'), 56, "FS1rqpE3Bye5EYmRXXG4EKdPLjn31qHT25qwTs5ikX1M"},
      // Only the first 128 bytes count.
      {std::string(128, 'a') + "b", 56, "FS1rqpE3Bye5EYmRXXG4EKdPLjn31qHT25qwTs5ikX1M"},
      {std::string(128, 'a') + std::string(300, 'z'), 56, "FS1rqpE3Bye5EYmRXXG4EKdPLjn31qHT25qwTs5ikX1M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(find_multichain_receiver_address(kDepositForwarderProgramId, c.destination, c.chain_id).to_string(),
              c.address);
  }
  // A destination that ends in NUL bytes pads to the same buffer as one without them.
  EXPECT_EQ(find_multichain_receiver_address(kDepositForwarderProgramId, std::string("ab\0\0", 4), 3),
            find_multichain_receiver_address(kDepositForwarderProgramId, "ab", 3));
  // 3 and 3 << 24 are the same four bytes in opposite order, 03 00 00 00 and 00 00 00 03. They
  // must not lead to the same address.
  EXPECT_NE(find_multichain_receiver_address(kDepositForwarderProgramId, "ab", 3),
            find_multichain_receiver_address(kDepositForwarderProgramId, "ab", 3u << 24));
}

// Neighbouring bytes differ in both 32-byte fields, and the four bytes of the chain id are
// distinct, so a shifted or reversed field shows up in the encoded data.
WithdrawIx sample_args() {
  WithdrawIx args;
  // Runs from 'a' to 'z' and starts again, so bytes 26 to 31 are 'a' to 'f'.
  for (std::size_t i = 0; i < 32; ++i) args.request_id[i] = static_cast<std::uint8_t>('a' + i % 26);
  args.mint_origin_chain_id = 0x0A0B0C0D;
  args.external_token_address = WithdrawIx::pad_external_token_address("0xToken");
  for (std::size_t i = 0; i < 32; ++i) args.unified_mint_map_seed[i] = static_cast<std::uint8_t>(0xC0 + i);
  args.factor = 1.0;
  return args;
}

TEST(Withdraw, DataIs141Bytes) {
  const WithdrawIx args = sample_args();
  const Instruction ix =
      withdraw(kDepositForwarderProgramId, filled_key(1), filled_key(2), filled_key(3), filled_key(4), filled_key(5),
               filled_key(6), filled_key(7), kTokenProgramId, "0xdest", 7, kBridgeProgramId, args);
  // One leading byte, then 32 for the request id, 4 for the chain id, 64 for the token address, 32
  // for the map seed and 8 for the factor.
  ASSERT_EQ(ix.data.size(), 141u);
  // Two hex digits stand for each byte, so offsets here are doubled: the chain id at byte 33 is
  // found at digit 66.
  const std::string hex = to_hex(ix.data);
  EXPECT_EQ(hex.substr(0, 2), "01");
  EXPECT_EQ(hex.substr(2, 64), to_hex(args.request_id));
  EXPECT_EQ(hex.substr(66, 8), "0d0c0b0a");
  // "0xToken" is text and not a hex number: its 7 characters give 14 digits, and 57 zero bytes
  // give the other 114.
  EXPECT_EQ(hex.substr(74, 128), to_hex(std::string_view("0xToken")) + std::string(114, '0'));
  EXPECT_EQ(hex.substr(202, 64), to_hex(args.unified_mint_map_seed));
  // 1.0 as a little-endian double, which ends the data.
  EXPECT_EQ(hex.substr(266), "000000000000f03f");
  EXPECT_EQ(ix.program_id, kDepositForwarderProgramId);
}

TEST(Withdraw, AccountOrderAndFlags) {
  // The empty destination and chain id 1 repeat the first derivation case, so the receiver address
  // expected in the tenth account is already known.
  const Instruction ix =
      withdraw(kDepositForwarderProgramId, filled_key(1), filled_key(2), filled_key(3), filled_key(4), filled_key(5),
               filled_key(6), filled_key(7), kTokenProgramId, "", 1, kBridgeProgramId, sample_args());
  // The order is part of what the test fixes. The payer is the one account with both flags set.
  EXPECT_EQ(ix.accounts, (std::vector<AccountRef>{
                             {filled_key(1), true, true},     // payer
                             {filled_key(2), false, true},    // withdrawal request
                             {filled_key(3), false, false},   // unified mint map
                             {filled_key(4), false, false},   // mint
                             {filled_key(5), false, true},    // receiver token account
                             {filled_key(6), false, true},    // withdrawal request token account
                             {filled_key(7), false, false},   // operator
                             {kTokenProgramId, false, false},
                             {kSystemProgramId, false, false},
                             {key_from_base58("AKe8p3rVfKgythJncpK6UYVwJFQ7E8QLhFApZvD3mwbP"), false, true},
                             {kBridgeProgramId, false, false},
                         }));
}

// The field is always 64 bytes: 70 characters lose the last six, 10 characters gain 54 zero bytes,
// and an empty text gives zeros throughout. Neither case is reported to the caller.
TEST(WithdrawIx, ExternalTokenAddressIsCutAndPadded) {
  const std::string seventy(70, 'x');
  const auto cut = WithdrawIx::pad_external_token_address(seventy);
  EXPECT_EQ(to_hex(cut), to_hex(std::string_view(seventy).substr(0, 64)));
  const auto padded = WithdrawIx::pad_external_token_address("0123456789");
  EXPECT_EQ(to_hex(padded), to_hex(std::string_view("0123456789")) + std::string(108, '0'));
  const auto empty = WithdrawIx::pad_external_token_address("");
  EXPECT_EQ(to_hex(empty), std::string(128, '0'));
}

TEST(WithdrawIx, SerializeRefusesNanAndLeavesTheBufferAlone) {
  WithdrawIx args = sample_args();
  // The 9 stands for data already in the buffer: serialize appends behind it, and on failure it
  // must be all that is left.
  std::vector<std::uint8_t> out = {9};
  ASSERT_TRUE(args.serialize(out).has_value());
  EXPECT_EQ(out.size(), 1u + WithdrawIx::kEncodedLen);

  args.factor = std::nan("");
  out = {9};
  EXPECT_EQ(args.serialize(out).error(), BorshError::NanFloat);
  EXPECT_EQ(out, std::vector<std::uint8_t>{9});
}

TEST(WithdrawDeathTest, NanFactorStopsTheProcess) {
  WithdrawIx args = sample_args();
  args.factor = std::nan("");
  // The statement runs in a child process, so the abort does not end the test run. The pattern is
  // a regular expression matched against the child's error output, which is why the final dot is
  // escaped.
  EXPECT_DEATH((void)withdraw(kDepositForwarderProgramId, filled_key(1), filled_key(2), filled_key(3), filled_key(4),
                              filled_key(5), filled_key(6), filled_key(7), kTokenProgramId, "", 1, kBridgeProgramId,
                              args),
               "For portability reasons we do not allow to serialize NaNs\\.");
}

}  // namespace
}  // namespace ledger
