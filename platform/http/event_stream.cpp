#include "platform/http/event_stream.hpp"

#include "platform/utf8.hpp"

namespace platform::http {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

void EventStreamLines::feed(std::string_view bytes, std::vector<std::string>& out) {
  std::size_t i = 0;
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

std::optional<std::string> EventStreamLines::finish() {
  if (line_.empty()) return std::nullopt;
  std::vector<std::string> out;
  line_complete(out);
  if (out.front().empty()) return std::nullopt;  // only a byte-order mark was pending
  return std::move(out.front());
}

void EventStreamLines::line_complete(std::vector<std::string>& out) {
  std::string text = utf8_lossy(line_);
  line_.clear();
  if (at_start_) {
    at_start_ = false;
    if (std::string_view(text).starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  }
  out.push_back(std::move(text));
}

}  // namespace platform::http
