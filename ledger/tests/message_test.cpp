/*
 * Tests the compilation of instructions into a message: every key is listed once, the header
 * counts the groups, and instructions refer to keys by position. Keys are grouped as writable
 * signers, read-only signers, writable non-signers and read-only non-signers, and sorted by bytes
 * inside a group, except that a payer always comes first. The tests build small keys whose order
 * is easy to see, then go to the limits of one-byte counts and positions.
 */
#include "ledger/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace ledger {
namespace {

// The first byte decides the order between most test keys, and the last byte makes further
// distinct keys when the first is the same.
Pubkey key_of(std::uint8_t first, std::uint8_t last = 0) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = first;
  bytes[31] = last;
  return Pubkey(bytes);
}

// Only the first test reads this back; the others just need some value to pass.
const Hash kBlockhash(std::array<std::uint8_t, 32>{9, 9, 9});

TEST(MessageCompile, OrdersKeysByGroupThenBytesWithThePayerFirst) {
  // Key bytes chosen so that byte order differs from mention order.
  const Pubkey payer = key_of(0xF0), k1 = key_of(0xE0), k2 = key_of(0xD0), k3 = key_of(0x20), program = key_of(0x10);
  const Instruction ix{program, {{k1, true, true}, {k2, false, true}, {k3, false, false}}, {7}};
  // The payer is not among the instruction's accounts and is added by the compilation.
  const Message m = Message::new_with_blockhash(std::span(&ix, 1), payer, kBlockhash);
  // Two signers, none of them read-only, and two read-only non-signers: the program and k3.
  EXPECT_EQ(m.header, (MessageHeader{2, 0, 2}));
  // program comes before k3 because 0x10 < 0x20, although it is not in the account list. The
  // groups come first: k1 and k2 stand ahead of both despite their higher bytes.
  EXPECT_EQ(m.account_keys, (std::vector<Pubkey>{payer, k1, k2, program, k3}));
  ASSERT_EQ(m.instructions.size(), 1u);
  // The program is at position 3, and k1, k2, k3 are at 1, 2, 4 in the order the instruction gives
  // them. The data byte 7 passes through unchanged.
  EXPECT_EQ(m.instructions[0], (CompiledInstruction{3, {1, 2, 4}, {7}}));
  EXPECT_EQ(m.recent_blockhash, kBlockhash);
}

// A key gets the strongest rights that any mention asks for, across entries and instructions.
TEST(MessageCompile, MergesFlagsAcrossEntries) {
  const Pubkey payer = key_of(0x50), a = key_of(0x01), b = key_of(0x02), c = key_of(0x03), program = key_of(0x40);
  const std::vector<Instruction> ixs = {
      // The payer is a read-only non-signer here and still comes first as a writable signer;
      // a is read-only here and writable below; b is a signer only in its second entry.
      {program, {{payer, false, false}, {a, false, false}, {b, false, false}, {b, true, false}}, {}},
      {program, {{a, false, true}, {c, false, false}}, {}},
  };
  const Message m = Message::new_with_blockhash(ixs, payer, kBlockhash);
  // b counts as a read-only signer, since it signs in one entry and is writable in none. c and
  // program are the two read-only non-signers.
  EXPECT_EQ(m.header, (MessageHeader{2, 1, 2}));
  EXPECT_EQ(m.account_keys, (std::vector<Pubkey>{payer, b, a, c, program}));
  EXPECT_EQ(m.instructions[0].accounts, (std::vector<std::uint8_t>{0, 2, 1, 1}));  // repeats kept
}

TEST(MessageCompile, WithoutPayerEveryGroupIsSorted) {
  const Pubkey s_high = key_of(0x90), s_low = key_of(0x05), program = key_of(0x01);
  const Instruction ix{program, {{s_high, true, true}, {s_low, true, true}}, {}};
  const Message m = Message::new_with_blockhash(std::span(&ix, 1), std::nullopt, kBlockhash);
  // program has the lowest byte, 0x01, but stays last because its group is last.
  EXPECT_EQ(m.account_keys, (std::vector<Pubkey>{s_low, s_high, program}));
  EXPECT_EQ(m.header, (MessageHeader{2, 0, 1}));
  // With a payer, only the signers after it are sorted.
  const Message with_payer = Message::new_with_blockhash(std::span(&ix, 1), s_high, kBlockhash);
  EXPECT_EQ(with_payer.account_keys, (std::vector<Pubkey>{s_high, s_low, program}));
}

