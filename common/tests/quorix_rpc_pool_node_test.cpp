// The endpoint pool against one, two and three ledger node doubles over loopback HTTP: the real
// client, sender and HTTP engine, and nodes that decode, verify and run what the pool sends.
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"

#include "common/bridge_withdrawal_request_pda.hpp"
#include "ledger/base58.hpp"
#include "ledger/bytes.hpp"
#include "ledger/message.hpp"
#include "ledger/program_ids.hpp"
#include "ledger/sha256_hasher.hpp"
#include "ledger/token_metadata.hpp"
#include "ledger/transaction_error.hpp"
#include "platform/http/engine.hpp"
#include "rpc/base64.hpp"
#include "testing/ledger_node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace common::quorix_rpc_pool {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using ledger::Pubkey;
using ledger::U256;
using testing::LedgerNode;

std::vector<std::uint8_t> keypair_bytes(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  std::vector<std::uint8_t> sk(64);
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return sk;
}

platform::config::SecretString keypair_text(std::uint8_t fill) {
  return platform::config::SecretString(ledger::encode_base58(keypair_bytes(fill)));
}

Pubkey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return Pubkey(bytes);
}

constexpr std::uint8_t kPayer = 1;
constexpr std::uint8_t kSubsidyPayer = 2;
constexpr std::uint64_t kPayerLamports = 1'000'000;
constexpr std::uint64_t kSubsidyFunds = 5'000'000;
const Pubkey kRecipient = key_of(9);

// Every node of a test holds the same accounts: the payer's lamports, the USDC mint and the subsidy
// payer's USDC account.
void preload(LedgerNode& node) {
  node.set_lamports(ledger::Keypair::from_bytes(keypair_bytes(kPayer)).value().pubkey(), kPayerLamports);
  testing::MintSpec usdc;
  usdc.supply = 1'000'000'000;
  usdc.decimals = kUsdcDecimals;
  node.add_mint(kUsdcMint, usdc);
  node.add_token_account(ledger::Keypair::from_bytes(keypair_bytes(kSubsidyPayer)).value().pubkey(), kUsdcMint,
                         kSubsidyFunds);
}

class PoolNodeTest : public ::testing::Test {
 protected:
  PoolNodeTest() {
    for (auto* node : {&a, &b, &c}) preload(*node);
  }

  // Runs one pool call to its end on the test's io_context. A call that has not ended after a
  // generous bound fails the test instead of hanging it.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = asio::co_spawn(context, std::move(task), asio::use_future);
    context.restart();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      context.run_one_until(deadline);
    }
    if (done.wait_for(0s) != std::future_status::ready) throw std::runtime_error("the pool call did not end");
    context.poll();  // what the call's end left to do (abandoned exchanges closing)
    return done.get();
  }

  // One client per node in order, with the pool's commitment and the given limit per request.
  std::vector<std::shared_ptr<const rpc::RpcClient>> clients_of(std::vector<LedgerNode*> nodes,
                                                                std::chrono::milliseconds timeout) {
    std::vector<std::shared_ptr<const rpc::RpcClient>> clients;
    for (auto* node : nodes) {
      clients.push_back(std::make_shared<const rpc::RpcClient>(rpc::RpcClient::new_with_timeout_and_commitment(
          engine, node->url(), timeout, ledger::CommitmentConfig{ledger::CommitmentLevel::Confirmed})));
    }
    return clients;
  }

  QuorixRpcPool pool_of(std::vector<LedgerNode*> nodes, std::uint32_t max_retries = 3,
                        std::chrono::milliseconds retry_delay = 1ms) {
    std::vector<std::string> urls;
    for (auto* node : nodes) urls.push_back(node->url());
    return QuorixRpcPool::new_with_subsidy(engine, std::move(urls), max_retries, retry_delay, keypair_text(kPayer),
                                           keypair_text(kSubsidyPayer));
  }

  QuorixRpcPool pool_over(std::vector<std::shared_ptr<const rpc::RpcClient>> clients) {
    std::vector<std::string> urls;
    for (const auto& client : clients) urls.push_back(client->url());
    return QuorixRpcPool(std::move(clients), std::move(urls), 3, 1ms, keypair_text(kPayer), keypair_text(kSubsidyPayer));
  }

  // The subsidy payment as the service makes it, signed by both payers over `blockhash`.
  static ledger::Transaction subsidy(const QuorixRpcPool& pool, std::uint64_t amount, const ledger::Hash& blockhash) {
    auto crafted = pool.craft_usdc_subsidy_instructions(kRecipient, amount);
    EXPECT_TRUE(crafted.has_value());
    const auto& instructions = std::get<0>(*crafted);
    const ledger::Keypair& payer = pool.get_payer();
    auto tx = ledger::Transaction::new_unsigned(ledger::Message::new_with_blockhash(instructions, payer.pubkey(), blockhash));
    const auto signed_ = tx.try_sign(ledger::Signers{payer, *pool.get_subsidy_payer()}, blockhash);
    EXPECT_TRUE(signed_.has_value());
    return tx;
  }

  asio::io_context context;
  platform::http::Engine engine{context.get_executor()};
  LedgerNode a;
  LedgerNode b;
  LedgerNode c;
};

