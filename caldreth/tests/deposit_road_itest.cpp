// The deposit road against a real PostgreSQL and RabbitMQ, the ledger node double and the Slack
// webhook double: what it writes, pays, sends and publishes, and what it settles or retries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/async/race.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <set>
#include <thread>

#include "caldreth/processors/multichain_deposit_processor.hpp"
#include "caldreth/processors/subsidy_transfer.hpp"
#include "caldreth/repository.hpp"
#include "caldreth/tests/deposit_test_support.hpp"
#include "caldreth/tests/pg_test_schema.hpp"
#include "common/bridge_withdrawal_request_pda.hpp"
#include "common/clients/amqp_publisher.hpp"
#include "ledger/program_ids.hpp"
#include "platform/amqp/tests/itest_support.hpp"

namespace {

namespace asio = boost::asio;
using caldreth::process_multichain_deposit;
using deposit_test::concat;
using deposit_test::lines_with;
using deposit_test::Receiver;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kRoad = "caldreth::processors::multichain_deposit_processor: ";
constexpr std::string_view kDestination = "0x1111111111111111111111111111111111111111";

class DepositRoadItest : public deposit_test::DepositTestBase {
 protected:
  explicit DepositRoadItest(amqp_itest::TestBroker::Vhost vhost = amqp_itest::TestBroker::Vhost::shared)
      : broker(vhost) {}

  void SetUp() override {
    ASSERT_TRUE(schema.ready());
    add_bridged_mint();
    configure_chain(deposit_test::kChainId, 150);  // a 1.50 USD fee: 1.5 USDC at 100%
    exchange = broker.name("intents");
    services.publisher = run(make_publisher(broker.url(), exchange));
    ASSERT_TRUE(services.publisher);
    queue = run(bind_intent_queue(std::to_string(deposit_test::kChainId)));
    ASSERT_TRUE(queue);
    services.pool = pool;
    services.chain_config_cache = cache;
    services.slack_alerter = alerter;
    use_tables("multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidy_payments_devnet");
    settings.network = "devnet";
    // Balances above their thresholds: no alert unless a test asks for one.
    settings.native_balance_alert_threshold = 1.0;
    settings.subsidy_balance_alert_threshold = 100;
  }

  void use_tables(std::string receivers, std::string requests, std::string subsidies) {
    services.repository = std::make_shared<caldreth::MultichainReceiverRepository>(
        schema.pool(), std::move(receivers), std::move(requests), std::move(subsidies));
  }

  // The intent exchange as start-up declares it.
  static asio::awaitable<std::shared_ptr<const common::AmqpPublisher>> make_publisher(std::string url,
                                                                                      std::string exchange) {
    common::FieldTable arguments{
        {"x-message-deduplication", true}, {"x-cache-size", std::int64_t{10000}}, {"x-cache-ttl", std::int64_t{60000}}};
    auto publisher = co_await common::AmqpPublisher::create(std::move(url), std::move(exchange),
                                                            common::ExchangeKind::direct(), std::move(arguments));
    EXPECT_TRUE(publisher) << publisher.error().to_string();
    if (!publisher) co_return nullptr;
    // A broker that is gone is given up on at once here, not after the service's minute.
    common::AmqpPublishRetry retry;
    retry.keep_trying_for = std::chrono::milliseconds(0);
    publisher->set_retry(retry);
    co_return std::make_shared<const common::AmqpPublisher>(std::move(*publisher));
  }

  // A queue of the test's own bound to the intent exchange with `key`.
  asio::awaitable<std::optional<common::AmqpConnection>> bind_intent_queue(std::string key) {
    auto connection = common::AmqpConnection::create(co_await asio::this_coro::executor, broker.url(), exchange,
                                                     broker.name("intent-queue"));
    if (!connection) co_return std::nullopt;
    auto declared = co_await connection->create_queue(common::FieldTable());
    EXPECT_TRUE(declared) << declared.error().to_string();
    auto bound = co_await connection->bind_queue(std::move(key), common::FieldTable());
    EXPECT_TRUE(bound) << bound.error().to_string();
    co_return std::move(*connection);
  }

  // The next `count` intents of the test queue (acknowledged), as (routing key, body).
  std::vector<std::pair<std::string, std::string>> take_intents(std::size_t count) {
    return run([](const common::AmqpConnection& q,
                  std::size_t n) -> asio::awaitable<std::vector<std::pair<std::string, std::string>>> {
      std::vector<std::pair<std::string, std::string>> out;
      auto stream = co_await q.get_consumer(10);
      if (!stream) co_return out;
      asio::steady_timer limit(co_await asio::this_coro::executor, 20s);
      while (out.size() < n) {
        auto next = co_await platform::async::race(stream->next(), limit.async_wait(asio::use_awaitable));
        if (next.index() == 1) break;
        auto& item = std::get<0>(next);
        if (!item || !*item) break;
        out.emplace_back((*item)->routing_key(), (*item)->body());
        (void)co_await (*item)->ack();
      }
      co_return out;
    }(*queue, count));
  }

  // How many intents wait in the test queue.
  std::uint32_t waiting_intents() {
    return run([](const common::AmqpConnection& q) -> asio::awaitable<std::uint32_t> {
      auto channel = co_await q.get_channel();
      if (!channel) co_return 9999;
      platform::amqp::AmqpQueueOptions options;
      options.passive = true;
      auto info = co_await channel->queue_declare(q.queue_name(), options, common::FieldTable());
      co_return info ? info->message_count : 9999;
    }(*queue));
  }

  void map(const Receiver& r) { map(r.address.to_string(), r.destination, r.chain_id); }
  void map(const std::string& pda, const std::string& destination, std::uint32_t chain_id) {
    schema.sql(
        "INSERT INTO multichain_receiver_devnet (pda_address, destination_address, chain_id) VALUES ($1, $2, $3)", pda,
        destination, static_cast<std::int32_t>(chain_id));
  }

  // A mapped receiver holding a deposit; the first for kDestination, the next ones for other
  // destinations (a receiver is derived from its destination).
  Receiver funded_receiver(std::uint64_t amount = 2'500'000) {
    const std::string destination =
        receivers_made_ == 0 ? std::string(kDestination) : fmt::format("0x{:040x}", 0xd00 + receivers_made_);
    ++receivers_made_;
    auto r = add_receiver(destination, amount);
    map(r);
    return r;
  }

