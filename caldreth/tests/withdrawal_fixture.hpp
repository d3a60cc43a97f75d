#pragma once

// What the tests of the withdrawal building blocks share: a ledger node double that knows one
// multichain receiver holding a bridged token, a signing fee payer with lamports, an endpoint pool
// over the node, and the service's log lines.

#include "caldreth/tests/claims_support.hpp"
#include "caldreth/tests/log_capture.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/base58.hpp"
#include "ledger/keypair.hpp"
#include "ledger/token_metadata.hpp"
#include "platform/http_engine.hpp"
#include "platform/secret.hpp"
#include "testing/ledger_node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace caldreth_test {

// USDC as bridged from Ethereum (chain 1), with its address on Base (chain 8453).
inline constexpr std::string_view kEthereumUsdc = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48";
inline constexpr std::string_view kBaseUsdc = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
inline constexpr std::uint32_t kBase = 8453;
inline constexpr std::string_view kDestination = "0x1111111111111111111111111111111111111111";
inline constexpr std::uint64_t kDeposit = 2'500'000;

inline std::vector<std::pair<std::string, std::string>> usdc_entries() {
  return {{"derived_from", "1"}, {"1", std::string(kEthereumUsdc)}, {std::to_string(kBase), std::string(kBaseUsdc)}};
}

class WithdrawalTest : public ::testing::Test {
 protected:
  WithdrawalTest() {
    node.set_lamports(payer, 1'000'000'000);
    add_mint(mint, usdc_entries());
    receiver = node.add_multichain_receiver(std::string(kDestination), kBase);
    node.add_token_account(receiver, mint, kDeposit);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::exception_ptr failure;
    std::optional<T> result;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
    });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  // A mint of 6 decimals whose token metadata holds `entries` in this order.
  void add_mint(const ledger::Pubkey& address, std::vector<std::pair<std::string, std::string>> entries) {
    testing::MintSpec spec;
    spec.supply = 1'000'000'000;
    ledger::TokenMetadata metadata;
    metadata.authority = key(0x21);
    metadata.name = "USD Coin";
    metadata.symbol = "USDC";
    metadata.entries = std::move(entries);
    spec.metadata = std::move(metadata);
    node.add_mint(address, std::move(spec));
  }

  // The 64 bytes of the keypair made from a seed of one repeated byte.
  static std::array<std::uint8_t, 64> keypair_bytes(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    std::array<std::uint8_t, 64> secret{};
    std::array<std::uint8_t, 32> pub{};
    crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
    return secret;
  }

  // Confirmation gives up after 10 polls, 1 ms apart.
  common::quorix_rpc_pool::QuorixRpcPool make_pool() {
    return common::quorix_rpc_pool::QuorixRpcPool::new_with_subsidy(
        engine, {node.url()}, 1, std::chrono::milliseconds(1), platform::SecretString(ledger::encode_base58(keypair_bytes(kPayerFill))), std::nullopt);
  }

  static constexpr std::uint8_t kPayerFill = 0x51;

  LogCapture log{"caldreth=info"};
  boost::asio::io_context context;
  platform::http::Engine engine{context.get_executor()};
  testing::LedgerNode node;
  ledger::Pubkey payer = ledger::Keypair::from_bytes(keypair_bytes(kPayerFill)).value().pubkey();
  ledger::Pubkey mint = key(0x31);
  ledger::Pubkey receiver;
  common::quorix_rpc_pool::QuorixRpcPool pool = make_pool();
};

}  // namespace caldreth_test
