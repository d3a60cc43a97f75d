#pragma once

// What the withdrawal monitor's integration tests run against: the real PostgreSQL (a schema of
// the test's own, PgTestSchema), RabbitMQ (the intent exchange and a queue
// bound to the test chain's routing key), ClickHouse (an events table of the test's own), the
// ledger node, Claim API and Slack webhook doubles over loopback, and the monitor's services built
// over them as start-up builds them.
//
// Time is driven through the rows (next_retry_at, retry_count) and the accounts (valid_till),
// never by waiting out a delay.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include "platform/async/race.hpp"
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "caldreth/clickhouse_metrics.hpp"
#include "caldreth/config.hpp"
#include "caldreth/processors/claim_service.hpp"
#include "caldreth/processors/request_processor.hpp"
#include "caldreth/repository.hpp"
#include "caldreth/slack_alerter.hpp"
#include "caldreth/tests/log_capture.hpp"
#include "caldreth/tests/pg_test_schema.hpp"
#include "common/clients/amqp_publisher.hpp"
#include "common/pg_pool.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/base58.hpp"
#include "ledger/keypair.hpp"
#include "ledger/token_metadata.hpp"
#include "platform/clickhouse/client.hpp"
#include "platform/http/engine.hpp"
#include "platform/amqp/tests/itest_support.hpp"
#include "testing/claim_api.hpp"
#include "testing/ledger_node.hpp"
#include "testing/slack_webhook.hpp"

namespace caldreth_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline std::string required_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name
                  << " is not set: run the integration tests through scripts/test (testing/servers/with-servers)";
    return {};
  }
  return v;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline ledger::Pubkey random_key() {
  std::array<std::uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return ledger::Pubkey(bytes);
}

// The stored row, read by its address; none without one.
struct StoredRow {
  std::string status;
  std::optional<std::string> error_message;
  std::int32_t retry_count = 0;
  std::optional<std::int64_t> next_retry_at;
  std::optional<std::string> reprocessed_to_pda;
  std::optional<std::string> reprocessed_tx_signature;
  caldreth::WithdrawalRequestRecord record;
};

// One reprocessable request: the receiver of a destination on the test chain, its deposited token
// (with the metadata the withdrawal builder reads), the old request account on the ledger and the
// old row.
struct OldRequest {
  ledger::Pubkey receiver;
  ledger::Pubkey receiver_ata;
  ledger::Pubkey address;
  testing::WithdrawalRequestAccount account;
  caldreth::WithdrawalRequestRecord record;
};

