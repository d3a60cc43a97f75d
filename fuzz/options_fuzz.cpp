// The service's options from a command line and an environment built from the input: a parse
// never fails on them otherwise than with a usage error, and no usage error or help text shows a
// secret option's value, however the rest is mangled.

#include "caldreth/config.hpp"
#include "fuzz/fuzz_support.hpp"

#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kMarker = "Qx7Secret9Zy";
constexpr std::string_view kSecretOptions[] = {"database-url",      "amqp-url",           "payer-keypair",
                                                "subsidy-payer-keypair", "slack-webhook-url", "clickhouse-password"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  if (text.find("Qx7") != std::string_view::npos) return 0;
  const std::string secret(kMarker);

  // Pieces that begin with "=" are NAME=value variables and the others arguments, except that
  // "@" makes the next piece the value of a secret option ("--name=value"), "@@" the same as a
  // separate argument ("--name" "value"), and "@@@" sets the secret variables.
  std::vector<std::string> args{"caldreth"};
  std::map<std::string, std::string> env;
  int secret_next = 0;
  fuzz::for_each_piece(text, [&](std::string_view piece) {
    if (piece == "@" || piece == "@@") {
      secret_next = static_cast<int>(piece.size());
    } else if (piece == "@@@") {
      env["DATABASE_URL"] = "postgress://user:" + secret + "@127.0.0.1:5432/db";
      env["PAYER_KEYPAIR"] = secret;
      env["AMQP_URL"] = "amqp://guest:" + secret + "@localhost";
      env["SLACK_WEBHOOK_URL"] = "htps://hooks.example/services/" + secret;
    } else if (secret_next != 0) {
      const std::string name = "--" + std::string(kSecretOptions[piece.size() % std::size(kSecretOptions)]);
      if (secret_next == 1) {
        args.push_back(name + "=" + std::string(piece) + secret);
      } else {
        args.push_back(name);
        args.push_back(std::string(piece) + secret);
      }
      secret_next = 0;
    } else if (piece.starts_with('=')) {
      const auto eq = piece.find('=', 1);
      env[std::string(piece.substr(1, eq - 1))] = eq == std::string_view::npos ? "" : std::string(piece.substr(eq + 1));
    } else {
      args.emplace_back(piece);
    }
  });
  const platform::config::Environment environment = [&](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const auto config = caldreth::Config::parse(args, environment);
  if (!config) {
    FUZZ_CHECK(config.error().status == platform::config::OptionsExit::kHelp ||
               config.error().status == platform::config::OptionsExit::kUsageError);
    // A value given to a secret option is never repeated, however wrong the rest is.
    FUZZ_CHECK(config.error().text.find(kMarker) == std::string::npos);
  }
  return 0;
}
