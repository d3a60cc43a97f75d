/*
 * Turns command-line arguments and environment variables into a filled Config. A table ties each
 * option to a sink, a callback that checks the option's text and writes it into one field, and the
 * platform's option parser is given that table with the arguments and the environment. The sinks
 * hold references into the Config being filled, so it must stay in place until parsing has ended.
 * Refusals travel back as error values through the parse step, and only the start-up entry point
 * turns one into a process exit.
 */
#include "caldreth/config.hpp"

#include "platform/pg/config.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace caldreth {
namespace {

using platform::config::OptionSink;
using platform::config::OptionSpec;

// The overloads of this name let the option table write the same call for differently typed
// fields, the field's type choosing the sink. The sink keeps a reference to the field, which must
// outlive it, but copies the text, so the view is needed only during the call.
OptionSink store(std::string& field) {
  return [&field](std::string_view text) -> std::expected<void, std::string> {
    field.assign(text);
    return {};
  };
}

// Being called at all makes the field present, even with an empty text; a field whose sink never
// runs stays as it was.
OptionSink store(std::optional<std::string>& field) {
  return [&field](std::string_view text) -> std::expected<void, std::string> {
    field.emplace(text);
    return {};
  };
}

OptionSink store(platform::config::SecretString& field) {
  return [&field](std::string_view text) -> std::expected<void, std::string> {
    field = platform::config::SecretString::copy_of(text);
    return {};
  };
}

// Adapts a parser that returns a value or an error text. The field is assigned only after the
// parser succeeded, so a refused text leaves the earlier value in place and the parser's own
// message is passed on.
template <class T, class Parse>
OptionSink store_parsed(T& field, Parse parse) {
  return [&field, parse](std::string_view text) -> std::expected<void, std::string> {
    auto value = parse(text);
    if (!value) return std::unexpected(std::move(value.error()));
    field = *value;
    return {};
  };
}

// A URL option that must be an http(s) URL to be of any use.
template <class Field>
OptionSink store_http_url(Field& field) {
  // The check comes before the store, so a refused URL never reaches the field. The inner sink is
  // built once, here, and picks the plain or the optional overload from the field's type.
  return [&field, store_text = store(field)](std::string_view text) -> std::expected<void, std::string> {
    if (auto valid = platform::config::check_http_url(text); !valid) return valid;
    return store_text(text);
  };
}

// An optional URL: the empty text is a value of its own (what a compose file gives for a variable
// it does not have), kept as given, so the option is present and its use fails later with its own
// line. Any other text must be an http(s) URL.
OptionSink store_optional_http_url(std::optional<std::string>& field) {
  return [&field, store_url = store_http_url(field)](std::string_view text) -> std::expected<void, std::string> {
    if (text.empty()) {
      field.emplace();
      return {};
    }
    return store_url(text);
  };
}

// The database URL: its ports must be ports. The rest of it is checked by the pool at start-up,
// which names what libpq could not read.
OptionSink store_database_url(std::string& field) {
  return [&field, store_text = store(field)](std::string_view text) -> std::expected<void, std::string> {
    // A text that does not parse is no error at this point: the port check is skipped and the text
    // is stored as given.
    if (const auto parsed = platform::pg::ConnectConfig::parse(text)) {
      for (const auto& [key, value] : parsed->keywords(false)) {
        if (key != "port") continue;
        std::string_view ports = value;
        // The port value may be a comma-separated list, checked item by item. With "5432,5433" the
        // first pass checks "5432" and drops five characters, the second finds no comma, checks
        // "5433" and ends the loop. The first bad port refuses the whole URL.
        for (;;) {
          const auto comma = ports.find(',');
          if (auto valid = platform::config::check_port(ports.substr(0, comma)); !valid) return valid;
          if (comma == std::string_view::npos) break;
          ports.remove_prefix(comma + 1);
        }
      }
    }
    return store_text(text);
  };
}

// One line of the option table. The rows are filled by position, so the order of these members
// matters, and members left off the end of a row take the defaults given here.
struct Row {
  const char* name;
  const char* env;
  OptionSink sink;
  // Absent means the option has no default, which differs from a default that is the empty text.
  // In the table, {} in this place stands for absent.
  std::optional<std::string> default_value = std::nullopt;
  bool required = false;
  const char* help = "";
  bool secret = false;
  bool flag = false;
};

// The option table, in the order of the help output.
std::vector<OptionSpec> option_table(Config& c) {
  // Names for the bare booleans in the rows below, where a positional true would not show which
  // member it sets.
  constexpr bool kRequired = true;
  constexpr bool kSecret = true;
  const Row rows[] = {
      {"rpc-url", "RPC_URL", store_http_url(c.rpc_url), {}, kRequired},
      {"network", "NETWORK", store(c.network), "devnet"},
      {"database-url", "DATABASE_URL", store_database_url(c.database_url), {}, kRequired, "", kSecret},
      {"amqp-url", "AMQP_URL", store(c.amqp_url), {}, kRequired, "", kSecret},
      {"exchange-name", "EXCHANGE_NAME", store(c.exchange_name), {}, kRequired},
      {"queue-name", "QUEUE_NAME", store(c.queue_name), {}, kRequired},
      {"multichain-receiver-table", "MULTICHAIN_RECEIVER_TABLE", store(c.multichain_receiver_table),
       "multichain_receiver_devnet"},
      {"withdrawal-requests-table", "WITHDRAWAL_REQUESTS_TABLE", store(c.withdrawal_requests_table),
       "withdrawal_requests_devnet"},
      {"subsidy-payments-table", "SUBSIDY_PAYMENTS_TABLE", store(c.subsidy_payments_table), "subsidy_payments_devnet"},
      {"withdrawal-claim-api-url", "WITHDRAWAL_CLAIM_API_URL", store_http_url(c.withdrawal_claim_api_url), {}, kRequired},
      {"payer-keypair", "PAYER_KEYPAIR", store(c.payer_keypair), {}, kRequired, "", kSecret},
      {"subsidy-payer-keypair", "SUBSIDY_PAYER_KEYPAIR", store(c.subsidy_payer_keypair), {}, kRequired, "", kSecret},
      {"intent-execution-exchange", "INTENT_EXECUTION_EXCHANGE", store(c.intent_execution_exchange), {}, kRequired},
      {"subsidy-percentage", "SUBSIDY_PERCENTAGE", store_parsed(c.subsidy_percentage, platform::config::parse_u8), "100",
       false,
       "Percentage of the on-chain withdrawal fee to subsidize (0-100). The actual subsidy amount is calculated "
       "from chain_config.withdrawal_fee_cents. Default: 100 (full subsidy)"},
      {"subsidy-balance-alert-threshold", "SUBSIDY_BALANCE_ALERT_THRESHOLD",
       store_parsed(c.subsidy_balance_alert_threshold, platform::config::parse_u64), "15000", false,
       "Alert threshold for subsidy payer balance in USDC units. Logs a warning on startup if balance falls below "
       "this threshold. Default: 15000 USDC"},
      {"slack-webhook-url", "SLACK_WEBHOOK_URL", store_optional_http_url(c.slack_webhook_url), {}, false,
       "Slack webhook URL for sending critical alerts (e.g., subsidy failures). If not set, alerts will only be "
       "logged",
       kSecret},
      // The help text keeps its published wording ("Default: 1 QRX"); the default in force is the "10"
      // beside it, which the help shows as well.
      {"native-balance-alert-threshold", "NATIVE_BALANCE_ALERT_THRESHOLD",
       store_parsed(c.native_balance_alert_threshold, platform::config::parse_f64), "10", false,
       "Alert threshold for native token (QRX) balance in QRX units. Logs a warning on startup if payer or subsidy "
       "payer balance falls below this threshold. Default: 1 QRX"},
      {"clickhouse-url", "CLICKHOUSE_URL", store_optional_http_url(c.clickhouse_url), {}, false,
       "ClickHouse connection URL for metrics ingestion. If not set, metrics are disabled. Example: "
       "https://<host>:8443/default"},
      {"clickhouse-user", "CLICKHOUSE_USER", store(c.clickhouse_user), {}, false,
       "ClickHouse username for authentication"},
      {"clickhouse-password", "CLICKHOUSE_PASSWORD", store(c.clickhouse_password), {}, false,
       "ClickHouse password for authentication", kSecret},
      {"clickhouse-table-name", "CLICKHOUSE_TABLE_NAME", store(c.clickhouse_table_name), {}, false,
       "ClickHouse table name for deposit events. Defaults to \"deposit_events\""},
      {"replay-mode", "REPLAY_MODE", store_parsed(c.replay_mode, platform::config::parse_bool), "false", false,
       "Historical replay/backfill mode. Suppresses withdrawal failure Slack alerts, reduces retry noise, and skips "
       "deposits whose receiver ATA is already empty",
       false, /*flag=*/true},
      {"redelivery-delays", "REDELIVERY_DELAYS", store_parsed(c.redelivery_delays, Config::parse_delays),
       "2s,5s,15s,30s,60s", false,
       "Pauses before a deposit whose processing failed is handed back to the broker, one per redelivery (the last "
       "one for any later), as whole numbers of ms, s or m. After the fifth redelivery the deposit is dropped with a "
       "critical alert"},
  };

  std::vector<OptionSpec> specs;
  specs.reserve(std::size(rows));
  for (const auto& row : rows) {
    // The order here differs from Row's: help moves forward, the sink goes last, and flag comes
    // before secret. Both are bool, so swapping them would still compile. The copied sink still
    // refers to the same Config field.
    specs.push_back(OptionSpec{row.name, row.env, row.help, row.default_value, row.required, row.flag, row.secret,
                               row.sink});
  }
  return specs;
}

}  // namespace

