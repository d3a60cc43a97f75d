// Costs of the ledger primitives on the withdraw path. The reference for compiling, signing and
// serialising a withdraw transaction is libsodium's bare Ed25519 signature over the same message
// bytes: everything around the signature should add little to it.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ledger/hash.hpp"
#include "ledger/instruction.hpp"
#include "ledger/keypair.hpp"
#include "ledger/message.hpp"
#include "ledger/pubkey.hpp"
#include "ledger/transaction.hpp"

namespace {

using ledger::AccountRef;
using ledger::Instruction;
using ledger::Pubkey;

// Fills byte i with seed * 31 + i * 7 modulo 256, so the addresses are the same on every run. As
// 31 is odd, different seeds give a different first byte and hence different keys: seed 200 starts
// at 6200 mod 256 = 56 and goes on with 63, 70 and so on.
Pubkey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return Pubkey(bytes);
}

// libsodium's 64-byte secret key is the seed followed by the public key, and that is the form
// handed to from_bytes. The fixed seed must stay equal to the one in
// BareSignatureOfWithdrawMessage, or the two benchmarks no longer sign with the same payer.
ledger::Keypair payer_keypair() {
  std::array<std::uint8_t, 32> seed, pk;
  seed.fill(0x42);
  std::array<std::uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return ledger::Keypair::from_bytes(sk).value();
}

// The withdraw transaction's shape: an idempotent associated-token-account create and the
// forwarder's withdraw with eleven accounts and 141 data bytes; the payer is the only signer.
// Program ids and addresses are arbitrary here.
std::vector<Instruction> withdraw_instructions(const Pubkey& payer) {
  // Each role has a seed of its own, so no two of these addresses coincide and the two
  // instructions name 13 distinct keys, program ids included. Reusing a seed would shrink the
  // compiled message and change what is measured.
  const Pubkey ata_program = key_of(1), token_program = key_of(2), forwarder = key_of(3), bridge = key_of(4);
  const Pubkey system_program;
  const Pubkey mint = key_of(5), withdrawal_request = key_of(6), withdrawal_request_ata = key_of(7);
  const Pubkey unified_mint_map = key_of(8), receiver_ata = key_of(9), operator_key = key_of(10), receiver = key_of(11);

  Instruction create{ata_program,
                     {{payer, true, true},
                      {withdrawal_request_ata, false, true},
                      {withdrawal_request, false, false},
                      {mint, false, false},
                      {system_program, false, false},
                      {token_program, false, false}},
                     {1}};
  std::vector<std::uint8_t> data(141);
  // The data runs 1, 1, 2, 3 up to 140, so each value fits in a byte.
  data[0] = 1;
  for (std::size_t i = 1; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  Instruction withdraw{forwarder,
                       {{payer, true, true},
                        {withdrawal_request, false, true},
                        {unified_mint_map, false, false},
                        {mint, false, false},
                        {receiver_ata, false, true},
                        {withdrawal_request_ata, false, true},
                        {operator_key, false, false},
                        {token_program, false, false},
                        {system_program, false, false},
                        {receiver, false, true},
                        {bridge, false, false}},
                       std::move(data)};
  return {std::move(create), std::move(withdraw)};
}

// A constant, so that both transaction benchmarks build their message over the same hash.
ledger::Hash blockhash() {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(0xBB);
  return ledger::Hash(bytes);
}

void Base58EncodeKey(benchmark::State& state) {
  const Pubkey key = key_of(200);
  char text[Pubkey::kMaxBase58Length];
  for (auto _ : state) {
    benchmark::DoNotOptimize(key.write_as_base58(text));
    // The text is written through a pointer and never read here, so the compiler must be made to
    // treat that memory as observed.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Base58EncodeKey);

void Base58DecodeKey(benchmark::State& state) {
  const std::string text = key_of(200).to_string();
  for (auto _ : state) benchmark::DoNotOptimize(Pubkey::from_str(text));
}
BENCHMARK(Base58DecodeKey);

// The search tries bump seeds from 255 downwards until the derived address falls off the curve, so
// its cost depends on the inputs. The bump is reported to make the time readable: 255 means one
// attempt, 253 means three.
void FindProgramAddressThreeSeeds(benchmark::State& state) {
  const Pubkey wallet = key_of(20), token_program = key_of(2), mint = key_of(5), ata_program = key_of(1);
  const auto found = Pubkey::find_program_address({wallet.bytes(), token_program.bytes(), mint.bytes()}, ata_program);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Pubkey::find_program_address({wallet.bytes(), token_program.bytes(), mint.bytes()}, ata_program));
  }
  state.counters["bump"] = found.second;
}
BENCHMARK(FindProgramAddressThreeSeeds);

// Keypair, instructions and hash are prepared once, while the message is compiled, signed and
// serialised anew in each iteration.
void CompileSignSerializeWithdraw(benchmark::State& state) {
  const ledger::Keypair payer = payer_keypair();
  const auto instructions = withdraw_instructions(payer.pubkey());
  const ledger::Hash recent = blockhash();
  std::size_t size = 0;
  for (auto _ : state) {
    auto tx = ledger::Transaction::new_unsigned(ledger::Message::new_with_blockhash(instructions, payer.pubkey(), recent));
    if (!tx.try_sign({payer}, recent)) state.SkipWithError("signing failed");
    auto bytes = tx.serialize();
    // The inputs never change, so the size left by the last iteration stands for them all.
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(CompileSignSerializeWithdraw);

// The message is compiled and serialised before the loop, which leaves only the signature in the
// timing. Payer, instructions and hash must match those of CompileSignSerializeWithdraw for the
// difference between the two to be the cost around the signature.
void BareSignatureOfWithdrawMessage(benchmark::State& state) {
  std::array<std::uint8_t, 32> seed, pk;
  seed.fill(0x42);
  std::array<std::uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  const auto instructions = withdraw_instructions(Pubkey(pk));
  const auto message = ledger::Message::new_with_blockhash(instructions, Pubkey(pk), blockhash()).serialize();
  std::array<std::uint8_t, 64> signature;
  for (auto _ : state) {
    // The length output may be null because an Ed25519 signature is 64 bytes.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), sk.data());
    benchmark::DoNotOptimize(signature);
  }
  state.counters["message_bytes"] = static_cast<double>(message.size());
}
BENCHMARK(BareSignatureOfWithdrawMessage);

}  // namespace

// Written out instead of BENCHMARK_MAIN because libsodium has to be initialised before a benchmark
// uses it. sodium_init returns 1 when it was already initialised, so only a negative result is a
// failure.
int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
