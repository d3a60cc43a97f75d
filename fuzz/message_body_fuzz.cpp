// Consumed message bodies: the event and the program indexer's envelope inside it. An envelope is
// only found in an event that reads, with its own span id; reading holds a bounded multiple of the
// body.

#include "caldreth/processors/envelope_parser.hpp"
#include "common/event_payload.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::text_of(data, size);
  testing::HeapPeak peak;
  const auto event = common::read_generic_otel_event_payload(body);
  const auto envelope = caldreth::parse_quorix_program_indexer_envelope(body);
  FUZZ_CHECK_HEAP(peak, size, 48, 256 * 1024);
  if (envelope) {
    FUZZ_CHECK(event.has_value());
    FUZZ_CHECK(event->event_payload_publishing_source == common::EventPayloadPublishingSource::QuorixProgramIndexer);
    FUZZ_CHECK(event->span_id == envelope->first);
    FUZZ_CHECK(event->attributes && common::read_data_envelope(*event->attributes) == envelope->second);
  }
  return 0;
}
