#pragma once

#include "platform/json/fwd.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Which producer of the bridge's event pipeline published an event.
enum class EventPayloadPublishingSource : std::uint8_t {
  IntentEngine = 0,
  DepositIndexer = 1,
  QuorixProgramIndexer = 2,  // the only source this service processes
};

// "IntentEngine", "DepositIndexer" or "QuorixProgramIndexer".
std::string_view variant_name(EventPayloadPublishingSource source) noexcept;

// One consumed message: an event in the shape of a trace span. Only the source, the span id and
// the attributes are used; the other fields are read (and checked) all the same.
struct GenericOtelEventPayload {
  EventPayloadPublishingSource event_payload_publishing_source = EventPayloadPublishingSource::IntentEngine;
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::uint64_t started_at_ms = 0;
  std::uint64_t ended_at_ms = 0;
  std::string name;
  std::optional<std::string> error;
  bool is_trace_terminating = false;
  // Free-form; for the program indexer a DataEnvelope (see "common/data_envelope.hpp").
  std::optional<boost::json::value> attributes;

  bool operator==(const GenericOtelEventPayload&) const = default;
};

// The deepest nesting of arrays and objects accepted in a message, the event itself being the
// first level.
inline constexpr std::size_t event_payload_max_depth = 127;

// Reads a whole message body: exactly one JSON value with only whitespace around it (no byte-order
// mark), as an object by key or as an array of the nine fields in order. A field of the event
// written twice, a required field missing, a value of the wrong kind or an integer out of range
// fails.
platform::json::Result<GenericOtelEventPayload> read_generic_otel_event_payload(std::string_view text);

}  // namespace common
