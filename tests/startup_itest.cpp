// Start-up of the built service against the test servers and the ledger node double: the order of
// its steps by their log lines, what it declares on the broker, and how each fatal step ends the
// process (status 101, the message on standard error and not in the log).
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "testing/ledger_node.hpp"
#include "testing/slack_webhook.hpp"
#include "tests/service_environment.hpp"
#include "tests/service_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using e2e::ServiceEnvironment;
using e2e::ServiceProcess;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::uint64_t kLamportsPerToken = 1'000'000'000;

// The ledger as a healthy start finds it: both payers funded, the subsidy payer's USDC account
// above the default threshold, one chain configuration.
void fund(testing::LedgerNode& node, const ServiceEnvironment& env) {
  node.set_lamports(env.payer().pubkey, 50 * kLamportsPerToken);
  node.set_lamports(env.subsidy_payer().pubkey, 12 * kLamportsPerToken + 345'600'000);
  node.add_token_account(env.subsidy_payer().pubkey, common::quorix_rpc_pool::kUsdcMint,
                         ledger::U256(20'000'000'000));
  node.add_chain_config(1, 250);
}

// The main body's own lines and those of the components it builds, in order. The tasks' lines are
// left out: they run beside start-up (the sync task's start line may come anywhere after the
// initial sync, the withdrawal monitor's lines anywhere after the publisher).
std::vector<std::string> startup_lines(const ServiceProcess& service) {
  std::vector<std::string> out;
  for (auto& line : service.lines()) {
    if (line.find("Starting chain config sync task") != std::string::npos) continue;
    if (line.find(" caldreth::processors::") != std::string::npos) continue;
    out.push_back(std::move(line));
  }
  return out;
}

void expect_no_secrets(const ServiceProcess& service, const ServiceEnvironment& env) {
  const std::string all = service.stdout_text() + service.stderr_text();
  EXPECT_THAT(all, Not(HasSubstr(env.payer().text)));
  EXPECT_THAT(all, Not(HasSubstr(env.subsidy_payer().text)));
  EXPECT_THAT(all, Not(HasSubstr(e2e::required_env("CALDRETH_TEST_PG_PASSWORD"))));
}

TEST(Startup, RunsItsStepsInOrderAndConsumes) {
  ServiceEnvironment env;
  testing::LedgerNode node;
  fund(node, env);
  ServiceProcess service({.env = env.variables(node.url())});
  ASSERT_TRUE(service.wait_for_line("Started consuming messages from")) << service.output();

  EXPECT_THAT(
      startup_lines(service),
      ElementsAre("INFO caldreth: Starting caldreth",
                  "INFO caldreth::chain_config: Initial chain config sync complete: 1 configs loaded",
                  "INFO caldreth: Subsidy percentage: 100% of on-chain withdrawal fee",
                  "WARN caldreth::slack_alerter: Slack alerter initialized without webhook URL - alerts will only be logged",
                  "INFO caldreth: ClickHouse metrics disabled (CLICKHOUSE_URL not set)",
                  "INFO caldreth: Payer native balance: 50.0000 QRX (threshold: 10.0000 QRX)",
                  "INFO caldreth: Subsidy Payer native balance: 12.3456 QRX (threshold: 10.0000 QRX)",
                  "INFO caldreth: Subsidy payer USDC balance: 20000 USDC (threshold: 15000 USDC)",
                  "INFO caldreth: Started consuming messages from '" + env.queue_name() + "'"))
      << service.output();
  EXPECT_TRUE(service.wait_for_line("Starting chain config sync task")) << service.output();

  // The intent exchange with its argument table; the consumer's fanout exchange, queue and binding
  // without arguments.
  EXPECT_THAT(env.broker().exchange_info(env.intent_exchange()),
              AllOf(HasSubstr("{type,direct}"), HasSubstr("{durable,true}"),
                    HasSubstr("{<<\"x-message-deduplication\">>,bool,true}"),
                    HasSubstr("{<<\"x-cache-size\">>,long,10000}"), HasSubstr("{<<\"x-cache-ttl\">>,long,60000}")));
  EXPECT_THAT(env.broker().exchange_info(env.exchange_name()),
              AllOf(HasSubstr("{type,fanout}"), HasSubstr("{durable,true}"), HasSubstr("{arguments,[]}")));
  EXPECT_EQ(env.broker().list_one("queues", env.queue_name(), "durable arguments consumers"),
            env.queue_name() + "\ttrue\t[]\t1");
  EXPECT_THAT(env.broker().list("bindings", "source_name destination_name routing_key"),
              HasSubstr(env.exchange_name() + "\t" + env.queue_name() + "\t\n"));

  // A delivery that is no envelope is taken and acknowledged.
  env.publish("\xff not text");
  EXPECT_TRUE(service.wait_for_line("WARN caldreth: Invalid UTF-8 payload: invalid utf-8 sequence of 1 bytes from index 0"))
      << service.output();
  env.publish("{\"not\": \"an event\"}");
  for (int i = 0; i < 100; ++i) {
    if (env.broker().list_one("queues", env.queue_name(), "messages") == env.queue_name() + "\t0") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(env.broker().list_one("queues", env.queue_name(), "messages"), env.queue_name() + "\t0");

  EXPECT_THAT(service.stderr_text(), IsEmpty());
  expect_no_secrets(service, env);
  // Start-up touches no table.
  EXPECT_EQ(env.database().sql("SELECT count(*) FROM withdrawal_requests_devnet")[0].raw(0), "0");
}

TEST(Startup, LimitsTheSubsidyReportsReplayModeAndAlertsLowBalances) {
  ServiceEnvironment env;
  testing::LedgerNode node;
  node.set_lamports(env.payer().pubkey, 9'999'999'999);  // shown as 10.0000, yet low
  node.set_lamports(env.subsidy_payer().pubkey, 20 * kLamportsPerToken);
  // No USDC account: 0 USDC. No chain configuration.
  testing::SlackWebhook slack;
  auto vars = env.variables(node.url());
  vars["SLACK_WEBHOOK_URL"] = slack.url();
  // A ClickHouse URL with a table name the recorder refuses: only its own warning, no "disabled" line.
  vars["CLICKHOUSE_URL"] = "http://127.0.0.1:1/analytics";
  vars["CLICKHOUSE_TABLE_NAME"] = "deposit events";
  ServiceProcess service({.env = vars, .args = {"--subsidy-percentage", "150", "--replay-mode"}});
  ASSERT_TRUE(service.wait_for_line("Started consuming messages from")) << service.output();

  // The alerts are posted by detached tasks: their lines fall anywhere after the alerts are
  // raised, and the posts may reach the webhook in either order.
  constexpr std::string_view kSent = "INFO caldreth::slack_alerter: Slack alert sent successfully";
  std::vector<std::string> lines;
  std::size_t sent = 0;
  for (int i = 0; i < 100 && sent < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    lines.clear();
    sent = 0;
    for (auto& line : startup_lines(service)) {
      if (line == kSent) ++sent;
      else lines.push_back(std::move(line));
    }
  }
  EXPECT_EQ(sent, 2U) << service.output();
  EXPECT_THAT(
      lines,
      ElementsAre(
          "INFO caldreth: Starting caldreth",
          "INFO caldreth: Replay mode enabled: suppressing withdrawal alerts and skipping zero-balance historical deposits",
          "INFO caldreth::chain_config: Initial chain config sync complete: 0 configs loaded",
          "WARN caldreth::chain_config: No chain configs found - subsidy calculation will fail until configs are synced",
          "INFO caldreth: Subsidy percentage: 100% of on-chain withdrawal fee",
          "INFO caldreth::slack_alerter: Slack alerter initialized with webhook URL",
          "WARN caldreth::clickhouse_metrics: ClickHouse table name 'deposit events' contains invalid characters, metrics "
          "disabled",
          "ERROR caldreth: WARNING: Payer native balance is low: 10.0000 QRX (threshold: 10.0000 QRX). Please refill!",
          "INFO caldreth: Subsidy Payer native balance: 20.0000 QRX (threshold: 10.0000 QRX)",
          "ERROR caldreth: WARNING: Subsidy payer USDC balance is low: 0 USDC (threshold: 15000 USDC). Please refill!",
          "INFO caldreth: Started consuming messages from '" + env.queue_name() + "'"))
      << service.output();
  ASSERT_EQ(slack.post_count(), 2U);
  std::vector<std::string> bodies{slack.posts()[0].body, slack.posts()[1].body};
  std::sort(bodies.begin(), bodies.end());
  EXPECT_THAT(bodies[0], HasSubstr(":fuelpump: *Payer Native Balance Low* :fuelpump:"));
  EXPECT_THAT(bodies[1], HasSubstr(":warning: *Subsidy Payer USDC Balance Low* :warning:"));
  const std::string all = service.stdout_text() + service.stderr_text();
  EXPECT_THAT(all, Not(HasSubstr(std::string(testing::SlackWebhook::secret()))));
  expect_no_secrets(service, env);
}

// A compose file's `${VAR}` of a variable it does not have sets it to the empty text: the webhook
// and the ClickHouse URL are then present and empty. Start-up goes on with both, and each use fails
// with its own line.
TEST(Startup, EmptyWebhookAndClickHouseURLsStartTheServiceAndTheirUsesFail) {
  ServiceEnvironment env;
  testing::LedgerNode node;
  fund(node, env);
  node.set_lamports(env.payer().pubkey, kLamportsPerToken);  // low: one alert to post
  auto vars = env.variables(node.url());
  vars["SLACK_WEBHOOK_URL"] = "";
  vars["CLICKHOUSE_URL"] = "";
  ServiceProcess service({.env = vars});
  ASSERT_TRUE(service.wait_for_line("Started consuming messages from")) << service.output();
  ASSERT_TRUE(service.wait_for_line("ERROR caldreth::slack_alerter: Failed to send Slack alert: ")) << service.output();

  std::vector<std::string> lines;
  for (auto& line : startup_lines(service)) {
    if (line.find("caldreth::slack_alerter: Failed to send Slack alert: ") == std::string::npos) {
      lines.push_back(std::move(line));
    }
  }
  EXPECT_THAT(
      lines,
      ElementsAre("INFO caldreth: Starting caldreth",
                  "INFO caldreth::chain_config: Initial chain config sync complete: 1 configs loaded",
                  "INFO caldreth: Subsidy percentage: 100% of on-chain withdrawal fee",
                  "INFO caldreth::slack_alerter: Slack alerter initialized with webhook URL",
                  "INFO caldreth::clickhouse_metrics: ClickHouse metrics client initialized (table: deposit_events)",
                  StartsWith("WARN caldreth::clickhouse_metrics: ClickHouse connectivity check failed: "),
                  "ERROR caldreth: WARNING: Payer native balance is low: 1.0000 QRX (threshold: 10.0000 QRX). Please "
                  "refill!",
                  "INFO caldreth: Subsidy Payer native balance: 12.3456 QRX (threshold: 10.0000 QRX)",
                  "INFO caldreth: Subsidy payer USDC balance: 20000 USDC (threshold: 15000 USDC)",
                  "INFO caldreth: Started consuming messages from '" + env.queue_name() + "'"))
      << service.output();
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("connectivity check failed: "), HasSubstr(". Metrics may not be recorded."))));
  EXPECT_THAT(service.lines(), Not(Contains(HasSubstr("Slack alert sent successfully"))));
  EXPECT_THAT(service.stderr_text(), IsEmpty());
  expect_no_secrets(service, env);
}

TEST(Startup, AnUnreachableLedgerIsLoggedAndStartUpGoesOn) {
  ServiceEnvironment env;
  ServiceProcess service({.env = env.variables("http://127.0.0.1:1/")});
  ASSERT_TRUE(service.wait_for_line("Started consuming messages from")) << service.output();
  const auto lines = service.lines_of("caldreth");
  EXPECT_THAT(lines, Contains(StartsWith("WARN caldreth: Failed to perform initial chain config sync: ")));
  EXPECT_THAT(lines, Contains(StartsWith("WARN caldreth: Failed to fetch Payer native balance: ")));
  EXPECT_THAT(lines, Contains(StartsWith("WARN caldreth: Failed to fetch Subsidy Payer native balance: ")));
  // A native balance that cannot be read is no low balance; a USDC account that cannot be read
  // counts as empty, so that the operator hears of it.
  EXPECT_THAT(lines, Contains(StartsWith("ERROR caldreth: WARNING: Subsidy payer USDC balance is low: 0 USDC ")));
  EXPECT_THAT(service.lines(), Not(Contains(HasSubstr("native balance is low"))));
}

// One fatal start-up step: how its environment differs from a healthy one, and what it must show.
struct FatalCase {
  std::string name;
  std::function<void(ServiceProcess::Environment&, const ServiceEnvironment&)> change;
  std::string stderr_prefix;
  // A line that start-up reached before it failed, and one it must not have reached.
  std::string reached;
  std::string not_reached;
};

TEST(Startup, FatalStepsEndTheProcessWithStatus101AndTheirMessage) {
  const std::vector<FatalCase> cases = {
      {"malformed database URL",
       [](auto& vars, const auto&) { vars["DATABASE_URL"] = "postgres://caldreth:pa55word@localhost/db?sslmode=always"; },
       "Failed to create database pool: Config: configuration property \"url\" is invalid: invalid connection "
       "string: sslmode must be disable, allow, prefer, require, verify-ca or verify-full\n",
       "ClickHouse metrics disabled", "native balance"},
      // The password is never repeated, however the URL is mistyped.
      {"mistyped database URL scheme",
       [](auto& vars, const auto&) { vars["DATABASE_URL"] = "postgress://user:s3cr3t@127.0.0.1:5432/db"; },
       "Failed to create database pool: Config: configuration property \"url\" is invalid: invalid connection "
       "string: the URL scheme must be postgres:// or postgresql://\n",
       "ClickHouse metrics disabled", "native balance"},
      {"bad table name",
       [](auto& vars, const auto&) { vars["WITHDRAWAL_REQUESTS_TABLE"] = "withdrawal-requests"; },
       "Failed to validate table names: withdrawal_requests_table: Invalid table name: withdrawal-requests\n",
       "ClickHouse metrics disabled", "native balance"},
      {"payer keypair text that is not base58",
       [](auto& vars, const auto&) { vars["PAYER_KEYPAIR"] = "not-a-keypair-0OIl"; },
       "Invalid payer keypair (PAYER_KEYPAIR): keypair text is not base58\n", "ClickHouse metrics disabled",
       "native balance"},
      {"subsidy payer keypair of the wrong length",
       [](auto& vars, const ServiceEnvironment& env) { vars["SUBSIDY_PAYER_KEYPAIR"] = env.payer().text.substr(0, 40); },
       "Invalid subsidy payer keypair (SUBSIDY_PAYER_KEYPAIR): ", "ClickHouse metrics disabled", "native balance"},
      {"unreachable broker",
       [](auto& vars, const auto&) { vars["AMQP_URL"] = "amqp://guest:br0kerpass@127.0.0.1:1/%2f"; },
       "[AmqpPublisherClient] Failed to declare exchange: cannot connect to the broker at amqp://127.0.0.1:1/%2f",
       "Subsidy payer USDC balance", "Started consuming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceEnvironment env({.database = false});
    testing::LedgerNode node;
    fund(node, env);
    auto vars = env.variables(node.url());
    c.change(vars, env);
    ServiceProcess service({.env = vars});
    ASSERT_EQ(service.wait_for_exit(), 101) << service.output();
    EXPECT_THAT(service.stderr_text(), StartsWith(c.stderr_prefix)) << service.output();
    // One line on standard error, and not a log line.
    const std::string stderr_text = service.stderr_text();
    EXPECT_EQ(std::count(stderr_text.begin(), stderr_text.end(), '\n'), 1);
    EXPECT_THAT(service.stdout_text(), Not(HasSubstr(c.stderr_prefix)));
    EXPECT_THAT(service.lines(), Contains(HasSubstr(c.reached))) << service.output();
    EXPECT_THAT(service.lines(), Not(Contains(HasSubstr(c.not_reached)))) << service.output();
    const std::string all = service.stdout_text() + service.stderr_text();
    for (const std::string secret : {"pa55word", "br0kerpass"}) EXPECT_THAT(all, Not(HasSubstr(secret)));
    expect_no_secrets(service, env);
    // Nothing was declared on the broker before a failure of the key texts or the database.
    if (c.name != "unreachable broker") {
      EXPECT_EQ(env.broker().list_one("exchanges", env.intent_exchange(), "type"), "") << service.output();
    }
  }
}

// A start-up that ends in its failure exit just after raising alerts (every balance low, then a
// broker that cannot be reached) ends only once their posts are answered: a webhook that answers
// seconds late still gets every alert, each said as sent before the process is gone.
TEST(Startup, AFailedStartUpEndsAfterItsAlertsArePosted) {
  ServiceEnvironment env({.database = false});
  testing::LedgerNode node;
  node.set_lamports(env.payer().pubkey, kLamportsPerToken);
  node.set_lamports(env.subsidy_payer().pubkey, kLamportsPerToken);  // and no USDC account: 0 USDC
  testing::SlackWebhook slack;
  slack.delay_answers(2s);
  auto vars = env.variables(node.url());
  vars["SLACK_WEBHOOK_URL"] = slack.url();
  vars["AMQP_URL"] = "amqp://guest:guest@127.0.0.1:1/%2f";
  ServiceProcess service({.env = vars});
  ASSERT_EQ(service.wait_for_exit(), 101) << service.output();
  EXPECT_THAT(service.stderr_text(), StartsWith("[AmqpPublisherClient] Failed to declare exchange: "));
  EXPECT_EQ(slack.post_count(), 3U);
  const auto lines = service.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO caldreth::slack_alerter: Slack alert sent successfully"), 3)
      << service.output();
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Exiting with")))) << service.output();
}

TEST(Startup, AQueueDeclaredBeforeWithOtherArgumentsEndsStartUpAfterThePublisher) {
  ServiceEnvironment env({.database = false});
  testing::LedgerNode node;
  fund(node, env);
  env.declare_queue(env.queue_name(), "", "", {{"x-max-length", std::int64_t{10}}});
  ServiceProcess service({.env = env.variables(node.url())});
  ASSERT_EQ(service.wait_for_exit(), 101) << service.output();
  EXPECT_THAT(service.stderr_text(), StartsWith("[AmqpConsumerClient] Failed to create consumer queue: "))
      << service.output();
  // The publisher's exchange was declared first, and the consumer's own.
  EXPECT_THAT(env.broker().list_one("exchanges", env.intent_exchange(), "type"), HasSubstr("direct"));
  EXPECT_THAT(env.broker().list_one("exchanges", env.exchange_name(), "type"), HasSubstr("fanout"));
  EXPECT_THAT(service.lines(), Not(Contains(HasSubstr("Started consuming"))));
}

TEST(Startup, UsageErrorsEndWithStatus2BeforeAnyLogLine) {
  ServiceProcess service({.env = {{"RUST_LOG", "info"}}});
  ASSERT_EQ(service.wait_for_exit(), 2) << service.output();
  EXPECT_THAT(service.stderr_text(), HasSubstr("the following required arguments were not provided:"));
  for (const char* flag : {"--rpc-url <RPC_URL>", "--database-url <DATABASE_URL>", "--amqp-url <AMQP_URL>",
                           "--exchange-name <EXCHANGE_NAME>", "--queue-name <QUEUE_NAME>",
                           "--withdrawal-claim-api-url <WITHDRAWAL_CLAIM_API_URL>", "--payer-keypair <PAYER_KEYPAIR>",
                           "--subsidy-payer-keypair <SUBSIDY_PAYER_KEYPAIR>",
                           "--intent-execution-exchange <INTENT_EXECUTION_EXCHANGE>"}) {
    EXPECT_THAT(service.stderr_text(), HasSubstr(flag));
  }
  EXPECT_EQ(service.stdout_text(), "");
}

TEST(Startup, TheLogFilterComesFromRustLogWhichTheDotenvFileCanSet) {
  ServiceEnvironment env({.database = false});
  testing::LedgerNode node;
  fund(node, env);
  auto vars = env.variables(node.url());
  vars.erase("RUST_LOG");
  {
    // Unset: errors only, so a healthy start writes nothing.
    auto bad_key = vars;
    bad_key["PAYER_KEYPAIR"] = "x";
    ServiceProcess quiet({.env = bad_key});
    ASSERT_EQ(quiet.wait_for_exit(), 101) << quiet.output();
    EXPECT_EQ(quiet.stdout_text(), "");
  }
  {
    // From the .env file of the working folder.
    ServiceProcess from_file({.env = vars, .dotenv = "RUST_LOG=caldreth=info\n"});
    EXPECT_TRUE(from_file.wait_for_line("INFO caldreth: Starting caldreth")) << from_file.output();
  }
  {
    // The environment wins over the file.
    auto warn_only = vars;
    warn_only["RUST_LOG"] = "warn";
    warn_only["PAYER_KEYPAIR"] = "x";
    ServiceProcess service({.env = warn_only, .dotenv = "RUST_LOG=info\n"});
    ASSERT_EQ(service.wait_for_exit(), 101) << service.output();
    EXPECT_THAT(service.lines(), Not(Contains(HasSubstr("Starting caldreth"))));
    EXPECT_THAT(service.lines(), Contains(HasSubstr("WARN caldreth::slack_alerter:")));
  }
}

}  // namespace
