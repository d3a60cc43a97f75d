// Cost of the typed JSON readers. A failed transaction's status meta, with the nested
// InstructionError in "err" and "status", is read from its text (parse, then the typed read from
// the buffered copy, as inside a getTransaction result); the reference is Boost.JSON's bare parse
// of the same text. Goal: reading from text within 1.5x of the bare parse.
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <string>

#include "platform/json/json.hpp"
#include "platform/json/parse.hpp"
#include "rpc/transaction_status_meta.hpp"

namespace pj = platform::json;
using rpc::UiTransactionStatusMeta;

namespace {

// A withdraw that failed in its second instruction with the forwarder's custom error 6001.
const std::string kMeta = R"({"err":{"InstructionError":[1,{"Custom":6001}]},)"
                          R"("status":{"Err":{"InstructionError":[1,{"Custom":6001}]}},"fee":5000,)"
                          R"("preBalances":[1000000000,2039280,2039280,1,934087680,1009200,1141440,0,1461600,1,731913600],)"
                          R"("postBalances":[999995000,2039280,2039280,1,934087680,1009200,1141440,0,1461600,1,731913600],)"
                          R"("innerInstructions":[{"index":0,"instructions":[)"
                          R"({"programIdIndex":9,"accounts":[0,1],"data":"3Bxs4h24hBtQy9rw","stackHeight":2},)"
                          R"({"program":"tok","programId":"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA",)"
                          R"("parsed":{"type":"initializeAccount3","info":{"account":"Gk4nP8wRt2ZcVx7HbQm5JyLf3DsEa9KuWn6TpYqXr2Bv"}},)"
                          R"("stackHeight":2}]}],)"
                          R"("logMessages":["Program ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL invoke [1]",)"
                          R"("Program log: Create","Program TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA invoke [2]",)"
                          R"("Program TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA success",)"
                          R"("Program ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL success",)"
                          R"("Program FwdrPrgm5Zq3XyVw7KcTn8HjRfLmUa2EsD4GpWx6Yt9N invoke [1]",)"
                          R"("Program log: Instruction: Withdraw","Program log: Error: custom program error: 0x1771",)"
                          R"("Program FwdrPrgm5Zq3XyVw7KcTn8HjRfLmUa2EsD4GpWx6Yt9N consumed 4512 of 199000 compute units",)"
                          R"("Program FwdrPrgm5Zq3XyVw7KcTn8HjRfLmUa2EsD4GpWx6Yt9N failed: custom program error: 0x1771"],)"
                          R"("preTokenBalances":[{"accountIndex":1,"mint":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",)"
                          R"("uiTokenAmount":{"uiAmount":12.5,"decimals":6,"amount":"12500000","uiAmountString":"12.5"},)"
                          R"("owner":"7vQkT3mWcP9xHn2RbZ5yJ8fLd4GsEaKu6NtYpXqBr1Mw","programId":"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"}],)"
                          R"("postTokenBalances":[{"accountIndex":1,"mint":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",)"
                          R"("uiTokenAmount":{"uiAmount":12.5,"decimals":6,"amount":"12500000","uiAmountString":"12.5"},)"
                          R"("owner":"7vQkT3mWcP9xHn2RbZ5yJ8fLd4GsEaKu6NtYpXqBr1Mw","programId":"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"}],)"
                          R"("rewards":[],"loadedAddresses":{"writable":[],"readonly":[]},"computeUnitsConsumed":4512})";

void BareParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = boost::json::parse(kMeta);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BareParse);

void TypedRead(benchmark::State& state) {
  for (auto _ : state) {
    auto value = pj::parse(kMeta);
    auto meta = pj::read<UiTransactionStatusMeta>(*value, pj::Mode::buffered);
    if (!meta || !meta->err) state.SkipWithError("the status meta did not read");
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(TypedRead);

// The same with the parsed value in an arena, as a reader that keeps nothing of the value can do.
void TypedReadParsedInArena(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char buffer[16384];
    boost::json::monotonic_resource arena(buffer, sizeof buffer);
    auto value = pj::parse(kMeta, {}, &arena);
    auto meta = pj::read<UiTransactionStatusMeta>(*value, pj::Mode::buffered);
    if (!meta || !meta->err) state.SkipWithError("the status meta did not read");
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(TypedReadParsedInArena);

// The same parsed in two passes, as a long text is.
void TypedReadParsedInTwoPasses(benchmark::State& state) {
  for (auto _ : state) {
    auto value = pj::parse(kMeta, {.two_pass_from = 0});
    auto meta = pj::read<UiTransactionStatusMeta>(*value, pj::Mode::buffered);
    if (!meta || !meta->err) state.SkipWithError("the status meta did not read");
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(TypedReadParsedInTwoPasses);

// The typed read alone, from a value parsed once.
void TypedReadOfParsedValue(benchmark::State& state) {
  const auto value = pj::parse(kMeta);
  for (auto _ : state) {
    auto meta = pj::read<UiTransactionStatusMeta>(*value, pj::Mode::buffered);
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(TypedReadOfParsedValue);

}  // namespace

BENCHMARK_MAIN();
