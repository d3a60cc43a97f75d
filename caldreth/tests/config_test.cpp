#include "caldreth/config.hpp"
#include "testing/source_root.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>

namespace {

using caldreth::Config;
using ::testing::HasSubstr;
using ::testing::Not;

using Env = std::map<std::string, std::string>;

platform::config::Environment environment(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The nine required options, each set through its variable.
Env required() {
  return {
      {"RPC_URL", "http://rpc.local:8899"},
      {"DATABASE_URL", "postgres://app:db-secret@db.local/bridge"},
      {"AMQP_URL", "amqp://app:amqp-secret@mq.local:5672/%2f"},
      {"EXCHANGE_NAME", "deposits"},
      {"QUEUE_NAME", "caldreth-deposits"},
      {"WITHDRAWAL_CLAIM_API_URL", "http://claim.local/claim"},
      {"PAYER_KEYPAIR", "payer-key-text"},
      {"SUBSIDY_PAYER_KEYPAIR", "subsidy-key-text"},
      {"INTENT_EXECUTION_EXCHANGE", "intents"},
  };
}

Env with(Env env, const Env& extra) {
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

std::expected<Config, platform::config::OptionsExit> parse(std::vector<std::string> args, Env env) {
  args.insert(args.begin(), "/opt/caldreth/bin/caldreth");
  return Config::parse(args, environment(std::move(env)));
}

// One command line and environment, and what they must give: a Config that passes `check`, or
// an exit with `status` whose text holds every one of `says`.
struct Case {
  const char* what;
  std::vector<std::string> args;
  Env env;
  int status = -1;  // -1: a Config
  std::function<void(const Config&)> check = {};
  std::vector<std::string> says = {};
};

void run(const Case& c) {
  SCOPED_TRACE(c.what);
  const auto got = parse(c.args, c.env);
  if (c.status < 0) {
    ASSERT_TRUE(got) << got.error().text;
    if (c.check) c.check(*got);
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, c.status);
  for (const auto& s : c.says) EXPECT_THAT(got.error().text, HasSubstr(s));
  EXPECT_TRUE(got.error().text.ends_with('\n'));
}

TEST(Config, RequiredOnlyFromTheEnvironmentGivesTheDefaults) {
  run({"required options in the environment", {}, required(), -1, [](const Config& c) {
         EXPECT_EQ(c.rpc_url, "http://rpc.local:8899");
         EXPECT_EQ(c.network, "devnet");
         EXPECT_EQ(c.database_url, "postgres://app:db-secret@db.local/bridge");
         EXPECT_EQ(c.amqp_url, "amqp://app:amqp-secret@mq.local:5672/%2f");
         EXPECT_EQ(c.exchange_name, "deposits");
         EXPECT_EQ(c.queue_name, "caldreth-deposits");
         EXPECT_EQ(c.multichain_receiver_table, "multichain_receiver_devnet");
         EXPECT_EQ(c.withdrawal_requests_table, "withdrawal_requests_devnet");
         EXPECT_EQ(c.subsidy_payments_table, "subsidy_payments_devnet");
         EXPECT_EQ(c.withdrawal_claim_api_url, "http://claim.local/claim");
         EXPECT_EQ(c.payer_keypair.reveal(), "payer-key-text");
         EXPECT_EQ(c.subsidy_payer_keypair.reveal(), "subsidy-key-text");
         EXPECT_EQ(c.intent_execution_exchange, "intents");
         EXPECT_EQ(c.subsidy_percentage, 100);
         EXPECT_EQ(c.subsidy_balance_alert_threshold, 15000u);
         EXPECT_EQ(c.slack_webhook_url, std::nullopt);
         EXPECT_EQ(c.native_balance_alert_threshold, 10.0);
         EXPECT_EQ(c.clickhouse_url, std::nullopt);
         EXPECT_EQ(c.clickhouse_user, std::nullopt);
         EXPECT_EQ(c.clickhouse_password, std::nullopt);
         EXPECT_EQ(c.clickhouse_table_name, std::nullopt);
         EXPECT_FALSE(c.replay_mode);
       }});
}

TEST(Config, EveryOptionFromTheCommandLine) {
  run({"all 22 flags",
       {"--rpc-url", "http://r", "--network", "mainnet", "--database-url", "d", "--amqp-url", "a", "--exchange-name", "e",
        "--queue-name", "q", "--multichain-receiver-table", "m", "--withdrawal-requests-table", "w",
        "--subsidy-payments-table", "s", "--withdrawal-claim-api-url", "https://c", "--payer-keypair", "p",
        "--subsidy-payer-keypair", "sp", "--intent-execution-exchange", "i", "--subsidy-percentage", "42",
        "--subsidy-balance-alert-threshold", "7", "--slack-webhook-url", "https://hooks.local/x",
        "--native-balance-alert-threshold", "0.5", "--clickhouse-url", "http://ch.local:8123/db",
        "--clickhouse-user", "u", "--clickhouse-password", "pw", "--clickhouse-table-name", "t", "--replay-mode"},
       {}, -1, [](const Config& c) {
         EXPECT_EQ(c.rpc_url, "http://r");
         EXPECT_EQ(c.network, "mainnet");
         EXPECT_EQ(c.database_url, "d");
         EXPECT_EQ(c.amqp_url, "a");
         EXPECT_EQ(c.exchange_name, "e");
         EXPECT_EQ(c.queue_name, "q");
         EXPECT_EQ(c.multichain_receiver_table, "m");
         EXPECT_EQ(c.withdrawal_requests_table, "w");
         EXPECT_EQ(c.subsidy_payments_table, "s");
         EXPECT_EQ(c.withdrawal_claim_api_url, "https://c");
         EXPECT_EQ(c.payer_keypair.reveal(), "p");
         EXPECT_EQ(c.subsidy_payer_keypair.reveal(), "sp");
         EXPECT_EQ(c.intent_execution_exchange, "i");
         EXPECT_EQ(c.subsidy_percentage, 42);
         EXPECT_EQ(c.subsidy_balance_alert_threshold, 7u);
         EXPECT_EQ(c.slack_webhook_url, "https://hooks.local/x");
         EXPECT_EQ(c.native_balance_alert_threshold, 0.5);
         EXPECT_EQ(c.clickhouse_url, "http://ch.local:8123/db");
         EXPECT_EQ(c.clickhouse_user, "u");
         EXPECT_EQ(c.clickhouse_password, "pw");
         EXPECT_EQ(c.clickhouse_table_name, "t");
         EXPECT_TRUE(c.replay_mode);
       }});
}

TEST(Config, WhereAValueComesFrom) {
  const Case cases[] = {
      {"the flag wins over the variable", {"--rpc-url", "http://flag"}, with(required(), {{"RPC_URL", "http://env"}}),
       -1, [](const Config& c) { EXPECT_EQ(c.rpc_url, "http://flag"); }},
      {"attached value", {"--rpc-url=http://x:1/?a=b"}, required(), -1,
       [](const Config& c) { EXPECT_EQ(c.rpc_url, "http://x:1/?a=b"); }},
      {"attached empty value", {"--network="}, required(), -1, [](const Config& c) { EXPECT_EQ(c.network, ""); }},
      {"empty variable beats the default", {}, with(required(), {{"NETWORK", ""}}), -1,
       [](const Config& c) { EXPECT_EQ(c.network, ""); }},
      {"empty variable makes an optional present", {}, with(required(), {{"CLICKHOUSE_USER", ""}}), -1,
       [](const Config& c) { EXPECT_EQ(c.clickhouse_user, ""); }},
      // What a compose file gives for a variable it does not have: the URL is present and empty, and
      // its use fails later (no recorder can reach it, no post can be sent).
      {"empty URL variables make their optionals present", {},
       with(required(), {{"CLICKHOUSE_URL", ""}, {"SLACK_WEBHOOK_URL", ""}}), -1,
       [](const Config& c) {
         EXPECT_EQ(c.clickhouse_url, "");
         EXPECT_EQ(c.slack_webhook_url, "");
       }},
      {"empty URL flags make their optionals present", {"--clickhouse-url=", "--slack-webhook-url", ""}, required(),
       -1,
       [](const Config& c) {
         EXPECT_EQ(c.clickhouse_url, "");
         EXPECT_EQ(c.slack_webhook_url, "");
       }},
      {"empty required variable is a value", {}, with(required(), {{"QUEUE_NAME", ""}}), -1,
       [](const Config& c) { EXPECT_EQ(c.queue_name, ""); }},
      {"blanks are kept", {"--exchange-name", " spaced "}, with(required(), {{"NETWORK", "  main net "}}), -1,
       [](const Config& c) {
         EXPECT_EQ(c.exchange_name, " spaced ");
         EXPECT_EQ(c.network, "  main net ");
       }},
      {"a negative number as the next argument", {"--native-balance-alert-threshold", "-1.5"}, required(), -1,
       [](const Config& c) { EXPECT_EQ(c.native_balance_alert_threshold, -1.5); }},
      {"a lone hyphen as the next argument", {"--network", "-"}, required(), -1,
       [](const Config& c) { EXPECT_EQ(c.network, "-"); }},
      {"a hyphenated value attached", {"--network=--odd"}, required(), -1,
       [](const Config& c) { EXPECT_EQ(c.network, "--odd"); }},
      {"non-ASCII UTF-8 text", {"--network", "réseau-✓"}, required(), -1,
       [](const Config& c) { EXPECT_EQ(c.network, "réseau-✓"); }},
      {"the end of options, alone", {"--"}, required(), -1},
  };
  for (const auto& c : cases) run(c);
}

TEST(Config, Numbers) {
  const auto pct = [](int want) { return [want](const Config& c) { EXPECT_EQ(c.subsidy_percentage, want); }; };
  const std::string flag = "'--subsidy-percentage <SUBSIDY_PERCENTAGE>'";
  const Case cases[] = {
      {"101 is accepted here", {"--subsidy-percentage", "101"}, required(), -1, pct(101)},
      {"255", {"--subsidy-percentage=255"}, required(), -1, pct(255)},
      {"0", {}, with(required(), {{"SUBSIDY_PERCENTAGE", "0"}}), -1, pct(0)},
      {"plus sign", {"--subsidy-percentage", "+7"}, required(), -1, pct(7)},
      {"300", {"--subsidy-percentage", "300"}, required(), 2, {},
       {"error: invalid value '300' for " + flag + ": the number is not in the range 0 to 255"}},
      {"-1 attached", {"--subsidy-percentage=-1"}, required(), 2, {},
       {"invalid value '-1' for " + flag + ": the number is not in the range 0 to 255"}},
      {"-1 as the next argument", {"--subsidy-percentage", "-1"}, required(), 2, {}, {"0 to 255"}},
      {"empty variable", {}, with(required(), {{"SUBSIDY_PERCENTAGE", ""}}), 2, {},
       {"invalid value '' for " + flag + " (from the environment variable SUBSIDY_PERCENTAGE): not a decimal integer"}},
      {"blank in a number", {}, with(required(), {{"SUBSIDY_PERCENTAGE", "5 "}}), 2, {}, {"'5 '"}},
      {"largest u64", {"--subsidy-balance-alert-threshold", "18446744073709551615"}, required(), -1,
       [](const Config& c) { EXPECT_EQ(c.subsidy_balance_alert_threshold, 18446744073709551615u); }},
      {"u64 overflow", {"--subsidy-balance-alert-threshold", "18446744073709551616"}, required(), 2, {},
       {"'--subsidy-balance-alert-threshold <SUBSIDY_BALANCE_ALERT_THRESHOLD>': the number is larger than"}},
      {"u64 minus", {}, with(required(), {{"SUBSIDY_BALANCE_ALERT_THRESHOLD", "-5"}}), 2, {},
       {"not an unsigned decimal integer"}},
      {"f64 zero", {}, with(required(), {{"NATIVE_BALANCE_ALERT_THRESHOLD", "0"}}), -1,
       [](const Config& c) { EXPECT_EQ(c.native_balance_alert_threshold, 0.0); }},
      {"f64 exponent", {"--native-balance-alert-threshold=2.5e1"}, required(), -1,
       [](const Config& c) { EXPECT_EQ(c.native_balance_alert_threshold, 25.0); }},
      {"f64 words", {"--native-balance-alert-threshold", "inf"}, required(), 2, {},
       {"invalid value 'inf' for '--native-balance-alert-threshold <NATIVE_BALANCE_ALERT_THRESHOLD>': not a decimal "
        "number"}},
      {"f64 empty variable", {}, with(required(), {{"NATIVE_BALANCE_ALERT_THRESHOLD", ""}}), 2, {},
       {"not a decimal number"}},
  };
  for (const auto& c : cases) run(c);
}

TEST(Config, ReplayMode) {
  const auto replay = [](bool want) { return [want](const Config& c) { EXPECT_EQ(c.replay_mode, want); }; };
  const std::string refused = "for '--replay-mode' (from the environment variable REPLAY_MODE): possible values: true, false";
  const Case cases[] = {
      {"flag", {"--replay-mode"}, required(), -1, replay(true)},
      {"variable true", {}, with(required(), {{"REPLAY_MODE", "true"}}), -1, replay(true)},
      {"variable false", {}, with(required(), {{"REPLAY_MODE", "false"}}), -1, replay(false)},
      {"the flag wins over the variable", {"--replay-mode"}, with(required(), {{"REPLAY_MODE", "false"}}), -1,
       replay(true)},
      {"variable 1", {}, with(required(), {{"REPLAY_MODE", "1"}}), 2, {}, {"invalid value '1' " + refused}},
      {"variable TRUE", {}, with(required(), {{"REPLAY_MODE", "TRUE"}}), 2, {}, {"invalid value 'TRUE' " + refused}},
      {"variable yes", {}, with(required(), {{"REPLAY_MODE", "yes"}}), 2, {}, {"invalid value 'yes' " + refused}},
      {"variable empty", {}, with(required(), {{"REPLAY_MODE", ""}}), 2, {}, {"invalid value '' " + refused}},
      {"value attached to the flag", {"--replay-mode=true"}, required(), 2, {},
       {"error: unexpected value for '--replay-mode' found; it takes none"}},
      {"the flag takes no next argument", {"--replay-mode", "true"}, required(), 2, {},
       {"unexpected argument at position 2"}},
      {"the flag twice", {"--replay-mode", "--replay-mode"}, required(), 2, {},
       {"the argument '--replay-mode' cannot be used multiple times"}},
  };
  for (const auto& c : cases) run(c);
}

TEST(Config, RedeliveryDelays) {
  using std::chrono::milliseconds;
  using Delays = std::vector<milliseconds>;
  const auto delays = [](Delays want) { return [want](const Config& c) { EXPECT_EQ(c.redelivery_delays, want); }; };
  const std::string refused =
      "for '--redelivery-delays <REDELIVERY_DELAYS>': expected pauses such as 2s,5s,15s,30s,60s (whole numbers of "
      "ms, s or m, each at most 1h)";
  const Case cases[] = {
      {"the default", {}, required(), -1,
       delays({milliseconds(2000), milliseconds(5000), milliseconds(15000), milliseconds(30000), milliseconds(60000)})},
      {"units", {"--redelivery-delays", "150ms,2s,1m"}, required(), -1,
       delays({milliseconds(150), milliseconds(2000), milliseconds(60000)})},
      {"one pause, from the variable", {}, with(required(), {{"REDELIVERY_DELAYS", "0ms"}}), -1,
       delays({milliseconds(0)})},
      {"an hour", {"--redelivery-delays=60m"}, required(), -1, delays({milliseconds(3'600'000)})},
      {"more than an hour", {"--redelivery-delays=61m"}, required(), 2, {}, {"invalid value '61m' " + refused}},
      {"no unit", {"--redelivery-delays=5"}, required(), 2, {}, {"invalid value '5' " + refused}},
      {"a fraction", {"--redelivery-delays=1.5s"}, required(), 2, {}, {"'1.5s' " + refused}},
      {"blanks", {"--redelivery-delays=2s, 5s"}, required(), 2, {}, {"'2s, 5s' " + refused}},
      {"an empty item", {"--redelivery-delays=2s,,5s"}, required(), 2, {}, {"'2s,,5s' " + refused}},
      {"nothing", {"--redelivery-delays="}, required(), 2, {}, {"invalid value '' " + refused}},
      {"a negative pause", {"--redelivery-delays=-2s"}, required(), 2, {}, {"'-2s' " + refused}},
  };
  for (const auto& c : cases) run(c);
}

// A URL or port that cannot work is refused at start-up with the usage error of its option, the
// credentials' values never shown.
TEST(Config, URLsAndPortsThatCannotWork) {
  const std::string scheme = ": expected an http:// or https:// URL";
  const std::string url_port = ": the URL's port must be a number from 1 to 65535";
  const Case cases[] = {
      {"RPC scheme", {"--rpc-url", "htp://rpc.local"}, required(), 2, {},
       {"invalid value 'htp://rpc.local' for '--rpc-url <RPC_URL>'" + scheme}},
      {"RPC without a scheme", {}, with(required(), {{"RPC_URL", "rpc.local:8899"}}), 2, {},
       {"for '--rpc-url <RPC_URL>' (from the environment variable RPC_URL)" + scheme}},
      {"RPC port too high", {"--rpc-url=http://rpc.local:65536/"}, required(), 2, {}, {"'--rpc-url <RPC_URL>'" + url_port}},
      {"RPC port zero", {"--rpc-url=http://rpc.local:0"}, required(), 2, {}, {url_port}},
      {"RPC port not a number", {"--rpc-url=http://rpc.local:x"}, required(), 2, {}, {url_port}},
      {"RPC without a host", {"--rpc-url=http:///x"}, required(), 2, {}, {": the URL has no host"}},
      {"Claim API scheme", {"--withdrawal-claim-api-url", "ftp://claim"}, required(), 2, {},
       {"for '--withdrawal-claim-api-url <WITHDRAWAL_CLAIM_API_URL>'" + scheme}},
      {"webhook scheme, not shown", {}, with(required(), {{"SLACK_WEBHOOK_URL", "htps://hooks.local/s3cr3t"}}), 2, {},
       {"invalid value for '--slack-webhook-url <SLACK_WEBHOOK_URL>' (from the environment variable "
        "SLACK_WEBHOOK_URL)" + scheme}},
      {"ClickHouse scheme", {"--clickhouse-url", "htp://ch.local:8123"}, required(), 2, {},
       {"for '--clickhouse-url <CLICKHOUSE_URL>'" + scheme}},
      {"ClickHouse port", {"--clickhouse-url", "http://ch.local:x/db"}, required(), 2, {},
       {"for '--clickhouse-url <CLICKHOUSE_URL>'" + url_port}},
      {"ClickHouse blank", {}, with(required(), {{"CLICKHOUSE_URL", " "}}), 2, {},
       {"for '--clickhouse-url <CLICKHOUSE_URL>' (from the environment variable CLICKHOUSE_URL)" + scheme}},
      {"webhook blank, not shown", {"--slack-webhook-url", " s3cr3t"}, required(), 2, {},
       {"invalid value for '--slack-webhook-url <SLACK_WEBHOOK_URL>'" + scheme}},
      {"RPC empty", {}, with(required(), {{"RPC_URL", ""}}), 2, {}, {"for '--rpc-url <RPC_URL>' (from the environment variable RPC_URL)" + scheme}},
      {"Claim API empty", {"--withdrawal-claim-api-url="}, required(), 2, {},
       {"'--withdrawal-claim-api-url <WITHDRAWAL_CLAIM_API_URL>'" + scheme}},
      {"database port, not shown", {}, with(required(), {{"DATABASE_URL", "postgres://u:s3cr3t@db:99999/x"}}), 2, {},
       {"invalid value for '--database-url <DATABASE_URL>' (from the environment variable DATABASE_URL): the port "
        "must be a number from 1 to 65535"}},
      {"database port among hosts", {"--database-url", "postgresql://u:s3cr3t@a:5432,b:70000/x"}, required(), 2, {},
       {"'--database-url <DATABASE_URL>': the port must be a number from 1 to 65535"}},
      {"database port, key=value form", {"--database-url", "host=db port=0 password=s3cr3t"}, required(), 2, {},
       {"the port must be a number from 1 to 65535"}},
      {"upper-case scheme, IPv6 host and port", {"--rpc-url", "HTTPS://[::1]:8899/x", "--clickhouse-url",
                                                  "http://u:p@ch.local:8123/db"}, required(), -1},
      {"database port in range", {"--database-url", "postgres://u:s3cr3t@db:5432,db2/x"}, required(), -1},
  };
  for (const auto& c : cases) {
    run(c);
    const auto got = parse(c.args, c.env);
    if (!got) {
      EXPECT_THAT(got.error().text, Not(HasSubstr("s3cr3t")));
    }
  }
}

TEST(Config, UsageErrors) {
  const std::string hint = "\n\nUsage: caldreth [OPTIONS] --rpc-url <RPC_URL> --database-url <DATABASE_URL>";
  const Case cases[] = {
      {"given twice", {"--rpc-url", "a", "--rpc-url", "b"}, required(), 2, {},
       {"error: the argument '--rpc-url <RPC_URL>' cannot be used multiple times", hint,
        "\n\nFor more information, try '--help'.\n"}},
      {"short flag", {"-r", "x"}, required(), 2, {}, {"error: unexpected argument '-r' found", hint}},
      {"version", {"--version"}, required(), 2, {}, {"unexpected argument '--version' found"}},
      {"unknown long flag", {"--rpc-urls=x"}, required(), 2, {}, {"unexpected argument '--rpc-urls' found"}},
      {"positional", {"--network", "a", "stray"}, required(), 2, {}, {"unexpected argument at position 3"}},
      {"after the end of options", {"--", "--network"}, required(), 2, {}, {"unexpected argument at position 2"}},
      {"missing value at the end", {"--network"}, required(), 2, {},
       {"error: a value is required for '--network <NETWORK>' but none was supplied"}},
      {"a flag is not a value", {"--network", "--replay-mode"}, required(), 2, {},
       {"a value is required for '--network <NETWORK>'"}},
      {"value attached to help", {"--help=yes"}, required(), 2, {}, {"unexpected value for '--help'"}},
      {"not UTF-8 on the command line", {"--network", "bad\xff"}, required(), 2, {},
       {"invalid value 'bad\\xFF' for '--network <NETWORK>': the text is not valid UTF-8"}},
      {"not UTF-8 in the environment", {}, with(required(), {{"QUEUE_NAME", "\xc3\x28"}}), 2, {},
       {"(from the environment variable QUEUE_NAME): the text is not valid UTF-8"}},
  };
  for (const auto& c : cases) run(c);
}

TEST(Config, AllMissingRequiredOptionsAreReportedTogether) {
  const auto got = parse({}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 2);
  EXPECT_EQ(got.error().text,
            "error: the following required arguments were not provided:\n"
            "  --rpc-url <RPC_URL>\n"
            "  --database-url <DATABASE_URL>\n"
            "  --amqp-url <AMQP_URL>\n"
            "  --exchange-name <EXCHANGE_NAME>\n"
            "  --queue-name <QUEUE_NAME>\n"
            "  --withdrawal-claim-api-url <WITHDRAWAL_CLAIM_API_URL>\n"
            "  --payer-keypair <PAYER_KEYPAIR>\n"
            "  --subsidy-payer-keypair <SUBSIDY_PAYER_KEYPAIR>\n"
            "  --intent-execution-exchange <INTENT_EXECUTION_EXCHANGE>\n"
            "\n"
            "Usage: caldreth [OPTIONS] --rpc-url <RPC_URL> --database-url <DATABASE_URL> --amqp-url <AMQP_URL> "
            "--exchange-name <EXCHANGE_NAME> --queue-name <QUEUE_NAME> --withdrawal-claim-api-url "
            "<WITHDRAWAL_CLAIM_API_URL> --payer-keypair <PAYER_KEYPAIR> --subsidy-payer-keypair "
            "<SUBSIDY_PAYER_KEYPAIR> --intent-execution-exchange <INTENT_EXECUTION_EXCHANGE>\n"
            "\n"
            "For more information, try '--help'.\n");

  auto env = required();
  env.erase("AMQP_URL");
  env.erase("SUBSIDY_PAYER_KEYPAIR");
  const auto two = parse({"--rpc-url", "http://x"}, env);
  ASSERT_FALSE(two);
  EXPECT_THAT(two.error().text, HasSubstr("provided:\n  --amqp-url <AMQP_URL>\n"
                                          "  --subsidy-payer-keypair <SUBSIDY_PAYER_KEYPAIR>\n\nUsage:"));
}

TEST(Config, HelpListsEveryOptionAndExitsWithZero) {
  for (const char* flag : {"-h", "--help"}) {
    // Help wins over missing required options and comes before later arguments are looked at.
    const auto got = parse({flag, "--bogus"}, {});
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().is_help());
    EXPECT_EQ(got.error().status, 0);
    const auto& help = got.error().text;
    EXPECT_TRUE(help.starts_with("Usage: caldreth [OPTIONS] --rpc-url <RPC_URL> "));

    // In declaration order, each with its placeholder, variable and default.
    const char* blocks[] = {
        "      --rpc-url <RPC_URL>\n          [env: RPC_URL]\n",
        "      --network <NETWORK>\n          [env: NETWORK] [default: devnet]\n",
        "      --database-url <DATABASE_URL>\n          [env: DATABASE_URL]\n",
        "      --amqp-url <AMQP_URL>\n          [env: AMQP_URL]\n",
        "      --exchange-name <EXCHANGE_NAME>\n",
        "      --queue-name <QUEUE_NAME>\n",
        "      --multichain-receiver-table <MULTICHAIN_RECEIVER_TABLE>\n          [env: MULTICHAIN_RECEIVER_TABLE] "
        "[default: multichain_receiver_devnet]\n",
        "      --withdrawal-requests-table <WITHDRAWAL_REQUESTS_TABLE>\n          [env: WITHDRAWAL_REQUESTS_TABLE] "
        "[default: withdrawal_requests_devnet]\n",
        "      --subsidy-payments-table <SUBSIDY_PAYMENTS_TABLE>\n          [env: SUBSIDY_PAYMENTS_TABLE] "
        "[default: subsidy_payments_devnet]\n",
        "      --withdrawal-claim-api-url <WITHDRAWAL_CLAIM_API_URL>\n",
        "      --payer-keypair <PAYER_KEYPAIR>\n          [env: PAYER_KEYPAIR]\n",
        "      --subsidy-payer-keypair <SUBSIDY_PAYER_KEYPAIR>\n          [env: SUBSIDY_PAYER_KEYPAIR]\n",
        "      --intent-execution-exchange <INTENT_EXECUTION_EXCHANGE>\n",
        "      --subsidy-percentage <SUBSIDY_PERCENTAGE>\n          Percentage of the on-chain withdrawal fee to "
        "subsidize (0-100). The actual subsidy amount is calculated from chain_config.withdrawal_fee_cents. Default: "
        "100 (full subsidy)\n          [env: SUBSIDY_PERCENTAGE] [default: 100]\n",
        "      --subsidy-balance-alert-threshold <SUBSIDY_BALANCE_ALERT_THRESHOLD>\n          Alert threshold for "
        "subsidy payer balance in USDC units. Logs a warning on startup if balance falls below this threshold. "
        "Default: 15000 USDC\n          [env: SUBSIDY_BALANCE_ALERT_THRESHOLD] [default: 15000]\n",
        "      --slack-webhook-url <SLACK_WEBHOOK_URL>\n          Slack webhook URL for sending critical alerts "
        "(e.g., subsidy failures). If not set, alerts will only be logged\n          [env: SLACK_WEBHOOK_URL]\n",
        "      --native-balance-alert-threshold <NATIVE_BALANCE_ALERT_THRESHOLD>\n          Alert threshold for "
        "native token (QRX) balance in QRX units. Logs a warning on startup if payer or subsidy payer balance falls "
        "below this threshold. Default: 1 QRX\n          [env: NATIVE_BALANCE_ALERT_THRESHOLD] [default: 10]\n",
        "      --clickhouse-url <CLICKHOUSE_URL>\n          ClickHouse connection URL for metrics ingestion. If not "
        "set, metrics are disabled. Example: https://<host>:8443/default\n          [env: CLICKHOUSE_URL]\n",
        "      --clickhouse-user <CLICKHOUSE_USER>\n          ClickHouse username for authentication\n",
        "      --clickhouse-password <CLICKHOUSE_PASSWORD>\n          ClickHouse password for authentication\n",
        "      --clickhouse-table-name <CLICKHOUSE_TABLE_NAME>\n          ClickHouse table name for deposit events. "
        "Defaults to \"deposit_events\"\n          [env: CLICKHOUSE_TABLE_NAME]\n",
        "      --replay-mode\n          Historical replay/backfill mode. Suppresses withdrawal failure Slack alerts, "
        "reduces retry noise, and skips deposits whose receiver ATA is already empty\n          [env: REPLAY_MODE] "
        "[default: false]\n",
        "      --redelivery-delays <REDELIVERY_DELAYS>\n          Pauses before a deposit whose processing failed is "
        "handed back to the broker, one per redelivery (the last one for any later), as whole numbers of ms, s or m. "
        "After the fifth redelivery the deposit is dropped with a critical alert\n          [env: REDELIVERY_DELAYS] "
        "[default: 2s,5s,15s,30s,60s]\n",
        "  -h, --help\n          Print help\n",
    };
    std::size_t at = 0;
    for (const char* block : blocks) {
      const auto found = help.find(block, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order:\n" << block << "\nin:\n" << help;
      at = found + 1;
    }
    EXPECT_THAT(help, Not(HasSubstr("version")));
  }
}

// The README tells operators how many options the help lists.
TEST(Config, TheReadmeCountsTheOptionsTheHelpLists) {
  const auto got = parse({"--help"}, {});
  ASSERT_FALSE(got);
  std::size_t options = 0;
  for (std::size_t at = got.error().text.find("\n      --"); at != std::string::npos;
       at = got.error().text.find("\n      --", at + 1)) {
    ++options;
  }
  std::ifstream file(testing::source_root() / "README.md");
  ASSERT_TRUE(file.good());
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_THAT(readme, HasSubstr(fmt::format("(`caldreth --help` lists all {})", options)));
}

TEST(Config, TheProgramIsNamedByItsFileName) {
  const std::vector<std::string> args = {"./build/bin/caldreth-canary", "--help"};
  const auto got = Config::parse(args, environment({}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text.starts_with("Usage: caldreth-canary [OPTIONS]"));
}

// No usage error and no help text shows the value of a credential, however it was given.
TEST(Config, CredentialsNeverAppearInHelpOrErrors) {
  const std::string secret = "s3cr3t-credential";
  const Env secrets = {
      {"DATABASE_URL", "postgres://u:" + secret + "@db/x"}, {"AMQP_URL", "amqp://u:" + secret + "@mq"},
      {"PAYER_KEYPAIR", secret},          {"SUBSIDY_PAYER_KEYPAIR", secret},
      {"SLACK_WEBHOOK_URL", "https://hooks.slack.com/services/" + secret},
      {"CLICKHOUSE_PASSWORD", secret},
  };
  const std::vector<std::vector<std::string>> command_lines = {
      {"--help"},
      {"-h"},
      {"--bogus"},                                                       // an unrelated error
      {"--database-url", "postgres://u:" + secret + "@a", "--database-url", "postgres://u:" + secret + "@b"},
      {"--payer-keypair=" + secret, "--payer-keypair=" + secret},
      {"--database-urll=postgres://u:" + secret + "@db"},                // a mistyped flag
      {"--payer-keypair", "a", secret},                                  // a stray second key
      {"--clickhouse-password", secret + "\xff"},                        // not UTF-8
      {"--slack-webhook-url=https://h/" + secret + "\xff"},
      {"--subsidy-payer-keypair=" + secret + "\xc0\x80"},
  };
  for (const auto& args : command_lines) {
    for (const auto& env : {Env{}, with(required(), secrets)}) {
      const auto got = parse(args, env);
      ASSERT_FALSE(got) << args.front();
      EXPECT_THAT(got.error().text, Not(HasSubstr(secret))) << got.error().text;
    }
  }
  // A credential that is not UTF-8 in the environment: the error names the option only.
  for (const char* name : {"DATABASE_URL", "AMQP_URL", "PAYER_KEYPAIR", "SUBSIDY_PAYER_KEYPAIR", "SLACK_WEBHOOK_URL",
                           "CLICKHOUSE_PASSWORD"}) {
    const auto got = parse({}, with(required(), {{name, secret + "\xff"}}));
    ASSERT_FALSE(got) << name;
    EXPECT_THAT(got.error().text, HasSubstr(std::string("invalid value for '--")));
    EXPECT_THAT(got.error().text, HasSubstr(std::string("(from the environment variable ") + name + ")"));
    EXPECT_THAT(got.error().text, Not(HasSubstr(secret)));
  }
}

TEST(Config, KeypairTextsCanBeHandedOverAndLeaveNothingBehind) {
  auto got = parse({}, required());
  ASSERT_TRUE(got);
  Config config = std::move(*got);
  platform::config::SecretString payer = std::move(config.payer_keypair);
  platform::config::SecretString subsidy = std::move(config.subsidy_payer_keypair);
  EXPECT_EQ(payer.reveal(), "payer-key-text");
  EXPECT_EQ(subsidy.reveal(), "subsidy-key-text");
  EXPECT_TRUE(config.payer_keypair.empty());          // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(config.subsidy_payer_keypair.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(ConfigParseOrExit, UsageErrorExitsWithTwoOnStandardError) {
  const char* argv[] = {"caldreth", "--rpc-url", "a", "--rpc-url", "b"};
  EXPECT_EXIT(Config::parse_or_exit(5, argv), ::testing::ExitedWithCode(2),
              "error: the argument '--rpc-url <RPC_URL>' cannot be used multiple times");
}

TEST(ConfigParseOrExit, HelpExitsWithZero) {
  const char* argv[] = {"caldreth", "--help"};
  // The help goes to standard output (silenced here), nothing to standard error.
  EXPECT_EXIT(
      {
        ASSERT_NE(std::freopen("/dev/null", "w", stdout), nullptr);
        Config::parse_or_exit(2, argv);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