  std::expected<void, platform::Error> process(const common::DataEnvelope& envelope) {
    return run(process_multichain_deposit(envelope, services, settings));
  }

  std::vector<std::vector<std::string>> request_rows() {
    return deposit_test::rows_of(schema.sql(std::string(deposit_test::kRequestRowsSql)),
                                 deposit_test::kRequestRowColumns);
  }
  std::vector<std::vector<std::string>> subsidy_rows() {
    return deposit_test::rows_of(schema.sql(std::string(deposit_test::kSubsidyRowsSql)),
                                 deposit_test::kSubsidyRowColumns);
  }
  std::vector<testing::LedgerNode::SentTransaction> withdraws() const { return deposit_test::withdraws(node); }

  std::vector<std::string> road_lines() const { return lines_with(log.lines(), kRoad); }

  caldreth_test::PgTestSchema schema{io, "deposit_road_itest"};
  amqp_itest::TestBroker broker;
  std::string exchange;
  std::optional<common::AmqpConnection> queue;
  int receivers_made_ = 0;
  caldreth::DepositServices services;
  caldreth::DepositSettings settings;
};

TEST_F(DepositRoadItest, ForwardsADeposit) {
  const auto receiver = funded_receiver();
  const auto envelope = envelope_for(receiver, "deposit-forwarded");
  const auto result = process(envelope);
  ASSERT_TRUE(result) << result.error().to_string();

  // The subsidy: paid to the receiver's USDC account and recorded.
  EXPECT_EQ(usdc_of(receiver.address), ledger::U256(1'500'000));
  const auto subsidies = subsidy_rows();
  ASSERT_EQ(subsidies.size(), 1u);
  EXPECT_EQ(subsidies[0][0], receiver.address.to_string());
  EXPECT_EQ(subsidies[0][1], common::quorix_rpc_pool::kUsdcMintText);
  EXPECT_EQ(subsidies[0][2], "1500000");
  EXPECT_EQ(subsidies[0][4], "8453");
  EXPECT_EQ(subsidies[0][5], "deposit-forwarded");

  // The withdraw: landed, the receiver emptied, the request account opened, its row PENDING.
  const auto sent = withdraws();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(node.token_balance(testing::associated_token_address(receiver.address, deposit_test::kMint)),
            ledger::U256(0));
  const auto rows = request_rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  const auto request_address = ledger::Pubkey::from_str(row[0]).value();
  const auto account = node.account(request_address);
  ASSERT_TRUE(account);
  ASSERT_EQ(account->data.size(), common::withdrawal_request_layout::kSize);
  std::int64_t valid_till = 0;
  std::memcpy(&valid_till, account->data.data() + common::withdrawal_request_layout::kValidTill, 8);
  EXPECT_THAT(
      row, ElementsAre(request_address.to_string(), receiver.address.to_string(), sent[0].signature.to_string(), "8453",
                       "PENDING", std::to_string(valid_till), "NULL", "0", "NULL", "deposit-forwarded"));
  EXPECT_EQ(subsidies[0][3], node.transactions().at(0).signature.to_string());

  // The intent: routed by the chain id, with the request account's bytes.
  const auto intents = take_intents(1);
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0].first, "8453");
  const auto json = boost::json::parse(intents[0].second).as_object();
  EXPECT_EQ(json.at("type").as_string(), "Withdrawal");
  EXPECT_EQ(json.at("request_account_address").as_string(), request_address.to_string());
  EXPECT_EQ(json.at("quorix_tx_hash").as_string(), sent[0].signature.to_string());
  const auto& data = json.at("request_account_data").as_array();
  ASSERT_EQ(data.size(), account->data.size());
  for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i].to_number<int>(), account->data[i]) << i;
  EXPECT_EQ(json.at("deserialized_execution_data").at("destination_address").as_string(), kDestination);

  const auto lines = road_lines();
  const auto text = concat(lines);
  EXPECT_THAT(text,
              HasSubstr(fmt::format("INFO {}Processing withdraw for multichain receiver {}", kRoad, receiver.address)));
  EXPECT_THAT(text,
              HasSubstr(fmt::format("INFO {}Preparing multichain withdrawal from deposit deposit_tx=deposit-forwarded "
                                    "multichain_receiver_pda={} destination_chain_id=8453 destination_address={} "
                                    "mint={} request_id=",
                                    kRoad, receiver.address, kDestination, deposit_test::kMint)));
  EXPECT_THAT(text, HasSubstr(fmt::format("INFO {}Calculated subsidy for chain 8453: 1.5 USDC (100% of withdrawal fee)",
                                          kRoad)));
  EXPECT_THAT(
      text, HasSubstr(fmt::format("INFO {}Tracked subsidy payment of 1.5 USDC for deposit deposit-forwarded", kRoad)));
  EXPECT_THAT(text, HasSubstr(fmt::format("INFO {}Successfully processed deposit for PDA {}, tx signature: {}", kRoad,
                                          receiver.address, sent[0].signature)));
  EXPECT_THAT(text, HasSubstr(fmt::format("INFO {}Publishing withdrawal intent for PDA {} for chain 8453", kRoad,
                                          request_address)));
  EXPECT_EQ(webhook.post_count(), 0u);
}

TEST_F(DepositRoadItest, TheSameDepositTwiceWithdrawsOnce) {
  const auto receiver = funded_receiver();
  const auto envelope = envelope_for(receiver, "deposit-twice");
  ASSERT_TRUE(process(envelope));
  log.clear();
  node.set_token_balance(testing::associated_token_address(receiver.address, deposit_test::kMint), 2'500'000);
  ASSERT_TRUE(process(envelope));

  EXPECT_EQ(withdraws().size(), 1u);
  EXPECT_EQ(request_rows().size(), 1u);
  EXPECT_EQ(subsidy_rows().size(), 1u);
  EXPECT_EQ(take_intents(1).size(), 1u);
  EXPECT_EQ(waiting_intents(), 0u);
  const auto lines = road_lines();
  ASSERT_EQ(lines.size(), 1u) << concat(lines);
  EXPECT_THAT(lines[0], ::testing::StartsWith(fmt::format(
                            "INFO {}Deposit already processed (withdrawal request exists), skipping to avoid duplicate "
                            "subsidy deposit_tx=deposit-twice existing_pda=",
                            kRoad)));
  EXPECT_THAT(lines[0], ::testing::EndsWith(" status=PENDING"));
}

