#pragma once

// What the deposit tests share: payer keys, a ledger node double preloaded with the payers' funds
// and the USDC mint, a Slack webhook double with an alerter on a test clock, a pool over the node
// with a short confirmation, and a runner for coroutines.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "caldreth/chain_config.hpp"
#include "caldreth/slack_alerter.hpp"
#include "caldreth/tests/clickhouse_rows.hpp"
#include "caldreth/tests/log_capture.hpp"
#include "common/data_envelope.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/base58.hpp"
#include "ledger/keypair.hpp"
#include "ledger/program_ids.hpp"
#include "ledger/token_metadata.hpp"
#include "platform/http/engine.hpp"
#include "platform/pg/result.hpp"
#include "platform/config/secret.hpp"
#include "testing/ledger_node.hpp"
#include "testing/ledger_node_accounts.hpp"
#include "testing/slack_webhook.hpp"

namespace deposit_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::quorix_rpc_pool::QuorixRpcPool;

// The base58 keypair text of the seed made of `fill`.
inline std::string keypair_text(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  std::array<std::uint8_t, 64> secret{};
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), secret.data(), seed.data());
  return ledger::encode_base58(secret);
}
inline ledger::Pubkey public_key(std::uint8_t fill) {
  return ledger::Keypair::from_base58_string(keypair_text(fill)).pubkey();
}

inline constexpr std::uint8_t kPayerSeed = 0x11;
inline constexpr std::uint8_t kSubsidyPayerSeed = 0x22;
inline constexpr std::uint64_t kPayerLamports = 50'000'000'000;     // 50 QRX
inline constexpr std::uint64_t kSubsidyPayerUsdc = 20'000'000'000;  // 20000 USDC
inline constexpr std::uint64_t kSubsidyPayerLamports = 1'000'000'000;

// The bridged token the deposits carry: it originates on chain 1 and is known on chain 8453.
inline const ledger::Pubkey kMint = public_key(0x44);
inline constexpr std::uint32_t kChainId = 8453;
inline constexpr std::string_view kOriginToken = "0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48";
inline constexpr std::string_view kTargetToken = "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913";

// A multichain receiver the node knows, with its mapping's values.
struct Receiver {
  ledger::Pubkey address;
  std::string destination;
  std::uint32_t chain_id = kChainId;
};

inline std::string concat(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Lines that contain `part`.
inline std::vector<std::string> lines_with(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Moves the node's blockhash on after each of the next `count` sendTransaction calls, as a live
// ledger does between two attempts (the double keeps one blockhash until told otherwise). The
// next attempt fetches its blockhash at least one 500 ms pause after the send, which leaves this
// thread ample time.
class BlockhashAdvancer {
 public:
  BlockhashAdvancer(testing::LedgerNode& node, std::size_t count)
      : thread_([&node, count, base = node.call_count("sendTransaction")](std::stop_token stop) {
          for (std::size_t k = 1; k <= count && !stop.stop_requested();) {
            if (node.wait_for_calls("sendTransaction", base + k, 50ms)) {
              node.advance_blockhash();
              ++k;
            }
          }
        }) {}

 private:
  std::jthread thread_;
};

// The deposited token's mint with its origin metadata.
inline void add_bridged_mint(testing::LedgerNode& node) {
  testing::MintSpec spec;
  spec.decimals = 6;
  spec.supply = ledger::U256(1'000'000'000'000);
  ledger::TokenMetadata metadata;
  metadata.name = "USD Coin";
  metadata.symbol = "USDC";
  metadata.entries = {{"derived_from", "1"}, {"1", std::string(kOriginToken)}, {"8453", std::string(kTargetToken)}};
  spec.metadata = std::move(metadata);
  node.add_mint(kMint, std::move(spec));
}

// The transactions that called the deposit forwarder (the withdraws), in the order they came.
inline std::vector<testing::LedgerNode::SentTransaction> withdraws(const testing::LedgerNode& node) {
  std::vector<testing::LedgerNode::SentTransaction> out;
  for (auto& tx : node.transactions()) {
    const auto& keys = tx.transaction.message.account_keys;
    if (std::find(keys.begin(), keys.end(), ledger::kDepositForwarderProgramId) != keys.end()) out.push_back(tx);
  }
  return out;
}

// The first `columns` columns of every row as text ("NULL" for NULL).
inline std::vector<std::vector<std::string>> rows_of(const platform::pg::Result& result, std::size_t columns) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < result.size(); ++i) {
    std::vector<std::string> row;
    for (std::size_t c = 0; c < columns; ++c) row.push_back(result[i].raw(c).value_or("NULL"));
    out.push_back(std::move(row));
  }
  return out;
}

