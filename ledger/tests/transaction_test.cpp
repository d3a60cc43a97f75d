/*
 * Checks the byte layout of a transaction and the way signatures are collected. Messages are built
 * from instructions and wrapped by new_unsigned, which leaves one empty slot per required signer;
 * try_sign then fills the slots and serialize writes them ahead of the message. Keys, hashes and
 * seeds are filled with one repeated byte, so every run produces the same bytes. The signing tests
 * matter most for what a failed call leaves behind: some failures change nothing, while others
 * keep partial work.
 */
#include "ledger/transaction.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <vector>

#include <fmt/format.h>

#include "ledger/keypair.hpp"

namespace ledger {
namespace {

// Ed25519 derives the pair from the seed alone, so the same fill gives the same keys and the same
// signatures each time. libsodium writes a 64-byte secret key that ends with the public key, and
// from_bytes takes that whole form.
Keypair keypair(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed, pk;
  seed.fill(fill);
  std::vector<std::uint8_t> sk(64);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return Keypair::from_bytes(sk).value();
}

Pubkey key_of(std::uint8_t v) {
  std::array<std::uint8_t, 32> b;
  b.fill(v);
  return Pubkey(b);
}

Hash hash_of(std::uint8_t v) {
  std::array<std::uint8_t, 32> b;
  b.fill(v);
  return Hash(b);
}

// Copies the bytes from `from` up to, but not including, from + n. The range must lie inside v,
// because nothing checks it.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

TEST(TransactionLayout, TheTwoHundredSixByteExample) {
  const Keypair payer = keypair(1);
  const Pubkey other = key_of(0x10), program = key_of(0xF0);
  const Instruction ix{program, {{payer.pubkey(), true, true}, {other, false, true}}, {0x01}};
  const Hash blockhash = hash_of(0xBB);
  Transaction tx = Transaction::new_unsigned(Message::new_with_blockhash(std::span(&ix, 1), payer.pubkey(), blockhash));
  // One required signature, no read-only signers and one read-only key that does not sign, which
  // is the program. The keys are ordered to match: the paying signer, then the writable key, then
  // the program.
  ASSERT_EQ(tx.message.header, (MessageHeader{1, 0, 1}));
  ASSERT_EQ(tx.message.account_keys, (std::vector<Pubkey>{payer.pubkey(), other, program}));
  ASSERT_TRUE(tx.try_sign({payer}, blockhash).has_value());

  const auto bytes = tx.serialize().value();
  ASSERT_EQ(bytes.size(), 206u);
  // One signature, then 0x41 = 65 as the length of its slot: a leading zero byte and 64 signature
  // bytes. The signature therefore starts at 3 and the message at 3 + 64 = 67.
  EXPECT_EQ(slice(bytes, 0, 3), (std::vector<std::uint8_t>{0x01, 0x41, 0x00}));
  // The three header bytes, then the number of account keys. The keys start at 71 and take 32
  // bytes each, which puts the blockhash at 71 + 3 * 32 = 167.
  EXPECT_EQ(slice(bytes, 67, 4), (std::vector<std::uint8_t>{0x01, 0x00, 0x01, 0x03}));
  const auto payer_bytes = payer.pubkey().to_bytes();
  EXPECT_EQ(slice(bytes, 71, 32), std::vector<std::uint8_t>(payer_bytes.begin(), payer_bytes.end()));
  EXPECT_EQ(slice(bytes, 103, 32), std::vector<std::uint8_t>(32, 0x10));
  EXPECT_EQ(slice(bytes, 135, 32), std::vector<std::uint8_t>(32, 0xF0));
  EXPECT_EQ(slice(bytes, 167, 32), std::vector<std::uint8_t>(32, 0xBB));
  // One instruction: program at key position 2, two accounts at positions 0 and 1, then one data
  // byte with the value 1.
  EXPECT_EQ(slice(bytes, 199, 7), (std::vector<std::uint8_t>{0x01, 0x02, 0x02, 0x00, 0x01, 0x01, 0x01}));

  // The signature covers the last 139 bytes, which are the message bytes.
  const auto message = slice(bytes, 67, 139);
  EXPECT_EQ(message, tx.message_data());
  EXPECT_EQ(crypto_sign_verify_detached(bytes.data() + 3, message.data(), message.size(), payer.pubkey().to_bytes().data()), 0);
  const auto id = tx.get_signature().to_bytes();
  EXPECT_EQ(slice(bytes, 3, 64), std::vector<std::uint8_t>(id.begin(), id.end()));
}

Message two_signer_message(const Pubkey& a, const Pubkey& b) {
  const Instruction ix{key_of(0xEE), {{a, true, true}, {b, true, false}}, {}};
  return Message::new_with_blockhash(std::span(&ix, 1), a, hash_of(1));
}

TEST(TransactionLayout, UnsignedSlotsAndLongData) {
  const Transaction tx = Transaction::new_unsigned(two_signer_message(key_of(1), key_of(2)));
  EXPECT_FALSE(tx.is_signed());
  const auto bytes = tx.serialize().value();
  std::vector<std::uint8_t> expected = {0x02, 0x41};
  // An unsigned slot keeps its length byte, 0x41, and is followed by 65 zeros. The message starts
  // at the same offset before and after signing.
  expected.insert(expected.end(), 65, 0);
  expected.push_back(0x41);
  expected.insert(expected.end(), 65, 0);
  EXPECT_EQ(slice(bytes, 0, expected.size()), expected);
  EXPECT_EQ(slice(bytes, expected.size(), bytes.size() - expected.size()), tx.message_data());

  // With no slots there is nothing left unsigned, so is_signed alone does not prove that a
  // signature exists.
  EXPECT_TRUE(Transaction{}.is_signed());  // no slots at all

  Instruction ix{key_of(0xEE), {}, std::vector<std::uint8_t>(128, 7)};
  const Message m = Message::new_with_blockhash(std::span(&ix, 1), key_of(1), hash_of(1));
  const auto data = m.serialize();
  // ... 01 (one instruction), 01 (program position), 00 (no accounts), 80 01, then 128 bytes.
  EXPECT_EQ(slice(data, data.size() - 128 - 5, 5), (std::vector<std::uint8_t>{0x01, 0x01, 0x00, 0x80, 0x01}));
}

TEST(TransactionSigning, KeyMismatchChangesNothing) {
  const Keypair a = keypair(1), stranger = keypair(9);
  Transaction tx = Transaction::new_unsigned(two_signer_message(a.pubkey(), key_of(2)));
  const Transaction before = tx;
  // The blockhash differs from the one in the message, so comparing the whole transaction would
  // also reveal a blockhash replaced before the keys were checked.
  const auto result = tx.try_sign({stranger}, hash_of(5));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), SignerError::KeypairPubkeyMismatch);
  EXPECT_EQ(fmt::format("{}", result.error()), "keypair-pubkey mismatch");
  EXPECT_EQ(tx, before);
}

