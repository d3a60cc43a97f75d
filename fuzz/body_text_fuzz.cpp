// Response bodies as text: whatever the bytes and the declared charset, the result is UTF-8.

#include "fuzz/fuzz_support.hpp"
#include "platform/http/text.hpp"
#include "platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first line is the content type (none when the input has no line feed), the rest the body.
  const auto text = fuzz::text_of(data, size);
  const auto newline = text.find('\n');
  std::optional<std::string_view> content_type;
  std::string_view body = text;
  if (newline != std::string_view::npos) {
    content_type = text.substr(0, newline);
    body = text.substr(newline + 1);
  }
  testing::HeapPeak peak;
  const std::string decoded = platform::http::body_text(body, content_type);
  FUZZ_CHECK(platform::utf8_lossy(decoded) == decoded);
  // U+FFFD (3 bytes) for each undecodable byte at most, or a UTF-16 unit becoming 3 bytes.
  FUZZ_CHECK(decoded.size() <= 3 * body.size());
  FUZZ_CHECK_HEAP(peak, body.size(), 8, 64 * 1024);
  return 0;
}
