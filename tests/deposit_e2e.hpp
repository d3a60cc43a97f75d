#pragma once

// What the deposit end-to-end tests share: a ledger the service can forward deposits on (both
// payers funded, USDC and a bridged token with its origin metadata, the destination chain's
// configuration), the Slack webhook double, a ClickHouse events table of the test's own, mapped
// receivers, program-indexer events carrying their deposits, and the service started against all
// of it with a queue of the test's own bound to the intent exchange.

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "caldreth/tests/deposit_test_support.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/signature.hpp"
#include "platform/clickhouse/client.hpp"
#include "platform/http/engine.hpp"
#include "testing/ledger_node.hpp"
#include "testing/ledger_node_accounts.hpp"
#include "testing/slack_webhook.hpp"
#include "testing/source_root.hpp"
#include "tests/service_environment.hpp"
#include "tests/service_process.hpp"

namespace deposit_e2e {

using namespace std::chrono_literals;

using deposit_test::kChainId;
using deposit_test::kMint;
using deposit_test::kOriginToken;
inline constexpr std::uint64_t kLamportsPerToken = 1'000'000'000;
inline constexpr std::string_view kRoad = "caldreth::processors::multichain_deposit_processor";
// A block every tenth of a second: a blockhash lasts 15 s.
inline constexpr std::chrono::milliseconds kBlockInterval{100};

struct Receiver {
  ledger::Pubkey address;
  std::string destination;
};

// The id of the deposit transaction named `name`: a signature text (the service takes no other),
// the same for the same name.
inline std::string deposit_tx(std::string_view name) {
  std::array<std::uint8_t, ledger::Signature::kBytes> bytes{};
  for (std::size_t block = 0; block < bytes.size() / 8; ++block) {
    std::uint64_t h = 14695981039346656037ULL ^ block;
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    for (std::size_t i = 0; i < 8; ++i) bytes[block * 8 + i] = static_cast<std::uint8_t>(h >> (8 * i));
  }
  return ledger::Signature(bytes).to_string();
}

// The program indexer's event of a deposit of `amount` into `receiver` by the ledger transaction
// `tx_id`, as the broker carries it.
inline std::string deposit_event(const Receiver& receiver, std::string_view tx_id, std::string_view span_id,
                                 std::uint64_t amount = 2'500'000) {
  std::string accounts;
  for (std::uint8_t i = 0; i < 10; ++i) {
    const ledger::Pubkey account = i == 3   ? receiver.address
                                   : i == 9 ? kMint
                                            : deposit_test::public_key(static_cast<std::uint8_t>(0x60 + i));
    accounts += fmt::format("{}\"{}\"", i == 0 ? "" : ",", account);
  }
  std::string ix_data;
  for (const auto byte : caldreth_test::deposit_envelope(ledger::U256(amount), 1, kOriginToken, "0xsourcetx").ix_data)
    ix_data += fmt::format("{}{}", ix_data.empty() ? "" : ",", byte);
  return fmt::format(
      R"({{"event_payload_publishing_source":"QuorixProgramIndexer","span_id":"{}","parent_span_id":null,)"
      R"("started_at_ms":1718000000000,"ended_at_ms":1718000000350,"name":"indexer_event","error":null,)"
      R"("is_trace_terminating":false,"attributes":{{"accounts":[{}],"quorix_tx_id":"{}",)"
      R"("instructions":{{"Bridge":{{"Deposit":0}}}},"program_id":"{}","ix_data":[{}]}}}})",
      span_id, accounts, tx_id, deposit_test::public_key(0x70), ix_data);
}

// One deposit world: the servers of the test run, the doubles in this process, the service not yet
// started.
class DepositWorld {
 public:
  explicit DepositWorld(e2e::ServiceEnvironment::Settings settings = {}) : env(settings) {
    // The chain moves on by itself, as a real one does: a redelivery seconds later signs its
    // transactions with a newer blockhash, and one not landed within 150 blocks never will.
    node.set_block_interval(kBlockInterval);
    node.set_lamports(env.payer().pubkey, 50 * kLamportsPerToken);
    node.set_lamports(env.subsidy_payer().pubkey, 12 * kLamportsPerToken);
    testing::MintSpec usdc;
    usdc.supply = ledger::U256(1'000'000'000'000);
    node.add_mint(common::quorix_rpc_pool::kUsdcMint, usdc);
    node.add_token_account(env.subsidy_payer().pubkey, common::quorix_rpc_pool::kUsdcMint,
                           ledger::U256(20'000'000'000));
    deposit_test::add_bridged_mint(node);
    node.add_chain_config(kChainId, 150);  // a 1.50 USD fee: 1.5 USDC of subsidy
  }

  ~DepositWorld() {
    if (clickhouse_table.empty()) return;
    try {
      clickhouse("DROP TABLE IF EXISTS " + clickhouse_table);
    } catch (...) {
      // The throwaway server goes away with the run anyway.
    }
  }
  DepositWorld(const DepositWorld&) = delete;
  DepositWorld& operator=(const DepositWorld&) = delete;

  // The service's environment: this world's ledger, Slack and (when made) ClickHouse table.
  e2e::ServiceProcess::Environment variables() const {
    auto vars = env.variables(node.url());
    vars["SLACK_WEBHOOK_URL"] = slack.url();
    if (!clickhouse_table.empty()) {
      vars["CLICKHOUSE_URL"] = e2e::required_env("CALDRETH_TEST_CLICKHOUSE_URL");
      vars["CLICKHOUSE_USER"] = e2e::required_env("CALDRETH_TEST_CLICKHOUSE_USER");
      vars["CLICKHOUSE_PASSWORD"] = e2e::required_env("CALDRETH_TEST_CLICKHOUSE_PASSWORD");
      vars["CLICKHOUSE_TABLE_NAME"] = clickhouse_table;
    }
    return vars;
  }

  // Starts the service, waits until it consumes, and binds the test's intent queue (the service
  // declares the intent exchange during start-up).
  std::unique_ptr<e2e::ServiceProcess> start(const e2e::ServiceProcess::Environment& changes = {}) {
    auto vars = variables();
    for (const auto& [name, value] : changes) vars[name] = value;
    auto service = std::make_unique<e2e::ServiceProcess>(e2e::ServiceProcess::Options{.env = vars});
    if (!service->wait_for_line("Started consuming messages from")) {
      ADD_FAILURE() << "the service did not start consuming\n" << service->output();
      return service;
    }
    env.declare_queue(intent_queue, env.intent_exchange(), std::to_string(kChainId));
    return service;
  }

  // A receiver the node knows, mapped to `destination` on chain 8453, holding `amount`.
  Receiver add_receiver(std::uint64_t amount = 2'500'000) {
    const std::string destination = fmt::format("0x{:040x}", 0xabc000 + receivers_++);
    Receiver r{node.add_multichain_receiver(destination, kChainId), destination};
    node.add_token_account(r.address, kMint, ledger::U256(amount));
    env.database().sql(
        "INSERT INTO multichain_receiver_devnet (pda_address, destination_address, chain_id) VALUES ($1, $2, $3)",
        r.address.to_string(), destination, static_cast<std::int32_t>(kChainId));
    return r;
  }

  void publish_deposit(const Receiver& receiver, std::string_view tx_id, std::string_view span_id) {
    env.publish(deposit_event(receiver, tx_id, span_id));
  }

  // The rows of the two tables (see deposit_test::kRequestRowsSql and kSubsidyRowsSql).
  std::vector<std::vector<std::string>> request_rows() {
    return deposit_test::rows_of(env.database().sql(std::string(deposit_test::kRequestRowsSql)),
                                 deposit_test::kRequestRowColumns);
  }
  std::vector<std::vector<std::string>> subsidy_rows() {
    return deposit_test::rows_of(env.database().sql(std::string(deposit_test::kSubsidyRowsSql)),
                                 deposit_test::kSubsidyRowColumns);
  }
  std::vector<testing::LedgerNode::SentTransaction> withdraws() const { return deposit_test::withdraws(node); }

  // Every insert into `table` fails until the trigger `name` is dropped
  // (`DROP TRIGGER <name> ON <table>`): one table refusing rows while the others take them.
  void refuse_inserts(std::string_view table, std::string_view name) {
    env.database().sql(fmt::format(
        "CREATE FUNCTION {}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused by the test'; "
        "END $$",
        name));
    env.database().sql(
        fmt::format("CREATE TRIGGER {0} BEFORE INSERT ON {1} FOR EACH ROW EXECUTE FUNCTION {0}()", name, table));
  }

  // A ClickHouse events table of this test's own, from testing/clickhouse_schema.sql.
  void make_clickhouse_table() {
    static std::atomic<int> counter{0};
    clickhouse_table = fmt::format("deposit_e2e_{}_{}", ::getpid(), counter++);
    const auto path = testing::source_root() / "testing" / "clickhouse_schema.sql";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string sql = text.str();
    sql = sql.substr(sql.find("CREATE TABLE"));
    const std::string from = "CREATE TABLE IF NOT EXISTS deposit_events";
    sql.replace(sql.find(from), from.size(), "CREATE TABLE " + clickhouse_table);
    clickhouse(sql);
  }
  // The events table's rows (JSONEachRow objects).
  std::vector<boost::json::object> clickhouse_rows() {
    std::vector<boost::json::object> rows;
    std::istringstream lines(clickhouse(fmt::format("SELECT * FROM {} FORMAT JSONEachRow", clickhouse_table)));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) rows.push_back(boost::json::parse(line).as_object());
    }
    return rows;
  }
  std::string clickhouse(std::string sql) {
    return env.run([](std::string statement) -> boost::asio::awaitable<std::string> {
      platform::http::Engine engine(co_await boost::asio::this_coro::executor);
      platform::clickhouse::Client client(engine, {e2e::required_env("CALDRETH_TEST_CLICKHOUSE_URL"),
                                                   e2e::required_env("CALDRETH_TEST_CLICKHOUSE_USER"),
                                                   e2e::required_env("CALDRETH_TEST_CLICKHOUSE_PASSWORD")});
      auto answer = co_await client.execute(std::move(statement));
      if (!answer) throw std::runtime_error(answer.error().to_string());
      co_return std::move(*answer);
    }(std::move(sql)));
  }

  // The texts of the Slack posts so far.
  std::vector<std::string> slack_texts() const {
    std::vector<std::string> out;
    for (const auto& post : slack.posts()) {
      out.push_back(post.json.is_object() ? std::string(post.json.at("text").as_string()) : post.body);
    }
    return out;
  }

  e2e::ServiceEnvironment env;
  testing::LedgerNode node;
  testing::SlackWebhook slack;
  std::string intent_queue = env.broker().name("intents-seen");
  std::string clickhouse_table;

 private:
  int receivers_ = 0;
};

using deposit_test::lines_with;

// Polls `done` every 50 ms until it holds or `timeout` passes; whether it held.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = 60s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace deposit_e2e
