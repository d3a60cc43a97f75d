#pragma once

// Process-wide logging: one line per event on standard output.
//
//   LOG_INFO("caldreth::chain_config", "Synced chain configs", field("count", n));
//   LOG_WARN("common::quorix_rpc_pool", "RPC request failed: {:?}", error);
//   LOG_ERROR("caldreth", "Failed to insert row {}", id, field("chain_id", chain_id),
//             debug_field("error", e));
//
// The first macro argument is the target (the module path of the code that logs). Then comes the
// message as an fmt format string with its arguments, checked at compile time, and last the named
// fields: `field(name, value)` writes the value's display form (`{}`), `debug_field(name, value)`
// its debug form (`{:?}`). Fields must follow every message argument. The macros evaluate nothing
// but the target unless the level is enabled for that target: a line that is filtered out costs one
// atomic load (and, when some directive enables the level, a scan of the few directives).
//
// A line reads, without colours,
//   2024-06-10T08:00:00.123456Z  INFO caldreth::chain_config: Synced chain configs count=3
// (UTC time with six fractional digits, the level right-aligned in five characters, the target, a
// colon, the message, then " name=value" per field). Colours, when on, are ANSI sequences around the
// time, level, target and field names; they never change the visible text.
//
// The filter is a list of directives in `RUST_LOG` form (see `Filter::parse`). Until `init_from_env`
// or `install` runs, only ERROR lines are written, without colours.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::log {

// Ordered from least to most verbose: a directive at level L lets through every event at L or
// before it. `off` is only a directive level.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE" (five characters, right-aligned).
[[nodiscard]] std::string_view padded_name(Level level);

// The level filter. A directive is a level name (`trace`, `debug`, `info`, `warn`, `error`, `off`,
// any letter case) for every target, or `target=level` for events whose target begins with that
// text (`caldreth` covers `caldreth`, `caldreth::chain_config` and `caldreth_x`; `caldreth::chain`
// covers `caldreth::chain_config`).
// Of the directives that match an event, the one with the longest target decides; an event that no
// directive matches is not written. Of two directives with the same target the later one counts.
class Filter {
 public:
  struct Parsed;

  // The filter that lets through ERROR events only.
  Filter();

  // Parses a comma-separated directive list. Blanks around directives are ignored, empty
  // directives skipped. Invalid directives are skipped and described in `invalid`
  // ("ignoring `x=loud`: invalid level `loud`"). With no valid directive the filter is `error`.
  [[nodiscard]] static Parsed parse(std::string_view spec);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive enables.
  [[nodiscard]] Level max_level() const noexcept { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;  // longest target first
  Level max_level_ = Level::error;
};

struct Filter::Parsed {
  Filter filter;
  std::vector<std::string> invalid;
};

// Receives each finished line, newline included. Called under the logger's lock, so lines never
// interleave; it must not log.
using Sink = std::function<void(std::string_view line)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Settings {
  Filter filter;
  bool colours = true;
  Sink sink;    // empty: standard output, one write per line
  Clock clock;  // empty: the system clock
};

// Replaces the process-wide logger. Meant for start-up and tests; lines being written on other
// threads finish with the settings they started with.
void install(Settings settings);

// The settings the environment asks for: the filter from `RUST_LOG` (unset, empty or without a
// valid directive: ERROR only), colours unless `NO_COLOR` is set to a non-empty value (whether
// standard output is a terminal plays no part), output to standard output. The invalid directives'
// descriptions are added to `invalid`.
[[nodiscard]] Settings settings_from_env(std::vector<std::string>& invalid);

// Installs `settings_from_env`, reporting each invalid directive on standard error.
void init_from_env();

// Whether an event at `level` for `target` would be written.
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

// A named field of a log line. Holds a reference to the value: use it only inside a log macro.
// `Debug` selects the value's debug form (`{:?}`) over its display form (`{}`).
template <class T, bool Debug = false>
struct Field {
  std::string_view name;
  const T& value;
};

template <class T>
[[nodiscard]] constexpr Field<T> field(std::string_view name, const T& value) {
  return {name, value};
}
template <class T>
[[nodiscard]] constexpr Field<T, true> debug_field(std::string_view name, const T& value) {
  return {name, value};
}

namespace detail {

struct State;

template <class T>
struct is_field : std::false_type {};
template <class T, bool Debug>
struct is_field<Field<T, Debug>> : std::true_type {};
template <class T>
inline constexpr bool is_field_v = is_field<std::remove_cvref_t<T>>::value;

template <class... A>
struct type_list {};

// The format string type for the arguments before the first field.
template <class Seen, class... Rest>
struct message_format_impl;
template <class... Seen>
struct message_format_impl<type_list<Seen...>> {
  using type = fmt::format_string<Seen...>;
};
template <class... Seen, class Head, class... Rest>
struct message_format_impl<type_list<Seen...>, Head, Rest...> {
  using type = typename std::conditional_t<is_field_v<Head>, message_format_impl<type_list<Seen...>>,
                                           message_format_impl<type_list<Seen..., Head>, Rest...>>::type;
};
template <class... A>
using message_format = typename message_format_impl<type_list<>, A...>::type;

template <class... A>
constexpr std::size_t message_arg_count() {
  constexpr bool flags[] = {is_field_v<A>..., true};
  std::size_t n = 0;
  while (!flags[n]) ++n;
  return n;
}

template <class... A>
constexpr bool fields_last() {
  constexpr bool flags[] = {is_field_v<A>..., true};
  bool seen_field = false;
  for (std::size_t i = 0; i < sizeof...(A); ++i) {
    if (flags[i]) {
      seen_field = true;
    } else if (seen_field) {
      return false;
    }
  }
  return true;
}

// A line being written: the prefix is in place when the message is formatted into it.
class Line {
 public:
  Line(Level level, std::string_view target);
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  fmt::memory_buffer& buffer() { return buffer_; }
  void begin_field(std::string_view name);
  // Hands the line to the sink.
  void finish();

