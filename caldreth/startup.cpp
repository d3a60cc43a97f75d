/*
 * Starts the service, runs its deposit consumer and winds it down. run_main_body calls
 * start_and_consume, which builds the services in order of need, spawns the withdrawal monitor on
 * the task side and then stays in the consumer loop; it returns only with an error. before_exit
 * then gives pending Slack posts time to finish, using the handles start_and_consume left in
 * ExitWaits. exit_after_startup_failure is the separate last step that prints an error and ends
 * the process.
 */
#include "caldreth/startup.hpp"

#include "caldreth/balance_checks.hpp"
#include "caldreth/chain_config.hpp"
#include "caldreth/clickhouse_metrics.hpp"
#include "caldreth/consumer_loop.hpp"
#include "caldreth/handle_delivery.hpp"
#include "caldreth/in_flight_deposits.hpp"
#include "caldreth/node_capabilities.hpp"
#include "caldreth/processors/claim_service.hpp"
#include "caldreth/processors/withdrawal_monitor.hpp"
#include "caldreth/repository.hpp"
#include "caldreth/slack_alerter.hpp"
#include "common/clients/amqp_consumer.hpp"
#include "common/clients/amqp_publisher.hpp"
#include "common/pg_pool.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/keypair.hpp"
#include "platform/async/executor.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace caldreth {
namespace {

namespace asio = boost::asio;
using common::quorix_rpc_pool::QuorixRpcPool;
constexpr std::string_view kTarget = "caldreth";

// Both RPC pools below are built with these two values.
constexpr std::uint32_t kRpcMaxRetries = 3;
constexpr std::chrono::milliseconds kRpcRetryDelay{500};
constexpr std::uint32_t kMaxRedeliveries = 5;

// The intent exchange's arguments, in this order.
common::FieldTable intent_exchange_arguments() {
  return {{"x-message-deduplication", true},
          {"x-cache-size", std::int64_t{10000}},
          {"x-cache-ttl", std::int64_t{60000}}};
}

// A key text that does not decode would otherwise stop the process inside the pool's accessor at
// its first use; checked here, it ends start-up like every other failed step. The error names the
// option, never the text.
std::expected<void, platform::Error> check_keypair_text(const platform::config::SecretString& text, std::string_view what) {
  // The decoded key is dropped at once; only whether the text decodes matters here.
  auto keypair = ledger::Keypair::try_from_base58_string(text.reveal());
  if (!keypair) return std::unexpected(platform::Error(keypair.error().display()).context(std::string(what)));
  return {};
}

// A null pointer means the task ended normally, and nothing is logged. Otherwise the exception has
// to be rethrown, the only portable way to get at what it holds.
void log_task_failure(std::string_view task, const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "{} ended: {}", task, e.what());
  } catch (...) {
    LOG_ERROR(kTarget, "{} ended with an unknown exception", task);
  }
}

}  // namespace

