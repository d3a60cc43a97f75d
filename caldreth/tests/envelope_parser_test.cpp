/*
 * Checks how the body of a queued event becomes a pair of span id and envelope, or nothing. A
 * small builder puts a source, a span id and optional attributes, all given as raw JSON text, into
 * one event document, and the tests feed such documents to the parser. The accepted forms are
 * compared with one expected envelope built by hand, so the JSON constants and that envelope must
 * change together. The table tests also capture the log at trace level and require it to stay
 * empty, for accepted and refused bodies alike.
 */
#include "caldreth/processors/envelope_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caldreth/tests/log_capture.hpp"

namespace {

using caldreth::parse_quorix_program_indexer_envelope;
using common::DataBridgeInstructions;
using common::DataEnvelope;
using common::DataMinterInstructions;

// The value 250 in ix_data lies above 127, so the upper half of the byte range is covered too.
const std::string kEnvelopeObject = R"({
    "accounts": ["7vQkT3mWcP9xHn2RbZ5yJ8fLd4GsEaKu6NtYpXqBr1Mw", "Gk4nP8wRt2ZcVx7HbQm5JyLf3DsEa9KuWn6TpYqXr2Bv",
                 "3JmXw9QtKc5RbZp7VnHy2Lf8GdSa4EuTk6NwYqPr3Cxk", "Rcv5Hq8Lm2TxWz7KpBn4Jy9Fd3GsVa6EuNt2YpXqWk4"],
    "quorix_tx_id": "5Kd9XwQ2mTr7HbZp3VnJy8Lf4GdSaEu6TkNwYqPr2Cx7",
    "instructions": {"Bridge": {"Deposit": 0}},
    "program_id": "BrdgPrgm5Zq3XyVw7KcTn8HjRfLmUa2EsD4GpWx6Yt9N",
    "ix_data": [4, 17, 250, 0]})";
// The same values without member names: position alone tells the fields apart, in the order
// accounts, quorix_tx_id, instructions, program_id, ix_data.
const std::string kEnvelopeArray = R"([
    ["7vQkT3mWcP9xHn2RbZ5yJ8fLd4GsEaKu6NtYpXqBr1Mw", "Gk4nP8wRt2ZcVx7HbQm5JyLf3DsEa9KuWn6TpYqXr2Bv",
     "3JmXw9QtKc5RbZp7VnHy2Lf8GdSa4EuTk6NwYqPr3Cxk", "Rcv5Hq8Lm2TxWz7KpBn4Jy9Fd3GsVa6EuNt2YpXqWk4"],
    "5Kd9XwQ2mTr7HbZp3VnJy8Lf4GdSaEu6TkNwYqPr2Cx7", {"Bridge": {"Deposit": 0}},
    "BrdgPrgm5Zq3XyVw7KcTn8HjRfLmUa2EsD4GpWx6Yt9N", [4, 17, 250, 0]])";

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

// An event of `source` (a JSON value) with `attributes` (a JSON value, or nothing: no member).
std::string event(const std::string& source, const std::optional<std::string>& attributes,
                  const std::string& span = "\"a3f1c07e9b2d4586\"") {
  // The arguments are pasted in unescaped, so a JSON string must bring its own quotes. That lets a
  // case pass null, an array or escape sequences as they would stand in the document.
  std::string text = R"({"event_payload_publishing_source": )" + source + R"(, "span_id": )" + span +
                     R"(, "parent_span_id": null, "started_at_ms": 1718000000000, "ended_at_ms": 1718000000350,
      "name": "indexer_event", "error": null, "is_trace_terminating": false)";
  if (attributes) text += R"(, "attributes": )" + *attributes;
  return text + "}";
}

// The inner quotes belong to the value, since the builder adds none.
const std::string kIndexer = "\"QuorixProgramIndexer\"";

