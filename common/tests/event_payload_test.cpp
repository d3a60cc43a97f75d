/*
 * Tests the reading of an event message in its two steps: read_generic_otel_event_payload checks
 * the outer record and keeps the attributes as a plain JSON value, and read_data_envelope then
 * turns that value into a DataEnvelope. message() builds the example text and applies changes to
 * it, so that most cases differ from a valid message in one place. Accepted spellings are compared
 * with example_envelope(), the same data in C++ form. Refused ones are compared with an error text
 * where the table gives one.
 */
#include "common/event_payload.hpp"

#include "common/data_envelope.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common {
namespace {

// The message of the program indexer that the service processes, with its fields in order.
const std::string kSource = R"("event_payload_publishing_source": "QuorixProgramIndexer")";
// Holds the key along with the value, so it can be joined with commas both in message() and in the
// hand-built text with reordered keys.
const std::string kSpan = R"("span_id": "a3f1c07e9b2d4586")";
// example_envelope() repeats these values in C++ form, so the two must be changed together. The
// test with the outer array cuts this text at its first brace to get the bare value, which needs
// the key to stay free of braces.
const std::string kAttributes = R"("attributes": {
    "accounts": ["7vQkT3mWcP9xHn2RbZ5yJ8fLd4GsEaKu6NtYpXqBr1Mw", "Gk4nP8wRt2ZcVx7HbQm5JyLf3DsEa9KuWn6TpYqXr2Bv",
                 "3JmXw9QtKc5RbZp7VnHy2Lf8GdSa4EuTk6NwYqPr3Cxk", "Rcv5Hq8Lm2TxWz7KpBn4Jy9Fd3GsVa6EuNt2YpXqWk4"],
    "quorix_tx_id": "5Kd9XwQ2mTr7HbZp3VnJy8Lf4GdSaEu6TkNwYqPr2Cx7",
    "instructions": { "Bridge": { "Deposit": 0 } },
    "program_id": "BrdgPrgm5Zq3XyVw7KcTn8HjRfLmUa2EsD4GpWx6Yt9N",
    "ix_data": [4, 17, 250, 0]
  })";

// The event with `replace` standing in for the member that begins with the key of `replace`
// (or added when no member has that key; "-key" removes the member).
std::string message(const std::vector<std::string>& changes = {}) {
  // A list of pairs rather than a map keeps the fields in this order in the output.
  std::vector<std::pair<std::string, std::string>> members = {
      {"event_payload_publishing_source", kSource},
      {"span_id", kSpan},
      {"parent_span_id", R"("parent_span_id": null)"},
      {"started_at_ms", R"("started_at_ms": 1718000000000)"},
      {"ended_at_ms", R"("ended_at_ms": 1718000000350)"},
      {"name", R"("name": "indexer_event")"},
      {"error", R"("error": null)"},
      {"is_trace_terminating", R"("is_trace_terminating": false)"},
      {"attributes", kAttributes},
  };
  for (const auto& change : changes) {
    if (change.starts_with('-')) {
      // substr(1) drops the dash. A key that is not in the list removes nothing and raises no
      // error.
      std::erase_if(members, [&](const auto& m) { return m.first == change.substr(1); });
      continue;
    }
    // Takes the text between the first two quotes: for "name": "" the second quote is at index 5,
    // so substr(1, 4) gives name. A change must therefore begin directly with the quote of its
    // key.
    const auto key = change.substr(1, change.find('"', 1) - 1);
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
    if (it != members.end()) {
      // The change is pasted in whole, so it may hold several members. Giving "span_id" twice in
      // one change is how the tests produce a repeated key; two separate changes with that key
      // would just replace each other.
      it->second = change;
    } else {
      members.emplace_back(key, change);
    }
  }
  std::string out = "{\n";
  // The separator goes before each member but the first, so no comma is left at the end.
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? ",\n  " : "  ") + members[i].second;
  return out + "\n}";
}

