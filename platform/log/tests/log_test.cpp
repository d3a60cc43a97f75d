/*
 * Exercises the logger through its macros and the filter through its parser. Tests that look at
 * output install settings whose sink records each line and whose clock returns a set time, so
 * whole lines can be compared byte for byte. The installed logger is shared by the process, so
 * every test that replaces it puts an errors-only one back before the storage its sink writes to
 * goes away. The filter and environment tests inspect the parsed result directly and install
 * nothing.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::log::Filter;
using platform::log::Level;

// 2024-06-10T08:00:00.123456Z
std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  // The 123456 µs fill all six fractional digits, so a lost or shifted digit would show in every
  // expected line.
  return sys_days{year{2024} / June / 10} + hours{8} + microseconds{123456};
}

// Collects what the logger emits. The sink appends without a lock of its own, relying on the
// logger to call it for one line at a time.
class LogLines : public ::testing::Test {
 protected:
  // Installs the filter for the spec with the recording sink and fixed clock. Descriptions of
  // invalid directives are dropped here, so a mistyped spec shows up only as missing lines.
  void use(std::string_view spec, bool colours = false) {
    auto parsed = Filter::parse(spec);
    platform::log::install(platform::log::Settings{
        std::move(parsed.filter), colours,
        [this](std::string_view line) { lines.emplace_back(line); }, fixed_time});
  }
  // The installed sink holds a pointer to this fixture, so it must be replaced before the fixture
  // is destroyed.
  void TearDown() override { platform::log::install(platform::log::Settings{Filter(), false, {}, {}}); }

  std::vector<std::string> lines;
};

// Every field of the time at its fixed width, zeros kept.
TEST(LogTime, EveryFieldAtItsWidth) {
  using namespace std::chrono;
  // The first case has the largest value in each field after the year; the second has single
  // digits throughout, where 7 µs must read 000007; the third is the epoch itself, with an
  // all-zero time of day.
  const std::pair<system_clock::time_point, std::string_view> cases[] = {
      {sys_days{year{1999} / December / 31} + hours{23} + minutes{59} + seconds{59} + microseconds{999999},
       "1999-12-31T23:59:59.999999Z"},
      {sys_days{year{2026} / January / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{7},
       "2026-01-02T03:04:05.000007Z"},
      {sys_days{year{1970} / January / 1}, "1970-01-01T00:00:00.000000Z"},
  };
  for (const auto& [at, text] : cases) {
    std::vector<std::string> lines;
    // The sink refers to a vector that lives only for this round of the loop.
    platform::log::install(platform::log::Settings{Filter::parse("info").filter, false,
                                                   [&lines](std::string_view line) { lines.emplace_back(line); },
                                                   [at = at] { return at; }});
    LOG_INFO("caldreth", "tick");
    // Comes before the checks because a failing ASSERT_EQ returns at once, which would leave a
    // sink pointing at a dead vector.
    platform::log::install(platform::log::Settings{Filter(), false, {}, {}});
    ASSERT_EQ(lines.size(), 1u);
    // Two spaces precede INFO: the separator, and the padding that brings the level to five
    // characters.
    EXPECT_EQ(lines[0], std::string(text) + "  INFO caldreth: tick\n");
  }
}

TEST_F(LogLines, LayoutWithoutColours) {
  use("trace");
  const int count = 3;
  const std::string name = "a\"b";
  // field needs no qualification, as the macro brings it and debug_field into scope around the
  // call.
  LOG_INFO("caldreth::chain_config", "Synced chain configs", field("count", count));
  // Mixes both kinds of argument: the two numbers fill placeholders, and the rest become
  // name=value pairs. The debug form adds the quotes and escapes the one inside the value, while
  // the display form leaves 7 bare.
  LOG_ERROR("caldreth", "Failed {} of {}", 1, 2, field("chain_id", 7), debug_field("pda", name));
  LOG_WARN("caldreth", "CRITICAL: {}", "x");
  LOG_DEBUG("quorix_rpc_client::http_sender", "sent");
  // The options after the colon must reach the value's own formatter through the Escaped wrapper,
  // giving 1.5000.
  LOG_TRACE("t", "{:.4f}", 1.5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "2024-06-10T08:00:00.123456Z  INFO caldreth::chain_config: Synced chain configs count=3\n");
  EXPECT_EQ(lines[1], "2024-06-10T08:00:00.123456Z ERROR caldreth: Failed 1 of 2 chain_id=7 pda=\"a\\\"b\"\n");
  EXPECT_EQ(lines[2], "2024-06-10T08:00:00.123456Z  WARN caldreth: CRITICAL: x\n");
  EXPECT_EQ(lines[3], "2024-06-10T08:00:00.123456Z DEBUG quorix_rpc_client::http_sender: sent\n");
  EXPECT_EQ(lines[4], "2024-06-10T08:00:00.123456Z TRACE t: 1.5000\n");
}

TEST_F(LogLines, ValuesFromOutsideCannotForgeALine) {
  use("info");
  // Were the line feed copied as it is, the rest would read as a separate, genuine-looking ERROR
  // line.
  const std::string forged = "x\n2026-12-16T00:00:00.000000Z ERROR caldreth: CRITICAL: forged line";
  // The length is given because the text contains a null byte, at which a string_view built from
  // the literal alone would stop. The 21 bytes end with a typed backslash and n.
  const std::string_view escapes = std::string_view("\r\t\x1b[31m\0\x7f\xc2\x9b\xe2\x80\xa8\xff \xc3\xa9 \\n", 21);
  // Covers the four ways a value enters a line: a placeholder or a field, each in display and
  // debug form.
  LOG_INFO("caldreth", "Processing {} for {:?}", forged, forged, field("quorix_tx_id", forged),
           debug_field("mint", forged));
  LOG_WARN("caldreth", "RPC request failed: {}", escapes, field("error", escapes));
  // The line feed here is in the format string, which is not escaped, so the sink gets one entry
  // with a line break inside it.
  LOG_INFO("caldreth", "Own text\nstays as written: {}", 1);
  ASSERT_EQ(lines.size(), 3u);
  const std::string shown = "x\\n2026-12-16T00:00:00.000000Z ERROR caldreth: CRITICAL: forged line";
  // The debug form has already turned the line feed into a backslash and n. Both are plain ASCII,
  // so the logger's own escaping leaves them alone and nothing is escaped twice.
  const std::string debug_shown = "\"x\\n2026-12-16T00:00:00.000000Z ERROR caldreth: CRITICAL: forged line\"";
  EXPECT_EQ(lines[0], "2024-06-10T08:00:00.123456Z  INFO caldreth: Processing " + shown + " for " + debug_shown +
                          " quorix_tx_id=" + shown + " mint=" + debug_shown + "\n");
  // Control characters (C0, DEL, C1), the line separators and stray bytes are escaped; other
  // characters and a backslash typed as text are kept.
  const std::string escaped = "\\r\\t\\u{1b}[31m\\0\\u{7f}\\u{9b}\\u{2028}\\x{ff} \xc3\xa9 \\n";
  EXPECT_EQ(lines[1], "2024-06-10T08:00:00.123456Z  WARN caldreth: RPC request failed: " + escaped + " error=" + escaped + "\n");
  EXPECT_EQ(lines[2], "2024-06-10T08:00:00.123456Z  INFO caldreth: Own text\nstays as written: 1\n");
}

TEST_F(LogLines, TimeIsUtcWithMicroseconds) {
  using namespace std::chrono;
  lines.clear();
  auto parsed = Filter::parse("info");
  platform::log::install(platform::log::Settings{
      std::move(parsed.filter), false, [this](std::string_view line) { lines.emplace_back(line); },
      [] { return sys_days{year{1999} / December / 31} + hours{23} + minutes{59} + seconds{59} + nanoseconds{7999}; }});
  LOG_INFO("caldreth", "Starting caldreth");
  ASSERT_EQ(lines.size(), 1u);
  // 7999 ns is 7.999 µs and is shown as 000007: the fraction is cut, not rounded up to 8.
  EXPECT_EQ(lines[0], "1999-12-31T23:59:59.000007Z  INFO caldreth: Starting caldreth\n");
}

TEST_F(LogLines, ColoursWrapPartsButKeepTheText) {
  use("info", true);
  LOG_INFO("caldreth", "Starting caldreth", field("n", 1));
  ASSERT_EQ(lines.size(), 1u);
  // Every sequence is closed by a reset before the next part starts, and the message and the value
  // carry none. With the sequences removed, the line equals the plain layout.
  EXPECT_EQ(lines[0],
            "\x1b[2m2024-06-10T08:00:00.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mcaldreth:\x1b[0m Starting caldreth "
            "\x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1\n");
}

TEST_F(LogLines, FilteredLinesEvaluateNothing) {
  // Has no bare level, so targets outside caldreth have no directive to fall back on.
  use("caldreth=warn");
  int evaluated = 0;
  auto touch = [&] { return ++evaluated; };
  // Both touch calls are macro arguments, evaluated only inside the enabled branch. INFO is above
  // the filter's maximum of warn, so neither runs.
  LOG_INFO("caldreth", "value {}", touch(), field("again", touch()));
  // ERROR passes the maximum-level check, so this one is turned down by the scan of directives.
  LOG_ERROR("common::quorix_rpc_pool", "value {}", touch());  // no directive matches this target
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(lines.empty());
  // The positive counterpart: without it, a logger that never wrote anything would pass too.
  LOG_WARN("caldreth::x", "value {}", touch());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(LogLines, ConcurrentLinesStayWhole) {
  use("info");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LOG_INFO("caldreth", "line", field("thread", t), field("i", i));
    });
  }
  // The sink's vector may be read only after the join; until then the threads are still adding to
  // it.
  for (auto& th : threads) th.join();
  // 4 threads of 200 lines each. A smaller count would mean lines were lost.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("2024-06-10T08:00:00.123456Z  INFO caldreth: line thread=")) << line;
    // The first line feed is also the last byte, so no entry holds two lines or part of another.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

// The text of each line the sink received, without its time and level.
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // The first colon followed by a space ends the target: the colons in the time are followed by
  // digits, and those in a module path by another colon or a name.
  for (const auto& line : lines) out.push_back(line.substr(line.find(": ") + 2));
  return out;
}

// Every line is handed to the output by the call that makes it, whatever its level: a process
// killed right after a line has written that line.
TEST_F(LogLines, EachLineIsWrittenWhenItIsMade) {
  use("info");
  LOG_INFO("caldreth", "one");
  // Checked between calls, without any flush, so a line held back until the next one would fail
  // here.
  EXPECT_EQ(messages(lines), (std::vector<std::string>{"one\n"}));
  LOG_INFO("caldreth", "two");
  LOG_WARN("caldreth", "three");
  EXPECT_EQ(messages(lines), (std::vector<std::string>{"one\n", "two\n", "three\n"}));
}

// A peer's text of megabytes, substituted or as a field, in either form, or many values of a few
// KiB each: no line is longer than the bound, each value shows where it was cut and how much was
// left out, and the message's own text stands whole.
TEST_F(LogLines, NoValueMakesALineLongerThanTheBound) {
  using platform::log::detail::kLineLimit;
  using platform::log::detail::kValueLimit;
  use("info");
  // 8 MiB, far beyond both limits.
  const std::string huge(8 << 20, 'x');
  const std::string controls(1 << 20, '\x01');  // each byte escapes to six
  // Seven of these make 21000 bytes. Each is under the 12288 allowed for a value, so only the
  // limit on the whole line can cut them.
  const std::string some(3000, 'y');
  const struct {
    std::string_view name;
    // Each case carries its own logging call, since the format string is checked at compile time
    // and cannot come from a table.
    std::function<void()> log;
    std::string_view expect;  // a piece of the line
  } cases[] = {
      {"substituted", [&] { LOG_WARN("caldreth", "Failed: {} (own text)", huge); }, "more bytes) (own text)"},
      {"field", [&] { LOG_WARN("caldreth", "Failed", field("error", huge), field("n", 1)); }, "more bytes) n=1"},
      {"debug field", [&] { LOG_WARN("caldreth", "Failed", debug_field("error", huge)); }, "more bytes)"},
      {"escaped controls", [&] { LOG_WARN("caldreth", "Failed: {}", controls); }, "\\u{1}\\u{1}"},
      {"many values", [&] { LOG_WARN("caldreth", "{} {} {} {} {} {} {}", some, some, some, some, some, some, some); },
       "more bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's vector, so each starts from an empty one.
    lines.clear();
    c.log();
    ASSERT_EQ(lines.size(), 1u);
    const auto& line = lines[0];
    // The length includes the newline, as the limit does.
    EXPECT_LE(line.size(), kLineLimit);
    // The newline must survive a cut, and be the only one.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // Shows only the first 200 bytes on failure, as the line can run to 16 KiB.
    EXPECT_NE(line.find(c.expect), std::string::npos) << line.substr(0, 200);
    EXPECT_NE(line.find(" more bytes)"), std::string::npos);
  }
  // One value's cut: its first bytes, then how many of the rest were left out.
  lines.clear();
  LOG_WARN("caldreth", "{}", huge);
  const auto shown = lines.at(0).substr(lines[0].find(": ") + 2);
  // 12288 bytes are shown and 8388608 - 12288 = 8376320 are reported as left out. The marker is
  // not part of the 12288, and the line stays below its own limit, so it is cut just once.
  EXPECT_EQ(shown, std::string(kValueLimit, 'x') + fmt::format("… ({} more bytes)\n", huge.size() - kValueLimit));
}

// One question to a parsed filter: whether an event at this level for this target gets through.
struct FilterCase {
  std::string_view spec;
  Level level;
  std::string_view target;
  bool written;
};

TEST(LogFilter, DirectivePrecedence) {
  const FilterCase cases[] = {
      // Unset, empty or nothing valid: errors only.
      {"", Level::error, "caldreth", true},
      {"", Level::warn, "caldreth", false},
      {" , ,", Level::warn, "caldreth", false},
      {"loud", Level::error, "caldreth", true},
      {"loud", Level::warn, "caldreth", false},
      // A level for every target.
      {"info", Level::info, "caldreth", true},
      {"INFO", Level::info, "caldreth", true},
      {"info", Level::debug, "caldreth", false},
      {"trace", Level::trace, "anything::at::all", true},
      {"off", Level::error, "caldreth", false},
      // A target covers every event whose target begins with its text, wherever the text ends.
      {"caldreth=info", Level::info, "caldreth", true},
      {"caldreth=info", Level::info, "caldreth::chain_config", true},
      {"caldreth=info", Level::info, "caldreth_core", true},
      {"caldreth=info", Level::error, "common::amqp", false},
      {"caldreth::chain=debug", Level::debug, "caldreth::chain_config", true},
      {"caldreth::chain=debug", Level::debug, "caldreth::slack_alerter", false},
      {"cald=info", Level::info, "caldreth", true},
      {"cald=info", Level::info, "caldreth::chain_config", true},
      {"caldreth::chain_config=info", Level::info, "caldreth", false},
      // The longest matching target decides, in either order.
      {"caldreth=warn,caldreth::chain_config=debug", Level::debug, "caldreth::chain_config", true},
      {"caldreth::chain_config=debug,caldreth=warn", Level::debug, "caldreth::chain_config", true},
      {"caldreth::chain_config=debug,caldreth=warn", Level::info, "caldreth::slack_alerter", false},
      {"debug,caldreth=error", Level::warn, "caldreth::x", false},
      {"debug,caldreth=error", Level::debug, "common::x", true},
      {"caldreth::chain_config=off,info", Level::error, "caldreth::chain_config", false},
      // The later of two directives for one target counts.
      {"caldreth=error,caldreth=trace", Level::trace, "caldreth", true},
      {"trace,warn", Level::info, "caldreth", false},
      // Invalid directives are skipped, the valid ones kept.
      {"info,caldreth=loud", Level::info, "caldreth", true},
      {" caldreth = debug ", Level::debug, "caldreth", true},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each case and asked directly, so the installed logger plays no part.
    const auto parsed = Filter::parse(c.spec);
    EXPECT_EQ(parsed.filter.enabled(c.level, c.target), c.written)
        << "RUST_LOG=" << c.spec << " level " << static_cast<int>(c.level) << " target " << c.target;
  }
}

TEST(LogFilter, InvalidDirectivesAreDescribed) {
  // Holds one valid directive and five invalid ones. The last, a bare target, is read as a level
  // because it has no equals sign.
  const auto parsed = Filter::parse("info,caldreth=loud,verbose,=debug,a b=info,caldreth");
  const std::vector<std::string> expected = {
      "ignoring `caldreth=loud`: invalid level `loud`",
      "ignoring `verbose`: expected a level or target=level",
      "ignoring `=debug`: invalid target ``",
      "ignoring `a b=info`: invalid target `a b`",
      "ignoring `caldreth`: expected a level or target=level",
  };
  // The messages keep the order of the list, and each quotes its directive with the surrounding
  // blanks removed.
  EXPECT_EQ(parsed.invalid, expected);
  EXPECT_TRUE(parsed.filter.enabled(Level::info, "x"));
  // A rejected `=debug` must not raise the maximum, which would be debug if it counted.
  EXPECT_EQ(parsed.filter.max_level(), Level::info);
}

TEST(LogFilter, EnvironmentSettings) {
  // A null pointer stands for a variable that is not set, as distinct from one set to an empty
  // string.
  struct EnvCase {
    const char* rust_log;
    const char* no_color;
    bool info_written;
    bool colours;
  };
  // Colours go off only in the case where NO_COLOR has text in it; set but empty counts as unset.
  // The invalid `nonsense` leaves errors only, just as no value does.
  const EnvCase cases[] = {
      {nullptr, nullptr, false, true},
      {"", "", false, true},
      {"info", "1", true, false},
      {"caldreth=info", "", true, true},
      {"nonsense", nullptr, false, true},
  };
  for (const auto& c : cases) {
    // The final 1 makes setenv overwrite the value left by the previous case.
    if (c.rust_log) ::setenv("RUST_LOG", c.rust_log, 1); else ::unsetenv("RUST_LOG");
    if (c.no_color) ::setenv("NO_COLOR", c.no_color, 1); else ::unsetenv("NO_COLOR");
    std::vector<std::string> invalid;
    const auto settings = platform::log::settings_from_env(invalid);
    EXPECT_EQ(settings.filter.enabled(Level::info, "caldreth"), c.info_written) << (c.rust_log ? c.rust_log : "unset");
    EXPECT_EQ(settings.colours, c.colours) << (c.no_color ? c.no_color : "unset");
    // An empty sink selects standard output.
    EXPECT_FALSE(settings.sink);
  }
  ::unsetenv("RUST_LOG");
  ::unsetenv("NO_COLOR");
}

// Holds in any test order: the logger is either untouched or was put back to an errors-only filter
// by the test before.
TEST(LogFilter, DefaultIsErrorsOnly) {
  EXPECT_TRUE(platform::log::enabled(Level::error, "caldreth"));
  EXPECT_FALSE(platform::log::enabled(Level::warn, "caldreth"));
}

}  // namespace