TEST_F(DepositRoadItest, NoMappingIsSettledWithADebugLine) {
  const auto receiver = add_receiver(std::string(kDestination), 2'500'000);
  ASSERT_TRUE(process(envelope_for(receiver, "deposit-unmapped")));
  EXPECT_THAT(road_lines(), ElementsAre(fmt::format("DEBUG {}No mapping found for multichain receiver PDA {}, skipping",
                                                    kRoad, receiver.address)));
  EXPECT_EQ(node.call_count("sendTransaction"), 0u);
}

// A mapping whose destination the request account could not hold whole is no usable deposit:
// settled with a warning, nothing paid or sent.
// Settled unpaid, and reported as dropped: its funds sit in the receiver, and a replay is refused
// again until the mapping is corrected.
TEST_F(DepositRoadItest, ADestinationLongerThanItsFieldIsSettledUnpaid) {
  const auto receiver = add_receiver(std::string(kDestination), 2'500'000);
  const std::string destination = "0x" + std::string(127, 'a');
  map(receiver.address.to_string(), destination, receiver.chain_id);
  ASSERT_TRUE(process(envelope_for(receiver, "deposit-long-destination")));
  EXPECT_THAT(concat(road_lines()),
              HasSubstr(fmt::format("WARN {}Unusable mapping, acknowledging without processing: destination_address is "
                                    "longer than 128 bytes deposit_tx=deposit-long-destination "
                                    "multichain_receiver_pda={} destination_address={}",
                                    kRoad, receiver.address, destination)));
  EXPECT_THAT(concat(road_lines()),
              HasSubstr(fmt::format("ERROR {}CRITICAL: Deposit deposit-long-destination was dropped without "
                                    "processing and is NOT forwarded: destination_address is longer than 128 bytes. "
                                    "Nothing was paid or sent for it; its funds stay in the multichain receiver. "
                                    "Manual step: correct the receiver's destination_address in its mapping, then "
                                    "replay the deposit with the service in replay mode (REPLAY_MODE=true). "
                                    "deposit_tx=deposit-long-destination multichain_receiver_pda={} chain_id=8453",
                                    kRoad, receiver.address)));
  EXPECT_EQ(node.call_count("sendTransaction"), 0u);
  EXPECT_TRUE(request_rows().empty());
  EXPECT_TRUE(subsidy_rows().empty());
  const auto texts = slack_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            fmt::format(":rotating_light: *Critical Error* :rotating_light:\n\n*Network:* `devnet`\n*Error Type:* "
                        "`Deposit Dropped`\n*Context:* `deposit_tx_signature: deposit-long-destination\n"
                        "multichain_receiver_pda: {}\nchain_id: 8453\nrefused_field: destination_address\n"
                        "destination_address: {}`\n*Error:* ```Nothing was paid or sent for this deposit: it was "
                        "refused before processing because its destination_address is longer than 128 bytes, and it "
                        "is not forwarded. Its funds stay in the multichain receiver, and the same envelope is "
                        "refused again if replayed. Manual step: correct the receiver's destination_address in its "
                        "mapping, then replay the deposit with the service in replay mode (REPLAY_MODE=true).```"
                        "\n\n:warning: Immediate attention may be required.",
                        receiver.address, destination));
}

// Errors returned before any transaction: the delivery is retried.
TEST_F(DepositRoadItest, ErrorsBeforeAnyTransaction) {
  const auto receiver = funded_receiver();
  struct Case {
    std::string name;
    common::DataEnvelope envelope;
    std::string error;
  };
  auto bad_receiver = envelope_for(receiver, "deposit-bad-receiver");
  bad_receiver.accounts[3] = "not-base58-0OIl";
  map(bad_receiver.accounts[3], std::string(kDestination), 8453);
  auto short_receiver = envelope_for(receiver, "deposit-short-receiver");
  short_receiver.accounts[3] = "1111";
  map(short_receiver.accounts[3], std::string(kDestination), 8453);
  auto five_accounts = envelope_for(receiver, "deposit-five-accounts");
  five_accounts.accounts.resize(5);
  auto bad_mint = envelope_for(receiver, "deposit-bad-mint");
  bad_mint.accounts[9] = std::string(45, '1');
  auto unknown_chain =
      envelope_for(add_receiver("0x2222222222222222222222222222222222222222", 1, 10), "deposit-chain-10");
  map(unknown_chain.accounts[3], "0x2222222222222222222222222222222222222222", 10);
  const Case cases[] = {
      {"receiver not base58", bad_receiver, "Invalid multichain_receiver_pda 'not-base58-0OIl': Invalid Base58 string"},
      {"receiver too short", short_receiver, "Invalid multichain_receiver_pda '1111': String is the wrong size"},
      {"no mint account", five_accounts, "Envelope missing mint account at index 9"},
      {"mint too long", bad_mint, fmt::format("Invalid mint '{}': String is the wrong size", std::string(45, '1'))},
      {"destination chain missing from the mint's metadata", unknown_chain,
       "Chain's USDC token address not found in metadata for chain id: 10"},
  };
  for (const auto& c : cases) {
    const auto result = process(c.envelope);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().to_string(), c.error) << c.name;
  }
  EXPECT_EQ(node.call_count("sendTransaction"), 0u);
  EXPECT_TRUE(request_rows().empty());
  // The mapping was found before the address check.
  EXPECT_THAT(concat(road_lines()), HasSubstr("Processing withdraw for multichain receiver not-base58-0OIl"));
}

TEST_F(DepositRoadItest, AMappingLookupThatFailsIsReturned) {
  use_tables("no_such_receivers", "withdrawal_requests_devnet", "subsidy_payments_devnet");
  const auto receiver = funded_receiver();
  const auto result = process(envelope_for(receiver, "deposit-lookup"));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().to_string(), HasSubstr("no_such_receivers"));
  EXPECT_THAT(concat(road_lines()), HasSubstr(fmt::format("ERROR {}Failed to fetch mapping for PDA {}: {}", kRoad,
                                                          receiver.address, result.error().to_string())));
}