 private:
  fmt::memory_buffer buffer_;
  const State* state_;
  Level level_;
  std::chrono::system_clock::time_point at_;
};

// Appends `text` with what could start a new line or drive a terminal escaped: C0 and C1 control
// characters and DEL as \n, \r, \t, \0 or \u{1b}, the line and paragraph separators as
// \u{2028} and \u{2029}, and bytes that are not UTF-8 as \x{ff}. Everything else is copied.
// At most `limit` bytes are appended for the text itself; a longer one is cut between characters
// and ends in "… (N more bytes)" for the N bytes of `text` left out.
void append_escaped(fmt::memory_buffer& out, std::string_view text, std::size_t limit);

// What a line shows of one substituted value or field value, and of the whole line (newline
// included): a peer can send megabytes, and log pipelines split or drop lines much longer than
// this. A value has room for a whole alert text (cut at 8 KiB, its line feeds escaped), which is
// all that is left of an alert when it is only logged, and so for a capped peer text with the
// context around it.
inline constexpr std::size_t kValueLimit = 12 * 1024;
inline constexpr std::size_t kLineLimit = 16 * 1024;

// A message argument as the line shows it: formatted as it would be, then escaped and capped. Values come
// from outside (envelope fields, peers' answers and error texts); only the message's own text
// stands as written.
template <class T>
struct Escaped {
  const T& value;
};

template <class T, bool Debug>
void write_field(Line& line, const Field<T, Debug>& f) {
  line.begin_field(f.name);
  fmt::memory_buffer text;
  if constexpr (Debug) {
    fmt::format_to(std::back_inserter(text), "{:?}", f.value);
  } else {
    fmt::format_to(std::back_inserter(text), "{}", f.value);
  }
  append_escaped(line.buffer(), std::string_view(text.data(), text.size()), kValueLimit);
}

template <class Tuple, std::size_t... M, std::size_t... F>
void write_parts(Line& line, fmt::string_view format, Tuple& args, std::index_sequence<M...>,
                 std::index_sequence<F...>) {
  constexpr std::size_t n = sizeof...(M);
  const std::tuple<Escaped<std::remove_cvref_t<std::tuple_element_t<M, Tuple>>>...> escaped{
      {std::get<M>(args)}...};
  fmt::vformat_to(std::back_inserter(line.buffer()), format, fmt::make_format_args(std::get<M>(escaped)...));
  (write_field(line, std::get<n + F>(args)), ...);
}

template <class... A>
void write(Level level, std::string_view target, message_format<A...> format, A&&... args) {
  static_assert(fields_last<A...>(), "log fields must come after the message arguments");
  constexpr std::size_t n = message_arg_count<A...>();
  Line line(level, target);
  auto refs = std::forward_as_tuple(std::forward<A>(args)...);
  write_parts(line, static_cast<fmt::string_view>(format), refs, std::make_index_sequence<n>{}, std::make_index_sequence<sizeof...(A) - n>{});
  line.finish();
}

}  // namespace detail
}  // namespace platform::log

// Formats the wrapped value with its own formatter (and the options after the placeholder's colon) into
// a buffer of its own, then writes it escaped.
template <class T>
struct fmt::formatter<platform::log::detail::Escaped<T>> {
  fmt::formatter<T> inner;

  constexpr auto parse(fmt::format_parse_context& ctx) { return inner.parse(ctx); }

  auto format(const platform::log::detail::Escaped<T>& escaped, fmt::format_context& ctx) {
    fmt::memory_buffer text;
    fmt::format_context text_ctx(fmt::appender(text), ctx.args(), ctx.locale());
    inner.format(escaped.value, text_ctx);
    fmt::memory_buffer out;
    platform::log::detail::append_escaped(out, std::string_view(text.data(), text.size()),
                                          platform::log::detail::kValueLimit);
    return std::copy(out.begin(), out.end(), ctx.out());
  }
};

#define CALDRETH_LOG(level, target, ...)                                                   \
  do {                                                                                     \
    const ::std::string_view caldreth_log_target_{target};                                 \
    if (::platform::log::enabled(level, caldreth_log_target_)) {                           \
      using ::platform::log::field;                                                        \
      using ::platform::log::debug_field;                                                  \
      ::platform::log::detail::write(level, caldreth_log_target_, __VA_ARGS__);            \
    }                                                                                      \
  } while (false)

#define LOG_ERROR(target, ...) CALDRETH_LOG(::platform::log::Level::error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) CALDRETH_LOG(::platform::log::Level::warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) CALDRETH_LOG(::platform::log::Level::info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) CALDRETH_LOG(::platform::log::Level::debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) CALDRETH_LOG(::platform::log::Level::trace, target, __VA_ARGS__)
