/*
 * Fills the chain-configuration cache from a ledger node double and checks the subsidy amounts
 * that the cache then computes. Accounts are placed in the node, either well formed by the double
 * itself or as raw bytes from the helpers here, a sync or fetch coroutine is driven to its end on
 * the fixture's context, and the amounts are read from the cache with plain calls. That order
 * matters, since an amount exists only for a chain that an earlier sync has stored. Each test has
 * its own node and cache, and within a test the cached entries add up over the syncs.
 */
#include "caldreth/chain_config.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "caldreth/tests/log_capture.hpp"
#include <boost/json/serialize.hpp>

#include "ledger/program_ids.hpp"
#include "rpc/rpc_client.hpp"
#include "testing/ledger_node.hpp"

namespace caldreth {
namespace {

namespace asio = boost::asio;
using caldreth_test::LogCapture;

// Lays out the fields used here: the tag 3 in byte 0, the kind in byte 8, the chain id in bytes 12
// to 15 and the fee in cents in bytes 84 and 85, both little-endian. A fee of 250 is thus FA 00.
// The size must be at least 1; fields beyond a shorter buffer are left out.
std::vector<std::uint8_t> config_bytes(std::uint32_t chain_id, std::uint16_t fee_cents, std::size_t size = 112,
                                       std::uint8_t kind = 0) {
  std::vector<std::uint8_t> data(size, 0);
  data[0] = 3;
  if (size > 8) data[8] = kind;
  for (std::size_t i = 0; i < 4 && 12 + i < size; ++i) data[12 + i] = static_cast<std::uint8_t>(chain_id >> (8 * i));
  if (size > 85) {
    data[84] = static_cast<std::uint8_t>(fee_cents);
    data[85] = static_cast<std::uint8_t>(fee_cents >> 8);
  }
  return data;
}

ledger::Pubkey some_address(std::uint8_t n) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = n;
  bytes[31] = 0x5a;
  return ledger::Pubkey(bytes);
}

class ChainConfigTest : public ::testing::Test {
 protected:
  // Drives one task to its end and returns its value or rethrows its exception. The restart allows
  // several runs in one test.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      // The handler is given a value even when the task threw, so it is kept only without an
      // exception.
      if (!e) result.emplace(std::move(value));
    });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  // The bridge program is the owner, because getProgramAccounts selects accounts by their owner.
  void put(std::uint8_t n, std::vector<std::uint8_t> data) {
    node.set_account(some_address(n), testing::LedgerAccount{1'000'000, std::move(data), ledger::kBridgeProgramId});
  }

  LogCapture log;
  asio::io_context context;
  platform::http::Engine engine{context.get_executor()};
  testing::LedgerNode node;
  ChainConfigCache cache{engine, node.url()};
};

TEST_F(ChainConfigTest, StoresOnlyWellFormedConfigsAndCountsEveryInsertion) {
  node.add_chain_config(1, 250);
  // One byte too short, one byte too long, and the right length with another kind: each breaks one
  // condition, and none of them is stored.
  put(10, config_bytes(7, 100, 111));
  put(11, config_bytes(8, 100, 113));
  put(12, config_bytes(9, 100, 112, 4));
  put(13, config_bytes(5, 40));
  put(14, config_bytes(5, 60));  // the same chain again: one entry, counted twice

  const rpc::RpcClient client(engine, node.url());
  const auto count = run(cache.fetch_chain_configs(client, ledger::kBridgeProgramId));
  ASSERT_TRUE(count) << count.error().display();
  // Chain 1 once and chain 5 twice: the count is of accounts stored, not of distinct chains.
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(cache.calculate_subsidy_amount(1, 100), 2'500'000u);
  // Either account of chain 5 may be the one that stays, so the amount is left open.
  EXPECT_TRUE(cache.calculate_subsidy_amount(5, 100).has_value());
  for (const std::uint32_t skipped : {7u, 8u, 9u}) EXPECT_FALSE(cache.calculate_subsidy_amount(skipped, 100)) << skipped;

  // The request is the one filter on the tag byte, base64, at processed.
  const auto calls = node.calls("getProgramAccounts");
  ASSERT_EQ(calls.size(), 1u);
  const auto& params = calls[0].params.as_array();
  EXPECT_EQ(params[0].as_string(), ledger::kBridgeProgramId.to_string());
  const auto& config = params[1].as_object();
  EXPECT_EQ(boost::json::serialize(config.at("filters")), R"([{"memcmp":{"offset":0,"encoding":"bytes","bytes":[3]}}])");
  EXPECT_EQ(config.at("encoding").as_string(), "base64");
  EXPECT_EQ(config.at("commitment").as_string(), "processed");
}

// The amount is cents times 10'000 (USDC has six decimals), times the percentage, over 100. 250
// cents at 50 give 1'250'000, and 150 is capped at 100. A fee of 0 gives an amount of 0, while an
// unknown chain gives none.
TEST_F(ChainConfigTest, SubsidyAmounts) {
  node.add_chain_config(1, 250);
  node.add_chain_config(2, 65535);
  node.add_chain_config(3, 0);
  ASSERT_TRUE(run(cache.initial_sync()));
  struct Case {
    std::uint32_t chain;
    std::uint8_t percentage;
    std::optional<std::uint64_t> amount;
  };
  for (const auto& c : std::vector<Case>{{1, 150, 2'500'000},
                                         {1, 100, 2'500'000},
                                         {1, 50, 1'250'000},
                                         {1, 0, 0},
                                         {2, 100, 655'350'000},
                                         {3, 100, 0},
                                         {4, 100, std::nullopt}}) {
    EXPECT_EQ(cache.calculate_subsidy_amount(c.chain, c.percentage), c.amount) << c.chain << " " << int(c.percentage);
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO caldreth::chain_config: Initial chain config sync complete: 3 configs loaded"});
}

TEST_F(ChainConfigTest, InitialSyncReportsNoneFoundAndReturnsFailuresUnlogged) {
  ASSERT_TRUE(run(cache.initial_sync()));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO caldreth::chain_config: Initial chain config sync complete: 0 configs loaded",
                             "WARN caldreth::chain_config: No chain configs found - subsidy calculation will fail until "
                             "configs are synced"}));

  log.clear();
  node.add_chain_config(1, 250);
  ASSERT_TRUE(run(cache.initial_sync()));
  node.remove_account(testing::chain_config_address(1));
  node.fail_next("getProgramAccounts", 1, testing::LedgerNode::Failure::http(500));
  const auto failed = run(cache.initial_sync());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("500"), std::string::npos) << failed.error().display();
  // A failed fetch and a vanished account both leave the entry usable.
  ASSERT_TRUE(run(cache.initial_sync()));
  EXPECT_EQ(cache.calculate_subsidy_amount(1, 100), 2'500'000u);
  // Nothing is logged for the failure: the caller does that.
  const auto lines = log.lines();
  // One line from the first sync and two from the last, which found no account. The count of 0 is
  // what that fetch stored, although chain 1 is still cached.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "INFO caldreth::chain_config: Initial chain config sync complete: 0 configs loaded");
}

}  // namespace
}  // namespace caldreth