TEST_F(DepositRoadItest, AWithdrawFailingOnChainIsRetriedWithAlerts) {
  const auto receiver = funded_receiver();
  node.fail_next_transactions(boost::json::parse(R"({"InstructionError": [1, "InvalidAccountData"]})"), 1,
                              ledger::kDepositForwarderProgramId);
  const auto result = process(envelope_for(receiver, "deposit-refused"));
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().to_string(),
      "Withdrawal failed: Withdrawal failed: Transaction failed with error: InstructionError(1, InvalidAccountData)");
  EXPECT_TRUE(request_rows().empty());
  EXPECT_EQ(subsidy_rows().size(), 1u);  // paid before the withdraw, and recorded: a retry pays no more
  const auto texts = slack_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], ::testing::StartsWith(":x: *Withdrawal Transaction Failed* :x:"));
  EXPECT_EQ(waiting_intents(), 0u);

  // The retry forwards the deposit and pays no second subsidy. It comes seconds later, when the
  // chain has a newer blockhash (the same request on the same blockhash would be the very
  // transaction that failed).
  node.advance_blockhash();
  ASSERT_TRUE(process(envelope_for(receiver, "deposit-refused")));
  EXPECT_EQ(request_rows().size(), 1u);
  EXPECT_EQ(subsidy_rows().size(), 1u);
  EXPECT_EQ(usdc_of(receiver.address), ledger::U256(1'500'000));
  EXPECT_THAT(concat(road_lines()),
              HasSubstr("Subsidy already recorded for this deposit, skipping to avoid duplicate"));
}

TEST_F(DepositRoadItest, ReplayModeSkipsEmptyReceiversAndSettlesFailures) {
  settings.replay_mode = true;
  node.set_lamports(deposit_test::public_key(deposit_test::kPayerSeed), 500'000'000);  // 0.5 QRX: low
  settings.native_balance_alert_threshold = 1.0;

  // An empty receiver: skipped, nothing sent; the balance alert still goes out.
  const auto empty = funded_receiver(0);
  ASSERT_TRUE(process(envelope_for(empty, "replay-empty")));
  EXPECT_EQ(node.call_count("sendTransaction"), 0u);
  EXPECT_THAT(concat(road_lines()),
              HasSubstr(fmt::format(
                  "INFO {}Replay mode: receiver ATA has zero balance, skipping historical deposit replay "
                  "deposit_tx=replay-empty multichain_receiver_pda={} receiver_ata={}",
                  kRoad, empty.address, testing::associated_token_address(empty.address, deposit_test::kMint))));
  EXPECT_EQ(webhook.post_count(), 1u);

  // A balance that cannot be read is no empty receiver: retried.
  const auto unread = funded_receiver();
  const auto unread_ata = testing::associated_token_address(unread.address, deposit_test::kMint);
  node.set_account(unread_ata, testing::program_account(ledger::kTokenProgramId, {1, 2, 3}));
  const auto result = process(envelope_for(unread, "replay-unread"));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().to_string(), ::testing::StartsWith("Failed to unpack token account: "));
  node.set_token_account(unread_ata, unread.address, deposit_test::kMint, ledger::U256(2'500'000));

  // A withdraw that fails: one attempt, no alert, settled.
  log.clear();
  node.fail_next_transactions(boost::json::string("AccountInUse"), 1, ledger::kDepositForwarderProgramId);
  ASSERT_TRUE(process(envelope_for(unread, "replay-failing")));
  EXPECT_EQ(withdraws().size(), 1u);
  EXPECT_TRUE(request_rows().empty());
  EXPECT_THAT(concat(road_lines()),
              HasSubstr(fmt::format("WARN {}Replay mode: withdrawal attempt failed, acknowledging without retry "
                                    "deposit_tx=replay-failing",
                                    kRoad)));
  EXPECT_THAT(concat(road_lines()), HasSubstr("Replay mode: skipping subsidy for historical deposit replay"));
  EXPECT_EQ(webhook.post_count(), 3u);  // only the two balance alerts of these deposits

  // A funded receiver is forwarded without subsidy.
  node.advance_blockhash();
  ASSERT_TRUE(process(envelope_for(unread, "replay-forwarded")));
  EXPECT_EQ(request_rows().size(), 1u);
  EXPECT_TRUE(subsidy_rows().empty());
  EXPECT_EQ(take_intents(1).size(), 1u);
}

// Once the withdraw has landed a failure to record it hands the delivery back: the next delivery
// finds the request account open on the ledger, pays and sends nothing, and records what the first
// could not (the row with the withdraw's transaction, and the intent). A person is told only when
// the deposit is given up.
TEST_F(DepositRoadItest, AnUnreadableRequestAccountAfterTheWithdrawIsRecordedByTheNextDelivery) {
  const auto receiver = funded_receiver();
  // The reads before the withdraw: the subsidy payer's USDC, the request account (not there yet),
  // the mint, the receiver's account. The withdraw's send is slowed down so that the failures are
  // in place before the read-back.
  node.set_delay("sendTransaction", 300ms, 1);
  std::jthread breaker([this] {
    if (node.wait_for_calls("getAccountInfo", 4)) {
      node.fail_next("getAccountInfo", 3, testing::LedgerNode::Failure::http(503));
    }
  });
  const auto result = process(envelope_for(receiver, "deposit-unread"));
  breaker.join();
  ASSERT_FALSE(result);
  const auto* untracked = result.error().find<caldreth::UntrackedWithdrawal>();
  ASSERT_NE(untracked, nullptr) << result.error().to_string();
  EXPECT_EQ(untracked->step, caldreth::UntrackedWithdrawal::Step::read_back);
  const auto sent = withdraws();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(untracked->quorix_tx_signature, sent[0].signature.to_string());
  EXPECT_TRUE(request_rows().empty());
  EXPECT_EQ(waiting_intents(), 0u);
  EXPECT_EQ(lines_with(road_lines(), "Failed to read withdrawal request account").size(), 3u)
      << concat(road_lines());
  EXPECT_TRUE(slack_texts().empty());

  const auto again = process(envelope_for(receiver, "deposit-unread"));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(withdraws().size(), 1u);
  EXPECT_EQ(subsidy_rows().size(), 1u);
  const auto rows = request_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], untracked->withdrawal_request_pda);
  EXPECT_EQ(rows[0][2], sent[0].signature.to_string());
  EXPECT_EQ(rows[0][4], "PENDING");
  EXPECT_EQ(take_intents(1).size(), 1u);
  EXPECT_THAT(concat(road_lines()),
              HasSubstr("Withdrawal request of this deposit is already open on the ledger: paying and sending nothing"));
  EXPECT_TRUE(slack_texts().empty());

  // Given up after its last delivery, it is a person's to see to.
  run(caldreth::report_untracked_withdrawal(*untracked, 6, services, settings));
  const auto texts = slack_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("*Error Type:* `Withdrawal Request Read Failed`"));
  EXPECT_THAT(texts[0], HasSubstr("deposit_tx_signature: deposit-unread"));
  EXPECT_THAT(texts[0], HasSubstr("Manual DB insertion and intent publishing required."));
}

