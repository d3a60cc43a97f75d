#pragma once

// The lines of a server-sent event stream (text/event-stream) read from bytes that arrive in
// arbitrary pieces: a line or a multi-byte character cut by a chunk boundary is joined before it is
// handed on, so how the transport cuts the stream never changes what is read.
//
// A line ends at CRLF, LF or CR, whichever piece the end falls in (a CR at the end of one piece
// and an LF at the start of the next are one line end). Each line is decoded as UTF-8 on its own,
// ill-formed bytes replaced by U+FFFD; a byte-order mark at the very start is dropped. Lines are
// handed on one by one, blank ones included: what a line means (a field, a comment, the end of an
// event) is the reader's business.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

class EventStreamLines {
 public:
  // Reads the next piece of the stream and appends the lines it completes to `out`.
  void feed(std::string_view bytes, std::vector<std::string>& out);

  // The stream ended in full: its last line counts even without a line end, when it is not
  // empty. Not for a stream that broke off, where the last line may be cut short.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  void line_complete(std::vector<std::string>& out);

  std::string line_;       // bytes of the line being read
  bool after_cr_ = false;  // the last byte was a CR: an LF right after it ends nothing more
  bool at_start_ = true;   // no line has been read yet (for the byte-order mark)
};

}  // namespace platform::http