TEST(EnvelopeParser, AcceptsTheProgramIndexersEnvelopes) {
  DataEnvelope minter = example_envelope();
  minter.instructions = {DataMinterInstructions::Mint};
  std::string minter_object = kEnvelopeObject;
  // 26 is the exact length of the replaced Bridge text; another count would leave stray braces or
  // eat into the next member. If the text is not found, replace throws instead of leaving the case
  // unchanged.
  minter_object.replace(minter_object.find(R"({"Bridge": {"Deposit": 0}})"), 26, R"({"Minter": "Mint"})");
  struct Case {
    std::string name;
    std::string body;
    DataEnvelope envelope;
  };
  const Case cases[] = {
      {"envelope as an object", event(kIndexer, kEnvelopeObject), example_envelope()},
      {"envelope as an array in field order", event(kIndexer, kEnvelopeArray), example_envelope()},
      {"whitespace around the document", " \n\t" + event(kIndexer, kEnvelopeObject) + "\r\n ", example_envelope()},
      // The parser does not filter instructions: the road ignores what is no deposit.
      {"another instruction", event(kIndexer, minter_object), minter},
  };
  caldreth_test::LogCapture log("trace");
  for (const auto& c : cases) {
    const auto parsed = parse_quorix_program_indexer_envelope(c.body);
    // Stops the test here, because the next lines dereference the result.
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->first, "a3f1c07e9b2d4586") << c.name;
    EXPECT_EQ(parsed->second, c.envelope) << c.name;
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(EnvelopeParser, SpanIdIsTheEventsOwn) {
  const auto parsed = parse_quorix_program_indexer_envelope(event(kIndexer, kEnvelopeObject, R"("sp\u0061n-\"1\"")"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, "span-\"1\"");
}

TEST(EnvelopeParser, YieldsNothingForAnythingElse) {
  std::string no_ix_data = kEnvelopeObject;
  // Erases from the comma before ix_data to the end, closing brace included, so the brace is put
  // back below and the object stays well formed with four members.
  no_ix_data.erase(no_ix_data.find(",\n    \"ix_data\""));
  no_ix_data += "}";
  // The first two sources carry a valid envelope, so only the source can cause the refusal. The
  // two -0 cases hold a number equal to 0 in value, so the parser has to look at how it is
  // written. The truncated body ends after 120 characters, inside the started_at_ms name: source
  // and span id are already complete by then, yet nothing may be returned.
  const std::pair<std::string, std::string> cases[] = {
      {"intent engine source with a valid envelope", event("\"IntentEngine\"", kEnvelopeObject)},
      {"deposit indexer source with a valid envelope", event("\"DepositIndexer\"", kEnvelopeObject)},
      {"no attributes", event(kIndexer, std::nullopt)},
      {"null attributes", event(kIndexer, "null")},
      {"attributes without ix_data", event(kIndexer, no_ix_data)},
      {"attributes of four values", event(kIndexer, kEnvelopeArray.substr(0, kEnvelopeArray.rfind(',')) + "]")},
      {"attributes a string", event(kIndexer, "\"deposit\"")},
      {"accounts not a list",
       event(
           kIndexer,
           R"({"accounts": "x", "quorix_tx_id": "t", "instructions": {"Bridge": {"Deposit": 0}}, "program_id": "p", "ix_data": []})")},
      {"deposit number written as -0",
       event(kIndexer, R"({"accounts": [], "quorix_tx_id": "t", "instructions": {"Bridge": {"Deposit": -0}},)"
                       R"( "program_id": "p", "ix_data": []})")},
      {"instruction data byte written as -0",
       event(kIndexer, R"({"accounts": [], "quorix_tx_id": "t", "instructions": {"Bridge": {"Deposit": 0}},)"
                       R"( "program_id": "p", "ix_data": [4, -0]})")},
      {"text after the document", event(kIndexer, kEnvelopeObject) + " {}"},
      {"two documents", event(kIndexer, kEnvelopeObject) + event(kIndexer, kEnvelopeObject)},
      {"no span id",
       R"({"event_payload_publishing_source": "QuorixProgramIndexer", "attributes": )" + kEnvelopeObject + "}"},
      {"unknown source", event("\"Indexer\"", kEnvelopeObject)},
      {"not JSON", "deposit"},
      {"empty body", ""},
      {"truncated", event(kIndexer, kEnvelopeObject).substr(0, 120)},
  };
  caldreth_test::LogCapture log("trace");
  for (const auto& [name, body] : cases) {
    // A failed expectation does not end the loop, so one run names all the cases that were wrongly
    // accepted.
    EXPECT_EQ(parse_quorix_program_indexer_envelope(body), std::nullopt) << name;
  }
  // A refusal is silent in the parser; reporting it is left to the caller.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
