/*
 * Checks a parser that turns the bytes of a server-sent event stream into events, whatever pieces
 * the bytes arrive in. The tests go through one helper that feeds the pieces to a new parser and
 * collects what it emits, so nothing carries over between cases. Fixed tables cover the field
 * rules, awkward cuts and the end of the stream, and one test tries each way to cut a sample
 * stream into three.
 */
#include "platform/event_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::EventStreamParser;
using platform::ServerSentEvent;

// Data comes first here because most cases set nothing else; the struct itself takes type, data,
// id.
ServerSentEvent event(std::string data, std::string type = "message", std::string id = {}) {
  return ServerSentEvent{std::move(type), std::move(data), std::move(id)};
}

// Feeds the pieces in order, then ends the stream in full when `finished`.
std::vector<ServerSentEvent> read(const std::vector<std::string>& pieces, bool finished = false) {
  EventStreamParser parser;
  std::vector<ServerSentEvent> out;
  for (const auto& piece : pieces) parser.feed(piece, out);
  if (finished) {
    // Without this call an event still lacking its blank line stays in the parser and is not
    // returned.
    if (auto last = parser.finish()) out.push_back(std::move(*last));
  }
  return out;
}

// Brackets show where the cuts fell, and an empty piece appears as [].
std::string describe(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += "[" + p + "]";
  return out;
}

