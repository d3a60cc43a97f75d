#include "caldreth/clickhouse_metrics.hpp"
#include "caldreth/tests/clickhouse_rows.hpp"
#include "caldreth/tests/log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using caldreth_test::deposit_envelope;
using caldreth_test::LogCapture;
using ::testing::ElementsAre;

constexpr std::string_view kNotDeposit =
    "WARN caldreth::clickhouse_metrics: ClickHouse: envelope is not a Deposit instruction, skipping event";
constexpr std::string_view kUndecodable =
    "WARN caldreth::clickhouse_metrics: ClickHouse: failed to deserialize Deposit ix data, skipping event";

TEST(ClickHouseMetrics, TableNameRule) {
  boost::asio::io_context context;
  platform::http::Engine engine(context.get_executor());
  struct Case {
    std::optional<std::string> name;
    std::string_view line;  // empty: accepted
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"deposit_events", ""},
      {"analytics.deposit_events_v2", ""},
      {"A_1", ""},
      {"", "WARN caldreth::clickhouse_metrics: ClickHouse table name '' contains invalid characters, metrics disabled"},
      {"deposit-events",
       "WARN caldreth::clickhouse_metrics: ClickHouse table name 'deposit-events' contains invalid characters, metrics "
       "disabled"},
      {"events ", "WARN caldreth::clickhouse_metrics: ClickHouse table name 'events ' contains invalid characters, "
                  "metrics disabled"},
      {"\xc3\xa9vents", "WARN caldreth::clickhouse_metrics: ClickHouse table name '\xc3\xa9vents' contains invalid "
                        "characters, metrics disabled"},
      {"t; DROP TABLE x", "WARN caldreth::clickhouse_metrics: ClickHouse table name 't; DROP TABLE x' contains "
                          "invalid characters, metrics disabled"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    caldreth::Config config;
    config.clickhouse_url = "http://127.0.0.1:1";
    config.clickhouse_password = "hunter2";
    config.clickhouse_table_name = c.name;
    const auto metrics = caldreth::ClickHouseMetrics::create(config, engine, context.get_executor());
    if (c.line.empty()) {
      ASSERT_NE(metrics, nullptr) << c.name.value_or("(none)");
      const auto table = c.name.value_or("deposit_events");
      EXPECT_EQ(metrics->table_name(), table);
      EXPECT_THAT(log.lines(),
                  ElementsAre("INFO caldreth::clickhouse_metrics: ClickHouse metrics client initialized (table: " +
                              table + ")"));
    } else {
      EXPECT_EQ(metrics, nullptr) << *c.name;
      EXPECT_THAT(log.lines(), ElementsAre(c.line));
    }
  }

  LogCapture log;
  caldreth::Config without_url;
  without_url.clickhouse_table_name = "bad name";
  EXPECT_EQ(caldreth::ClickHouseMetrics::create(without_url, engine, context.get_executor()), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(ClickHouseMetrics, StatementsAreExactWithEveryValueBound) {
  caldreth::DepositEventRow deposit{"tx'1", "src\\tx", 5, 7, "Mint", "Recv", "0xdest?", "origin", "250", 250.0, 42,
                                    "devnet"};
  EXPECT_EQ(caldreth::deposit_event_statement("analytics.deposit_events", deposit).sql().value(),
            "INSERT INTO analytics.deposit_events (event_type, quorix_tx_id, source_tx_id, source_chain_id, "
            "destination_chain_id, mint_address, multichain_receiver_pda, destination_address, mint_origin_address, "
            "deposit_amount_raw, deposit_amount_f64, processing_duration_ms, network) VALUES ('DEPOSIT', 'tx\\'1', "
            "'src\\\\tx', 5, 7, 'Mint', 'Recv', '0xdest?', 'origin', '250', 250, 42, 'devnet')");

  caldreth::StatusChangeRow change{"Req", "Recv", 4294967295U, "PENDING", "FAILED", -1, "it's ? broken", "Sig", "",
                                   "devnet"};
  EXPECT_EQ(caldreth::status_change_statement("deposit_events", change).sql().value(),
            "INSERT INTO deposit_events (event_type, withdrawal_request_pda, multichain_receiver_pda, chain_id, "
            "previous_status, new_status, retry_count, error_message, quorix_tx_signature, deposit_tx_signature, "
            "network) VALUES ('STATUS_CHANGE', 'Req', 'Recv', 4294967295, 'PENDING', 'FAILED', -1, 'it\\'s ? broken', "
            "'Sig', '', 'devnet')");
}

TEST(ClickHouseMetrics, DepositRowFromTheInstructionData) {
  LogCapture log;
  const ledger::U256 two_128_plus_1 = ledger::U256::from_halves(1, 1);
  const auto envelope = deposit_envelope(two_128_plus_1, 5, "origin-token", "source-tx");
  const auto row = caldreth::deposit_event_row(envelope, 7, "Mint", "Recv", "0xdest", "devnet", 1234);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (caldreth::DepositEventRow{envelope.quorix_tx_id, "source-tx", 5, 7, "Mint", "Recv", "0xdest",
                                             "origin-token", "340282366920938463463374607431768211457",
                                             std::ldexp(1.0, 128), 1234, "devnet"}));

  const auto small = caldreth::deposit_event_row(deposit_envelope(250, 1, "o", "s"), 7, "M", "R", "D", "n", 0);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->deposit_amount_raw, "250");
  EXPECT_EQ(small->deposit_amount_f64, 250.0);

  // Bytes after a complete Deposit are ignored.
  auto longer = deposit_envelope(250, 1, "o", "s");
  longer.ix_data.push_back(0xff);
  EXPECT_TRUE(caldreth::deposit_event_row(longer, 7, "M", "R", "D", "n", 0).has_value());
  EXPECT_TRUE(log.lines().empty());
}