const Pubkey kAccount = key_of(5);

TEST_F(PoolNodeTest, ReadsRaceAndTheSlowEndpointIsAbandoned) {
  // The first node has the account too, but answers only after an hour; the second has no such
  // account. Limits of an hour per request: had the pool waited for the slow node, the call would
  // not end within the test.
  a.set_account(kAccount, testing::program_account(ledger::kBridgeProgramId, {9, 9, 9}));
  c.set_account(kAccount, testing::program_account(ledger::kBridgeProgramId, {1, 2, 3}));
  a.set_delay("getAccountInfo", 1h);
  const auto clients = clients_of({&a, &b, &c}, 1h);
  const auto pool = pool_over(clients);

  auto data = run(pool.get_account_data(kAccount));
  ASSERT_TRUE(data.has_value()) << data.error().to_string();
  EXPECT_EQ(*data, (std::vector<std::uint8_t>{1, 2, 3}));
  // Every call has ended, the slow node's too, although its answer is an hour away: the pool
  // cancelled it when the third node's answer won. (Whether a loser's request reached its node
  // before it was cancelled depends on timing, so only the winner's is counted.)
  EXPECT_EQ(c.call_count("getAccountInfo"), 1U);
  for (const auto& client : clients) EXPECT_EQ(client->get_transport_stats().request_count, 1U);

  a.set_lamports(kAccount, 1);
  b.fail_next("getBalance", 1, LedgerNode::Failure::http(500, "down"));
  c.set_lamports(kAccount, 77);
  a.set_delay("getBalance", 1h);
  auto balance = run(pool.get_balance(kAccount));
  ASSERT_TRUE(balance.has_value()) << balance.error().to_string();
  EXPECT_EQ(*balance, 77U);
  for (const auto& client : clients) EXPECT_EQ(client->get_transport_stats().request_count, 2U);

  // With the slow node alone, its answer is the one that counts.
  a.set_delay("getAccountInfo", 50ms);
  const auto alone = pool_over(clients_of({&a}, 10s));
  auto slow = run(alone.get_account_data(kAccount));
  ASSERT_TRUE(slow.has_value()) << slow.error().to_string();
  EXPECT_EQ(*slow, (std::vector<std::uint8_t>{9, 9, 9}));
}

TEST_F(PoolNodeTest, BlockhashWaitsForEveryNodeAndTakesTheFirstSuccessInEndpointOrder) {
  // Three distinct blockhashes: each node's chain has moved on a different number of times.
  b.advance_blockhash();
  const ledger::Hash second = b.advance_blockhash();
  c.advance_blockhash();
  c.advance_blockhash();
  const ledger::Hash third = c.advance_blockhash();
  ASSERT_NE(second, third);
  a.fail_next("getLatestBlockhash", 1, LedgerNode::Failure::rpc_error(-32005, "Node is unhealthy"));
  b.set_delay("getLatestBlockhash", 300ms, 1);  // answers after the third node, still wins
  const auto pool = pool_of({&a, &b, &c});

  auto hash = run(pool.get_latest_blockhash_simple());
  ASSERT_TRUE(hash.has_value()) << hash.error().to_string();
  EXPECT_EQ(*hash, second);
  for (auto* node : {&a, &b, &c}) {
    ASSERT_EQ(node->call_count("getLatestBlockhash"), 1U);
    EXPECT_EQ(node->calls("getLatestBlockhash")[0].params, json::parse(R"([{"commitment":"confirmed"}])"));
  }

  // No node answers: the fixed text, none of the nodes' own errors. (libcurl sends a request once
  // more on a fresh connection when a reused one closes before any answer, so a node that drops
  // must drop twice.)
  a.fail_next("getLatestBlockhash", 1, LedgerNode::Failure::http(503, "busy"));
  b.fail_next("getLatestBlockhash", 2, LedgerNode::Failure::drop());
  c.fail_next("getLatestBlockhash", 1, LedgerNode::Failure::rpc_error(-32005, "Node is unhealthy"));
  auto none = run(pool.get_latest_blockhash_simple());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "All RPC endpoints failed to get latest blockhash");
}