TEST(EventStreamParser, ReadsFieldsAsTheStandardSays) {
  // The id outlives its event while the type falls back to "message", hence "7" on the second
  // event of that case. Two bare data lines are two empty values joined by one LF. The NUL case
  // passes its length, 15 + 8 + 9 = 32 bytes, because a string built from the bare literal would
  // end at the NUL. The byte-order mark is a literal of its own since \xBF would otherwise take
  // the "da" of "data" as further hex digits.
  const struct {
    std::string_view name;
    std::string stream;
    std::vector<ServerSentEvent> events;
  } cases[] = {
      {"one event", "data: {\"a\":1}\n\n", {event("{\"a\":1}")}},
      {"two data lines joined with LF", "data: {\"a\":\ndata: 1}\n\n", {event("{\"a\":\n1}")}},
      {"no blank after the colon", "data:x\n\n", {event("x")}},
      {"only one blank is removed", "data:  x\n\n", {event(" x")}},
      {"CRLF line ends", "data: a\r\n\r\ndata: b\r\n\r\n", {event("a"), event("b")}},
      {"CR line ends", "data: a\r\rdata: b\r\r", {event("a"), event("b")}},
      {"mixed line ends", "data: a\r\n\rdata: b\n\r\n", {event("a"), event("b")}},
      {"comments and unknown fields are skipped", ": hi\nretry: 10\nfoo: bar\ndata: a\n\n", {event("a")}},
      {"event type and id", "event: trace\nid: 7\ndata: a\n\ndata: b\n\n",
       {event("a", "trace", "7"), event("b", "message", "7")}},
      {"an id with NUL is ignored", std::string("id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n", 32),
       {event("a", "message", "1"), event("b", "message", "1")}},
      {"a field without a colon", "data\ndata\n\n", {event("\n")}},
      {"an empty data line still makes an event", "data:\n\n", {event("")}},
      {"blank lines without data dispatch nothing", "\n\n\nevent: x\n\n", {}},
      {"several events in one piece", "data: 1\n\ndata: 2\n\ndata: 3\n\n", {event("1"), event("2"), event("3")}},
      {"a byte-order mark at the start is dropped", "\xEF\xBB\xBF" "data: a\n\n", {event("a")}},
      {"a later byte-order mark is not", "data: a\n\n\xEF\xBB\xBF" "data: b\n\n", {event("a")}},
      {"bad bytes become U+FFFD", "data: \xFFz\n\n", {event("\xEF\xBF\xBDz")}},
      {"an unfinished event waits for its blank line", "data: a\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read({c.stream}), c.events) << c.name;
}

TEST(EventStreamParser, AwkwardSplitsGiveWhatTheWholeStreamGives) {
  // The stream is not finished here, so each event must come out of the pieces alone. After "data:
  // a\r" a second "\r" is already the blank line, and the event may not wait to see whether an LF
  // follows.
  const struct {
    std::string_view name;
    std::vector<std::string> pieces;
    std::vector<ServerSentEvent> events;
  } cases[] = {
      {"inside the field name", {"da", "ta: a\n\n"}, {event("a")}},
      {"between colon and blank", {"data:", " a\n\n"}, {event("a")}},
      {"inside the JSON payload", {"data: {\"is_trace_", "terminating\":true}\n\n"},
       {event("{\"is_trace_terminating\":true}")}},
      {"between CR and LF", {"data: a\r", "\n\r", "\ndata: b\r\n\r\n"}, {event("a"), event("b")}},
      {"a CR ends one piece, the next starts a line", {"data: a\r", "\r"}, {event("a")}},
      {"between the line end and the blank line", {"data: a\n", "\n"}, {event("a")}},
      {"inside a two-byte character", {"data: \xC3", "\xA9\n\n"}, {event("\xC3\xA9")}},
      {"inside a four-byte character, byte by byte", {"data: \xF0", "\x9F", "\x98", "\x80\n\n"},
       {event("\xF0\x9F\x98\x80")}},
      {"inside the byte-order mark", {"\xEF", "\xBB\xBF" "data: a\n\n"}, {event("a")}},
      {"empty pieces between", {"data: a", "", "\n", "", "\n"}, {event("a")}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.pieces), c.events) << c.name;
}

TEST(EventStreamParser, EverySplitOfAStreamInTwoOrThreeReadsTheSame) {
  const std::string stream =
      "\xEF\xBB\xBF: keep-alive\r\n"
      "event: trace\r\n"
      "data: {\"is_trace_terminating\":false,\r\n"
      "data: \"error\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}\r\r"
      "id: 9\n"
      "data:{\"is_trace_terminating\":true}\n\n";
  const std::vector<ServerSentEvent> whole = read({stream});
  ASSERT_EQ(whole.size(), 2u);
  // The first CR of "\r\r" ends the data line and the second is the blank line. The id comes only
  // after that, so this event has none.
  EXPECT_EQ(whole[0], event("{\"is_trace_terminating\":false,\n\"error\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}", "trace"));
  EXPECT_EQ(whole[1], event("{\"is_trace_terminating\":true}", "message", "9"));
  // Both bounds include the stream's size and b may equal a, so empty pieces at the start, middle
  // and end are covered too. Two bytes would give six cuts: (0,0), (0,1), (0,2), (1,1), (1,2) and
  // (2,2).
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    for (std::size_t b = a; b <= stream.size(); ++b) {
      const std::vector<std::string> pieces{stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)};
      // Stops at the first cut that differs instead of reporting each one after it.
      ASSERT_EQ(read(pieces), whole) << describe(pieces);
    }
  }
}

TEST(EventStreamParser, AStreamEndedInFullKeepsItsLastEvent) {
  // The standard discards an event cut off by the end of the stream; finish() hands it over, even
  // when its last line has no line end. It still needs a data line, so "event: x" alone gives
  // nothing, and an event already dispatched is not repeated.
  const struct {
    std::string_view name;
    std::string stream;
    std::vector<ServerSentEvent> events;
  } cases[] = {
      {"closing blank line missing", "data: a\n", {event("a")}},
      {"last line without a line end", "data: a\n\ndata: b", {event("a"), event("b")}},
      {"two lines of the last event", "data: a\ndata: b\n", {event("a\nb")}},
      {"nothing pending", "data: a\n\n", {event("a")}},
      {"a field but no data", "event: x\n", {}},
      {"empty stream", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read({c.stream}, true), c.events) << c.name;
}

}  // namespace
