/*
 * Builds each log line in memory and hands it on whole, to a sink or to standard output. The
 * settings in force sit in a heap-allocated State behind an atomic pointer: install publishes a
 * new one, and a Line takes the pointer at construction and keeps it, so no line mixes two sets of
 * settings. Callers ask enabled first, since Line does not consult the filter; the constructor
 * then writes the prefix, message and fields are appended to the buffer, and finish caps and emits
 * the result. Values pass through append_escaped on their way into the line.
 */
#include "platform/log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::log {
namespace detail {

// Filled in by install before it is published and not changed afterwards, so the filter, colours
// and clock are read without a lock.
struct State {
  Filter filter;
  bool colours = false;
  Sink sink;
  Clock clock;
  // Mutable because lines hold their state as const. It is held while a line is output, so two
  // lines finishing together do not mix.
  mutable std::mutex mutex;
};

}  // namespace detail

namespace {

using detail::State;

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
    case Level::off: break;
  }
  return "";
}

// Built on first use, so a line logged before install, even from a static initialiser, finds a
// usable errors-only state.
const State& default_state() {
  static const State state;
  return state;
}

std::atomic<const State*> current_state{nullptr};

// The acquire load pairs with the release store in install: a thread that sees the new pointer
// also sees the fields behind it.
const State& current() {
  const State* s = current_state.load(std::memory_order_acquire);
  return s != nullptr ? *s : default_state();
}

// Replaced states stay alive: a line started on another thread may still be using one.
std::mutex retired_mutex;
// Owns the state in force as well as the replaced ones, and nothing is ever removed. Access needs
// retired_mutex.
std::vector<std::unique_ptr<State>>& retired() {
  static std::vector<std::unique_ptr<State>> states;
  return states;
}

void write_stdout(std::string_view text) {
  while (!text.empty()) {
    // A write may accept only part of the text, so the loop goes on with the remainder. A call
    // interrupted by a signal is repeated; any other error drops what is left of the line.
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void append(fmt::memory_buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

// "2024-06-10T08:00:00.123456Z"
// `value`'s last `width` decimal digits at `at`, zero-padded.
void put_digits(char* at, std::uint64_t value, int width) {
  // Fills from the right, so the digits need no counting first: 7 at width 6 gives 000007. No
  // terminator is written, which lets it overwrite digits inside a template.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

void append_time(fmt::memory_buffer& out, std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, so the time of day computed from the day's
  // start is never negative. 7999 ns becomes 7 µs.
  const auto us = floor<microseconds>(at);
  const auto day = floor<days>(us);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{us - day};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) {  // not a time this service runs at; the general form then
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year,
                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                   time.minutes().count(), time.seconds().count(), time.subseconds().count());
    return;
  }
  // Every line starts with this: written digit by digit rather than through a format string.
  char text[] = "0000-00-00T00:00:00.000000Z";
  put_digits(text, static_cast<std::uint64_t>(year), 4);
  // The offsets are the positions of the zeros in the template above, and the separators between
  // them stay untouched. Changing the layout means changing both.
  put_digits(text + 5, static_cast<unsigned>(date.month()), 2);
  put_digits(text + 8, static_cast<unsigned>(date.day()), 2);
  put_digits(text + 11, static_cast<std::uint64_t>(time.hours().count()), 2);
  put_digits(text + 14, static_cast<std::uint64_t>(time.minutes().count()), 2);
  put_digits(text + 17, static_cast<std::uint64_t>(time.seconds().count()), 2);
  put_digits(text + 20, static_cast<std::uint64_t>(time.subseconds().count()), 6);
  // The array's size counts the terminating null, which must not reach the line.
  out.append(text, text + sizeof(text) - 1);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // Some non-blank character exists at this point, so find_last_not_of cannot return npos.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::off},     {"error", Level::error}, {"warn", Level::warn},
      {"info", Level::info},   {"debug", Level::debug}, {"trace", Level::trace},
  };
  for (const auto& [name, level] : names) {
    // The length test must come first: std::equal reads as many characters from the name as the
    // text has. Only A to Z are folded, independently of the locale, against names kept in lower
    // case.
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

// A module path: `::`-separated identifiers.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (const char c : target) {
    const bool ident = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == ':' || c == '-' || c == '.';
    if (!ident) return false;
  }
  return true;
}

// A plain prefix of the text, not whole path segments: `cald` covers `caldreth::chain_config`.
bool target_matches(std::string_view directive, std::string_view target) { return target.starts_with(directive); }

}  // namespace

