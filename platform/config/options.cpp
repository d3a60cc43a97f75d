/*
 * Turns a command line, environment variables and defaults into settings, driven by a table of
 * option specs. parse_options first walks the arguments and records their texts in a vector
 * parallel to the specs, then goes through the specs in order, fills gaps from the environment or
 * the default, and passes each text to its sink. Help and failures come back as an OptionsExit,
 * which exit_with prints before ending the process. The parse_ and check_ functions at the end are
 * converters for sinks to use, and the reasons they return end up in usage errors.
 */
#include "platform/config/options.hpp"

#include "platform/config/secret.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

namespace platform::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // Plain char may be signed, in which case bytes from 0x80 up would compare as negative numbers.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected here, before the reads below could run
  // past the end.
  if (i + len > s.size()) return 0;
  // Only the second byte has a range that depends on the first; for 0xE0 it is 0xA0 to 0xBF. Later
  // bytes use the full continuation range.
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// A text as it is shown inside an error: control characters and bytes that are not UTF-8 are
// written as \xNN, so that whatever was typed shows up readable and cannot drive the terminal.
std::string shown(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto len = utf8_sequence_length(s, i);
    const auto b = static_cast<unsigned char>(s[i]);
    // After a bad byte only that byte is skipped, so decoding picks up again at the next one and
    // the valid text around it stays readable.
    if (len == 0 || b < 0x20 || b == 0x7F) {
      out += fmt::format("\\x{:02X}", b);
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string flag_with_placeholder(const OptionSpec& spec) {
  // A switch shows as "--name" alone; other options add the variable name as placeholder, as in
  // "--rpc-url <RPC_URL>".
  if (spec.flag) return fmt::format("--{}", spec.name);
  return fmt::format("--{} <{}>", spec.name, spec.env);
}

std::string usage_line(std::span<const OptionSpec> specs, std::string_view program) {
  std::string line = fmt::format("Usage: {} [OPTIONS]", shown(program));
  for (const auto& spec : specs) {
    // Only required options are spelled out; the rest are covered by [OPTIONS].
    if (spec.required) line += " " + flag_with_placeholder(spec);
  }
  return line;
}

OptionsExit usage_error(std::span<const OptionSpec> specs, std::string_view program, std::string_view message) {
  return OptionsExit{OptionsExit::kUsageError,
                     fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                                 usage_line(specs, program))};
}

// A flag-looking argument as an error shows it: what follows "=" may be a value, and values are
// not repeated back.
std::string shown_flag(std::string_view arg) { return shown(arg.substr(0, arg.find('='))); }

// Whether the argument after an option is taken as its value.
bool usable_as_value(std::string_view next) {
  // A lone "-" and the empty text are values. "-5" and "-.5" pass as numbers, while "-x" and
  // "--name" are taken for options, so a forgotten value does not swallow the next option.
  if (next.size() < 2 || next.front() != '-') return true;
  return is_digit(next[1]) || next[1] == '.';  // a negative number
}

std::string program_name(std::span<const std::string> args) {
  if (args.empty()) return {};
  auto name = std::filesystem::path(args.front()).filename().string();
  // A path that ends in a slash has no file name, so the whole text is shown instead.
  return name.empty() ? args.front() : name;
}

enum class Source { command_line, environment, default_value };

// One option's state during a parse, at the same index as its spec. No text means that no source
// has given a value so far, which differs from an empty text.
struct Given {
  std::optional<std::string> text;
  Source source = Source::default_value;
};

// The texts of the options are dropped when the parse ends; they may hold credentials.
struct WipeOnExit {
  std::vector<Given>& given;
  ~WipeOnExit() {
    for (auto& g : given) {
      if (g.text) wipe(*g.text);
    }
  }
};

// Needs given.text to be set, as it is dereferenced for options that are not secret. The reason is
// printed as it comes, even for a secret option, so a sink must not quote the text in it.
OptionsExit invalid_value(std::span<const OptionSpec> specs, std::string_view program, const OptionSpec& spec,
                          const Given& given, std::string_view reason) {
  std::string origin;
  if (given.source == Source::environment) origin = fmt::format(" (from the environment variable {})", spec.env);
  if (given.source == Source::default_value) origin = " (its default)";
  const auto value = spec.secret ? std::string() : fmt::format(" '{}'", shown(*given.text));
  return usage_error(specs, program,
                     fmt::format("invalid value{} for '{}'{}: {}", value, flag_with_placeholder(spec), origin, reason));
}

}  // namespace

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copies the value, because the pointer from getenv may be invalidated by a later change to
    // the environment.
    return std::string(value);
  };
}

