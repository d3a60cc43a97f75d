// The Claim API's event trace: the same lines however the stream is cut into pieces.

#include "fuzz/fuzz_support.hpp"
#include "platform/http/event_stream.hpp"

#include <optional>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// The lines of `text` fed in pieces that end at `cuts` (ascending), then finished.
Lines read_cut(std::string_view text, const std::vector<std::size_t>& cuts) {
  platform::http::EventStreamLines reader;
  Lines lines;
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    reader.feed(text.substr(at, cut - at), lines);
    at = cut;
  }
  reader.feed(text.substr(at), lines);
  if (auto last = reader.finish()) lines.push_back(std::move(*last));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  const Lines whole = read_cut(text, {});

  // Every single cut for short streams, a spread of them for longer ones.
  const std::size_t step = size <= 256 ? 1 : size / 64;
  for (std::size_t cut = 1; cut < size; cut += step) FUZZ_CHECK(read_cut(text, {cut}) == whole);

  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < size; ++i) every.push_back(i);
  FUZZ_CHECK(read_cut(text, every) == whole);

  // No line holds a line end, and a line is never longer than the text it came from (each
  // ill-formed byte becomes the three bytes of U+FFFD).
  std::size_t total = 0;
  for (const auto& line : whole) {
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    total += line.size();
  }
  FUZZ_CHECK(total <= 3 * size);
  return 0;
}