class MonitorWorld : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kChain = 8453;
  static constexpr std::string_view kDestination = "0x1234567890abcdef1234567890abcdef12345678";
  static constexpr std::string_view kOriginToken = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48";
  static constexpr std::string_view kTargetToken = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";

  void SetUp() override {
    if (sodium_init() < 0) GTEST_FAIL() << "libsodium did not start";
    ch_url_ = required_env("CALDRETH_TEST_CLICKHOUSE_URL");
    ch_user_ = required_env("CALDRETH_TEST_CLICKHOUSE_USER");
    ch_password_ = required_env("CALDRETH_TEST_CLICKHOUSE_PASSWORD");
    required_env("CALDRETH_TEST_AMQP_URL");
    if (HasFailure()) GTEST_SKIP();

    // PostgreSQL: a schema of this test's own.
    schema_.emplace(context, "monitor_test");
    if (!schema_->ready()) GTEST_FAIL() << "no test schema";
    auto repository = std::make_shared<caldreth::MultichainReceiverRepository>(
        schema_->pool(), "multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidy_payments_devnet");

    // ClickHouse: an events table of this test's own.
    static std::atomic<int> counter{0};
    ch_table_ = fmt::format("monitor_itest_{}_{}", ::getpid(), counter++);
    std::string ddl = file_text(source_root() / "testing/clickhouse_schema.sql");
    const std::string from = "CREATE TABLE IF NOT EXISTS deposit_events";
    ddl.replace(ddl.find(from), from.size(), "CREATE TABLE " + ch_table_);
    clickhouse(ddl.substr(ddl.find("CREATE TABLE")));
    caldreth::Config config;
    config.clickhouse_url = ch_url_;
    config.clickhouse_user = ch_user_;
    config.clickhouse_password = ch_password_;
    config.clickhouse_table_name = ch_table_;
    auto metrics = caldreth::ClickHouseMetrics::create(config, engine, context.get_executor());

    // RabbitMQ: the intent exchange and a queue of the test chain's intents.
    exchange_ = broker_.name("intents");
    intent_queue_ = broker_.name("chain");
    auto publisher = run([&]() -> asio::awaitable<std::shared_ptr<const common::AmqpPublisher>> {
      auto p = co_await common::AmqpPublisher::create(broker_.url(), exchange_, common::ExchangeKind::direct(),
                                                      common::FieldTable());
      if (!p) throw std::runtime_error(p.error().to_string());
      auto queue =
          common::AmqpConnection::create(co_await asio::this_coro::executor, broker_.url(), exchange_, intent_queue_);
      if (!queue) throw std::runtime_error(queue.error().to_string());
      if (auto q = co_await queue->create_queue(common::FieldTable()); !q)
        throw std::runtime_error(q.error().to_string());
      if (auto b = co_await queue->bind_queue(std::to_string(kChain), common::FieldTable()); !b) {
        throw std::runtime_error(b.error().to_string());
      }
      intents_.emplace(std::move(*queue));
      // A publish that fails is given up on at once here, not after the service's minute.
      common::AmqpPublishRetry retry;
      retry.keep_trying_for = std::chrono::milliseconds(0);
      p->set_retry(retry);
      co_return std::make_shared<const common::AmqpPublisher>(std::move(*p));
    }());

    // The ledger node: the fee payer's lamports and the deposited token.
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    std::vector<std::uint8_t> secret(64);
    std::array<std::uint8_t, 32> public_half{};
    crypto_sign_seed_keypair(public_half.data(), secret.data(), seed.data());
    payer_ = ledger::Pubkey(public_half);
    node.set_lamports(payer_, 1'000'000'000);
    mint_ = random_key();
    testing::MintSpec spec;
    spec.supply = 1'000'000'000'000;
    spec.decimals = 6;
    spec.metadata = ledger::TokenMetadata{
        random_key(),
        mint_,
        "USD Coin",
        "USDC",
        "",
        {{"derived_from", "1"}, {"1", std::string(kOriginToken)}, {std::to_string(kChain), std::string(kTargetToken)}}};
    node.add_mint(mint_, spec);
    auto pool = std::make_shared<const common::quorix_rpc_pool::QuorixRpcPool>(
        common::quorix_rpc_pool::QuorixRpcPool::new_with_subsidy(
            engine, {node.url()}, 3, 20ms, platform::config::SecretString(ledger::encode_base58(secret)), std::nullopt));

    caldreth::processors::ClaimServiceOptions claim_options;
    claim_options.retry_delay = 10ms;
    claim_options.poll_interval = 20ms;
    claim_options.fallback_timeout = 2s;
    services.repository = std::move(repository);
    services.pool = std::move(pool);
    services.claim_service = std::make_shared<const caldreth::processors::ClaimService>(engine, claim_options);
    services.withdrawal_claim_api_url = claim_api.claim_url();
    services.publisher = std::move(publisher);
    services.slack_alerter = caldreth::SlackAlerter::create(engine, webhook.url());
    services.network = "devnet";
    services.clickhouse_metrics = std::move(metrics);
    // Writes after a replacement withdraw are tried again at once here, not after seconds.
    services.write_retry_delays = {std::chrono::milliseconds(10)};
    log.clear();
  }

  void TearDown() override {
    services = {};
    intents_.reset();
    schema_.reset();
    if (!ch_table_.empty()) clickhouse("DROP TABLE IF EXISTS " + ch_table_);
  }

  // Runs a task, and everything it started (the detached ClickHouse inserts too), to its end.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out.emplace(std::move(value));
    });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { failure = e; });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
  }

  platform::pg::Result sql(std::string text) { return schema_->sql(std::move(text)); }

  void insert(const caldreth::WithdrawalRequestRecord& record) {
    auto inserted = run(services.repository->insert_withdrawal_request(record));
    ASSERT_TRUE(inserted) << inserted.error().to_string();
  }

  // Makes a row due (or not) as if that much time had passed.
  void set_retry(const std::string& pda, std::int32_t retry_count, std::int64_t next_retry_at) {
    auto done = run(services.repository->increment_retry_count(pda, retry_count, next_retry_at));
    ASSERT_TRUE(done) << done.error().to_string();
  }

  std::optional<StoredRow> row(const std::string& pda) {
    auto r = run(schema_->pool().execute(
        "SELECT withdrawal_request_pda, multichain_receiver_pda, quorix_tx_signature, chain_id, status, valid_till, "
        "error_message, COALESCE(retry_count, 0), EXTRACT(EPOCH FROM next_retry_at)::BIGINT, reprocessed_to_pda, "
        "reprocessed_tx_signature, deposit_tx_signature FROM withdrawal_requests_devnet WHERE "
        "withdrawal_request_pda = $1",
        pda));
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r || r->empty()) return std::nullopt;
    const auto v = (*r)[0];
    StoredRow s;
    s.record.withdrawal_request_pda = *v.get<std::string>(0);
    s.record.multichain_receiver_pda = *v.get<std::string>(1);
    s.record.quorix_tx_signature = *v.get<std::string>(2);
    s.record.chain_id = *v.get<std::int32_t>(3);
    s.status = s.record.status = *v.get<std::string>(4);
    s.record.valid_till = *v.get<std::int64_t>(5);
    s.error_message = s.record.error_message = *v.get<std::optional<std::string>>(6);
    s.retry_count = s.record.retry_count = *v.get<std::int32_t>(7);
    s.next_retry_at = s.record.next_retry_at = *v.get<std::optional<std::int64_t>>(8);
    s.reprocessed_to_pda = s.record.reprocessed_to_pda = *v.get<std::optional<std::string>>(9);
    s.reprocessed_tx_signature = s.record.reprocessed_tx_signature = *v.get<std::optional<std::string>>(10);
    s.record.deposit_tx_signature = *v.get<std::optional<std::string>>(11);
    return s;
  }

  // Every row's address, oldest first.
  std::vector<std::string> all_pdas() {
    auto r =
        sql("SELECT withdrawal_request_pda FROM withdrawal_requests_devnet ORDER BY created_at, "
            "withdrawal_request_pda");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < r.size(); ++i) out.push_back(*r[i].raw(0));
    return out;
  }

  // A statement that fails on the rows `condition` selects, for the operation `on` (INSERT or
  // UPDATE): the database refusing one row's write.
  void refuse_writes(std::string_view on, std::string_view condition) {
    sql(
        fmt::format("CREATE FUNCTION refuse_write() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
                    "'write refused by the test'; END $$"));
    sql(
        fmt::format("CREATE TRIGGER refuse_write BEFORE {} ON withdrawal_requests_devnet FOR EACH ROW WHEN ({}) "
                    "EXECUTE FUNCTION refuse_write()",
                    on, condition));
  }

  // The repository as start-up builds it, but over another withdrawal-request table (or a view).
  std::shared_ptr<const caldreth::MultichainReceiverRepository> repository_over(std::string withdrawal_requests) {
    return std::make_shared<const caldreth::MultichainReceiverRepository>(
        schema_->pool(), "multichain_receiver_devnet", std::move(withdrawal_requests), "subsidy_payments_devnet");
  }

  // A row as the deposit road writes it, for a request account set on the node.
  caldreth::WithdrawalRequestRecord row_for(const ledger::Pubkey& address, std::string status,
                                            std::int64_t valid_till) {
    caldreth::WithdrawalRequestRecord r;
    r.withdrawal_request_pda = address.to_string();
    r.multichain_receiver_pda = random_key().to_string();
    r.quorix_tx_signature = fmt::format("Sig{}", address.to_string().substr(0, 20));
    r.chain_id = static_cast<std::int32_t>(kChain);
    r.status = std::move(status);
    r.valid_till = valid_till;
    r.deposit_tx_signature = fmt::format("Dep{}", address.to_string().substr(0, 20));
    return r;
  }

  testing::WithdrawalRequestAccount request_account(std::uint8_t status, std::int64_t valid_till,
                                                    const ledger::Pubkey& user) {
    testing::WithdrawalRequestAccount a;
    a.status = status;
    a.user = user;
    a.external_chain_id = kChain;
    a.valid_till = valid_till;
    a.created_at = valid_till - 86400;
    a.request_id = "00112233445566778899aabbccddeeff";
    a.payer = payer_;
    a.mint = mint_;
    a.external_token_address = std::string(kOriginToken);
    a.destination_address = std::string(kDestination);
    a.amount = 2'500'000;
    a.nett_amount = 2'500'000;
    return a;
  }

  // A request of a fresh receiver whose token account holds `balance`, its account on the node
  // with `onchain_status`, and its row in `row_status`, inserted.
  OldRequest old_request(std::uint8_t onchain_status, std::string row_status, std::int64_t valid_till,
                         std::optional<ledger::U256> balance = ledger::U256(2'500'000)) {
    OldRequest o;
    o.receiver =
        node.add_multichain_receiver(fmt::format("{}{:04x}", kDestination.substr(0, 38), ++receivers_), kChain);
    o.receiver_ata = common::quorix_rpc_pool::QuorixRpcPool::get_associated_token_address(o.receiver, mint_);
    if (balance) node.add_token_account(o.receiver, mint_, *balance);
    o.address = random_key();
    o.account = request_account(onchain_status, valid_till, o.receiver);
    o.account.destination_address = fmt::format("{}{:04x}", kDestination.substr(0, 38), receivers_);
    node.set_withdrawal_request(o.address, o.account);
    o.record = row_for(o.address, std::move(row_status), valid_till);
    o.record.multichain_receiver_pda = o.receiver.to_string();
    insert(o.record);
    return o;
  }

  // The intents published so far on the test chain's queue, in order; ends with a marker of its
  // own, so that what was not published is known without waiting.
  std::vector<boost::json::value> take_intents() {
    const std::string marker = fmt::format("marker-{}", ++markers_);
    return run([&]() -> asio::awaitable<std::vector<boost::json::value>> {
      auto sent = co_await services.publisher->publish_message(marker, std::to_string(kChain));
      if (!sent) throw std::runtime_error(sent.error().to_string());
      auto stream = co_await intents_->get_consumer(64);
      if (!stream) throw std::runtime_error(stream.error().to_string());
      std::vector<boost::json::value> out;
      for (;;) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20s);
        auto next = co_await platform::async::race(stream->next(), timer.async_wait(asio::use_awaitable));
        if (next.index() == 1) throw std::runtime_error("no marker on the intent queue");
        auto& item = std::get<0>(next);
        if (!item || !*item) throw std::runtime_error("the intent stream ended");
        auto delivery = std::move(**item);
        (void)co_await delivery.ack();
        if (delivery.body() == marker) co_return out;
        out.push_back(boost::json::parse(delivery.body()));
      }
    }());
  }

  std::vector<std::string> alerts() const {
    std::vector<std::string> out;
    for (const auto& post : webhook.posts()) out.emplace_back(post.json.at("text").as_string());
    return out;
  }

  std::expected<std::string, platform::Error> clickhouse(std::string statement) {
    platform::clickhouse::Client client(engine, {ch_url_, ch_user_, ch_password_});
    auto result = run(client.execute(std::move(statement)));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return result;
  }

  // (previous, new) of the STATUS_CHANGE rows of a request (their inserts run concurrently, so in
  // no particular order).
  std::vector<std::pair<std::string, std::string>> status_changes(const std::string& pda) {
    auto answer = clickhouse(fmt::format(
        "SELECT previous_status, new_status FROM {} WHERE event_type = 'STATUS_CHANGE' AND withdrawal_request_pda = "
        "'{}' ORDER BY previous_status, new_status FORMAT JSONEachRow",
        ch_table_, pda));
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(answer.value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const auto o = boost::json::parse(line).as_object();
      out.emplace_back(std::string(o.at("previous_status").as_string()), std::string(o.at("new_status").as_string()));
    }
    return out;
  }

  // The test's schema (its database URL selects it): for a second instance's own connections.
  [[nodiscard]] const PgTestSchema& test_schema() const { return *schema_; }

  // The lines of the monitor's module, without the module.
  std::vector<std::string> monitor_lines() const {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      const std::string target = " caldreth::processors::withdrawal_monitor: ";
      const auto at = line.find(target);
      if (at == std::string::npos) continue;
      out.push_back(line.substr(0, at) + " " + line.substr(at + target.size()));
    }
    return out;
  }

  LogCapture log{"caldreth::processors=info"};
  asio::io_context context;
  platform::http::Engine engine{context.get_executor()};
  testing::LedgerNode node;
  testing::SlackWebhook webhook;
  testing::ClaimApi claim_api;
  caldreth::MonitorServices services;
  ledger::Pubkey mint_;
  ledger::Pubkey payer_;

 private:
  amqp_itest::TestBroker broker_;
  std::string exchange_, intent_queue_;
  std::optional<common::AmqpConnection> intents_;
  std::optional<PgTestSchema> schema_;
  std::string ch_table_, ch_url_, ch_user_, ch_password_;
  int receivers_ = 0;
  int markers_ = 0;
};

}  // namespace caldreth_test
