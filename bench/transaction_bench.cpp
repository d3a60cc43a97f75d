// Cost of reading a node's getTransaction answer into its typed shape, against Boost.JSON's bare
// parse of the same text. The answer is the whole JSON-RPC body of a confirmed withdraw in the
// base64 form, with a status meta of realistic size: inner instructions under two instructions,
// 32 log lines, token balances before and after, loaded addresses, a reward and the compute
// units. The typed read is what the RPC client does: the parse of the body, then the reading of
// its "result". Goal: the typed read within 1.5x of the bare parse. On a shared machine compare
// the minima of interleaved runs (--benchmark_enable_random_interleaving=true
// --benchmark_repetitions=20).
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/json/parse.hpp"
#include "rpc/base64.hpp"
#include "rpc/encoded_transaction.hpp"

namespace pj = platform::json;
using rpc::EncodedConfirmedTransactionWithStatusMeta;

namespace {

constexpr const char* kForwarder = "HvK8TKoqqSKE3PNjpYqkStyc9SeN1oEWgiXWc1poJbKs";
constexpr const char* kToken = "Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf";
constexpr const char* kAssociated = "ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL";
constexpr const char* kSystem = "11111111111111111111111111111111";
constexpr const char* kMint = "5rDEn8TiL7pmw7uD1gnrskHE6FtPKyG1gBk3ucMHXrBx";

std::string token_balance(int index, const char* owner, const char* amount, const char* ui) {
  return fmt::format(R"({{"accountIndex":{},"mint":"{}","uiTokenAmount":{{"uiAmount":{},"decimals":6,)"
                     R"("amount":"{}","uiAmountString":"{}"}},"owner":"{}","programId":"{}"}})",
                     index, kMint, ui, amount, ui, owner, kToken);
}

// The body of a getTransaction answer for a withdraw of 2.5 tokens that succeeded.
std::string answer_text() {
  // A legacy transaction of one signature and twelve keys, the size of the service's withdraw.
  std::vector<std::uint8_t> wire(688);
  for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<std::uint8_t>(i * 131 + 7);

  std::vector<std::string> logs = {
      fmt::format("Program {} invoke [1]", kAssociated),
      "Program log: CreateIdempotent",
      fmt::format("Program {} invoke [2]", kToken),
      "Program log: Instruction: GetAccountDataSize",
      fmt::format("Program {} consumed 1622 of 394567 compute units", kToken),
      "Program return: Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf qgAAAAAAAAA=",
      fmt::format("Program {} success", kToken),
      fmt::format("Program {} invoke [2]", kSystem),
      fmt::format("Program {} success", kSystem),
      "Program log: Initialize the associated token account",
      fmt::format("Program {} invoke [2]", kToken),
      "Program log: Instruction: InitializeImmutableOwner",
      fmt::format("Program {} consumed 1405 of 388016 compute units", kToken),
      fmt::format("Program {} success", kToken),
      fmt::format("Program {} invoke [2]", kToken),
      "Program log: Instruction: InitializeAccount3",
      fmt::format("Program {} consumed 4241 of 384134 compute units", kToken),
      fmt::format("Program {} success", kToken),
      fmt::format("Program {} consumed 20345 of 399850 compute units", kAssociated),
      fmt::format("Program {} success", kAssociated),
      fmt::format("Program {} invoke [1]", kForwarder),
      "Program log: Instruction: Withdraw",
      "Program log: receiver 0x1234567890abcdef1234567890abcdef12345678 on chain 7",
      fmt::format("Program {} invoke [2]", kToken),
      "Program log: Instruction: TransferChecked",
      fmt::format("Program {} consumed 6200 of 361201 compute units", kToken),
      fmt::format("Program {} success", kToken),
      fmt::format("Program {} invoke [2]", kSystem),
      fmt::format("Program {} success", kSystem),
      "Program log: withdrawal request opened, amount 2500000, fee 0",
      fmt::format("Program {} consumed 27868 of 379505 compute units", kForwarder),
      fmt::format("Program {} success", kForwarder),
  };
  std::string log_list;
  for (const auto& line : logs) log_list += (log_list.empty() ? "\"" : ",\"") + line + "\"";

  const std::string inner =
      R"([{"index":0,"instructions":[)"
      R"({"programIdIndex":9,"accounts":[3],"data":"84eT","stackHeight":2},)"
      R"({"programIdIndex":8,"accounts":[0,1],"data":"11119os1e9qSs2u7TsThXqkBSRVFxhmYaFKFZ1waB2X7armDmvK3p5GmLdUxYdg3h7QSrL","stackHeight":2},)"
      R"({"programIdIndex":9,"accounts":[1],"data":"P","stackHeight":2},)"
      R"({"programIdIndex":9,"accounts":[1,3],"data":"6Bh9Z5oGCzAsRGNwC45qWkiSFRCRV8Rx9cjd9vvEvTcwT","stackHeight":2}]},)"
      R"({"index":1,"instructions":[)"
      R"({"programIdIndex":9,"accounts":[4,3,1,5],"data":"hQPQ7a8Ws3nT4","stackHeight":2},)"
      R"({"programIdIndex":8,"accounts":[0,2],"data":"3Bxs4NN8M2Yn4TLb","stackHeight":2},)"
      R"({"programIdIndex":8,"accounts":[2],"data":"9krTDU2LzCSUJuVZ","stackHeight":2}]}])";

  const std::string meta = fmt::format(
      R"({{"err":null,"status":{{"Ok":null}},"fee":5000,)"
      R"("preBalances":[1000000000,0,0,1461600,2039280,0,1141440,1009200,1,934087680,731913600,1],)"
      R"("postBalances":[991949760,2039280,5011200,1461600,2039280,0,1141440,1009200,1,934087680,731913600,1],)"
      R"("innerInstructions":{},"logMessages":[{}],)"
      R"("preTokenBalances":[{}],"postTokenBalances":[{},{}],)"
      R"("rewards":[{{"pubkey":"7vQkT3mWcP9xHn2RbZ5yJ8fLd4GsEaKu6NtYpXqBr1Mw","lamports":2500,)"
      R"("postBalance":1002500,"rewardType":"Fee","commission":null}}],)"
      R"("loadedAddresses":{{"writable":[],"readonly":[]}},"computeUnitsConsumed":48213}})",
      inner, log_list, token_balance(4, "AKe8p3rVfKgythJncpK6UYVwJFQ7E8QLhFApZvD3mwbP", "2500000", "2.5"),
      token_balance(4, "AKe8p3rVfKgythJncpK6UYVwJFQ7E8QLhFApZvD3mwbP", "0", "0.0"),
      token_balance(1, "FvTPUux7XHHmzXV9HsX5TrMyyisucGCm7kUDiaPoEnbB", "2500000", "2.5"));

  return fmt::format(R"({{"jsonrpc":"2.0","result":{{"slot":254108257,"transaction":["{}","base64"],)"
                     R"("meta":{},"version":"legacy","blockTime":1700000000}},"id":3}})",
                     rpc::encode_base64(wire), meta);
}

const std::string& answer() {
  static const std::string text = answer_text();
  return text;
}

// The reader's part of the client's work: the answer's "result" into its shape.
bool read_answer(const boost::json::value& body) {
  const auto& result = body.as_object().at("result");
  auto transaction = pj::read<EncodedConfirmedTransactionWithStatusMeta>(result);
  benchmark::DoNotOptimize(transaction);
  if (!transaction || !transaction->transaction.meta || transaction->transaction.meta->err) return false;
  const auto* logs = transaction->transaction.meta->log_messages.get();
  return logs != nullptr && logs->size() == 32;
}

void BareParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = boost::json::parse(answer());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(BareParse);

// The client's path: the parse of the body, then the typed read.
void TypedRead(benchmark::State& state) {
  for (auto _ : state) {
    auto value = pj::parse(answer());
    if (!value || !read_answer(*value)) state.SkipWithError("the answer did not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(TypedRead);

// The same with the parsed body in an arena held for the call: the typed read keeps nothing of it,
// and an arena spares the tree's allocation per string, array and object and its destruction.
void TypedReadParsedInArena(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char buffer[16384];
    boost::json::monotonic_resource arena(buffer, sizeof buffer);
    auto value = pj::parse(answer(), {}, &arena);
    if (!value || !read_answer(*value)) state.SkipWithError("the answer did not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(TypedReadParsedInArena);

// The client's own path: the body parsed into an arena of its own (which a short answer fills in
// one pass), then the typed read.
void TypedReadParsedAsTheSenderParses(benchmark::State& state) {
  for (auto _ : state) {
    auto value = pj::parse_in_arena(answer());
    if (!value || !read_answer(*value)) state.SkipWithError("the answer did not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(TypedReadParsedAsTheSenderParses);

// The same parsed in two passes, as a long answer is: the price of building every container at its
// final size in an arena of the counted size.
void TypedReadParsedInTwoPasses(benchmark::State& state) {
  for (auto _ : state) {
    auto value = pj::parse_in_arena(answer(), {.two_pass_from = 0});
    if (!value || !read_answer(*value)) state.SkipWithError("the answer did not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(TypedReadParsedInTwoPasses);

// The typed read alone, from a value parsed once.
void TypedReadOfParsedValue(benchmark::State& state) {
  const auto value = pj::parse(answer());
  for (auto _ : state) {
    if (!read_answer(*value)) state.SkipWithError("the answer did not read");
  }
}
BENCHMARK(TypedReadOfParsedValue);

}  // namespace

BENCHMARK_MAIN();