TEST_F(DepositRoadItest, ARowThatCannotBeInsertedIsRecordedByTheNextDelivery) {
  // A view reads like the table but takes no rows.
  schema.sql("CREATE VIEW requests_read_only AS SELECT DISTINCT * FROM withdrawal_requests_devnet");
  use_tables("multichain_receiver_devnet", "requests_read_only", "subsidy_payments_devnet");
  const auto receiver = funded_receiver();
  const auto result = process(envelope_for(receiver, "deposit-untracked"));
  ASSERT_FALSE(result);
  const auto* untracked = result.error().find<caldreth::UntrackedWithdrawal>();
  ASSERT_NE(untracked, nullptr) << result.error().to_string();
  EXPECT_EQ(untracked->step, caldreth::UntrackedWithdrawal::Step::insert);
  const auto sent = withdraws();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(waiting_intents(), 0u);
  EXPECT_EQ(lines_with(road_lines(), "Failed to insert withdrawal request record for PDA").size(), 2u);
  EXPECT_TRUE(slack_texts().empty());

  use_tables("multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidy_payments_devnet");
  const auto again = process(envelope_for(receiver, "deposit-untracked"));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(withdraws().size(), 1u);
  const auto rows = request_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], sent[0].signature.to_string());
  EXPECT_EQ(take_intents(1).size(), 1u);

  run(caldreth::report_untracked_withdrawal(*untracked, 6, services, settings));
  const auto texts = slack_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(concat(road_lines()), HasSubstr(fmt::format("CRITICAL: Failed to insert withdrawal request after 12 "
                                                          "retries for PDA {}. On-chain withdrawal exists (tx: {}) but "
                                                          "will NOT be tracked by withdrawal_monitor. Manual "
                                                          "intervention required.",
                                                          untracked->withdrawal_request_pda, sent[0].signature)));
  EXPECT_THAT(texts[0], HasSubstr("*Error Type:* `DB Insert Failed`"));
  EXPECT_THAT(texts[0], HasSubstr("Failed to insert withdrawal request record after 12 retries. On-chain withdrawal "
                                  "exists but is not tracked. Manual DB insertion required."));
}

// A deposit replayed after its request has left Pending on the ledger (completed meanwhile) is
// recorded for the monitor to follow, and its intent is not announced again.
TEST_F(DepositRoadItest, AReplayedDepositWhoseRequestHasCompletedIsRecordedNotAnnounced) {
  const auto receiver = funded_receiver();
  schema.sql("CREATE VIEW requests_read_only AS SELECT DISTINCT * FROM withdrawal_requests_devnet");
  use_tables("multichain_receiver_devnet", "requests_read_only", "subsidy_payments_devnet");
  ASSERT_FALSE(process(envelope_for(receiver, "deposit-old")));
  const auto again = process(envelope_for(receiver, "deposit-old"));
  ASSERT_FALSE(again);
  const auto* untracked = again.error().find<caldreth::UntrackedWithdrawal>();
  ASSERT_NE(untracked, nullptr);
  const auto request = ledger::Pubkey::from_str(untracked->withdrawal_request_pda).value();
  node.set_withdrawal_request_status(request, 1);  // Completed

  use_tables("multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidy_payments_devnet");
  ASSERT_TRUE(process(envelope_for(receiver, "deposit-old")));
  EXPECT_EQ(withdraws().size(), 1u);
  const auto rows = request_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "PENDING");  // the monitor moves it on
  EXPECT_EQ(waiting_intents(), 0u);
  EXPECT_THAT(concat(road_lines()),
              HasSubstr(fmt::format("Withdrawal request {} is no longer pending on the ledger: recorded, not announced "
                                    "again",
                                    untracked->withdrawal_request_pda)));
}