// What tells whether a sent transaction can still land, and what landed against an address: the
// blockhash with its last valid height (first success in endpoint order), the chain's height (the
// highest any node reports: past it there, a blockhash is expired everywhere), and the
// transactions naming an address (the first node in order that answers).
TEST_F(PoolNodeTest, BlockHeightsAndTheTransactionsOfAnAddress) {
  const auto pool = pool_of({&a, &b, &c});
  a.fail_next("getLatestBlockhash", 1, LedgerNode::Failure::http(503, "busy"));
  auto latest = run(pool.get_latest_blockhash_with_height());
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  EXPECT_EQ(latest->blockhash, b.latest_blockhash());
  EXPECT_EQ(latest->last_valid_block_height, b.slot() + 150);

  c.advance_blockhash();
  c.expire_blockhashes();  // the third node's chain is ahead
  a.fail_next("getBlockHeight", 1, LedgerNode::Failure::http(503, "busy"));
  auto height = run(pool.get_block_height());
  ASSERT_TRUE(height.has_value()) << height.error().to_string();
  EXPECT_EQ(*height, c.slot());
  EXPECT_GT(*height, b.slot());
  for (auto* node : {&a, &b, &c}) node->fail_next("getBlockHeight", 1, LedgerNode::Failure::http(503, "busy"));
  auto none = run(pool.get_block_height());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "All RPC endpoints failed to get the block height");

  // A transfer that every node runs; the first node cannot answer, the second's answer counts.
  const auto tx = subsidy(pool, 1'000, b.latest_blockhash());
  ASSERT_TRUE(run(pool.send_transaction_simple(tx)).has_value());
  const auto destination = testing::associated_token_address(kRecipient, kUsdcMint);
  EXPECT_TRUE(run(pool.get_signatures_for_address(key_of(0x44))).value().empty());
  a.fail_next("getSignaturesForAddress", 1, LedgerNode::Failure::http(503, "busy"));
  auto listed = run(pool.get_signatures_for_address(destination));
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].signature, tx.get_signature());
  EXPECT_FALSE((*listed)[0].err.has_value());
  for (auto* node : {&a, &b, &c}) node->fail_next("getSignaturesForAddress", 1, LedgerNode::Failure::http(503, "busy"));
  auto failed = run(pool.get_signatures_for_address(destination));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().to_string().starts_with(
      fmt::format("Failed to look up the transactions of {}: ", destination)))
      << failed.error().to_string();

  // A limit keeps the newest only.
  const auto second = subsidy(pool, 2'000, b.latest_blockhash());
  ASSERT_TRUE(run(pool.send_transaction_simple(second)).has_value());
  auto newest = run(pool.get_signatures_for_address(destination, 1));
  ASSERT_TRUE(newest.has_value()) << newest.error().to_string();
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ((*newest)[0].signature, second.get_signature());

  // The whole transaction, its message in JSON form; none for one no node knows.
  a.fail_next("getTransaction", 1, LedgerNode::Failure::http(503, "busy"));
  auto found = run(pool.get_transaction(tx.get_signature()));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_TRUE(found->has_value());
  ASSERT_TRUE((*found)->transaction.meta.has_value());
  EXPECT_FALSE((*found)->transaction.meta->err.has_value());
  const auto* json = std::get_if<rpc::EncodedTransaction::Json>(&(*found)->transaction.transaction.value);
  ASSERT_NE(json, nullptr);
  const auto* message = std::get_if<rpc::UiRawLegacyMessage>(&json->transaction.message.value);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->header.num_required_signatures, tx.message.header.num_required_signatures);
  ASSERT_EQ(message->account_keys.size(), tx.message.account_keys.size());
  for (std::size_t i = 0; i < message->account_keys.size(); ++i) {
    EXPECT_EQ(message->account_keys[i], tx.message.account_keys[i].to_string()) << i;
  }
  auto unknown = run(pool.get_transaction(ledger::Signature()));
  ASSERT_TRUE(unknown.has_value()) << unknown.error().to_string();
  EXPECT_FALSE(unknown->has_value());
}

