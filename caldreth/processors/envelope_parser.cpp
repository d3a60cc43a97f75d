/*
 * Turns a message body into a span id and data envelope, giving up at the first check that fails.
 */
#include "caldreth/processors/envelope_parser.hpp"

#include "common/event_payload.hpp"

namespace caldreth {

std::optional<std::pair<std::string, common::DataEnvelope>> parse_quorix_program_indexer_envelope(
    std::string_view body) {
  auto event = common::read_generic_otel_event_payload(body);
  if (!event) return std::nullopt;
  // Covers both a missing key and a JSON null, and guards the dereference of attributes further
  // down.
  if (!event->attributes || event->attributes->is_null()) return std::nullopt;
  if (event->event_payload_publishing_source != common::EventPayloadPublishingSource::QuorixProgramIndexer) {
    return std::nullopt;
  }
  auto envelope = common::read_data_envelope(*event->attributes);
  if (!envelope) return std::nullopt;
  return std::pair{std::move(event->span_id), std::move(*envelope)};
}

}  // namespace caldreth