// The subsidy block on its own: what keeps it from paying, and a payment it cannot record.
TEST_F(DepositRoadItest, SubsidyBlockSkipsWhatItCannotCheckAndAlertsALostRecord) {
  const auto receiver = funded_receiver();
  const auto pay = [&](std::uint32_t chain_id, const std::string& deposit) {
    run(caldreth::pay_deposit_subsidy(services, settings, receiver.address, receiver.address.to_string(), chain_id,
                                      deposit));
  };
  pay(77, "deposit-no-config");
  EXPECT_THAT(road_lines(),
              ElementsAre(fmt::format("WARN {}No chain config found for chain_id 77, skipping subsidy", kRoad)));

  settings.replay_mode = true;
  log.clear();
  pay(deposit_test::kChainId, "deposit-replayed");
  EXPECT_THAT(
      road_lines(),
      ElementsAre(fmt::format(
          "INFO {}Replay mode: skipping subsidy for historical deposit replay deposit_tx=deposit-replayed", kRoad)));
  settings.replay_mode = false;

  use_tables("multichain_receiver_devnet", "withdrawal_requests_devnet", "no_such_subsidies");
  log.clear();
  pay(deposit_test::kChainId, "deposit-unchecked");
  EXPECT_THAT(concat(road_lines()),
              HasSubstr(fmt::format("WARN {}Failed to check existing subsidy, skipping subsidy to avoid potential "
                                    "duplicate deposit_tx=deposit-unchecked error=",
                                    kRoad)));
  EXPECT_EQ(node.call_count("sendTransaction"), 0u);

  // A view reads like the table but takes no rows: paid, not recorded.
  schema.sql("CREATE VIEW subsidies_read_only AS SELECT DISTINCT * FROM subsidy_payments_devnet");
  use_tables("multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidies_read_only");
  log.clear();
  pay(deposit_test::kChainId, "deposit-unrecorded");
  EXPECT_EQ(usdc_of(receiver.address), ledger::U256(1'500'000));
  const auto lines = road_lines();
  EXPECT_EQ(lines_with(lines, "Failed to record subsidy payment for deposit deposit-unrecorded (attempt ").size(), 2u);
  const auto signature = node.transactions().at(0).signature;
  EXPECT_THAT(concat(lines),
              HasSubstr(fmt::format("ERROR {}CRITICAL: Failed to record subsidy payment after 2 retries for "
                                    "deposit deposit-unrecorded. Subsidy already sent on-chain (tx: {}). "
                                    "Proceeding with withdrawal.",
                                    kRoad, signature)));
  const auto texts = slack_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            fmt::format(":rotating_light: *Critical Error* :rotating_light:\n\n*Network:* `devnet`\n*Error Type:* "
                        "`Subsidy DB Insert Failed`\n*Context:* `deposit_tx_signature: deposit-unrecorded\n"
                        "subsidy_tx_signature: {}\nmultichain_receiver_pda: {}\nchain_id: 8453\nsubsidy_amount: "
                        "1.5 USDC`\n*Error:* ```Subsidy sent on-chain but DB record failed. If withdrawal also "
                        "fails, requeue will send a duplicate subsidy. Reconcile from on-chain data.```\n\n"
                        ":warning: Immediate attention may be required.",
                        signature, receiver.address));

  // The next delivery of the deposit (its withdraw failed, say) finds the payment it could not
  // record: it records that one and pays nothing more.
  use_tables("multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidy_payments_devnet");
  log.clear();
  pay(deposit_test::kChainId, "deposit-unrecorded");
  EXPECT_EQ(node.call_count("sendTransaction"), 1u);
  EXPECT_EQ(usdc_of(receiver.address), ledger::U256(1'500'000));
  const auto recorded = subsidy_rows();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0][3], signature.to_string());
  EXPECT_EQ(services.subsidy_attempts->size(), 0u);
}

// A run that ends between a subsidy's transfer and its row (killed, or its instance gone) leaves
// nothing in the database or in the next process's memory; the broker marks the deposit's next
// delivery as redelivered.
class SubsidyAfterALostRunItest : public DepositRoadItest {
 protected:
  // Each payment under a new blockhash, as on a chain that moves on: the same transfer under the
  // same blockhash would be the same transaction.
  void pay(const Receiver& r, const std::string& deposit, bool redelivered) {
    node.advance_blockhash();
    run(caldreth::pay_deposit_subsidy(services, settings, r.address, r.address.to_string(), deposit_test::kChainId,
                                      deposit, redelivered));
  }
  // The run that paid `deposit` ends before its row is committed.
  void lose_row(const std::string& deposit) {
    schema.sql("DELETE FROM subsidy_payments_devnet WHERE deposit_tx_signature = $1", deposit);
  }
  // A new process: what the last one held in memory is gone.
  void restart() { services.subsidy_attempts = std::make_shared<caldreth::OpenSubsidyAttempts>(); }

  std::string row_signature(const std::string& deposit) {
    for (const auto& row : subsidy_rows()) {
      if (row[5] == deposit) return row[3];
    }
    return "none";
  }
  std::size_t sends() const { return node.call_count("sendTransaction"); }
};

TEST_F(SubsidyAfterALostRunItest, TheRedeliveryRecordsTheLandedTransferAndPaysNothing) {
  const auto receiver = funded_receiver();
  pay(receiver, "deposit-killed", false);
  // A first delivery asks the ledger nothing more.
  EXPECT_EQ(node.call_count("getSignaturesForAddress"), 0u);
  ASSERT_EQ(sends(), 1u);
  const auto paid = node.transactions().at(0).signature;
  lose_row("deposit-killed");
  restart();
  // The fee changed meanwhile: the row says what the transfer paid.
  configure_chain(deposit_test::kChainId, 200);

  log.clear();
  pay(receiver, "deposit-killed", true);
  EXPECT_EQ(sends(), 1u);
  EXPECT_EQ(usdc_of(receiver.address), ledger::U256(1'500'000));
  const auto rows = subsidy_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0], ElementsAre(receiver.address.to_string(), common::quorix_rpc_pool::kUsdcMintText, "1500000",
                                   paid.to_string(), "8453", "deposit-killed"));
  const auto text = concat(road_lines());
  EXPECT_THAT(text, HasSubstr(fmt::format("INFO {}Unrecorded subsidy transfer to this receiver found on-chain, "
                                          "recording it for this deposit and skipping to avoid duplicate "
                                          "deposit_tx=deposit-killed quorix_tx_signature={}",
                                          kRoad, paid)));
  EXPECT_THAT(text, HasSubstr(fmt::format("INFO {}Tracked subsidy payment of 1.5 USDC for deposit deposit-killed", kRoad)));
  EXPECT_EQ(services.subsidy_attempts->size(), 0u);

  // Its next delivery stops at the row, as before.
  pay(receiver, "deposit-killed", true);
  EXPECT_EQ(sends(), 1u);
  EXPECT_EQ(subsidy_rows().size(), 1u);
}

