#pragma once

// Reading a server-sent event stream (text/event-stream) from bytes that arrive in arbitrary
// pieces: a line or a multi-byte character cut by a chunk boundary is joined before it is read.
//
// The standard reading: lines end at CRLF, LF or CR (a CR at the end of one piece and an LF at the
// start of the next are one line end); each line is decoded as UTF-8 on its own, ill-formed bytes
// replaced by U+FFFD; a byte-order mark at the very start is dropped. A line beginning with a colon
// is a comment; otherwise the field name runs up to the first colon and the value follows, with one
// blank after the colon removed (a line without a colon is a field with an empty value). "data"
// lines of one event are joined with LF; "event" names its type, "id" the last event id. A blank
// line ends the event, which is dispatched when it holds data. "retry" and unknown fields are
// ignored: this reader never reconnects.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ServerSentEvent {
  std::string type = "message";  // the "event" field, "message" when none was given
  std::string data;              // the "data" lines joined with LF
  std::string last_event_id;     // the latest "id" field seen in the stream so far

  friend bool operator==(const ServerSentEvent&, const ServerSentEvent&) = default;
};

class EventStreamParser {
 public:
  // Reads the next piece of the stream and appends the events it completes to `out`.
  void feed(std::string_view bytes, std::vector<ServerSentEvent>& out);

  // The stream ended in full. Its last line counts even without a line end, and an event that
  // lacks only its closing blank line is still dispatched: nothing more can be added to it. Not
  // for a stream that broke off, where the event may be incomplete.
  [[nodiscard]] std::optional<ServerSentEvent> finish();

 private:
  void line_complete(std::vector<ServerSentEvent>& out);
  void field(std::string_view name, std::string_view value);
  std::optional<ServerSentEvent> dispatch();

  std::string line_;  // bytes of the line being read
  std::string data_;
  std::string type_;
  std::string last_event_id_;
  bool has_data_ = false;
  bool after_cr_ = false;  // the last byte was a CR: an LF right after it ends nothing more
  bool at_start_ = true;   // no line has been read yet (for the byte-order mark)
};

}  // namespace platform