std::string options_help(std::span<const OptionSpec> specs, std::string_view program) {
  std::string out = usage_line(specs, program) + "\n\nOptions:\n";
  for (const auto& spec : specs) {
    out += fmt::format("      {}\n", flag_with_placeholder(spec));
    if (!spec.help.empty()) out += fmt::format("          {}\n", spec.help);
    // Only the variable's name: its current value may be a credential.
    out += fmt::format("          [env: {}]", spec.env);
    if (spec.default_value) out += fmt::format(" [default: {}]", *spec.default_value);
    out += "\n";
  }
  out += "  -h, --help\n          Print help\n";
  return out;
}

// Sinks run one by one while the specs are walked, so when a later option fails, earlier ones have
// already stored their values. Callers should not use the stored settings after an error.
std::expected<void, OptionsExit> parse_options(std::span<const OptionSpec> specs, std::span<const std::string> args,
                                               const Environment& env) {
  const auto program = program_name(args);
  const auto error = [&](std::string_view message) { return std::unexpected(usage_error(specs, program, message)); };

  // Sized once and never grown, so the references to its slots stay valid.
  std::vector<Given> given(specs.size());
  // Declared after the vector, so it is destroyed first and wipes the texts while they still
  // exist, on every return path.
  WipeOnExit wipe_on_exit{given};

  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Positional arguments are not supported, so anything after "--" is refused too, even if it
    // looks like an option. A "--" with nothing after it is accepted.
    if (options_ended || !arg.starts_with('-') || arg == "-") {
      // The text itself is not repeated: a misplaced argument may well be a credential.
      return error(fmt::format("unexpected argument at position {}: options are given as --name value or --name=value",
                               i));
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Help ends the parse at once: mistakes further right and missing options are not reported,
    // but an error further left has already returned.
    if (arg == "-h" || arg == "--help") {
      return std::unexpected(OptionsExit{OptionsExit::kHelp, options_help(specs, program)});
    }
    if (!arg.starts_with("--")) return error(fmt::format("unexpected argument '{}' found", shown_flag(arg)));

    const auto body = arg.substr(2);
    const auto eq = body.find('=');
    const auto name = body.substr(0, eq);
    // Plain "--help" was handled above, so only the form with "=" gets here.
    if (name == "help") return error("unexpected value for '--help' found; it takes none");

    std::size_t index = 0;
    while (index < specs.size() && specs[index].name != name) ++index;
    if (index == specs.size()) return error(fmt::format("unexpected argument '{}' found", shown_flag(arg)));
    const auto& spec = specs[index];
    auto& slot = given[index];

    // At this stage a slot has a text only if the command line gave one, so this catches repeats
    // without mistaking an environment value for one.
    if (slot.text) return error(fmt::format("the argument '{}' cannot be used multiple times", flag_with_placeholder(spec)));
    slot.source = Source::command_line;
    if (spec.flag) {
      if (eq != std::string_view::npos) {
        return error(fmt::format("unexpected value for '{}' found; it takes none", flag_with_placeholder(spec)));
      }
      slot.text = "true";
    } else if (eq != std::string_view::npos) {
      // "--name=" gives the empty text, which still counts as given and keeps the environment and
      // the default from being used.
      slot.text = std::string(body.substr(eq + 1));
    } else if (i + 1 < args.size() && usable_as_value(args[i + 1])) {
      // Steps over the argument just used, so the loop does not read it again as an option.
      slot.text = args[++i];
    } else {
      return error(fmt::format("a value is required for '{}' but none was supplied", flag_with_placeholder(spec)));
    }
  }

  std::vector<const OptionSpec*> missing;
  for (std::size_t index = 0; index < specs.size(); ++index) {
    const auto& spec = specs[index];
    auto& slot = given[index];
    if (!slot.text) {
      // The environment is asked only when the command line gave nothing, and a variable set to
      // the empty text still beats the default.
      if (auto value = env(spec.env)) {
        slot.text = std::move(value);
        slot.source = Source::environment;
      } else if (spec.default_value) {
        slot.text = *spec.default_value;
        slot.source = Source::default_value;
      }
    }
    if (!slot.text) {
      // Missing options are collected rather than reported at once, so one message can list them
      // all. An invalid value found on the way is returned first.
      if (spec.required) missing.push_back(&spec);
      continue;
    }
    // Checked before the sink runs, so sinks receive well-formed UTF-8 whichever source the text
    // came from.
    if (!is_utf8(*slot.text)) {
      return std::unexpected(invalid_value(specs, program, spec, slot, "the text is not valid UTF-8"));
    }
    if (auto stored = spec.sink(*slot.text); !stored) {
      return std::unexpected(invalid_value(specs, program, spec, slot, stored.error()));
    }
  }

  if (!missing.empty()) {
    std::string message = "the following required arguments were not provided:";
    for (const auto* spec : missing) message += "\n  " + flag_with_placeholder(*spec);
    return error(message);
  }
  return {};
}