// What is not taken as the redelivered deposit's transfer, each time on the same receiver: a
// transfer recorded for another deposit, one that failed on the ledger, one not from the subsidy
// payer, one that another deposit of this process sent and has not recorded yet. The deposit pays
// its own then.
TEST_F(SubsidyAfterALostRunItest, OnlyOurLandedUnrecordedTransferToTheReceiverIsTaken) {
  const auto receiver = funded_receiver();
  std::set<std::string> taken;
  const auto expect_paid_anew = [&](const std::string& deposit, std::size_t sends_before) {
    EXPECT_EQ(sends(), sends_before + 1) << deposit;
    const std::string signature = row_signature(deposit);
    EXPECT_EQ(signature, node.transactions().back().signature.to_string()) << deposit;
    EXPECT_TRUE(taken.insert(signature).second) << deposit << " took " << signature;
  };

  // Recorded for another deposit.
  pay(receiver, "deposit-recorded", false);
  taken.insert(row_signature("deposit-recorded"));
  restart();
  std::size_t before = sends();
  pay(receiver, "deposit-after-recorded", true);
  expect_paid_anew("deposit-after-recorded", before);

  // Failed on the ledger (its retries, under the same blockhash, are the same transaction).
  node.fail_next_transactions(boost::json::parse(R"({"InstructionError": [1, {"Custom": 6001}]})"), 1);
  pay(receiver, "deposit-failed", false);
  EXPECT_EQ(row_signature("deposit-failed"), "none");
  restart();
  before = sends();
  pay(receiver, "deposit-failed", true);
  expect_paid_anew("deposit-failed", before);

  // Not from the subsidy payer: the same transfer signed by another key.
  constexpr std::uint8_t kOtherSeed = 0x5a;
  node.set_lamports(deposit_test::public_key(kOtherSeed), 1'000'000'000);
  node.add_token_account(deposit_test::public_key(kOtherSeed), common::quorix_rpc_pool::kUsdcMint,
                         ledger::U256(5'000'000));
  const auto other = std::make_shared<common::quorix_rpc_pool::QuorixRpcPool>(
      common::quorix_rpc_pool::QuorixRpcPool::new_with_subsidy(
          engine, {node.url()}, 1, 1ms, platform::config::SecretString(deposit_test::keypair_text(deposit_test::kPayerSeed)),
          platform::config::SecretString(deposit_test::keypair_text(kOtherSeed))));
  caldreth::OpenSubsidyAttempts elsewhere;
  node.advance_blockhash();
  ASSERT_TRUE(run(caldreth::try_send_subsidy(*other, elsewhere, 1'500'000, deposit_test::kChainId, "not-ours",
                                             receiver.address, *alerter, "devnet")));
  restart();
  before = sends();
  pay(receiver, "deposit-after-foreign", true);
  expect_paid_anew("deposit-after-foreign", before);

  // Sent by another deposit of this process, whose row is not written yet.
  node.advance_blockhash();
  ASSERT_TRUE(run(caldreth::try_send_subsidy(*pool, *services.subsidy_attempts, 1'500'000, deposit_test::kChainId,
                                             "deposit-in-flight", receiver.address, *alerter, "devnet")));
  const std::string in_flight = node.transactions().back().signature.to_string();
  before = sends();
  pay(receiver, "deposit-beside", true);
  expect_paid_anew("deposit-beside", before);
  // That one is its own deposit's, which records it without paying again.
  pay(receiver, "deposit-in-flight", true);
  EXPECT_EQ(row_signature("deposit-in-flight"), in_flight);
  EXPECT_EQ(sends(), before + 1);
  EXPECT_EQ(services.subsidy_attempts->size(), 0u);
}

// When the ledger or the rows cannot be read, the redelivered deposit pays nothing.
TEST_F(SubsidyAfterALostRunItest, ALookUpThatFailsSkipsTheSubsidy) {
  const auto receiver = funded_receiver();
  pay(receiver, "deposit-unseen", false);
  lose_row("deposit-unseen");
  const std::string paid = node.transactions().at(0).signature.to_string();
  for (const std::string_view method : {"getSignaturesForAddress", "getTransaction"}) {
    restart();
    node.fail_next(method, 1000, testing::LedgerNode::Failure::http(503));
    log.clear();
    pay(receiver, "deposit-unseen", true);
    node.clear_scripts();
    EXPECT_EQ(sends(), 1u) << method;
    EXPECT_THAT(concat(road_lines()),
                HasSubstr(fmt::format("WARN {}Failed to check existing subsidy, skipping subsidy to avoid potential "
                                      "duplicate deposit_tx=deposit-unseen error=",
                                      kRoad)))
        << method;
    EXPECT_EQ(row_signature("deposit-unseen"), "none") << method;
  }
  // The rows cannot be read: a subsidy table without the signature column.
  schema.sql("CREATE TABLE subsidies_without_signatures (deposit_tx_signature TEXT)");
  use_tables("multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidies_without_signatures");
  restart();
  log.clear();
  pay(receiver, "deposit-unseen", true);
  EXPECT_EQ(sends(), 1u);
  EXPECT_THAT(concat(road_lines()), HasSubstr("Failed to check existing subsidy, skipping subsidy to avoid potential "
                                              "duplicate deposit_tx=deposit-unseen error="));

  use_tables("multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidy_payments_devnet");
  restart();
  pay(receiver, "deposit-unseen", true);
  EXPECT_EQ(sends(), 1u);
  EXPECT_EQ(row_signature("deposit-unseen"), paid);
}

// A run that paid the subsidy and could write neither the payment's row nor the withdrawal's (a
// database out of space, say) leaves the request account open; the rerun, which pays and sends
// nothing, still records the subsidy it finds on the ledger, in the same process (which holds the
// transfer) or in a new one (which holds nothing).
TEST_F(SubsidyAfterALostRunItest, ARerunThatFindsTheRequestOpenRecordsTheSubsidyPaidBeforeIt) {
  schema.sql("CREATE VIEW subsidies_read_only AS SELECT DISTINCT * FROM subsidy_payments_devnet");
  schema.sql("CREATE VIEW requests_read_only AS SELECT DISTINCT * FROM withdrawal_requests_devnet");
  for (const bool new_process : {false, true}) {
    SCOPED_TRACE(new_process ? "a new process" : "the same process");
    const std::string deposit = new_process ? "deposit-full-disk-restarted" : "deposit-full-disk";
    const auto receiver = funded_receiver();
    const std::size_t sent_before = sends();
    use_tables("multichain_receiver_devnet", "requests_read_only", "subsidies_read_only");
    node.advance_blockhash();
    const auto first = process(envelope_for(receiver, deposit));
    ASSERT_FALSE(first);
    ASSERT_EQ(sends(), sent_before + 2);  // the subsidy and the withdraw
    const std::string paid = node.transactions().at(sent_before).signature.to_string();
    EXPECT_EQ(row_signature(deposit), "none");

    if (new_process) restart();
    use_tables("multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidy_payments_devnet");
    log.clear();
    const auto again = process(envelope_for(receiver, deposit));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(sends(), sent_before + 2);
    EXPECT_EQ(row_signature(deposit), paid);
    EXPECT_THAT(concat(road_lines()),
                HasSubstr(fmt::format("INFO {}Unrecorded subsidy transfer to this receiver found on-chain, recording "
                                      "it for this deposit deposit_tx={} quorix_tx_signature={}",
                                      kRoad, deposit, paid)));
    EXPECT_EQ(services.subsidy_attempts->size(), 0u);
  }
  EXPECT_EQ(request_rows().size(), 2u);
}

// Only the subsidy table refuses rows: the withdraw lands and its row is held back behind the
// subsidy's, on the delivery that sent it and on the reruns that find the request open. Each
// error names the landed withdraw and the subsidy, so that the deposit given up is reported as a
// withdrawal on the ledger without its row; a replay with the table mended records all of it.
TEST_F(SubsidyAfterALostRunItest, AWithdrawHeldBehindAnUnrecordableSubsidyIsNamedAndReplayed) {
  schema.sql("CREATE VIEW subsidies_read_only AS SELECT DISTINCT * FROM subsidy_payments_devnet");
  use_tables("multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidies_read_only");
  const auto receiver = funded_receiver();
  std::optional<caldreth::UntrackedWithdrawal> held;
  for (const bool new_process : {false, true}) {
    SCOPED_TRACE(new_process ? "a rerun in a new process" : "the delivery that paid");
    if (new_process) restart();
    const auto result = process(envelope_for(receiver, "deposit-held"));
    ASSERT_FALSE(result);
    const auto* untracked = result.error().find<caldreth::UntrackedWithdrawal>();
    ASSERT_NE(untracked, nullptr) << result.error().to_string();
    EXPECT_EQ(result.error().find<caldreth::DepositRoute>(), nullptr);
    ASSERT_EQ(sends(), 2u);  // the subsidy and the withdraw, once
    const auto sent = withdraws();
    ASSERT_EQ(sent.size(), 1u);
    const auto subsidy = node.transactions().at(0).signature.to_string();
    EXPECT_EQ(untracked->step, caldreth::UntrackedWithdrawal::Step::subsidy);
    EXPECT_EQ(untracked->quorix_tx_signature, sent[0].signature.to_string());
    EXPECT_EQ(untracked->subsidy_tx_signature, subsidy);
    EXPECT_EQ(untracked->multichain_receiver_pda, receiver.address.to_string());
    EXPECT_EQ(untracked->chain_id, deposit_test::kChainId);
    EXPECT_EQ(untracked->deposit_tx_signature, "deposit-held");
    if (held) {
      EXPECT_EQ(untracked->withdrawal_request_pda, held->withdrawal_request_pda);
    }
    held = *untracked;
  }
  EXPECT_TRUE(request_rows().empty());
  EXPECT_EQ(waiting_intents(), 0u);

  const std::size_t alerts_before = slack_texts().size();  // the subsidy rows' own alerts
  log.clear();
  run(caldreth::report_untracked_withdrawal(*held, 6, services, settings));
  EXPECT_THAT(road_lines(),
              ElementsAre(fmt::format(
                  "ERROR {}CRITICAL: Failed to record subsidy payment after 6 deliveries for deposit deposit-held, "
                  "so its withdrawal request {} is not recorded either. On-chain withdrawal exists (tx: {}) but will "
                  "NOT be tracked by withdrawal_monitor and its intent is not published; subsidy sent on-chain (tx: "
                  "{}) is not recorded. Replay the deposit once subsidy payments can be recorded: the replay records "
                  "both and publishes the intent, paying nothing again.",
                  kRoad, held->withdrawal_request_pda, held->quorix_tx_signature, held->subsidy_tx_signature)));
  const auto texts = slack_texts();
  ASSERT_EQ(texts.size(), alerts_before + 1);
  EXPECT_EQ(texts.back(),
            fmt::format(":rotating_light: *Critical Error* :rotating_light:\n\n*Network:* `devnet`\n*Error Type:* "
                        "`DB Insert Failed`\n*Context:* `withdrawal_request_pda: {}\nquorix_tx_signature: {}\n"
                        "multichain_receiver_pda: {}\nchain_id: 8453\ndeposit_tx_signature: deposit-held\n"
                        "subsidy_tx_signature: {}`\n*Error:* ```Failed to record the subsidy payment after 6 "
                        "deliveries, so the withdrawal request record was held back. On-chain withdrawal exists but "
                        "is not tracked and no intent was published. Once subsidy payments can be recorded, replay "
                        "the deposit: it records the subsidy and the withdrawal request and publishes the intent, "
                        "paying and sending nothing again.```\n\n:warning: Immediate attention may be required.",
                        held->withdrawal_request_pda, held->quorix_tx_signature, receiver.address,
                        held->subsidy_tx_signature));

  // Replayed, in replay mode, by a new process.
  use_tables("multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidy_payments_devnet");
  restart();
  settings.replay_mode = true;
  const auto replayed = process(envelope_for(receiver, "deposit-held"));
  ASSERT_TRUE(replayed) << replayed.error().to_string();
  EXPECT_EQ(sends(), 2u);
  EXPECT_EQ(row_signature("deposit-held"), held->subsidy_tx_signature);
  const auto rows = request_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], held->withdrawal_request_pda);
  EXPECT_EQ(rows[0][2], held->quorix_tx_signature);
  EXPECT_EQ(take_intents(1).size(), 1u);
}

class DepositRoadOwnBrokerItest : public DepositRoadItest {
 protected:
  DepositRoadOwnBrokerItest() : DepositRoadItest(amqp_itest::TestBroker::Vhost::own) {}
};

TEST_F(DepositRoadOwnBrokerItest, AnIntentThatCannotBePublishedLeavesThePendingRow) {
  const auto receiver = funded_receiver();
  broker.delete_vhost();
  const auto result = process(envelope_for(receiver, "deposit-unannounced"));
  ASSERT_TRUE(result) << result.error().to_string();
  const auto rows = request_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "PENDING");
  // The row says that its intent is still to be published: a later delivery of the deposit does.
  EXPECT_EQ(schema.sql("SELECT error_message FROM withdrawal_requests_devnet")[0].raw(0), "Intent not published yet");
  EXPECT_THAT(concat(road_lines()), HasSubstr(fmt::format("ERROR {}CRITICAL: Failed to publish withdrawal intent for "
                                                          "PDA {}: ",
                                                          kRoad, receiver.address)));
  const auto texts = slack_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("*Error Type:* `Intent Publish Failed`"));
  EXPECT_THAT(texts[0], HasSubstr("On-chain withdrawal exists and is tracked in DB, but intent was not published."));
}

}  // namespace