TEST_F(PoolNodeTest, SendGoesToEveryNodeAndSucceedsWhenOneFails) {
  const auto pool = pool_of({&a, &b, &c});
  auto blockhash = run(pool.get_latest_blockhash_simple());  // the same on every fresh node
  ASSERT_TRUE(blockhash.has_value()) << blockhash.error().to_string();
  const auto tx = subsidy(pool, 1'500'000, *blockhash);

  a.fail_next("sendTransaction", 1, LedgerNode::Failure::http(503, "busy"));
  b.set_delay("sendTransaction", 300ms, 1);
  auto sent = run(pool.send_transaction_simple(tx));
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  EXPECT_EQ(*sent, tx.get_signature());

  const json::value params = json::array{
      json::string(rpc::encode_base64(tx.serialize().value())),
      json::object{{"skipPreflight", true}, {"preflightCommitment", "processed"}, {"encoding", "base64"},
                   {"maxRetries", nullptr}, {"minContextSlot", nullptr}}};
  for (auto* node : {&a, &b, &c}) {
    ASSERT_EQ(node->call_count("sendTransaction"), 1U);
    EXPECT_EQ(node->calls("sendTransaction")[0].params, params);
  }
  // The two nodes that took it decoded it, checked both signatures and ran it.
  EXPECT_TRUE(a.transactions().empty());
  const Pubkey destination = QuorixRpcPool::get_associated_token_address(kRecipient, kUsdcMint);
  for (auto* node : {&b, &c}) {
    ASSERT_EQ(node->transactions().size(), 1U);
    EXPECT_TRUE(node->transactions()[0].landed);
    EXPECT_EQ(node->token_balance(destination), U256(1'500'000));
  }
  // Found by the nodes that have it; the first, which never saw it, does not decide.
  auto confirmed = run(pool.confirm_transaction_simple(tx.get_signature()));
  EXPECT_TRUE(confirmed.has_value()) << confirmed.error().to_string();

  // Refused everywhere: the fixed text.
  for (auto* node : {&a, &b, &c}) {
    node->advance_blockhash();
    node->expire_blockhashes();
  }
  const auto old = subsidy(pool, 1, *blockhash);
  auto stale = run(pool.send_transaction_simple(old));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().to_string(), "All RPC endpoints failed to send transaction");
}

