// Cost of the typed JSON readers. A failed transaction's status meta, with the nested
// InstructionError in "err" and "status", is read from its text (parse, then the typed read from
// the buffered copy, as inside a getTransaction result); the reference is Boost.JSON's bare parse
// of the same text. Goal: reading from text within 1.5x of the bare parse.
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ledger/commitment.hpp"
#include "ledger/transaction_error_json.hpp"
#include "platform/json.hpp"
#include "platform/json_parse.hpp"

namespace pj = platform::json;

namespace {

// The status meta's shape, with the node's field rules.
struct TokenAmount {
  std::optional<double> ui_amount;
  std::uint8_t decimals = 0;
  std::string amount;
  std::string ui_amount_string;
};
struct TokenBalance {
  std::uint8_t account_index = 0;
  std::string mint;
  TokenAmount ui_token_amount;
  std::optional<std::string> owner;
  std::optional<std::string> program_id;
};
struct Reward {
  std::string pubkey;
  std::int64_t lamports = 0;
  std::uint64_t post_balance = 0;
  std::optional<ledger::RewardType> reward_type;
  std::optional<std::uint8_t> commission;
};
struct CompiledInstruction {
  std::uint8_t program_id_index = 0;
  std::vector<std::uint8_t> accounts;
  std::string data;
  std::optional<std::uint32_t> stack_height;
};
struct ParsedInstruction {
  std::string program;
  std::string program_id;
  boost::json::value parsed;
  std::optional<std::uint32_t> stack_height;
};
using Instruction = std::variant<CompiledInstruction, ParsedInstruction>;
struct InnerInstructions {
  std::uint8_t index = 0;
  std::vector<Instruction> instructions;
};
struct Status {
  std::optional<ledger::TransactionError> err;
};
struct StatusMeta {
  std::optional<ledger::TransactionError> err;
  Status status;
  std::uint64_t fee = 0;
  std::vector<std::uint64_t> pre_balances;
  std::vector<std::uint64_t> post_balances;
  std::optional<std::vector<InnerInstructions>> inner_instructions;
  std::optional<std::vector<std::string>> log_messages;
  std::optional<std::vector<TokenBalance>> pre_token_balances;
  std::optional<std::vector<TokenBalance>> post_token_balances;
  std::optional<std::vector<Reward>> rewards;
  std::optional<boost::json::value> return_data;
  std::uint64_t compute_units_consumed = 0;
};

}  // namespace