// The values of kAttributes as the reader must deliver them.
DataEnvelope example_envelope() {
  return DataEnvelope{
      .accounts = {"7vQkT3mWcP9xHn2RbZ5yJ8fLd4GsEaKu6NtYpXqBr1Mw", "Gk4nP8wRt2ZcVx7HbQm5JyLf3DsEa9KuWn6TpYqXr2Bv",
                   "3JmXw9QtKc5RbZp7VnHy2Lf8GdSa4EuTk6NwYqPr3Cxk", "Rcv5Hq8Lm2TxWz7KpBn4Jy9Fd3GsVa6EuNt2YpXqWk4"},
      .quorix_tx_id = "5Kd9XwQ2mTr7HbZp3VnJy8Lf4GdSaEu6TkNwYqPr2Cx7",
      .instructions = {DataBridgeInstructions{DataBridgeInstructions::Kind::Deposit, 0}},
      .program_id = "BrdgPrgm5Zq3XyVw7KcTn8HjRfLmUa2EsD4GpWx6Yt9N",
      .ix_data = {4, 17, 250, 0},
  };
}

TEST(GenericOtelEventPayload, ExampleMessage) {
  const auto payload = read_generic_otel_event_payload(message());
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(payload->event_payload_publishing_source, EventPayloadPublishingSource::QuorixProgramIndexer);
  EXPECT_EQ(payload->span_id, "a3f1c07e9b2d4586");
  EXPECT_EQ(payload->parent_span_id, std::nullopt);
  EXPECT_EQ(payload->started_at_ms, 1718000000000u);
  EXPECT_EQ(payload->ended_at_ms, 1718000000350u);
  EXPECT_EQ(payload->name, "indexer_event");
  EXPECT_EQ(payload->error, std::nullopt);
  EXPECT_FALSE(payload->is_trace_terminating);
  // An absent or null attributes member is legal and leaves this empty, so it is checked before it
  // is dereferenced.
  ASSERT_TRUE(payload->attributes);
  const auto envelope = read_data_envelope(*payload->attributes);
  ASSERT_TRUE(envelope) << envelope.error().message();
  EXPECT_EQ(*envelope, example_envelope());
  EXPECT_TRUE(envelope->instructions.is_bridge_deposit());
}

// Messages that read like the example: same span id, same envelope.
TEST(GenericOtelEventPayload, FormsThatReadLikeTheExample) {
  // The same envelope as kAttributes, given by position without keys.
  const std::string array_attributes =
      R"("attributes": [["7vQkT3mWcP9xHn2RbZ5yJ8fLd4GsEaKu6NtYpXqBr1Mw", "Gk4nP8wRt2ZcVx7HbQm5JyLf3DsEa9KuWn6TpYqXr2Bv",
          "3JmXw9QtKc5RbZp7VnHy2Lf8GdSa4EuTk6NwYqPr3Cxk", "Rcv5Hq8Lm2TxWz7KpBn4Jy9Fd3GsVa6EuNt2YpXqWk4"],
         "5Kd9XwQ2mTr7HbZp3VnJy8Lf4GdSaEu6TkNwYqPr2Cx7", {"Bridge": {"Deposit": 0}},
         "BrdgPrgm5Zq3XyVw7KcTn8HjRfLmUa2EsD4GpWx6Yt9N", [4, 17, 250, 0]])";
  // Inside the attributes a repeated key is allowed and the last value wins, so the program id
  // "first" must not appear in the result. The outer record is stricter: there a repeated known
  // field is an error.
  const std::string attributes_with_extras =
      R"("attributes": {"extra": {"deep": [1, {"x": null}]}, "program_id": "first",
         "accounts": ["7vQkT3mWcP9xHn2RbZ5yJ8fLd4GsEaKu6NtYpXqBr1Mw", "Gk4nP8wRt2ZcVx7HbQm5JyLf3DsEa9KuWn6TpYqXr2Bv",
          "3JmXw9QtKc5RbZp7VnHy2Lf8GdSa4EuTk6NwYqPr3Cxk", "Rcv5Hq8Lm2TxWz7KpBn4Jy9Fd3GsVa6EuNt2YpXqWk4"],
         "ix_data": [4, 17, 250, 0], "instructions": {"Bridge": {"Deposit": 0}},
         "quorix_tx_id": "5Kd9XwQ2mTr7HbZp3VnJy8Lf4GdSaEu6TkNwYqPr2Cx7",
         "program_id": "BrdgPrgm5Zq3XyVw7KcTn8HjRfLmUa2EsD4GpWx6Yt9N", "extra": 1})";
  // Puts the attributes first and also leaves out both optional members, parent_span_id and error.
  const std::string reordered = "{" + kAttributes + "," + R"("is_trace_terminating": false, "name": "indexer_event",
      "ended_at_ms": 1718000000350, "started_at_ms": 1718000000000, )" + kSpan + "," + kSource + "}";
  // The outer record by position needs all nine values, so the optional ones are written as null.
  // The substr drops the key of kAttributes and keeps its object.
  const std::string as_array = R"(["QuorixProgramIndexer", "a3f1c07e9b2d4586", null, 1718000000000, 1718000000350,
      "indexer_event", null, false, )" + kAttributes.substr(kAttributes.find('{')) + "]";
  const std::pair<std::string, std::string> cases[] = {
      {"keys in another order", reordered},
      {"unknown outer keys, one repeated", message({R"("x": [1, {"a": [[]]}])", R"("y": "z", "x": null)"})},
      {"optional fields omitted", message({"-parent_span_id", "-error"})},
      {"optional fields given", message({R"("parent_span_id": "p")", R"("error": "boom")"})},
      {"extra keys and a repeated key inside attributes", message({attributes_with_extras})},
      {"attributes as an array", message({array_attributes})},
      {"source as an object with null", message({R"("event_payload_publishing_source": {"QuorixProgramIndexer": null})"})},
      {"outer record as an array", as_array},
      {"whitespace around", " \t\r\n" + message() + "\n\t \r"},
      {"escaped span id", message({R"("span_id": "a3f1c07e\u0039b2d4586")"})},
  };
  for (const auto& [name, text] : cases) {
    const auto payload = read_generic_otel_event_payload(text);
    ASSERT_TRUE(payload) << name << ": " << payload.error().message();
    EXPECT_EQ(payload->span_id, "a3f1c07e9b2d4586") << name;
    ASSERT_TRUE(payload->attributes) << name;
    const auto envelope = read_data_envelope(*payload->attributes);
    ASSERT_TRUE(envelope) << name << ": " << envelope.error().message();
    // Comparing the whole envelope shows that the spelling of the message leaves no trace in the
    // result.
    EXPECT_EQ(*envelope, example_envelope()) << name;
  }
}