void exit_with(const OptionsExit& exit) {
  std::FILE* out = exit.is_help() ? stdout : stderr;
  // Writes by length, so the text is neither read as a format string nor cut at a NUL.
  std::fwrite(exit.text.data(), 1, exit.text.size(), out);
  std::fflush(out);
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(exit.status);
}

std::expected<std::uint8_t, std::string> parse_u8(std::string_view text) {
  auto digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(std::string("not a decimal integer"));
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected(std::string("not a decimal integer"));
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  unsigned value = 0;
  // Leading zeros are gone, so "0007" has become "7", and at most three digits are converted; the
  // value cannot exceed 999 and from_chars cannot overflow.
  if (digits.size() <= 3) std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The sign matters only for a nonzero value: "-0" gives 0, while "-1" is out of range.
  if (digits.size() > 3 || value > 255 || (negative && value != 0)) {
    return std::unexpected(std::string("the number is not in the range 0 to 255"));
  }
  return static_cast<std::uint8_t>(value);
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  auto digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("not an unsigned decimal integer"));
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected(std::string("not an unsigned decimal integer"));
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The digits were checked above, so overflow is the only failure left; 18446744073709551616 is
  // the first value to hit it.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(fmt::format("the number is larger than {}", std::numeric_limits<std::uint64_t>::max()));
  }
  return value;
}

std::expected<double, std::string> parse_f64(std::string_view text) {
  // from_chars alone would also take "inf", "nan" and hexadecimal forms; check the decimal form first.
  auto number = text;
  std::size_t i = 0;
  if (!number.empty() && number.front() == '+') {
    // Only one sign is taken: "+-1" leaves "-1", where the scan below finds no digit at the start
    // and refuses it.
    number.remove_prefix(1);  // from_chars takes no plus sign
  } else if (!number.empty() && number.front() == '-') {
    i = 1;
  }
  std::size_t mantissa_digits = 0;
  while (i < number.size() && is_digit(number[i])) ++i, ++mantissa_digits;
  if (i < number.size() && number[i] == '.') {
    ++i;
    while (i < number.size() && is_digit(number[i])) ++i, ++mantissa_digits;
  }
  // Digits on either side of the point are enough, so "1." and ".5" pass and "." does not.
  bool well_formed = mantissa_digits > 0;
  if (well_formed && i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < number.size() && is_digit(number[i])) ++i, ++exponent_digits;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    well_formed = exponent_digits > 0;
  }
  // The scan must also have reached the end, which refuses trailing text such as "1.5x" or "0x10".
  if (!well_formed || i != number.size()) return std::unexpected(std::string("not a decimal number"));

  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(std::string("the number is out of the range of a 64-bit floating-point number"));
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return std::unexpected(std::string("not a decimal number"));
  }
  return value;
}

std::expected<void, std::string> check_port(std::string_view text) {
  if (text.empty()) return {};
  const std::string refused = "the port must be a number from 1 to 65535";
  // The limit of five characters keeps stoi within int. It counts leading zeros, so "00080" is
  // port 80 but "000080" is refused.
  if (text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(refused);
  }
  const int port = std::stoi(std::string(text));
  if (port < 1 || port > 65535) return std::unexpected(refused);
  return {};
}

std::expected<void, std::string> check_http_url(std::string_view text) {
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  };
  const auto sep = text.find("://");
  const std::string scheme = sep == std::string_view::npos ? std::string() : lower(text.substr(0, sep));
  // Also catches a text without "://", whose scheme is left empty, so `sep` is a real position
  // when it is used below.
  if (scheme != "http" && scheme != "https") return std::unexpected(std::string("expected an http:// or https:// URL"));
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  // User info must go before a port is looked for, as "user:pw@h" has a colon that belongs to the
  // password. The last "@" is used, so "u:p@q@h" leaves "h".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // The colons inside the brackets are not port separators: "[::1]:8123" gives the host "[::1]"
  // and the port "8123".
  if (authority.starts_with('[')) {  // an IPv6 address, then maybe ":port"
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("the URL's host is not valid"));
    host = authority.substr(0, close + 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::unexpected(std::string("the URL's host is not valid"));
    if (!rest.empty()) port = rest.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // "h:" leaves an empty port, which check_port accepts as the default, while ":8123" leaves no
    // host and is refused below.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("the URL has no host"));
  if (auto valid = check_port(port); !valid) return std::unexpected(std::string("the URL's port must be a number from 1 to 65535"));
  return {};
}

std::expected<bool, std::string> parse_bool(std::string_view text) {
  // Matches the text that parse_options stores for a switch given on the command line. Other
  // spellings, such as "True" or "1" from a variable, are refused.
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(std::string("possible values: true, false"));
}

}  // namespace platform::config