template <>
struct pj::Record<TokenAmount> {
  static constexpr std::string_view name = "UiTokenAmount";
  static constexpr auto fields = std::tuple{
      field("uiAmount", &TokenAmount::ui_amount),
      field("decimals", &TokenAmount::decimals),
      field("amount", &TokenAmount::amount),
      field("uiAmountString", &TokenAmount::ui_amount_string),
  };
};
template <>
struct pj::Record<TokenBalance> {
  static constexpr std::string_view name = "UiTransactionTokenBalance";
  static constexpr auto fields = std::tuple{
      field("accountIndex", &TokenBalance::account_index),
      field("mint", &TokenBalance::mint),
      field("uiTokenAmount", &TokenBalance::ui_token_amount),
      defaulted("owner", &TokenBalance::owner),
      defaulted("programId", &TokenBalance::program_id),
  };
};
template <>
struct pj::Record<Reward> {
  static constexpr std::string_view name = "Reward";
  static constexpr auto fields = std::tuple{
      field("pubkey", &Reward::pubkey),
      field("lamports", &Reward::lamports),
      field("postBalance", &Reward::post_balance),
      field("rewardType", &Reward::reward_type),
      field("commission", &Reward::commission),
  };
};
template <>
struct pj::Record<CompiledInstruction> {
  static constexpr std::string_view name = "UiCompiledInstruction";
  static constexpr auto fields = std::tuple{
      field("programIdIndex", &CompiledInstruction::program_id_index),
      field("accounts", &CompiledInstruction::accounts),
      field("data", &CompiledInstruction::data),
      field("stackHeight", &CompiledInstruction::stack_height),
  };
};
template <>
struct pj::Record<ParsedInstruction> {
  static constexpr std::string_view name = "ParsedInstruction";
  static constexpr auto fields = std::tuple{
      field("program", &ParsedInstruction::program),
      field("programId", &ParsedInstruction::program_id),
      field("parsed", &ParsedInstruction::parsed),
      field("stackHeight", &ParsedInstruction::stack_height),
  };
};
template <>
struct pj::Untagged<Instruction> {
  static constexpr std::string_view name = "UiInstruction";
  static constexpr auto alternatives = std::tuple{alternative<CompiledInstruction>(), alternative<ParsedInstruction>()};
};
template <>
struct pj::Record<InnerInstructions> {
  static constexpr std::string_view name = "UiInnerInstructions";
  static constexpr auto fields = std::tuple{
      field("index", &InnerInstructions::index),
      field("instructions", &InnerInstructions::instructions),
  };
};
template <>
struct pj::Enum<Status> {
  static constexpr std::string_view name = "Result";
  static constexpr auto variants = std::tuple{
      newtype_variant<pj::Unit>("Ok", [](pj::Unit) { return Status{}; }),
      newtype_variant<ledger::TransactionError>("Err", [](ledger::TransactionError e) { return Status{std::move(e)}; }),
  };
};
template <>
struct pj::Record<StatusMeta> {
  static constexpr std::string_view name = "UiTransactionStatusMeta";
  static constexpr auto fields = std::tuple{
      field("err", &StatusMeta::err),
      field("status", &StatusMeta::status),
      field("fee", &StatusMeta::fee),
      field("preBalances", &StatusMeta::pre_balances),
      field("postBalances", &StatusMeta::post_balances),
      defaulted("innerInstructions", &StatusMeta::inner_instructions),
      defaulted("logMessages", &StatusMeta::log_messages),
      defaulted("preTokenBalances", &StatusMeta::pre_token_balances),
      defaulted("postTokenBalances", &StatusMeta::post_token_balances),
      defaulted("rewards", &StatusMeta::rewards),
      defaulted("returnData", &StatusMeta::return_data),
      field("computeUnitsConsumed", &StatusMeta::compute_units_consumed),
  };
};

namespace {

// A withdraw that failed in its second instruction with the forwarder's custom error 6001.
const std::string kMeta = R"({"err":{"InstructionError":[1,{"Custom":6001}]},)"
                          R"("status":{"Err":{"InstructionError":[1,{"Custom":6001}]}},"fee":5000,)"
                          R"("preBalances":[1000000000,2039280,2039280,1,934087680,1009200,1141440,0,1461600,1,731913600],)"
                          R"("postBalances":[999995000,2039280,2039280,1,934087680,1009200,1141440,0,1461600,1,731913600],)"
                          R"("innerInstructions":[{"index":0,"instructions":[)"
                          R"({"programIdIndex":9,"accounts":[0,1],"data":"3Bxs4h24hBtQy9rw","stackHeight":2},)"
                          R"({"program":"spl-token","programId":"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA",)"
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
    auto meta = pj::read<StatusMeta>(*value, pj::Mode::buffered);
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
    auto meta = pj::read<StatusMeta>(*value, pj::Mode::buffered);
    if (!meta || !meta->err) state.SkipWithError("the status meta did not read");
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(TypedReadParsedInArena);

// The typed read alone, from a value parsed once.
void TypedReadOfParsedValue(benchmark::State& state) {
  const auto value = pj::parse(kMeta);
  for (auto _ : state) {
    auto meta = pj::read<StatusMeta>(*value, pj::Mode::buffered);
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(TypedReadOfParsedValue);

}  // namespace

BENCHMARK_MAIN();
