/*
 * Round-trips a signed transaction through the ledger's serializer and the decoder, then feeds the
 * decoder cut, padded and badly encoded input and expects refusals, in places by exact error text.
 * The transaction is built from fixed seeds and a fixed blockhash, so the offsets used for cutting
 * stay put. Those offsets rest on one signature taking 66 bytes: a length byte, a type byte and 64
 * signature bytes.
 */
#include "testing/transaction_decoder.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "ledger/associated_token_account.hpp"
#include "ledger/keypair.hpp"
#include "ledger/program_ids.hpp"

namespace testing {
namespace {

// Gives the same key for the same fill, since all 32 seed bytes are that one value. libsodium's
// 64-byte secret key is the seed followed by the public key, so sk alone carries both halves.
ledger::Keypair keypair(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed, pk;
  seed.fill(fill);
  std::vector<std::uint8_t> sk(64);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return ledger::Keypair::from_bytes(sk).value();
}

ledger::Transaction signed_transaction() {
  const auto payer = keypair(1);
  const auto wallet = keypair(2);
  const ledger::Instruction ix = ledger::create_associated_token_account_idempotent(
      payer.pubkey(), wallet.pubkey(), ledger::kTokenProgramId, ledger::kTokenProgramId);
  ledger::Hash blockhash(std::array<std::uint8_t, 32>{7});
  auto tx = ledger::Transaction::new_unsigned(ledger::Message::new_with_blockhash(std::span(&ix, 1), payer.pubkey(), blockhash));
  EXPECT_TRUE(tx.try_sign({payer}, blockhash).has_value());
  return tx;
}

TEST(TransactionDecoder, ReadsBackWhatTheLedgerWrites) {
  const auto tx = signed_transaction();
  const auto wire = tx.serialize().value();
  const auto decoded = decode_transaction(wire);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->transaction, tx);
  EXPECT_EQ(decoded->message_bytes, tx.message_data());
  const auto message = decode_message(decoded->message_bytes);
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(*message, tx.message);
}

TEST(TransactionDecoder, CompactU16InItsShortestFormOnly) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::pair<std::size_t, std::size_t>> value;
  };
  // The pair holds the value and the number of bytes used. Each byte gives seven bits, lowest
  // first: 0xAC 0x02 is 0x2C + (2 << 7) = 44 + 256 = 300.
  const Case cases[] = {
      {{0x00}, {{0, 1}}},
      {{0x7F}, {{127, 1}}},
      {{0x80, 0x01}, {{128, 2}}},
      {{0xAC, 0x02, 0x55}, {{300, 2}}},  // what follows is not read
      {{0xFF, 0xFF, 0x03}, {{65535, 3}}},
      {{0x80, 0x00}, std::nullopt},        // 0 in two bytes
      {{0x80, 0x80, 0x00}, std::nullopt},  // 0 in three bytes
      {{0xFF, 0xFF, 0x04}, std::nullopt},  // above 65535
      {{0x80, 0x80, 0x80}, std::nullopt},
      {{0x80}, std::nullopt},  // cut off
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decode_compact_u16(c.bytes);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.value);
    } else {
      EXPECT_FALSE(got.has_value()) << got->first;
    }
  }
}

TEST(TransactionDecoder, RefusesCutAndPaddedInput) {
  const auto wire = signed_transaction().serialize().value();
  // The cuts fall before the signature count, right after it, one byte short of the signature's
  // end at 67, between the message header and the key count, and before the final byte.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{66}, std::size_t{70}, wire.size() - 1}) {
    const auto cut = decode_transaction(std::span(wire).first(n));
    EXPECT_FALSE(cut.has_value()) << n;
  }
  auto longer = wire;
  longer.push_back(0);
  const auto padded = decode_transaction(longer);
  ASSERT_FALSE(padded.has_value());
  EXPECT_EQ(padded.error(), "1 bytes after the message");

  // A typed signature of no bytes has no type byte.
  const std::vector<std::uint8_t> empty_signature = {0x01, 0x00};
  EXPECT_EQ(decode_transaction(empty_signature).error(), "signature 0: no type byte");
}

TEST(TransactionDecoder, ErrorsNameThePartAndItsOffset) {
  auto wire = signed_transaction().serialize().value();
  // The account key count follows the 66 signature bytes and the 3 header bytes.
  wire.resize(1 + 66 + 3 + 1 + 10);
  const auto decoded = decode_transaction(wire);
  ASSERT_FALSE(decoded.has_value());
  // Key 0 starts at 1 + 66 + 3 + 1 = 71 and the wire was cut to 81 bytes, which leaves 10.
  EXPECT_EQ(decoded.error(), "account key 0 at byte 71: needs 32 bytes, 10 left");
}

}  // namespace
}  // namespace testing