void exit_after_startup_failure(const platform::Error& error) noexcept {
  try {
    std::string text = error.to_string();
    text.push_back('\n');
    std::size_t written = 0;
    while (written < text.size()) {
      // write may take only part of the text: if 60 of 100 bytes go out, the next turn sends the
      // other 40. A result of 0 or less ends the attempt, so a closed stderr cannot keep the
      // process here.
      const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  } catch (...) {
    // Out of memory for the text: the status still tells.
  }
  // _Exit flushes no stdio buffers, so that is done first. It also runs no destructors or exit
  // handlers, so nothing is torn down under threads that still run.
  std::fflush(nullptr);
  std::_Exit(kStartupFailureStatus);
}

namespace {

// What the main body has built that its exit waits for.
struct ExitWaits {
  // Both stay null until start_and_consume reaches the step that builds them, and before_exit
  // skips a null one.
  std::shared_ptr<const SlackAlerter> alerter;
  std::shared_ptr<const ClickHouseMetrics> metrics;
};

// Each co_return carries an error, as there is no successful end. The runtime and waits are held
// by reference and must outlive the coroutine; run_main_body awaits it with both alive.
asio::awaitable<platform::Error> start_and_consume(Config config, const Runtime& runtime, ExitWaits& waits) {
  const asio::any_io_executor& tasks = runtime.tasks;
  LOG_INFO(kTarget, "Starting caldreth");
  if (config.replay_mode) {
    LOG_INFO(kTarget,
             "Replay mode enabled: suppressing withdrawal alerts and skipping zero-balance historical deposits");
  }

  auto chain_config_cache = std::make_shared<const ChainConfigCache>(runtime.task_engine, config.rpc_url);
  // A failed first sync is only a warning: start-up goes on, and the sync task is started either
  // way.
  if (auto synced = co_await chain_config_cache->initial_sync(); !synced) {
    LOG_WARN(kTarget, "Failed to perform initial chain config sync: {}", synced.error().display());
  }
  ChainConfigCache::start_sync_task(chain_config_cache, tasks);

  // A configured 150 becomes 100, while 40 stays 40, so the subsidy never exceeds the whole fee.
  const std::uint8_t subsidy_percentage = std::min<std::uint8_t>(config.subsidy_percentage, 100);
  LOG_INFO(kTarget, "Subsidy percentage: {}% of on-chain withdrawal fee", subsidy_percentage);

  // One alerter for the whole process: its rate limit counts every alert. Its posts run on the
  // workers, never on the deposit road.
  SlackAlerter::Options alert_options;
  alert_options.posts = tasks;
  std::shared_ptr<const SlackAlerter> slack_alerter =
      SlackAlerter::create(runtime.task_engine, config.slack_webhook_url, std::move(alert_options));
  // Handed over at once, so that an error or exception in any later step still lets the exit wait
  // for alerts already raised.
  waits.alerter = slack_alerter;

  std::shared_ptr<const ClickHouseMetrics> clickhouse_metrics = ClickHouseMetrics::create(config, runtime.task_engine, tasks);
  waits.metrics = clickhouse_metrics;
  if (clickhouse_metrics) {
    co_await clickhouse_metrics->validate();
  } else if (!config.clickhouse_url) {
    // With a URL but a refused table name the recorder has said why it is off.
    LOG_INFO(kTarget, "ClickHouse metrics disabled (CLICKHOUSE_URL not set)");
  }

  auto pg_pool = common::create_pg_pool(tasks, config.database_url);
  if (!pg_pool) co_return std::move(pg_pool.error()).context("Failed to create database pool");

  auto repository = std::make_shared<const MultichainReceiverRepository>(
      *pg_pool, config.multichain_receiver_table, config.withdrawal_requests_table, config.subsidy_payments_table);
  // Refused here rather than at the first statement: a deposit would otherwise be paid and
  // withdrawn and only then lose its row.
  if (auto valid = repository->validate_table_names(); !valid) {
    co_return std::move(valid.error()).context("Failed to validate table names");
  }

  // Both keys are checked before either pool is built, while the config still holds their texts.
  if (auto ok = check_keypair_text(config.payer_keypair, "Invalid payer keypair (PAYER_KEYPAIR)"); !ok) {
    co_return std::move(ok.error());
  }
  if (auto ok = check_keypair_text(config.subsidy_payer_keypair,
                                   "Invalid subsidy payer keypair (SUBSIDY_PAYER_KEYPAIR)");
      !ok) {
    co_return std::move(ok.error());
  }
  // The same endpoints and keys twice, each pool over the engine of its side of the runtime.
  const auto endpoint_pool = [&](platform::http::Engine& engine) {
    // Each pool gets key copies of its own, because the lambda runs twice and must leave the
    // config's texts in place for the second call.
    std::optional<platform::config::SecretString> subsidy_payer_keypair(
        platform::config::SecretString::copy_of(config.subsidy_payer_keypair.reveal()));
    return std::make_shared<const QuorixRpcPool>(QuorixRpcPool::new_with_subsidy(
        engine, {config.rpc_url}, kRpcMaxRetries, kRpcRetryDelay,
        platform::config::SecretString::copy_of(config.payer_keypair.reveal()), std::move(subsidy_payer_keypair)));
  };
  // The start-up checks and the deposits use the first pool, the withdrawal monitor the second.
  auto rpc_pool = endpoint_pool(runtime.main_engine);
  auto task_rpc_pool = endpoint_pool(runtime.task_engine);
  // Only after both pools exist, since the lambda reads these fields. The config lives in this
  // frame until the consumer loop ends, and the key texts would otherwise stay in it that long.
  config.payer_keypair = platform::config::SecretString();
  config.subsidy_payer_keypair = platform::config::SecretString();

  co_await check_balances_on_startup(*rpc_pool, *slack_alerter, config.network,
                                     config.subsidy_balance_alert_threshold, config.native_balance_alert_threshold);
  co_await check_node_capabilities(*rpc_pool, *slack_alerter, config.network);

  auto publisher = co_await common::AmqpPublisher::create(config.amqp_url, config.intent_execution_exchange,
                                                          common::ExchangeKind::direct(), intent_exchange_arguments());
  if (!publisher) co_return std::move(publisher.error());
  // One publisher shared by the monitor and the deposit handling, hence the move into a shared
  // pointer.
  auto shared_publisher = std::make_shared<const common::AmqpPublisher>(std::move(*publisher));

  // Runs beside the consumer from here on. If it ends with an exception, that is logged and the
  // consumer carries on; nothing restarts the monitor here.
  platform::async::spawn_detached(
      tasks,
      run_withdrawal_monitor(repository, task_rpc_pool, config.withdrawal_claim_api_url, shared_publisher,
                             slack_alerter, config.network, clickhouse_metrics,
                             std::make_shared<const processors::ClaimService>(runtime.task_engine),
                             config.redelivery_delays),
      [](const std::exception_ptr& failure) { log_task_failure("Withdrawal monitor", failure); });

  // Gathers what handling a delivery needs. It lives in this frame, which outlasts the loop that
  // uses it.
  DeliveryContext context = DeliveryContext::make(
      common::RetryManager(kMaxRedeliveries, config.redelivery_delays), std::make_shared<InFlightDeposits>(),
      DepositServices{rpc_pool, repository, chain_config_cache, slack_alerter, shared_publisher, clickhouse_metrics},
      DepositSettings{config.network, config.native_balance_alert_threshold, config.subsidy_balance_alert_threshold,
                      subsidy_percentage, config.replay_mode});

  // Created last, when everything a delivery needs is in place.
  auto consumer = co_await common::AmqpConsumer::create(config.amqp_url, config.exchange_name, config.queue_name,
                                                        std::string(), common::ExchangeKind::fanout(),
                                                        common::FieldTable());
  if (!consumer) co_return std::move(consumer.error());

  co_await run_consumer_loop(*consumer, config.queue_name, context);
  // Even a loop that returns normally is reported as an error, because the service is meant to
  // consume for as long as it runs.
  co_return platform::Error("the consumer loop ended");
}

}  // namespace

asio::awaitable<void> before_exit(std::shared_ptr<const SlackAlerter> alerter,
                                  std::shared_ptr<const ClickHouseMetrics> metrics) {
  if (alerter) {
    // The wait is bounded by the alerter's post time-out, so a hanging webhook delays the exit but
    // cannot stop it. Metrics rows are only counted, not waited for.
    if (const std::size_t left = co_await alerter->wait_for_posts(); left > 0) {
      LOG_WARN(kTarget, "Exiting with {} Slack alerts still being posted", left);
    }
  }
  if (metrics) {
    if (const std::size_t waiting = metrics->rows_waiting(); waiting > 0) {
      LOG_WARN(kTarget, "Exiting with {} ClickHouse rows waiting in the retry buffer: they are not recorded", waiting);
    }
  }
}

asio::awaitable<platform::Error> run_main_body(Config config, const Runtime& runtime) {
  // Declared outside the try block, so the handles stored before an exception are still there for
  // before_exit.
  ExitWaits waits;
  std::optional<platform::Error> failure;
  try {
    failure = co_await start_and_consume(std::move(config), runtime, waits);
  } catch (const std::exception& e) {
    failure = platform::Error(e.what()).context("The main body failed");
  }
  // Placed after the handler because co_await is not allowed inside a catch block. Returned errors
  // and caught exceptions both pass through here.
  co_await before_exit(std::move(waits.alerter), std::move(waits.metrics));
  // Always set at this point: either the awaited call returned an error or the handler made one.
  // An exception not derived from std::exception leaves the coroutine before this line.
  co_return std::move(*failure);
}

}  // namespace caldreth