TEST(TransactionSigning, TooFewKeysIsATransactionError) {
  const Keypair a = keypair(1);
  Transaction tx;
  // The header asks for two signers but only one account key exists, so the signer keys cannot be
  // read from the list. try_sign reports this wrapped in a signer error, while
  // get_signing_keypair_positions returns the transaction error directly.
  tx.message.header.num_required_signatures = 2;
  tx.message.account_keys = {a.pubkey()};
  tx.signatures.resize(2);
  const auto result = tx.try_sign({a}, Hash());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fmt::format("{}", result.error()), "transaction error");
  EXPECT_EQ(fmt::format("{:?}", result.error()), "TransactionError(InvalidAccountIndex)");
  EXPECT_EQ(tx.get_signing_keypair_positions(std::vector<Pubkey>{a.pubkey()}).error(),
            TransactionError(TransactionError::InvalidAccountIndex));
}

TEST(TransactionSigning, SignersCanComeInSeveralCalls) {
  const Keypair a = keypair(1), b = keypair(2);
  Transaction tx = Transaction::new_unsigned(two_signer_message(a.pubkey(), b.pubkey()));
  const Hash blockhash = hash_of(7);
  const std::size_t b_slot = tx.get_signing_keypair_positions(std::vector<Pubkey>{b.pubkey()}).value()[0].value();
  // There are just two slots, so the other one is 1 minus this one.
  const std::size_t a_slot = 1 - b_slot;

  const auto first = tx.try_sign({b}, blockhash);
  // Missing signers give an error, but the new blockhash and the signature already made are kept.
  // A later call with the same blockhash can then add the rest.
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(fmt::format("{}", first.error()), "not enough signers");
  EXPECT_EQ(tx.message.recent_blockhash, blockhash);
  EXPECT_EQ(tx.signatures[b_slot], b.sign_message(tx.message_data()));
  EXPECT_EQ(tx.signatures[a_slot], TypedSignature());

  ASSERT_TRUE(tx.try_sign({a}, blockhash).has_value());
  EXPECT_TRUE(tx.is_signed());
  EXPECT_EQ(tx.signatures[b_slot], b.sign_message(tx.message_data()));
  EXPECT_EQ(tx.signatures[a_slot], a.sign_message(tx.message_data()));
  const auto signed_bytes = tx.serialize().value();

  // Signing again with the same blockhash gives the same bytes; a new blockhash clears both slots.
  ASSERT_TRUE(tx.try_sign({b, a}, blockhash).has_value());
  EXPECT_EQ(tx.serialize().value(), signed_bytes);
  // A new blockhash changes the message, so b's old signature no longer covers it and is cleared.
  // a signs the new message in the same call, although the call still reports too few signers.
  const auto renewed = tx.try_sign({a}, hash_of(8));
  ASSERT_FALSE(renewed.has_value());
  EXPECT_EQ(renewed.error().kind(), SignerError::NotEnoughSigners);
  EXPECT_EQ(tx.signatures[b_slot], TypedSignature());
  EXPECT_EQ(tx.signatures[a_slot], a.sign_message(tx.message_data()));
}

TEST(TransactionLayout, LengthOverU16CannotBeWritten) {
  Transaction tx;
  // One more than 65535, the largest length a u16 can hold. serialize returns this as an error,
  // whereas message_data has no error result and ends the process.
  tx.message.instructions.push_back(CompiledInstruction{0, {}, std::vector<std::uint8_t>(65536, 0)});
  const auto bytes = tx.serialize();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(fmt::format("{}", bytes.error()), "length larger than u16");
  EXPECT_DEATH(tx.message_data(), "length larger than u16");
}

}  // namespace
}  // namespace ledger
