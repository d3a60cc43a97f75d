// find_transaction against the ledger node double: one pass, telling "not there" from "cannot tell".
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/base58.hpp"
#include "ledger/message.hpp"
#include "platform/http/engine.hpp"
#include "testing/ledger_node.hpp"

namespace common::quorix_rpc_pool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const ledger::Pubkey kMint = ledger::Pubkey::from_str("5rDEn8TiL7pmw7uD1gnrskHE6FtPKyG1gBk3ucMHXrBx").value();

std::string keypair_text(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  std::array<std::uint8_t, 64> secret{};
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), secret.data(), seed.data());
  return ledger::encode_base58(secret);
}

class FindTransactionTest : public ::testing::Test {
 protected:
  FindTransactionTest() {
    node.set_lamports(payer.pubkey(), 10'000'000'000);
    node.add_mint(kMint, testing::MintSpec{});
  }

  QuorixRpcPool pool_over(std::vector<std::string> urls) {
    return QuorixRpcPool::new_with_subsidy(engine, std::move(urls), 1, 1ms, platform::config::SecretString(keypair_text(7)),
                                           std::nullopt);
  }

  // A signed transaction that creates the payer's token account (again), sent to the node.
  ledger::Signature send_one(const QuorixRpcPool& pool) {
    const auto [address, instruction] = pool.craft_ata_with_address(payer.pubkey(), kMint);
    const std::vector<ledger::Instruction> instructions{instruction};
    auto tx = ledger::Transaction::new_unsigned(
        ledger::Message::new_with_blockhash(instructions, payer.pubkey(), node.latest_blockhash()));
    EXPECT_TRUE(tx.try_sign(ledger::Signers{payer}, node.latest_blockhash()));
    auto sent = run(pool.send_transaction_simple(tx));
    EXPECT_TRUE(sent) << sent.error().to_string();
    return tx.get_signature();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return result.get();
  }

  asio::io_context io;
  platform::http::Engine engine{io.get_executor()};
  testing::LedgerNode node;
  testing::LedgerNode other;
  const ledger::Keypair payer = ledger::Keypair::from_base58_string(keypair_text(7));
};

TEST_F(FindTransactionTest, LandedFailedAndUnknown) {
  const auto pool = pool_over({node.url()});
  const auto landed = send_one(pool);
  auto found = run(pool.find_transaction(landed));
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->err, std::nullopt);

  node.advance_blockhash();
  node.fail_next_transactions(boost::json::string("AccountInUse"));
  const auto failed = send_one(pool);
  found = run(pool.find_transaction(failed));
  ASSERT_TRUE(found && *found);
  ASSERT_TRUE((*found)->err);
  EXPECT_EQ((*found)->err->debug(), "AccountInUse");

  node.advance_blockhash();
  node.hold_next_transactions(1);
  const auto held = send_one(pool);
  found = run(pool.find_transaction(held));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_EQ(node.calls("getTransaction").size(), 3u);  // one request per look-up, no repetition
}

TEST_F(FindTransactionTest, AFailingEndpointMakesUnknownUncertain) {
  const auto pool = pool_over({node.url(), other.url()});
  const auto signature = send_one(pool_over({node.url()}));

  // The second endpoint fails, the first has it: found.
  other.fail_next("getTransaction", 1, testing::LedgerNode::Failure::http(500));
  auto found = run(pool.find_transaction(signature));
  ASSERT_TRUE(found && *found);

  // Neither has it and one failed: it may be on the one that failed.
  other.fail_next("getTransaction", 1, testing::LedgerNode::Failure::http(500));
  const ledger::Signature unknown;
  found = run(pool.find_transaction(unknown));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), fmt::format("Failed to look up transaction {}", unknown));

  // Both answered without it.
  found = run(pool.find_transaction(unknown));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);
}

}  // namespace
}  // namespace common::quorix_rpc_pool
