/*
 * Turns pieces of a stream into events: feed cuts out lines, line_complete decodes and splits each
 * one, field collects the values, and dispatch emits them at a blank line. Unfinished lines and
 * events stay in the parser between calls, so one parser must get one stream's pieces in order.
 * finish comes last.
 */
#include "platform/event_stream.hpp"

#include "platform/utf8.hpp"

namespace platform {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

void EventStreamParser::feed(std::string_view bytes, std::vector<ServerSentEvent>& out) {
  std::size_t i = 0;
  // An empty piece leaves the flag set, as the LF that belongs to the CR may still follow.
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes.front() == '\n') i = 1;
  }
  while (i < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(i));
      return;
    }
    line_.append(bytes.substr(i, end - i));
    line_complete(out);
    i = end + 1;
    if (bytes[end] == '\r') {
      if (i == bytes.size()) {
        after_cr_ = true;
      } else if (bytes[i] == '\n') {
        ++i;
      }
    }
  }
}

std::optional<ServerSentEvent> EventStreamParser::finish() {
  std::vector<ServerSentEvent> out;
  if (!line_.empty()) line_complete(out);
  if (!out.empty()) return std::move(out.front());
  return dispatch();
}

void EventStreamParser::line_complete(std::vector<ServerSentEvent>& out) {
  std::string text = utf8_lossy(line_);
  line_.clear();
  std::string_view line = text;
  if (at_start_) {
    at_start_ = false;
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  }
  if (line.empty()) {
    if (auto event = dispatch()) out.push_back(std::move(*event));
    return;
  }
  if (line.front() == ':') return;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    field(line, {});
    return;
  }
  std::string_view value = line.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  field(line.substr(0, colon), value);
}

void EventStreamParser::field(std::string_view name, std::string_view value) {
  if (name == "data") {
    // Tests the flag, not data_: an empty data line followed by "x" must give a line feed and then
    // "x".
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (name == "event") {
    type_.assign(value);
  } else if (name == "id") {
    // An id holding NUL is ignored, as the standard says.
    if (value.find('\0') == std::string_view::npos) last_event_id_.assign(value);
  }
}

std::optional<ServerSentEvent> EventStreamParser::dispatch() {
  std::optional<ServerSentEvent> event;
  if (has_data_) {
    event.emplace();
    if (!type_.empty()) event->type = std::move(type_);
    event->data = std::move(data_);
    // Copied, not moved, because the id also applies to later events.
    event->last_event_id = last_event_id_;
  }
  // Cleared even when nothing was dispatched, so that a type without data does not pass to the
  // next event.
  data_.clear();
  type_.clear();
  has_data_ = false;
  return event;
}

}  // namespace platform