std::string_view padded_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "  OFF";
}

// The empty target is a prefix of every target. The level must agree with max_level_, whose
// default is also error.
Filter::Filter() : directives_{Directive{"", Level::error}} {}

Filter::Parsed Filter::parse(std::string_view spec) {
  std::vector<Directive> directives;
  std::vector<std::string> invalid;
  while (true) {
    const auto comma = spec.find(',');
    // With no comma left, the count is npos and substr takes the whole remainder; the loop ends
    // after handling it.
    const auto raw = spec.substr(0, comma);
    const auto text = trim(raw);
    if (!text.empty()) {
      // Splits at the first equals sign, so `a=b=c` has the target `a` and the invalid level
      // `b=c`.
      const auto eq = text.find('=');
      const auto target = eq == std::string_view::npos ? std::string_view{} : trim(text.substr(0, eq));
      const auto level_text = eq == std::string_view::npos ? text : trim(text.substr(eq + 1));
      const auto level = parse_level(level_text);
      // The target is checked before the level, so a directive wrong in both is reported once, for
      // its target. Testing eq keeps `=debug` from passing as a directive for every target, which
      // is what an empty target means below.
      if (eq != std::string_view::npos && !valid_target(target)) {
        invalid.push_back(fmt::format("ignoring `{}`: invalid target `{}`", text, target));
      } else if (!level) {
        invalid.push_back(eq == std::string_view::npos
                              ? fmt::format("ignoring `{}`: expected a level or target=level", text)
                              : fmt::format("ignoring `{}`: invalid level `{}`", text, level_text));
      } else {
        // A later directive for the same target replaces the earlier one.
        std::erase_if(directives, [&](const Directive& d) { return d.target == target; });
        directives.push_back(Directive{std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }

  Parsed parsed{Filter(), std::move(invalid)};
  // The default-built filter, errors only, stands when nothing valid was given.
  if (directives.empty()) return parsed;
  // Longest target first lets enabled stop at its first match; a bare level, with its empty
  // target, ends up last. Different targets of equal length cannot both be prefixes of one target,
  // so their order does not matter.
  std::stable_sort(directives.begin(), directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Starts from off, not from the error level that Filter() sets, so that a lone `off` really
  // yields off.
  parsed.filter.max_level_ = Level::off;
  for (const auto& d : directives) parsed.filter.max_level_ = std::max(parsed.filter.max_level_, d.level);
  parsed.filter.directives_ = std::move(directives);
  return parsed;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  // Rejects most verbose events without a scan. The separate test for off is needed because off
  // compares below every other level and would pass the check in the loop.
  if (level > max_level_ || level == Level::off) return false;
  for (const auto& d : directives_) {
    // The first match decides even when it refuses: with `debug,caldreth=error`, a warning for
    // `caldreth::x` does not fall through to debug.
    if (target_matches(d.target, target)) return level <= d.level;
  }
  return false;
}

void install(Settings settings) {
  auto state = std::make_unique<State>();
  state->filter = std::move(settings.filter);
  state->colours = settings.colours;
  state->sink = std::move(settings.sink);
  state->clock = std::move(settings.clock);
  std::lock_guard lock(retired_mutex);
  // Everything in the state must be set before this store, as other threads may use it at once.
  // The lock orders concurrent installs and guards the list; readers do not take it.
  current_state.store(state.get(), std::memory_order_release);
  retired().push_back(std::move(state));
}

Settings settings_from_env(std::vector<std::string>& invalid) {
  const char* spec = std::getenv("RUST_LOG");
  // An unset variable gives a null pointer, which a string_view cannot be built from, so it is
  // treated as an empty list.
  auto parsed = Filter::parse(spec != nullptr ? spec : "");
  invalid.insert(invalid.end(), parsed.invalid.begin(), parsed.invalid.end());
  const char* no_color = std::getenv("NO_COLOR");
  return Settings{std::move(parsed.filter), no_color == nullptr || *no_color == '\0', {}, {}};
}

void init_from_env() {
  std::vector<std::string> invalid;
  auto settings = settings_from_env(invalid);
  // Written straight to standard error, so the reports appear whatever level the filter lets
  // through.
  for (const auto& message : invalid) std::fprintf(stderr, "%s\n", message.c_str());
  install(std::move(settings));
}

bool enabled(Level level, std::string_view target) noexcept { return current().filter.enabled(level, target); }

namespace detail {

namespace {

// The length of the UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xbf;  // the allowed range of the second byte
  // 0xc0 and 0xc1 are excluded because they could only begin overlong forms of ASCII characters.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    // Below 0xa0 the second byte would make an overlong form of a character that fits in two
    // bytes.
    if (c == 0xe0) low = 0xa0;
    // Above 0x9f lie the surrogates U+D800 to U+DFFF, which UTF-8 does not allow.
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    // The same for four bytes: 0x90 rules out overlong forms, and 0x8f below stops at U+10FFFF.
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The size test comes first, so a sequence cut off by the end of the text is rejected before its
  // missing bytes are read.
  if (i + n > s.size() || b(i + 1) < low || b(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  }
  return n;
}

// True for every non-ASCII byte too: those leave the fast path to be decoded, and most are then
// copied unchanged.
bool needs_escaping(unsigned char c) { return c < 0x20 || c >= 0x7f; }

}  // namespace

void append_escaped(fmt::memory_buffer& out, std::string_view text, std::size_t limit) {
  // The limit counts from here, since the buffer may already hold the prefix and earlier fields.
  const std::size_t start = out.size();
  fmt::memory_buffer piece;
  std::size_t i = 0;
  // Appends what stands for text[i, i + n) when it fits, else ends the value with the marker.
  const auto put = [&](std::string_view what, std::size_t n) {
    // A piece goes in whole or not at all, so neither an escape nor a multi-byte character is
    // split. The marker comes on top of the limit, and its number counts input bytes, not escaped
    // ones.
    if (out.size() - start + what.size() > limit) {
      fmt::format_to(std::back_inserter(out), "… ({} more bytes)", text.size() - i);
      return false;
    }
    append(out, what);
    i += n;
    return true;
  };
  while (i < text.size()) {
    // Plain runs (ASCII only) are copied whole, or as far as the limit lets them.
    std::size_t run = i;
    while (run < text.size() && !needs_escaping(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      // Taking the minimum first keeps the unsigned subtraction from wrapping. The run is pure
      // ASCII, so it may be cut at any byte.
      const std::size_t room = limit - std::min(limit, out.size() - start);
      const std::size_t n = std::min(run - i, room);
      append(out, text.substr(i, n));
      i += n;
      if (i < run) {
        fmt::format_to(std::back_inserter(out), "… ({} more bytes)", text.size() - i);
        return;
      }
    }
    if (i == text.size()) break;

    piece.clear();
    std::size_t n = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n': append(piece, "\\n"); break;
        case '\r': append(piece, "\\r"); break;
        case '\t': append(piece, "\\t"); break;
        case '\0': append(piece, "\\0"); break;
        default: fmt::format_to(std::back_inserter(piece), "\\u{{{:x}}}", c);
      }
    } else if (const std::size_t length = utf8_length(text, i); length == 0) {
      // Only this one byte is consumed, and decoding resumes at the next, so a stray byte does not
      // swallow valid text after it.
      fmt::format_to(std::back_inserter(piece), "\\x{{{:02x}}}", c);
    } else {
      n = length;
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // U+0080 to U+009F are encoded as 0xc2 followed by a byte equal to the code point, which is
      // why the second byte alone is printed below.
      const bool c1 = c == 0xc2 && next <= 0x9f;
      // 0xe2 0x80 0xa8 is U+2028: 0x2000 + (0xa8 - 0x80).
      const bool separator = c == 0xe2 && next == 0x80 && n == 3 &&
                             (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                              static_cast<unsigned char>(text[i + 2]) == 0xa9);
      if (c1) {
        fmt::format_to(std::back_inserter(piece), "\\u{{{:x}}}", next);
      } else if (separator) {
        fmt::format_to(std::back_inserter(piece), "\\u{{{:x}}}",
                       0x2000 + (static_cast<unsigned char>(text[i + 2]) - 0x80));
      } else {
        append(piece, text.substr(i, n));
      }
    }
    if (!put(std::string_view(piece.data(), piece.size()), n)) return;
  }
}

// The state must be initialised before the time, whose initialiser calls its clock; members are
// initialised in the order the class declares them. The caller's target is copied into the buffer
// here and not kept.
Line::Line(Level level, std::string_view target)
    : state_(&current()), level_(level), at_(state_->clock ? state_->clock() : std::chrono::system_clock::now()) {
  const auto now = at_;
  if (state_->colours) {
    append(buffer_, kDim);
    append_time(buffer_, now);
    append(buffer_, kReset);
    buffer_.push_back(' ');
    append(buffer_, level_colour(level));
    append(buffer_, padded_name(level));
    append(buffer_, kReset);
    buffer_.push_back(' ');
    append(buffer_, kDim);
    append(buffer_, target);
    buffer_.push_back(':');
    append(buffer_, kReset);
    buffer_.push_back(' ');
  } else {
    append_time(buffer_, now);
    buffer_.push_back(' ');
    append(buffer_, padded_name(level));
    buffer_.push_back(' ');
    append(buffer_, target);
    append(buffer_, ": ");
  }
}

// Writes the separating space and the name as given, unescaped; the caller appends the value next.
void Line::begin_field(std::string_view name) {
  buffer_.push_back(' ');
  if (state_->colours) {
    append(buffer_, kItalic);
    append(buffer_, name);
    append(buffer_, kReset);
    append(buffer_, kDim);
    buffer_.push_back('=');
    append(buffer_, kReset);
  } else {
    append(buffer_, name);
    buffer_.push_back('=');
  }
}

// One write per line, made when the line is: a killed process has written every line it made.
void Line::finish() {
  // Many values, each within its own limit, can still add up: the line as a whole has one too.
  constexpr std::size_t kMarkerRoom = 64;
  // The 1 is the newline added below, which counts towards the limit.
  if (buffer_.size() + 1 > kLineLimit) {
    const std::string_view text(buffer_.data(), buffer_.size());
    // 16384 - 64 = 16320 bytes are kept. The marker takes at most 37 bytes, even with a 20-digit
    // count, and the reset and newline 5 more. The loop then steps back over continuation bytes,
    // so the cut falls before a whole character.
    std::size_t cut = kLineLimit - kMarkerRoom;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    // Taken before the resize and counted in bytes of the finished line, escapes included, unlike
    // the count in append_escaped.
    const std::size_t left_out = text.size() - cut;
    buffer_.resize(cut);
    fmt::format_to(std::back_inserter(buffer_), "… ({} more bytes)", left_out);
    // The cut may have removed the reset that closed a colour, which would otherwise run on into
    // later lines.
    if (state_->colours) append(buffer_, kReset);
  }
  buffer_.push_back('\n');
  const std::string_view text(buffer_.data(), buffer_.size());
  const State& state = *state_;
  // The lock belongs to the state this line began with. A sink that logged with the same settings
  // would wait here for itself.
  std::lock_guard lock(state.mutex);
  if (state.sink) {
    state.sink(text);
  } else {
    write_stdout(text);
  }
}

}  // namespace detail
}  // namespace platform::log