TEST_F(PoolNodeTest, AFailingEndpointAmongGoodOnes) {
  a.set_account(kAccount, testing::program_account(ledger::kBridgeProgramId, {7}));
  b.set_account(kAccount, testing::program_account(ledger::kBridgeProgramId, {7}));
  c.set_account(kAccount, testing::program_account(ledger::kBridgeProgramId, {7}));
  const auto pool = pool_of({&a, &b, &c});
  struct Case {
    std::string name;
    std::function<void()> script;
  };
  // In each case one node alone can answer.
  const Case cases[] = {
      {"one closes the connection, one answers 500",
       [&] {
         a.fail_next("getAccountInfo", 2, LedgerNode::Failure::drop());
         b.fail_next("getAccountInfo", 1, LedgerNode::Failure::http(500, "down"));
       }},
      {"two answer with errors",
       [&] {
         a.fail_next("getAccountInfo", 1, LedgerNode::Failure::http(500, "down"));
         c.fail_next("getAccountInfo", 1, LedgerNode::Failure::rpc_error(-32005, "Node is unhealthy"));
       }},
      {"the second is rate-limited once",
       [&] {
         a.fail_next("getAccountInfo", 1, LedgerNode::Failure::http(502));
         b.fail_next("getAccountInfo", 1, LedgerNode::Failure::too_many_requests("0"));
         c.fail_next("getAccountInfo", 1, LedgerNode::Failure::http(502));
       }},
      {"the others do not have it",
       [&] {
         a.remove_account(kAccount);
         b.fail_next("getAccountInfo", 2, LedgerNode::Failure::drop());
       }},
  };
  for (const auto& test_case : cases) {
    test_case.script();
    auto data = run(pool.get_account_data(kAccount));
    ASSERT_TRUE(data.has_value()) << test_case.name << ": " << data.error().to_string();
    EXPECT_EQ(*data, std::vector<std::uint8_t>{7}) << test_case.name;
    a.clear_scripts();
    b.clear_scripts();
    c.clear_scripts();
  }

  c.set_lamports(kAccount, 42);
  a.fail_next("getBalance", 1, LedgerNode::Failure::http(500, "down"));
  b.fail_next("getBalance", 1, LedgerNode::Failure::rpc_error(-32005, "Node is unhealthy"));
  auto balance = run(pool.get_balance(kAccount));
  ASSERT_TRUE(balance.has_value()) << balance.error().to_string();
  EXPECT_EQ(*balance, 42U);
}

TEST_F(PoolNodeTest, TokenBalanceIsZeroOnlyForAMissingOrEmptyAccount) {
  const Pubkey address = key_of(30);
  const Pubkey owner = key_of(31);
  struct Case {
    std::string name;
    std::function<void()> setup;  // on nodes a and b
    std::string expected;         // "= n" for a balance, else the start of the error text
  };
  const Case cases[] = {
      {"no node has it", [] {}, "= 0"},
      {"an account without data", [&] { b.set_lamports(address, 5); }, "= 0"},
      {"a token account on the second node",
       [&] { b.set_token_account(address, owner, kUsdcMint, 1'500'000); }, "= 1500000"},
      {"a token account holding nothing", [&] { a.set_token_account(address, owner, kUsdcMint, 0); }, "= 0"},
      {"not a token account",
       [&] { a.set_account(address, testing::program_account(ledger::kSystemProgramId, std::vector<std::uint8_t>(10))); },
       "Failed to unpack token account: InvalidAccountData"},
      {"one node fails, the other has none",
       [&] { a.fail_next("getAccountInfo", 1, LedgerNode::Failure::http(500, "down")); },
       fmt::format("RPC request failed: Error {{ request: None, kind: RpcError(ForUser(\"AccountNotFound: pubkey={}: ",
                   address)},
      {"both nodes down",
       [&] {
         a.fail_next("getAccountInfo", 2, LedgerNode::Failure::drop());
         b.fail_next("getAccountInfo", 1, LedgerNode::Failure::rpc_error(-32005, "Node is unhealthy"));
       },
       "RPC request failed: "},
  };
  const auto pool = pool_of({&a, &b});
  for (const auto& test_case : cases) {
    a.remove_account(address);
    b.remove_account(address);
    test_case.setup();
    auto balance = run(pool.get_token_account_balance(address));
    if (test_case.expected.starts_with("= ")) {
      ASSERT_TRUE(balance.has_value()) << test_case.name << ": " << balance.error().to_string();
      EXPECT_EQ("= " + balance->to_string(), test_case.expected) << test_case.name;
    } else {
      ASSERT_FALSE(balance.has_value()) << test_case.name << ": " << balance->to_string();
      EXPECT_TRUE(balance.error().to_string().starts_with(test_case.expected))
          << test_case.name << ": " << balance.error().to_string();
    }
  }
}

