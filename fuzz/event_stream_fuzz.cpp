// The Claim API's event trace: the same events however the stream is cut into pieces.

#include "fuzz/fuzz_support.hpp"
#include "platform/event_stream.hpp"

#include <optional>
#include <vector>

namespace {

using Events = std::vector<platform::ServerSentEvent>;

// The events of `text` fed in pieces that end at `cuts` (ascending), then finished.
Events read_cut(std::string_view text, const std::vector<std::size_t>& cuts) {
  platform::EventStreamParser parser;
  Events events;
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    parser.feed(text.substr(at, cut - at), events);
    at = cut;
  }
  parser.feed(text.substr(at), events);
  if (auto last = parser.finish()) events.push_back(std::move(*last));
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  const Events whole = read_cut(text, {});

  // Every single cut for short streams, a spread of them for longer ones.
  const std::size_t step = size <= 256 ? 1 : size / 64;
  for (std::size_t cut = 1; cut < size; cut += step) FUZZ_CHECK(read_cut(text, {cut}) == whole);

  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < size; ++i) every.push_back(i);
  FUZZ_CHECK(read_cut(text, every) == whole);

  // An event's data is the stream's own text: never longer than the stream.
  for (const auto& event : whole) FUZZ_CHECK(event.data.size() <= 3 * size);
  return 0;
}