TEST(GenericOtelEventPayload, AcceptedValues) {
  struct Case {
    std::string change;
    // A predicate instead of an expected record, since each case is about a single field.
    std::function<bool(const GenericOtelEventPayload&)> check;
  };
  // The outer reader puts no demand on the attributes: a missing member and null both give no
  // value, while text or a number is carried along as it is. Their shape matters first when
  // read_data_envelope is called. The times cover the full unsigned 64-bit range from 0 up.
  const Case cases[] = {
      {R"("started_at_ms": 0)", [](const auto& p) { return p.started_at_ms == 0; }},
      {R"("started_at_ms": 18446744073709551615)", [](const auto& p) { return p.started_at_ms == UINT64_MAX; }},
      {R"("ended_at_ms": 18446744073709551615)", [](const auto& p) { return p.ended_at_ms == UINT64_MAX; }},
      {R"("is_trace_terminating": true)", [](const auto& p) { return p.is_trace_terminating; }},
      {R"("event_payload_publishing_source": "DepositIndexer")",
       [](const auto& p) { return p.event_payload_publishing_source == EventPayloadPublishingSource::DepositIndexer; }},
      {R"("event_payload_publishing_source": "IntentEngine")",
       [](const auto& p) { return p.event_payload_publishing_source == EventPayloadPublishingSource::IntentEngine; }},
      {"-attributes", [](const auto& p) { return !p.attributes; }},
      {R"("attributes": null)", [](const auto& p) { return !p.attributes; }},
      {R"("attributes": "free text")", [](const auto& p) { return p.attributes && p.attributes->is_string(); }},
      {R"("attributes": 1.5)", [](const auto& p) { return p.attributes && p.attributes->is_double(); }},
      {R"("name": "")", [](const auto& p) { return p.name.empty(); }},
  };
  for (const auto& c : cases) {
    const auto payload = read_generic_otel_event_payload(message({c.change}));
    ASSERT_TRUE(payload) << c.change << ": " << payload.error().message();
    EXPECT_TRUE(c.check(*payload)) << c.change;
  }
}