TEST_F(PoolNodeTest, ConfirmationOfATransactionThatLandsAfterAFewPasses) {
  // Two nodes: the first holds it until released, the second lets three polls find nothing.
  const auto pool = pool_of({&a, &b}, 1);
  a.hold_next_transactions(1);
  b.hold_next_transactions(1, 3);
  const auto tx = subsidy(pool, 1'000, a.latest_blockhash());
  ASSERT_TRUE(run(pool.send_transaction_simple(tx)).has_value());

  auto confirmed = run(pool.confirm_transaction_simple(tx.get_signature()));
  EXPECT_TRUE(confirmed.has_value()) << confirmed.error().to_string();
  // Three passes without an answer, then the fourth found it on the second node.
  EXPECT_EQ(a.call_count("getTransaction"), 4U);
  EXPECT_EQ(b.call_count("getTransaction"), 4U);
  EXPECT_EQ(a.calls("getTransaction")[0].params,
            json::parse(fmt::format(
                R"(["{}",{{"encoding":"base64","commitment":"confirmed","maxSupportedTransactionVersion":0}}])",
                tx.get_signature())));
  EXPECT_TRUE(b.transaction(tx.get_signature())->landed);
  EXPECT_FALSE(a.transaction(tx.get_signature())->landed);
  const Pubkey destination = QuorixRpcPool::get_associated_token_address(kRecipient, kUsdcMint);
  EXPECT_EQ(b.token_balance(destination), U256(1'000));
  EXPECT_FALSE(a.token_balance(destination).has_value());  // a held transaction has not run
}

TEST_F(PoolNodeTest, ConfirmationWaitsUntilTheHeldTransactionIsReleased) {
  // Passes enough for the release to come first: up to 500, 10 ms apart.
  const auto pool = pool_of({&a}, 50, 10ms);
  a.hold_next_transactions(1);
  const auto tx = subsidy(pool, 2'000, a.latest_blockhash());
  ASSERT_TRUE(run(pool.send_transaction_simple(tx)).has_value());

  const ledger::Signature signature = tx.get_signature();
  auto confirming = asio::co_spawn(context, pool.confirm_transaction_simple(signature), asio::use_future);
  context.restart();
  std::thread runner([this] { context.run(); });
  const bool polled = a.wait_for_calls("getTransaction", 3);
  a.release_held_transactions();
  runner.join();
  ASSERT_TRUE(polled);
  auto confirmed = confirming.get();
  EXPECT_TRUE(confirmed.has_value()) << confirmed.error().to_string();
  EXPECT_GE(a.call_count("getTransaction"), 4U);
  EXPECT_TRUE(a.transaction(tx.get_signature())->landed);
  EXPECT_EQ(a.token_balance(QuorixRpcPool::get_associated_token_address(kRecipient, kUsdcMint)), U256(2'000));
}

TEST_F(PoolNodeTest, ConfirmationOfATransactionThatFailsOnChain) {
  const auto pool = pool_of({&a}, 1);
  struct Case {
    std::string name;
    std::optional<json::value> scripted;  // the node's TransactionError, or none for a real failure
    std::uint64_t amount;
    std::string expected;
  };
  const Case cases[] = {
      {"a unit variant", json::parse(R"("AccountInUse")"), 1'000, "Transaction failed with error: AccountInUse"},
      {"the forwarder's custom error", json::parse(R"({"InstructionError":[1,{"Custom":6001}]})"), 1'000,
       "Transaction failed with error: InstructionError(1, Custom(6001))"},
      {"a transfer beyond the funds", std::nullopt, kSubsidyFunds + 1,
       "Transaction failed with error: InstructionError(1, Custom(1))"},
  };
  for (const auto& test_case : cases) {
    if (test_case.scripted) a.fail_next_transactions(*test_case.scripted);
    const auto tx = subsidy(pool, test_case.amount, a.advance_blockhash());
    ASSERT_TRUE(run(pool.send_transaction_simple(tx)).has_value()) << test_case.name;
    auto result = run(pool.confirm_transaction_simple(tx.get_signature()));
    ASSERT_FALSE(result.has_value()) << test_case.name;
    EXPECT_EQ(result.error().to_string(), test_case.expected) << test_case.name;
    const auto* error = result.error().find<ledger::TransactionError>();
    ASSERT_NE(error, nullptr) << test_case.name;
    EXPECT_EQ("Transaction failed with error: " + error->debug(), test_case.expected) << test_case.name;
  }
  // Only the fees were paid; no USDC moved.
  EXPECT_EQ(a.token_balance(QuorixRpcPool::get_associated_token_address(pool.get_subsidy_payer()->pubkey(), kUsdcMint)),
            U256(kSubsidyFunds));
  EXPECT_EQ(a.lamports(pool.get_payer().pubkey()), kPayerLamports - 3 * 10'000);

  // Two nodes: the first in order reports the failure although the second ran it.
  const auto both = pool_of({&a, &b}, 1);
  a.fail_next_transactions(json::parse(R"({"InstructionError":[0,"InvalidAccountData"]})"));
  const auto tx = subsidy(both, 1'000, b.latest_blockhash());
  ASSERT_TRUE(run(both.send_transaction_simple(tx)).has_value());
  auto result = run(both.confirm_transaction_simple(tx.get_signature()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Transaction failed with error: InstructionError(0, InvalidAccountData)");
  EXPECT_FALSE(b.transaction(tx.get_signature())->err.has_value());
}

TEST_F(PoolNodeTest, ConfirmationOfATransactionThatNeverLands) {
  const auto pool = pool_of({&a, &b}, 1);
  a.hold_next_transactions(1);
  b.hold_next_transactions(1);
  const auto tx = subsidy(pool, 1'000, a.latest_blockhash());
  ASSERT_TRUE(run(pool.send_transaction_simple(tx)).has_value());
  auto result = run(pool.confirm_transaction_simple(tx.get_signature()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            fmt::format("Transaction confirmation timed out for signature: {}", tx.get_signature()));
  // max_retries 1: ten passes over both nodes.
  EXPECT_EQ(a.call_count("getTransaction"), 10U);
  EXPECT_EQ(b.call_count("getTransaction"), 10U);

  // A node that fails every poll gives the same end.
  const auto alone = pool_of({&c}, 1);
  c.fail_next("getTransaction", 10, LedgerNode::Failure::http(500, "down"));
  auto down = run(alone.confirm_transaction_simple(tx.get_signature()));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().to_string(), result.error().to_string());
  EXPECT_EQ(c.call_count("getTransaction"), 10U);
}

TEST_F(PoolNodeTest, SubsidyAndWithdrawCraftedSignedSentAndApplied) {
  const auto pool = pool_of({&a, &b});
  const ledger::Keypair& payer = pool.get_payer();

  // The deposited token, whose metadata names its origin: chain 1 and its address there.
  const Pubkey mint = key_of(40);
  const std::string origin_address = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48";
  testing::MintSpec spec;
  spec.supply = 1'000'000'000;
  spec.decimals = 6;
  spec.metadata = ledger::TokenMetadata{key_of(41), mint, "Wrapped USD", "wUSD", "", {{"derived_from", "1"}, {"1", origin_address}}};
  const std::string destination = "0x1234567890abcdef1234567890abcdef12345678";
  const std::uint32_t chain_id = 7;
  Pubkey receiver;
  for (auto* node : {&a, &b}) {
    node->set_unix_time(1'700'000'000);
    node->set_withdrawal_validity(3600s);
    node->add_mint(mint, spec);
    receiver = node->add_multichain_receiver(destination, chain_id);
    node->add_token_account(receiver, mint, 2'500'000);
  }

  // The subsidy: both payers sign, every node runs it.
  auto blockhash = run(pool.get_latest_blockhash_simple());
  ASSERT_TRUE(blockhash.has_value()) << blockhash.error().to_string();
  const auto payment = subsidy(pool, 1'500'000, *blockhash);
  auto paid = run(pool.send_transaction_simple(payment));
  ASSERT_TRUE(paid.has_value()) << paid.error().to_string();
  auto paid_confirmed = run(pool.confirm_transaction_simple(*paid));
  ASSERT_TRUE(paid_confirmed.has_value()) << paid_confirmed.error().to_string();
  const Pubkey recipient_usdc = QuorixRpcPool::get_associated_token_address(kRecipient, kUsdcMint);
  auto received = run(pool.get_token_account_balance(recipient_usdc));
  ASSERT_TRUE(received.has_value()) << received.error().to_string();
  EXPECT_EQ(*received, U256(1'500'000));
  auto left = run(pool.get_token_account_balance(
      QuorixRpcPool::get_associated_token_address(pool.get_subsidy_payer()->pubkey(), kUsdcMint)));
  ASSERT_TRUE(left.has_value()) << left.error().to_string();
  EXPECT_EQ(*left, U256(kSubsidyFunds - 1'500'000));

  // The withdraw, from the mint's origin as read from the node.
  auto mint_data = run(pool.get_account_data(mint));
  ASSERT_TRUE(mint_data.has_value()) << mint_data.error().to_string();
  auto origin = QuorixRpcPool::try_deserialize_token_metadata(*mint_data, mint.to_string());
  ASSERT_TRUE(origin.has_value()) << origin.error().to_string();
  EXPECT_EQ(origin->origin_chain_id, 1U);
  EXPECT_EQ(origin->origin_token_address, origin_address);

  MultichainWithdrawParams params;
  params.destination = destination;
  params.chain_id = chain_id;
  params.receiver = receiver;
  params.mint = mint;
  params.unified_mint_map_seed = ledger::hash(ledger::bytes_of(origin->origin_token_address)).to_bytes();
  params.unified_mint_map = QuorixRpcPool::get_unified_mint_map_pda(chain_id, params.unified_mint_map_seed);
  const std::string request_id = "0123456789abcdef0123456789abcdef";
  params.request_id.assign(request_id.begin(), request_id.end());
  params.external_token_address = origin->origin_token_address;
  params.mint_origin_chain_id = origin->origin_chain_id;
  const auto [instructions, request] = pool.craft_multichain_withdraw_instructions(params);
  EXPECT_EQ(request, testing::withdrawal_request_address(receiver, params.request_id));

  blockhash = run(pool.get_latest_blockhash_simple());
  ASSERT_TRUE(blockhash.has_value()) << blockhash.error().to_string();
  auto withdraw = ledger::Transaction::new_unsigned(ledger::Message::new_with_blockhash(instructions, payer.pubkey(), *blockhash));
  ASSERT_TRUE(withdraw.try_sign(ledger::Signers{payer}, *blockhash).has_value());
  auto sent = run(pool.send_transaction_simple(withdraw));
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  auto confirmed = run(pool.confirm_transaction_simple(*sent));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().to_string();

  // The request account, read back through the pool.
  auto account = run(pool.get_account_data(request));
  ASSERT_TRUE(account.has_value()) << account.error().to_string();
  ASSERT_EQ(account->size(), 672U);
  auto pda = BridgeWithdrawalRequestPda::from_program_account(std::span<const std::uint8_t, 672>(account->data(), 672));
  ASSERT_TRUE(pda.has_value()) << pda.error().to_string();
  EXPECT_EQ(pda->status, "Pending");
  EXPECT_EQ(pda->user, receiver.to_string());
  EXPECT_EQ(pda->external_chain_id, chain_id);
  EXPECT_EQ(pda->created_at, 1'700'000'000);
  EXPECT_EQ(pda->valid_till, 1'700'003'600);
  EXPECT_EQ(pda->request_id, request_id);
  EXPECT_EQ(pda->payer, payer.pubkey().to_string());
  EXPECT_EQ(pda->unified_mint_map, params.unified_mint_map.to_string());
  EXPECT_EQ(pda->mint, mint.to_string());
  EXPECT_EQ(pda->external_token_address, origin_address);
  EXPECT_EQ(pda->destination_address, destination);
  EXPECT_EQ(pda->amount, "2500000");
  EXPECT_EQ(pda->nett_amount, "2500000");

  // The deposit moved to the request's token account on both nodes; the fees were paid.
  for (auto* node : {&a, &b}) {
    EXPECT_EQ(node->account(request)->owner, ledger::kBridgeProgramId);
    EXPECT_EQ(node->token_balance(QuorixRpcPool::get_associated_token_address(receiver, mint)), U256(0));
    EXPECT_EQ(node->token_balance(QuorixRpcPool::get_associated_token_address(request, mint)), U256(2'500'000));
  }
  auto emptied = run(pool.get_token_account_balance(QuorixRpcPool::get_associated_token_address(receiver, mint)));
  ASSERT_TRUE(emptied.has_value()) << emptied.error().to_string();
  EXPECT_EQ(*emptied, U256(0));
  auto lamports = run(pool.get_balance(payer.pubkey()));
  ASSERT_TRUE(lamports.has_value()) << lamports.error().to_string();
  EXPECT_EQ(*lamports, kPayerLamports - 2 * 5'000 - 5'000);
}

}  // namespace
}  // namespace common::quorix_rpc_pool
