#include "common/event_payload.hpp"

#include "platform/json/json.hpp"
#include "platform/json/parse.hpp"

#include <array>
#include <tuple>

namespace common {
namespace {

constexpr std::array<std::string_view, 3> source_names = {"IntentEngine", "DepositIndexer", "QuorixProgramIndexer"};

}  // namespace
}  // namespace common

// The name as a string, or an object whose one key is the name and whose value is null.
template <>
struct platform::json::Reader<common::EventPayloadPublishingSource> {
  static Result<common::EventPayloadPublishingSource> read(Node node) {
    return read_unit_enum<common::EventPayloadPublishingSource>(node, common::source_names);
  }
};

template <>
struct platform::json::Record<common::GenericOtelEventPayload> {
  using T = common::GenericOtelEventPayload;
  static constexpr std::string_view name = "GenericOtelEventPayload";
  static constexpr auto fields = std::tuple{
      field("event_payload_publishing_source", &T::event_payload_publishing_source),
      field("span_id", &T::span_id),
      field("parent_span_id", &T::parent_span_id),
      field("started_at_ms", &T::started_at_ms),
      field("ended_at_ms", &T::ended_at_ms),
      field("name", &T::name),
      field("error", &T::error),
      field("is_trace_terminating", &T::is_trace_terminating),
      field("attributes", &T::attributes),
  };
};

namespace common {

std::string_view variant_name(EventPayloadPublishingSource source) noexcept {
  const auto i = static_cast<std::size_t>(source);
  return i < source_names.size() ? source_names[i] : std::string_view();
}

platform::json::Result<GenericOtelEventPayload> read_generic_otel_event_payload(std::string_view text) {
  // The strict parse notes repeated keys, so that a field of the event given twice fails; deeper
  // values (the attributes among them) are copied out as plain values.
  return platform::json::read_text<GenericOtelEventPayload>(text, {.max_depth = event_payload_max_depth});
}

}  // namespace common
