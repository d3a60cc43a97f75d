#pragma once

// What the tests of the withdrawal building blocks share: the ledger node double of LedgerTest
// knowing one multichain receiver that holds a bridged token, a signing fee payer with lamports, an
// endpoint pool over the node that signs with it, and the service's log lines.

#include "caldreth/tests/claims_support.hpp"
#include "caldreth/tests/log_capture.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/base58.hpp"
#include "ledger/keypair.hpp"
#include "ledger/token_metadata.hpp"
#include "platform/http/engine.hpp"
#include "platform/config/secret.hpp"
#include "testing/ledger_node.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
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

class WithdrawalTest : public LedgerTest {
 protected:
  WithdrawalTest() {
    node.set_lamports(payer, 1'000'000'000);
    add_mint(mint, usdc_entries());
    receiver = node.add_multichain_receiver(std::string(kDestination), kBase);
    node.add_token_account(receiver, mint, kDeposit);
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
    platform::config::SecretString payer_text(ledger::encode_base58(keypair_bytes(kPayerFill)));
    return common::quorix_rpc_pool::QuorixRpcPool::new_with_subsidy(engine, {node.url()}, 1, std::chrono::milliseconds(1),
                                                                     std::move(payer_text), std::nullopt);
  }

  static constexpr std::uint8_t kPayerFill = 0x51;

  LogCapture log{"caldreth=info"};
  ledger::Pubkey payer = ledger::Keypair::from_bytes(keypair_bytes(kPayerFill)).value().pubkey();
  ledger::Pubkey mint = key(0x31);
  ledger::Pubkey receiver;
  // Signs with the funded payer (the base fixture's pool only reads).
  common::quorix_rpc_pool::QuorixRpcPool signing_pool = make_pool();
};

}  // namespace caldreth_test