// Messages that yield no record, with the reader's message where it says something fixed.
TEST(GenericOtelEventPayload, RejectedMessages) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: any message
  };
  // The three UTF-8 bytes of U+FEFF. The reader must refuse this mark, not skip it.
  const std::string bom = "\xEF\xBB\xBF";
  // One element fewer than the nine the record has; the next text has one more.
  const std::string eight = R"(["QuorixProgramIndexer", "s", null, 0, 0, "n", null, false])";
  const std::string ten = R"(["QuorixProgramIndexer", "s", null, 0, 0, "n", null, false, null, null])";
  // With several fields missing, the first in declaration order is reported: span_id comes before
  // name although the case removes name first. A repeated known field is refused even when both
  // values are equal or null. Times must be plain unsigned integers, so 1e12 and 1.0 fail although
  // they are whole. Around the record, a form feed is not JSON whitespace, unlike the blanks, tabs
  // and line ends accepted above. In the last case the byte C3 needs a continuation byte, and 28
  // is not one.
  const Case cases[] = {
      // Required fields, in declaration order.
      {"empty object", "{}", "missing field `event_payload_publishing_source`"},
      {"no source", message({"-event_payload_publishing_source"}), "missing field `event_payload_publishing_source`"},
      {"no span id", message({"-span_id"}), "missing field `span_id`"},
      {"no span id nor name", message({"-name", "-span_id"}), "missing field `span_id`"},
      {"no start", message({"-started_at_ms"}), "missing field `started_at_ms`"},
      {"no end", message({"-ended_at_ms"}), "missing field `ended_at_ms`"},
      {"no name", message({"-name"}), "missing field `name`"},
      {"no terminating flag", message({"-is_trace_terminating"}), "missing field `is_trace_terminating`"},
      {"span id null", message({R"("span_id": null)"}), "invalid type: null, expected a string"},
      {"source null", message({R"("event_payload_publishing_source": null)"}), "invalid type: null, expected string or map"},
      // Repeated fields of the event.
      {"span id twice", message({R"("span_id": "a", "span_id": "a")"}), "duplicate field `span_id`"},
      {"attributes twice", message({kAttributes + "," + kAttributes}), "duplicate field `attributes`"},
      {"optional field twice", message({R"("error": null, "error": null)"}), "duplicate field `error`"},
      // The source.
      {"source in lower case", message({R"("event_payload_publishing_source": "quorixprogramindexer")"}), ""},
      {"unknown source", message({R"("event_payload_publishing_source": "Indexer")"}), ""},
      {"source as a number", message({R"("event_payload_publishing_source": 2)"}), ""},
      {"source object with a value", message({R"("event_payload_publishing_source": {"QuorixProgramIndexer": 1})"}), ""},
      {"source object with an empty object",
       message({R"("event_payload_publishing_source": {"QuorixProgramIndexer": {}})"}), ""},
      {"source as an empty object", message({R"("event_payload_publishing_source": {})"}),
       "invalid value: map, expected map with a single key"},
      {"source object with two keys",
       message({R"("event_payload_publishing_source": {"QuorixProgramIndexer": null, "IntentEngine": null})"}),
       "invalid value: map, expected map with a single key"},
      {"source object with a repeated key",
       message({R"("event_payload_publishing_source": {"QuorixProgramIndexer": null, "QuorixProgramIndexer": null})"}),
       ""},
      // Integers.
      {"negative time", message({R"("started_at_ms": -5)"}), "invalid value: integer `-5`, expected u64"},
      {"negative zero start", message({R"("started_at_ms": -0)"}), "invalid type: floating point `-0.0`, expected u64"},
      {"negative zero end", message({R"("ended_at_ms": -0)"}), "invalid type: floating point `-0.0`, expected u64"},
      {"fraction", message({R"("started_at_ms": 1.5)"}), "invalid type: floating point `1.5`, expected u64"},
      {"exponent", message({R"("started_at_ms": 1e12)"}), ""},
      {"integral fraction", message({R"("started_at_ms": 1.0)"}), ""},
      {"digits in a string", message({R"("started_at_ms": "1718000000000")"}), ""},
      {"above the maximum", message({R"("started_at_ms": 18446744073709551616)"}), ""},
      {"time null", message({R"("ended_at_ms": null)"}), "invalid type: null, expected u64"},
      // Texts and booleans.
      {"span id as a number", message({R"("span_id": 5)"}), "invalid type: integer `5`, expected a string"},
      {"name as a boolean", message({R"("name": true)"}), ""},
      {"optional text as a number", message({R"("parent_span_id": 1)"}), ""},
      {"flag as a number", message({R"("is_trace_terminating": 0)"}), ""},
      {"flag as a string", message({R"("is_trace_terminating": "false")"}), ""},
      {"flag null", message({R"("is_trace_terminating": null)"}), ""},
      // The outer form.
      {"string", R"("event")", "invalid type: string \"event\", expected struct GenericOtelEventPayload"},
      {"number", "5", "invalid type: integer `5`, expected struct GenericOtelEventPayload"},
      {"null", "null", "invalid type: null, expected struct GenericOtelEventPayload"},
      {"eight elements", eight, "invalid length 8, expected struct GenericOtelEventPayload with 9 elements"},
      {"ten elements", ten, ""},
      {"null at a required position", R"(["QuorixProgramIndexer", null, null, 0, 0, "n", null, false, null])", ""},
      {"comma before the end", R"(["QuorixProgramIndexer", "s", null, 0, 0, "n", null, false, null,])", ""},
      // The text around the value.
      {"text after the record", message() + "x", ""},
      {"second value after the record", message() + " {}", ""},
      {"byte-order mark", bom + message(), ""},
      {"form feed before", "\f" + message(), ""},
      {"empty text", "", ""},
      {"only whitespace", "  \n", ""},
      {"cut short", message().substr(0, 40), ""},
      {"comment", "/* c */" + message(), ""},
      {"invalid UTF-8 in a string", message({"\"name\": \"\xC3\x28\""}), ""},
  };
  for (const auto& c : cases) {
    const auto payload = read_generic_otel_event_payload(c.text);
    ASSERT_FALSE(payload) << c.name;
    // The refusal itself is asserted above, so cases without a fixed message still test something.
    if (!c.error.empty()) {
      EXPECT_EQ(payload.error().message(), c.error) << c.name;
    }
  }
}