// The rows of the withdrawal-request and subsidy-payment tables, as the tests compare them.
inline constexpr std::string_view kRequestRowsSql =
    "SELECT withdrawal_request_pda, multichain_receiver_pda, quorix_tx_signature, chain_id::text, status, "
    "valid_till::text, coalesce(error_message, 'NULL'), retry_count::text, coalesce(next_retry_at::text, 'NULL'), "
    "coalesce(deposit_tx_signature, 'NULL') FROM withdrawal_requests_devnet ORDER BY created_at";
inline constexpr std::size_t kRequestRowColumns = 10;
inline constexpr std::string_view kSubsidyRowsSql =
    "SELECT multichain_receiver_pda, quorix_mint, subsidy_amount::text, quorix_tx_signature, chain_id::text, "
    "coalesce(deposit_tx_signature, 'NULL') FROM subsidy_payments_devnet";
inline constexpr std::size_t kSubsidyRowColumns = 6;

class DepositTestBase : public ::testing::Test {
 protected:
  DepositTestBase() {
    node.set_lamports(public_key(kPayerSeed), kPayerLamports);
    node.set_lamports(public_key(kSubsidyPayerSeed), kSubsidyPayerLamports);
    testing::MintSpec usdc;
    usdc.decimals = 6;
    usdc.supply = ledger::U256(kSubsidyPayerUsdc);
    node.add_mint(common::quorix_rpc_pool::kUsdcMint, usdc);
    node.add_token_account(public_key(kSubsidyPayerSeed), common::quorix_rpc_pool::kUsdcMint,
                           ledger::U256(kSubsidyPayerUsdc));
    pool = make_pool(true);
    SlackAlerter::Options options;
    options.clock = [this] { return now; };
    alerter = caldreth::SlackAlerter::create(engine, webhook.url(), std::move(options));
    cache = std::make_shared<caldreth::ChainConfigCache>(engine, node.url());
  }

  using SlackAlerter = caldreth::SlackAlerter;

  void add_bridged_mint() { deposit_test::add_bridged_mint(node); }

  // A receiver for `destination` on `chain_id` holding `amount` of the mint.
  Receiver add_receiver(std::string destination, std::uint64_t amount, std::uint32_t chain_id = kChainId) {
    Receiver r{node.add_multichain_receiver(destination, chain_id), std::move(destination), chain_id};
    node.add_token_account(r.address, kMint, ledger::U256(amount));
    return r;
  }

  // The indexer's envelope of a deposit into `receiver`.
  static common::DataEnvelope envelope_for(const Receiver& receiver, std::string tx_id,
                                           std::uint64_t amount = 2'500'000) {
    auto envelope = caldreth_test::deposit_envelope(ledger::U256(amount), 1, kOriginToken, "0xsourcetx");
    for (std::size_t i = 0; i < envelope.accounts.size(); ++i)
      envelope.accounts[i] = public_key(static_cast<std::uint8_t>(0x60 + i)).to_string();
    envelope.accounts[3] = receiver.address.to_string();
    envelope.accounts[9] = kMint.to_string();
    envelope.quorix_tx_id = std::move(tx_id);
    return envelope;
  }

  // One confirmation round of 10 passes 1 ms apart, so that a time-out comes quickly.
  std::shared_ptr<QuorixRpcPool> make_pool(bool with_subsidy_payer) {
    std::optional<platform::config::SecretString> subsidy;
    if (with_subsidy_payer) subsidy.emplace(keypair_text(kSubsidyPayerSeed));
    return std::make_shared<QuorixRpcPool>(QuorixRpcPool::new_with_subsidy(
        engine, {node.url()}, 1, 1ms, platform::config::SecretString(keypair_text(kPayerSeed)), std::move(subsidy)));
  }

  // The chain's configuration, as the sync task would have stored it.
  void configure_chain(std::uint32_t chain_id, std::uint16_t withdrawal_fee_cents) {
    ASSERT_TRUE(cache->store(testing::chain_config_data(chain_id, withdrawal_fee_cents)));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return result.get();
  }

  std::vector<std::string> slack_texts() const {
    std::vector<std::string> out;
    for (const auto& post : webhook.posts()) {
      out.push_back(post.json.is_object() ? std::string(post.json.at("text").as_string()) : post.body);
    }
    return out;
  }

  std::optional<ledger::U256> usdc_of(const ledger::Pubkey& owner) const {
    return node.token_balance(testing::associated_token_address(owner, common::quorix_rpc_pool::kUsdcMint));
  }

  caldreth_test::LogCapture log{"caldreth=debug,common=warn"};
  asio::io_context io;
  platform::http::Engine engine{io.get_executor()};
  testing::LedgerNode node;
  testing::SlackWebhook webhook;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::shared_ptr<QuorixRpcPool> pool;
  std::shared_ptr<caldreth::SlackAlerter> alerter;
  std::shared_ptr<caldreth::ChainConfigCache> cache;
};

}  // namespace deposit_test