// Both lists compile to payer, a, c, b, p. The instructions are not compared, as their positions
// follow each list's own order: 1, 3, 2 for the first and 2, 3, 1 for the second.
TEST(MessageCompile, MentionOrderDoesNotMatter) {
  const Pubkey payer = key_of(0x77), a = key_of(0x01, 1), b = key_of(0x01, 2), c = key_of(0xAA), p = key_of(0x33);
  const Instruction one{p, {{a, false, true}, {b, false, false}, {c, false, true}}, {}};
  const Instruction two{p, {{c, false, true}, {b, false, false}, {a, false, true}}, {}};
  const auto m1 = Message::new_with_blockhash(std::span(&one, 1), payer, kBlockhash);
  const auto m2 = Message::new_with_blockhash(std::span(&two, 1), payer, kBlockhash);
  EXPECT_EQ(m1.account_keys, m2.account_keys);
  EXPECT_EQ(m1.header, m2.header);
}

// Runs the steps separately: collect the keys, split them into header and list, then translate one
// instruction against that list.
TEST(MessageCompile, ComponentsAndCompileInstruction) {
  const Pubkey payer = key_of(0x09), ro_signer = key_of(0x08), program = key_of(0x07);
  const Instruction ix{program, {{ro_signer, true, false}}, {1, 2}};
  auto components = CompiledKeys::compile(std::span(&ix, 1), payer).try_into_message_components_large();
  ASSERT_TRUE(components.has_value());
  EXPECT_EQ(components->first, (MessageHeaderLarge{2, 1, 1}));
  EXPECT_EQ(components->second, (std::vector<Pubkey>{payer, ro_signer, program}));
  EXPECT_EQ(compile_instruction(ix, components->second), (CompiledInstruction{2, {1}, {1, 2}}));
}

// The position is spread over two bytes of the key, so keys stay distinct past 256. The program
// key is 0xFF at both ends to keep clear of them.
std::vector<Instruction> with_signers(std::size_t count) {
  Instruction ix{key_of(0xFF, 0xFF), {}, {}};
  for (std::size_t i = 0; i < count; ++i) ix.accounts.push_back({key_of(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)), true, true});
  return {ix};
}

TEST(MessageCompile, TwoHundredFiftyFiveSignersFit) {
  // 255 is the largest signer count a byte holds. With the program there are 256 keys, so the last
  // position is 255 and also just fits.
  const Message m = Message::new_with_blockhash(with_signers(255), std::nullopt, kBlockhash);
  EXPECT_EQ(m.header.num_required_signatures, 255);
  EXPECT_EQ(m.account_keys.size(), 256u);
  EXPECT_EQ(m.instructions[0].program_id_index, 255);
}

TEST(MessageCompileDeathTest, TooManyKeysStopTheProcess) {
  EXPECT_DEATH(Message::new_with_blockhash(with_signers(256), std::nullopt, kBlockhash),
               "overflow when compiling message keys");
  // 200 writable and 100 read-only non-signers: each count fits a byte, but 301 keys do not fit
  // one-byte positions.
  Instruction ix{key_of(0xFF, 0xFF), {}, {}};
  // Without the high byte in the key, entries 256 to 299 would repeat the first 44 keys and be
  // merged with them.
  for (int i = 0; i < 300; ++i) ix.accounts.push_back({key_of(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)), false, i < 200});
  EXPECT_DEATH(Message::new_with_blockhash(std::span(&ix, 1), std::nullopt, kBlockhash),
               "overflow when compiling message keys");
}

// The debug form is the bare name, or the name with the key in parentheses for the one that
// carries it.
TEST(CompileError, DebugForms) {
  EXPECT_EQ(fmt::format("{:?}", CompileError(CompileError::AccountIndexOverflow)), "AccountIndexOverflow");
  EXPECT_EQ(fmt::format("{:?}", CompileError(CompileError::AddressTableLookupIndexOverflow)),
            "AddressTableLookupIndexOverflow");
  EXPECT_EQ(fmt::format("{:?}", CompileError::unknown_instruction_key(Pubkey())),
            "UnknownInstructionKey(11111111111111111111111111111111)");
}

}  // namespace
}  // namespace ledger