// Reads a comma-separated list in one pass and returns the pauses in the order given. One bad item
// refuses the whole text with the same message. Since an empty item is bad too, an empty text
// fails, and a successful result holds at least one pause. Zero, as in "0s", is accepted.
std::expected<std::vector<std::chrono::milliseconds>, std::string> Config::parse_delays(std::string_view text) {
  const std::string expected = "expected pauses such as 2s,5s,15s,30s,60s (whole numbers of ms, s or m, each at most 1h)";
  std::vector<std::chrono::milliseconds> delays;
  std::size_t begin = 0;
  for (;;) {
    // Without a further comma find gives npos, which min turns into the text's length, so the last
    // item needs no special case.
    const std::size_t end = std::min(text.find(',', begin), text.size());
    const std::string_view item = text.substr(begin, end - begin);
    std::size_t digits = 0;
    while (digits < item.size() && item[digits] >= '0' && item[digits] <= '9') ++digits;
    // Whatever follows the digits must be exactly a unit, so "2 s", "2.5s" and "-2s" are refused.
    const std::string_view unit = item.substr(digits);
    // Seven digits are enough for the longest pause in the smallest unit, "3600000ms", and keep
    // the multiplication below far from overflow: 9999999 minutes is about 6e11 ms. Leading zeros
    // count as digits.
    if (digits == 0 || digits > 7 || (unit != "ms" && unit != "s" && unit != "m")) return std::unexpected(expected);
    std::int64_t value = 0;
    for (const char c : item.substr(0, digits)) value = value * 10 + (c - '0');
    const std::int64_t scale = unit == "ms" ? 1 : unit == "s" ? 1000 : 60'000;
    const std::chrono::milliseconds delay(value * scale);
    // The limit itself passes: "60m" gives 60 * 60000 = 3600000 ms and is kept, while "61m" is
    // refused.
    if (delay > std::chrono::hours(1)) return std::unexpected(expected);
    delays.push_back(delay);
    // A trailing comma does not end the loop here. For "2s," the first item ends at 2 while the
    // length is 3, so another pass sees an empty item and refuses the text.
    if (end == text.size()) break;
    begin = end + 1;
  }
  return delays;
}

// Takes the arguments and environment from its caller, so it can run without touching the
// process's own. On failure the partly filled Config is discarded and only the exit value is
// returned.
std::expected<Config, platform::config::OptionsExit> Config::parse(std::span<const std::string> args,
                                                           const platform::config::Environment& env) {
  Config config;
  // Built on the local config, whose fields the sinks write to, so the table must not be used once
  // this function has returned.
  const auto specs = option_table(config);
  if (auto parsed = platform::config::parse_options(specs, args, env); !parsed) return std::unexpected(std::move(parsed.error()));
  return config;
}

Config Config::parse_or_exit(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  // An argc of zero leaves no program name, so one is supplied and the parser gets a non-empty
  // list.
  if (args.empty()) args.emplace_back("caldreth");
  auto config = parse(args, platform::config::process_environment());
  // Options such as the keypairs and the database URL may have come in as arguments. These copies
  // are wiped once parsing is done, and ahead of the error branch so that a failed start wipes
  // them too. The Config keeps its own copies of the texts.
  for (auto& arg : args) platform::config::wipe(arg);
  // The dereference below relies on this call not returning.
  if (!config) platform::config::exit_with(config.error());
  return std::move(*config);
}

}  // namespace caldreth
