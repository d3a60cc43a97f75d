#pragma once

#include "platform/config/options.hpp"
#include "platform/config/secret.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace caldreth {

// The service's options, read once at start-up from the command line and the environment (after
// the .env file is loaded). Each option is a long flag (--rpc-url) with an environment variable
// (RPC_URL); the flag wins over the variable, a set variable (even an empty one) wins over the
// default. Config has no text form: it is never printed or logged as a whole.
struct Config {
  std::string rpc_url;
  std::string network = "devnet";
  std::string database_url;  // credential
  std::string amqp_url;      // credential
  std::string exchange_name;
  std::string queue_name;
  std::string multichain_receiver_table = "multichain_receiver_devnet";
  std::string withdrawal_requests_table = "withdrawal_requests_devnet";
  std::string subsidy_payments_table = "subsidy_payments_devnet";
  std::string withdrawal_claim_api_url;
  // Base58 keypair texts. They are held only until the endpoint pool decodes them: move them out
  // (`std::move(config.payer_keypair)`) and hand them over; the moved-from field is empty.
  platform::config::SecretString payer_keypair;
  platform::config::SecretString subsidy_payer_keypair;
  std::string intent_execution_exchange;
  // Percentage of the on-chain withdrawal fee; 101 to 255 are accepted here, start-up limits it to 100.
  std::uint8_t subsidy_percentage = 100;
  std::uint64_t subsidy_balance_alert_threshold = 15000;  // whole USDC
  std::optional<std::string> slack_webhook_url;            // credential
  double native_balance_alert_threshold = 10.0;            // whole native tokens
  std::optional<std::string> clickhouse_url;
  std::optional<std::string> clickhouse_user;
  std::optional<std::string> clickhouse_password;  // credential
  std::optional<std::string> clickhouse_table_name;
  bool replay_mode = false;
  // How long a deposit delivery that failed waits before it goes back to the broker, one pause per
  // redelivery (the last one for any later): with five redeliveries the attempts of one deposit
  // span about two minutes, enough for a peer to come back.
  std::vector<std::chrono::milliseconds> redelivery_delays = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                              std::chrono::seconds(15), std::chrono::seconds(30),
                                                              std::chrono::seconds(60)};

  // "2s,5s,15s,30s,60s": whole numbers of ms, s or m, comma-separated, at least one, each at most
  // an hour.
  static std::expected<std::vector<std::chrono::milliseconds>, std::string> parse_delays(std::string_view text);

  // Parses `args` (the program path, then the arguments) and `env`. Gives the Config, or how the
  // process must end: the help text (status 0) or a usage error (status 2).
  static std::expected<Config, platform::config::OptionsExit> parse(std::span<const std::string> args,
                                                            const platform::config::Environment& env);

  // Parses the process's arguments and environment; on help or a usage error writes the text and
  // ends the process with its status (0 or 2).
  static Config parse_or_exit(int argc, const char* const* argv);
};

}  // namespace caldreth
