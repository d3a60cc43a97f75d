// The endpoint pool on a runtime of several threads, as the service runs it: calls whose requests
// all fail at once (an endpoint that refuses connections) must not race their own completion.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>
#include <vector>

#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "platform/async/race.hpp"
#include "platform/http/engine.hpp"
#include "testing/ledger_node.hpp"

namespace common::quorix_rpc_pool {
namespace {

namespace asio = boost::asio;

TEST(QuorixRpcPoolThreads, CallsToRefusingEndpointsOnManyThreads) {
  // A port that refuses: bound, then closed.
  std::uint16_t port = 0;
  {
    asio::io_context probe;
    asio::ip::tcp::acceptor acceptor(probe, {asio::ip::address_v4::loopback(), 0});
    port = acceptor.local_endpoint().port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  asio::io_context io;
  platform::http::Engine engine(io.get_executor());
  const auto pool = QuorixRpcPool::new_with_subsidy(engine, {url}, 1, std::chrono::milliseconds(1),
                                                    platform::config::SecretString(std::string("unused")), std::nullopt);
  constexpr int kCalls = 1000;
  std::atomic<int> failed{0};
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto balance = co_await pool.get_balance(ledger::Pubkey());
          auto data = co_await pool.get_account_data(ledger::Pubkey());
          auto blockhash = co_await pool.get_latest_blockhash_simple();
          if (!balance && !data && !blockhash) ++failed;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), kCalls);
}

TEST(QuorixRpcPoolThreads, RacedReadsOnOneThreadCancelTheLoserSafely) {
  // Two reads raced against each other, over two endpoints each: the loser is cancelled while its
  // own requests are in flight or already answered.
  testing::LedgerNode node;
  const ledger::Pubkey present(std::array<std::uint8_t, 32>{1});
  node.set_lamports(present, 5);
  asio::io_context io(1);
  platform::http::Engine engine(io.get_executor());
  const auto pool = QuorixRpcPool::new_with_subsidy(engine, {node.url(), node.url()}, 1, std::chrono::milliseconds(1),
                                                    platform::config::SecretString(std::string("unused")), std::nullopt);
  constexpr int kRaces = 300;
  int decided = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRaces; ++i) {
          auto first = co_await platform::async::race(pool.get_balance(present), pool.get_account_data(present));
          if (first.index() == 0 ? std::get<0>(first).has_value() : std::get<1>(first).has_value()) ++decided;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(decided, kRaces);
}

}  // namespace
}  // namespace common::quorix_rpc_pool
