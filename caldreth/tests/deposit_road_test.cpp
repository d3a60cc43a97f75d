// The deposit road up to its first database access, against the ledger node double and a database
// that cannot be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "caldreth/processors/multichain_deposit_processor.hpp"
#include "caldreth/repository.hpp"
#include "caldreth/tests/deposit_test_support.hpp"
#include "common/pg_pool.hpp"

namespace {

using caldreth::process_multichain_deposit;
using ::testing::HasSubstr;

class DepositRoadTest : public deposit_test::DepositTestBase {
 protected:
  DepositRoadTest() {
    add_bridged_mint();
    receiver = add_receiver("0x1111111111111111111111111111111111111111", 2'500'000);
    // Nothing listens on port 1: every statement fails to connect.
    auto pg = common::create_pg_pool(io.get_executor(), "postgresql://caldreth@127.0.0.1:1/caldreth?sslmode=disable");
    EXPECT_TRUE(pg) << pg.error().to_string();
    services.repository = std::make_shared<caldreth::MultichainReceiverRepository>(
        std::move(*pg), "multichain_receiver_devnet", "withdrawal_requests_devnet", "subsidy_payments_devnet");
    services.pool = pool;
    services.chain_config_cache = cache;
    services.slack_alerter = alerter;
    settings.network = "devnet";
  }

  std::expected<void, platform::Error> process(const common::DataEnvelope& envelope) {
    return run(process_multichain_deposit(envelope, services, settings));
  }

  deposit_test::Receiver receiver;
  caldreth::DepositServices services;
  caldreth::DepositSettings settings;
};

TEST_F(DepositRoadTest, AnythingButADepositWithFourAccountsIsSettledUntouched) {
  auto minter = envelope_for(receiver, "tx-minter");
  minter.instructions.value = common::DataMinterInstructions::Mint;
  auto other_bridge = envelope_for(receiver, "tx-other");
  other_bridge.instructions.value =
      common::DataBridgeInstructions{common::DataBridgeInstructions::Kind::RequestWithdrawal, 7};
  auto three_accounts = envelope_for(receiver, "tx-three");
  three_accounts.accounts.resize(3);
  node.set_lamports(deposit_test::public_key(deposit_test::kPayerSeed), 1);  // low: would alert if checked
  log.clear();
  for (const auto* envelope : {&minter, &other_bridge, &three_accounts}) {
    const auto result = process(*envelope);
    EXPECT_TRUE(result) << envelope->quorix_tx_id << ": " << result.error().to_string();
  }
  EXPECT_TRUE(log.lines().empty()) << deposit_test::concat(log.lines());
  EXPECT_EQ(node.call_count(), 0u);
  EXPECT_EQ(webhook.post_count(), 0u);
}

// A duplicate check that fails is warned of and the road goes on (a forwarded deposit is found
// again by its derived request id before anything is paid or sent): here to the mapping look-up,
// whose failure is what retries the deposit. The balance checks come first.
TEST_F(DepositRoadTest, ADuplicateCheckThatFailsIsWarnedAndTheRoadGoesOn) {
  node.set_lamports(deposit_test::public_key(deposit_test::kPayerSeed), 1'000'000'000);
  const auto result = process(envelope_for(receiver, "tx-unchecked"));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().to_string(), ::testing::Not(HasSubstr("Failed to check for existing withdrawal request")));
  EXPECT_EQ(node.call_count("getBalance"), 1u);
  EXPECT_EQ(node.call_count("sendTransaction"), 0u);
  EXPECT_EQ(webhook.post_count(), 1u);  // the low payer balance
  const auto lines = deposit_test::concat(log.lines());
  EXPECT_THAT(lines, HasSubstr("WARN caldreth::processors::multichain_deposit_processor: Failed to check for existing "
                               "withdrawal request, proceeding with processing deposit_tx=tx-unchecked error="));
  EXPECT_THAT(lines, HasSubstr(fmt::format("ERROR caldreth::processors::multichain_deposit_processor: Failed to fetch "
                                           "mapping for PDA {}: ",
                                           receiver.address.to_string())));
  EXPECT_THAT(lines, ::testing::Not(HasSubstr("Processing withdraw")));
}

}  // namespace