// Needs at least 2 levels: with 1 the member would have no value, and the text would fail for its
// syntax rather than its depth.
std::string nested(std::size_t levels) {
  // The event is the first level; the rest are arrays in an unknown member.
  return message({R"("deep": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']')});
}

TEST(GenericOtelEventPayload, NestingLimit) {
  EXPECT_TRUE(read_generic_otel_event_payload(nested(32)));
  // 127 levels is the deepest text accepted, here the event plus 126 arrays.
  EXPECT_TRUE(read_generic_otel_event_payload(nested(127)));
  EXPECT_FALSE(read_generic_otel_event_payload(nested(128)));
  // A text far beyond the limit must also come back as an ordinary error, not exhaust the stack.
  EXPECT_FALSE(read_generic_otel_event_payload(nested(100000)));

  // Inside the attributes the same count applies, and the deep value is carried along.
  const std::string deep = R"("attributes": {"x": )" + std::string(125, '[') + std::string(125, ']') + "}";
  // The event and the attributes object are two levels and the arrays add 125, which makes 127 and
  // just reaches the limit.
  const auto payload = read_generic_otel_event_payload(message({deep}));
  ASSERT_TRUE(payload) << payload.error().message();
  // Points into the payload, which must stay alive during the walk below.
  const auto* inner = &payload->attributes->as_object().at("x");
  std::size_t depth = 0;
  // Steps from each array to its first element and stops at the innermost one, which is empty.
  // With 125 arrays that takes 124 steps, so the count shows that no level was lost.
  while (inner->is_array() && !inner->as_array().empty()) {
    inner = &inner->as_array().front();
    ++depth;
  }
  EXPECT_EQ(depth, 124u);
  // One more array makes 2 + 126 = 128 levels, the first depth refused.
  const std::string too_deep = R"("attributes": {"x": )" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_FALSE(read_generic_otel_event_payload(message({too_deep})));
}

// The names equal the texts that the reader accepts as the publishing source, letter case
// included.
TEST(EventPayloadPublishingSource, Names) {
  EXPECT_EQ(variant_name(EventPayloadPublishingSource::IntentEngine), "IntentEngine");
  EXPECT_EQ(variant_name(EventPayloadPublishingSource::DepositIndexer), "DepositIndexer");
  EXPECT_EQ(variant_name(EventPayloadPublishingSource::QuorixProgramIndexer), "QuorixProgramIndexer");
}

}  // namespace
}  // namespace common
