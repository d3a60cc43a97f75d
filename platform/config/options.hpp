#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::config {

// Reads one environment variable: its value when it is set (also when set to the empty text),
// nothing when it is not.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
Environment process_environment();

// Converts one option's text and stores the result; on failure returns the reason, which the
// usage error shows after the option.
using OptionSink = std::function<std::expected<void, std::string>(std::string_view text)>;

// One long option with its environment variable. Its value comes from the command line when it is
// given there, otherwise from the environment variable when that is set, even to the empty text,
// otherwise from the default; an option with none of these is absent (its sink is not called), or
// missing when it is required.
struct OptionSpec {
  std::string name;                          // the flag without its hyphens: "rpc-url"
  std::string env;                           // the variable, also the value placeholder: "RPC_URL"
  std::string help;                          // may be empty
  std::optional<std::string> default_value;  // converted by the sink like a given value
  bool required = false;
  // A switch: given on the command line it takes no value and means "true"; the variable and the
  // default still give their text to the sink.
  bool flag = false;
  // The value carries a credential: no usage error shows it.
  bool secret = false;
  OptionSink sink;
};

// How a parse ends when it does not give values: help (status 0, written to standard output) or
// a usage error (status 2, written to standard error).
struct OptionsExit {
  static constexpr int kHelp = 0;
  static constexpr int kUsageError = 2;

  int status = kUsageError;
  std::string text;  // ends with a line feed

  [[nodiscard]] bool is_help() const { return status == kHelp; }
};

// Parses `args` (the program path, then the arguments) against `specs` and hands every option that
// has a value to its sink, in `specs` order. The command line takes "--name value" and
// "--name=value" for each option, "--name" alone for a switch, and "-h" or "--help" for the help
// text; nothing else. A value that follows as the next argument may not begin with "-" unless it
// is "-" or a negative number; other values that begin with "-" are given as "--name=value".
// Usage errors: an unknown or positional argument, an option given twice on the command line, a
// value attached to a switch, a missing value, a value that is not UTF-8 or that its sink refuses,
// and missing required options (all of them reported together).
std::expected<void, OptionsExit> parse_options(std::span<const OptionSpec> specs,
                                               std::span<const std::string> args,
                                               const Environment& env);

// The help text that "--help" shows; `program` is the name the usage line shows.
std::string options_help(std::span<const OptionSpec> specs, std::string_view program);

// Writes the help to standard output or the error to standard error and ends the process with the
// exit's status.
[[noreturn]] void exit_with(const OptionsExit& exit);

// Converters for sinks; each gives the reason a text is refused.
// A decimal integer in 0 to 255 with an optional sign ("+7", "-0").
std::expected<std::uint8_t, std::string> parse_u8(std::string_view text);
// A decimal integer in 0 to 2^64 - 1 with an optional "+"; a minus sign is refused.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);
// A decimal floating-point number: optional sign, digits with an optional fraction, an optional
// exponent. No infinity or NaN, and nothing outside the range of a double.
std::expected<double, std::string> parse_f64(std::string_view text);
// Exactly "true" or "false".
std::expected<bool, std::string> parse_bool(std::string_view text);
// A URL that an HTTP client can use: the scheme http or https (any letter case), then a host, and a
// port from 1 to 65535 if one is given. The reason never quotes the text (it may carry a key).
std::expected<void, std::string> check_http_url(std::string_view text);
// A port text of a connection string: empty (the default) or a decimal number from 1 to 65535.
std::expected<void, std::string> check_port(std::string_view text);

}  // namespace platform::config