TEST(ClickHouseMetrics, DepositRowRefusals) {
  LogCapture log;
  auto other = deposit_envelope(250, 1, "o", "s");
  other.instructions.value = common::DataBridgeInstructions{common::DataBridgeInstructions::Kind::RequestSwap, 0};
  auto minter = deposit_envelope(250, 1, "o", "s");
  minter.instructions.value = common::DataMinterInstructions::Mint;
  auto empty = deposit_envelope(250, 1, "o", "s");
  empty.ix_data.clear();
  auto tag_only = deposit_envelope(250, 1, "o", "s");
  tag_only.ix_data.resize(1);
  auto truncated = deposit_envelope(250, 1, "o", "s");
  truncated.ix_data.pop_back();

  for (const auto* envelope : {&other, &minter, &empty, &tag_only, &truncated}) {
    EXPECT_FALSE(caldreth::deposit_event_row(*envelope, 7, "M", "R", "D", "n", 0).has_value());
  }
  EXPECT_THAT(log.lines(), ElementsAre(kNotDeposit, kNotDeposit, kUndecodable, kUndecodable, kUndecodable));
}

TEST(ClickHouseMetrics, StatusChangeRowFromTheRecordAsItStands) {
  caldreth::WithdrawalRequestRecord record;
  record.withdrawal_request_pda = "Req";
  record.multichain_receiver_pda = "Recv";
  record.quorix_tx_signature = "Sig";
  record.chain_id = -1;
  record.status = "FAILED";
  record.retry_count = 3;
  const auto bare = caldreth::status_change_row(record, "FAILED", "RETRY", "devnet");
  EXPECT_EQ(bare, (caldreth::StatusChangeRow{"Req", "Recv", 4294967295U, "FAILED", "RETRY", 3, "", "Sig", "",
                                             "devnet"}));

  record.error_message = "it's gone";
  record.deposit_tx_signature = "Dep";
  const auto full = caldreth::status_change_row(record, "PENDING", "FAILED", "devnet");
  EXPECT_EQ(full.error_message, "it's gone");
  EXPECT_EQ(full.deposit_tx_signature, "Dep");
}

}  // namespace
