/*
 * Checks that a byte stream is cut into the same lines however its bytes are split between feeds.
 * The tests go through one helper that builds a fresh reader per call, so a partial line, a CR
 * whose LF may follow or half a character carries over between the pieces of one case but not into
 * the next case. Tables pin the line rules on whole streams and on hand-picked splits, a sweep
 * tries every cut of one stream, and the last table covers what ending the stream adds.
 */
#include "platform/http/event_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::http::EventStreamLines;
using Lines = std::vector<std::string>;

// Feeds the pieces in order, then ends the stream in full when `finished`.
Lines read(const std::vector<std::string>& pieces, bool finished = false) {
  EventStreamLines reader;
  Lines out;
  for (const auto& piece : pieces) reader.feed(piece, out);
  if (finished) {
    // An unterminated tail stays in the reader until finish() hands it over; with nothing pending,
    // no line is added.
    if (auto last = reader.finish()) out.push_back(std::move(*last));
  }
  return out;
}

// Brackets keep empty pieces visible in a failure message: "", "ab", "c" prints as [][ab][c].
std::string describe(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += "[" + p + "]";
  return out;
}

TEST(EventStreamLines, LinesEndAtCrlfLfOrCr) {
  const struct {
    std::string_view name;
    std::string stream;
    Lines lines;
  } cases[] = {
      {"LF", "data: a\n\ndata: b\n", {"data: a", "", "data: b"}},
      {"CRLF", "data: a\r\n\r\ndata: b\r\n", {"data: a", "", "data: b"}},
      {"CR", "data: a\r\rdata: b\r", {"data: a", "", "data: b"}},
      {"mixed", "data: a\r\n\rdata: b\n\r\n", {"data: a", "", "data: b", ""}},
      {"every line is handed on as it is", ": hi\nevent: x\ndata:x\nid: 1\n", {": hi", "event: x", "data:x", "id: 1"}},
      {"a byte-order mark at the start is dropped", "\xEF\xBB\xBF" "data: a\n", {"data: a"}},
      {"a later byte-order mark is not", "data: a\n\xEF\xBB\xBF" "data: b\n", {"data: a", "\xEF\xBB\xBF" "data: b"}},
      {"bad bytes become U+FFFD", "data: \xFFz\n", {"data: \xEF\xBF\xBDz"}},
      {"a line without its end waits", "data: a\ndata: b", {"data: a"}},
  };
  // In the mixed case CRLF ends "data: a", the lone CR ends an empty line, LF ends "data: b" and
  // the last CRLF ends another empty line.
  for (const auto& c : cases) EXPECT_EQ(read({c.stream}), c.lines) << c.name;
}

TEST(EventStreamLines, AwkwardSplitsGiveWhatTheWholeStreamGives) {
  const struct {
    std::string_view name;
    std::vector<std::string> pieces;
    Lines lines;
  } cases[] = {
      {"inside the prefix", {"da", "ta: a\n"}, {"data: a"}},
      {"between colon and blank", {"data:", " a\n"}, {"data: a"}},
      {"inside the JSON payload", {"data: {\"is_trace_", "terminating\":true}\n"},
       {"data: {\"is_trace_terminating\":true}"}},
      {"between CR and LF", {"data: a\r", "\n\r", "\ndata: b\r\n"}, {"data: a", "", "data: b"}},
      {"a CR ends one piece, the next starts a line", {"data: a\r", "data: b\r"}, {"data: a", "data: b"}},
      {"inside a two-byte character", {"data: \xC3", "\xA9\n"}, {"data: \xC3\xA9"}},
      {"inside a four-byte character, byte by byte", {"data: \xF0", "\x9F", "\x98", "\x80\n"},
       {"data: \xF0\x9F\x98\x80"}},
      {"inside the byte-order mark", {"\xEF", "\xBB\xBF" "data: a\n"}, {"data: a"}},
      {"empty pieces between", {"data: a", "", "\n", "", "\n"}, {"data: a", ""}},
  };
  // An LF that opens a piece belongs to the CR that closed the piece before; counting it
  // separately would add a blank line after "data: a".
  for (const auto& c : cases) EXPECT_EQ(read(c.pieces), c.lines) << c.name;
}

TEST(EventStreamLines, EverySplitOfAStreamInTwoOrThreeReadsTheSame) {
  const std::string stream =
      "\xEF\xBB\xBF: keep-alive\r\n"
      "event: trace\r\n"
      "data: {\"is_trace_terminating\":false,\"error\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}\r\r"
      "id: 9\n"
      "data: {\"is_trace_terminating\":true}\n\n";
  const Lines whole = read({stream});
  const Lines expected = {": keep-alive",
                          "event: trace",
                          "data: {\"is_trace_terminating\":false,\"error\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}",
                          "",
                          "id: 9",
                          "data: {\"is_trace_terminating\":true}",
                          ""};
  // Pins the baseline to literal lines, since the sweep below compares only with `whole`.
  ASSERT_EQ(whole, expected);
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    // Starting b at a allows empty pieces, so two-piece and uncut reads are covered too: n bytes
    // give (n+1)(n+2)/2 splits.
    for (std::size_t b = a; b <= stream.size(); ++b) {
      const std::vector<std::string> pieces{stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)};
      ASSERT_EQ(read(pieces), whole) << describe(pieces);
    }
  }
}

TEST(EventStreamLines, AStreamEndedInFullKeepsItsLastLine) {
  const struct {
    std::string_view name;
    std::string stream;
    Lines lines;
  } cases[] = {
      {"last line without a line end", "data: a\ndata: b", {"data: a", "data: b"}},
      {"nothing pending", "data: a\n", {"data: a"}},
      {"a CR at the very end", "data: a\r", {"data: a"}},
      {"only a byte-order mark", "\xEF\xBB\xBF", {}},
      {"empty stream", "", {}},
  };
  // A final CR has already ended its line, so finishing must not add an empty one.
  for (const auto& c : cases) EXPECT_EQ(read({c.stream}, true), c.lines) << c.name;
}

}  // namespace
