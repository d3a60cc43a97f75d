/*
 * Checks how two ledger error types are read from JSON, mostly by table: a JSON text goes in, and
 * one line comes out that holds either the debug form of the error or the reader's message. Each
 * table row goes through check, which calls outcome once for each reading mode the row names, so a
 * difference between direct and buffered reading shows up as separate rows. The later tests cover
 * what the tables leave out: the list of names in the unknown-variant message, a key written
 * twice, and equality with errors built in code.
 */
#include "ledger/instruction_error_json.hpp"
#include "ledger/transaction_error_json.hpp"
#include "platform/json/json.hpp"
#include "platform/json/parse.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace {

using platform::json::Mode;

// Where a case applies: both ways of reading, or only one.
enum class In { both, direct, buffered };

// One table row. The views point at string literals, which last for the whole run, so a row owns
// no text.
struct Case {
  std::string_view json;
  // A row whose result is the same in both modes uses both. Where the modes differ, the text
  // appears once as direct and once as buffered, or for one mode alone.
  In in;
  // "ok <debug form>" or "error <message>".
  std::string_view outcome;
};

// Turns a read into one comparable string, so that values and failures fit the same column of a
// table. T needs a debug() method, and the mode travels inside the Node rather than as an argument
// of read.
template <class T>
std::string outcome(std::string_view json, Mode mode) {
  // Throws on malformed text, so a row has to be well-formed JSON. The errors under test come from
  // the read below, not from parsing.
  const auto value = boost::json::parse(json);
  const auto r = platform::json::read<T>(platform::json::Node(value, mode));
  // The prefix keeps the two results apart: a message can never pass for a debug form that happens
  // to have the same words.
  return r ? "ok " + r->debug() : "error " + r.error().message();
}

// Runs a row in the modes it names. EXPECT rather than ASSERT lets the second mode and the
// remaining rows run after a mismatch.
template <class T>
void check(const Case& c) {
  // Excluding the opposite mode lets In::both pass this test and the one below, so such a row is
  // read twice.
  if (c.in != In::buffered) {
    // All rows fail at the same source line, so the JSON text and the mode are printed to tell
    // them apart.
    EXPECT_EQ(outcome<T>(c.json, Mode::direct), c.outcome) << c.json << " read directly";
  }
  if (c.in != In::direct) {
    EXPECT_EQ(outcome<T>(c.json, Mode::buffered), c.outcome) << c.json << " read buffered";
  }
}

// Covers variants without data, with a number and with a string, first well formed and then with
// the wrong payload or the wrong outer shape.
TEST(InstructionErrorJson, ReadsTheTaggedForms) {
  // A variant without data may be a bare string or a key with null; an empty map also counts as no
  // data, but only when buffered. Custom takes a u32: 4294967295 is the largest that fits, while
  // 4294967296 and -1 are integers out of range and give "invalid value". 1.5 and "7" are not
  // integers at all and give "invalid type". An outer map needs exactly one key, so both the empty
  // map and the map with two keys are refused with the same message.
  const Case cases[] = {
      {R"("InvalidAccountData")", In::both, "ok InvalidAccountData"},
      {R"({"InvalidAccountData": null})", In::both, "ok InvalidAccountData"},
      {R"({"InvalidAccountData": {}})", In::buffered, "ok InvalidAccountData"},
      {R"({"InvalidAccountData": {}})", In::direct, "error invalid type: map, expected unit"},
      {R"({"InvalidAccountData": 1})", In::both, "error invalid type: integer `1`, expected unit"},
      {R"({"InvalidAccountData": []})", In::both, "error invalid type: sequence, expected unit"},
      {R"({"Custom": 6001})", In::both, "ok Custom(6001)"},
      {R"({"Custom": 0})", In::both, "ok Custom(0)"},
      {R"({"Custom": 4294967295})", In::both, "ok Custom(4294967295)"},
      {R"({"Custom": 4294967296})", In::both, "error invalid value: integer `4294967296`, expected u32"},
      {R"({"Custom": -1})", In::both, "error invalid value: integer `-1`, expected u32"},
      {R"({"Custom": 1.5})", In::both, "error invalid type: floating point `1.5`, expected u32"},
      {R"({"Custom": "7"})", In::both, R"(error invalid type: string "7", expected u32)"},
      {R"({"Custom": null})", In::both, "error invalid type: null, expected u32"},
      {R"("Custom")", In::both, "error invalid type: unit variant, expected newtype variant"},
      {R"({"BorshIoError": "Unexpected length of input"})", In::both, R"(ok BorshIoError("Unexpected length of input"))"},
      {R"({"BorshIoError": "a\"b\u0000"})", In::both, R"(ok BorshIoError("a\"b\0"))"},
      {R"({"BorshIoError": 5})", In::both, "error invalid type: integer `5`, expected a string"},
      {R"("BorshIoError")", In::both, "error invalid type: unit variant, expected newtype variant"},
      {R"(25)", In::both, "error invalid type: integer `25`, expected string or map"},
      {R"(null)", In::both, "error invalid type: null, expected string or map"},
      {R"(true)", In::both, "error invalid type: boolean `true`, expected string or map"},
      {R"(["InvalidAccountData"])", In::both, "error invalid type: sequence, expected string or map"},
      {R"({})", In::both, "error invalid value: map, expected map with a single key"},
      {R"({"Custom": 1, "GenericError": null})", In::both, "error invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) check<ledger::InstructionError>(c);
}

// Covers the payload shapes of the outer error: a pair, a single number, a record with one field,
// and no data.
TEST(TransactionErrorJson, ReadsTheTaggedForms) {
  // The pair needs exactly two elements, and its index is a u8: 255 passes, 256 and -1 are out of
  // range, and 0.0 is refused by type although it equals 0. Wrong lengths fail in both modes, but
  // the wording can differ, hence the split rows. A record skips unknown keys such as "extra", and
  // tells an absent account_index (missing field) from a null one (wrong type). Only buffered
  // reading also takes a record as an array, where [2] means account_index 2. A map that is not
  // empty never stands for a variant without data.
  const Case cases[] = {
      {R"({"InstructionError": [0, {"Custom": 6001}]})", In::both, "ok InstructionError(0, Custom(6001))"},
      {R"({"InstructionError": [1, "InvalidAccountData"]})", In::both, "ok InstructionError(1, InvalidAccountData)"},
      {R"({"InstructionError": [255, {"BorshIoError": "x"}]})", In::both, R"(ok InstructionError(255, BorshIoError("x")))"},
      // The inner error is read the same way as the outer one.
      {R"({"InstructionError": [2, {"InvalidAccountData": {}}]})", In::buffered, "ok InstructionError(2, InvalidAccountData)"},
      {R"({"InstructionError": [2, {"InvalidAccountData": {}}]})", In::direct, "error invalid type: map, expected unit"},
      {R"({"InstructionError": [256, "GenericError"]})", In::both, "error invalid value: integer `256`, expected u8"},
      {R"({"InstructionError": [-1, "GenericError"]})", In::both, "error invalid value: integer `-1`, expected u8"},
      {R"({"InstructionError": [0.0, "GenericError"]})", In::both, "error invalid type: floating point `0.0`, expected u8"},
      {R"("InstructionError")", In::both, "error invalid type: unit variant, expected tuple variant"},
      {R"({"InstructionError": 0})", In::both, "error invalid type: integer `0`, expected tuple variant"},
      {R"({"InstructionError": {"0": 1}})", In::both, "error invalid type: map, expected tuple variant"},
      {R"({"InstructionError": []})", In::direct,
       "error invalid type: null, expected tuple variant TransactionError::InstructionError"},
      {R"({"InstructionError": []})", In::buffered,
       "error invalid length 0, expected tuple variant TransactionError::InstructionError with 2 elements"},
      {R"({"InstructionError": [0]})", In::both,
       "error invalid length 1, expected tuple variant TransactionError::InstructionError with 2 elements"},
      {R"({"InstructionError": [0, "GenericError", 1]})", In::direct,
       "error invalid length 3, expected fewer elements in array"},
      {R"({"InstructionError": [0, "GenericError", 1]})", In::buffered,
       "error invalid length 3, expected 2 elements in sequence"},
      {R"({"InstructionError": [0, {"Custom": -1}]})", In::both, "error invalid value: integer `-1`, expected u32"},

      {R"({"DuplicateInstruction": 3})", In::both, "ok DuplicateInstruction(3)"},
      {R"({"DuplicateInstruction": 256})", In::both, "error invalid value: integer `256`, expected u8"},
      {R"({"DuplicateInstruction": "3"})", In::both, R"(error invalid type: string "3", expected u8)"},
      {R"("DuplicateInstruction")", In::both, "error invalid type: unit variant, expected newtype variant"},

      {R"({"InsufficientFundsForRent": {"account_index": 2}})", In::both, "ok InsufficientFundsForRent { account_index: 2 }"},
      {R"({"InsufficientFundsForRent": {"account_index": 2, "extra": [1, 2]}})", In::both,
       "ok InsufficientFundsForRent { account_index: 2 }"},
      {R"({"ProgramExecutionTemporarilyRestricted": {"account_index": 4}})", In::both,
       "ok ProgramExecutionTemporarilyRestricted { account_index: 4 }"},
      {R"({"InsufficientFundsForRent": {}})", In::both, "error missing field `account_index`"},
      {R"({"InsufficientFundsForRent": {"account_index": 256}})", In::both,
       "error invalid value: integer `256`, expected u8"},
      {R"({"InsufficientFundsForRent": {"account_index": null}})", In::both, "error invalid type: null, expected u8"},
      {R"({"InsufficientFundsForRent": 5})", In::both, "error invalid type: integer `5`, expected struct variant"},
      {R"({"InsufficientFundsForRent": null})", In::both, "error invalid type: null, expected struct variant"},
      {R"("InsufficientFundsForRent")", In::both, "error invalid type: unit variant, expected struct variant"},
      {R"({"InsufficientFundsForRent": [2]})", In::buffered, "ok InsufficientFundsForRent { account_index: 2 }"},
      {R"({"InsufficientFundsForRent": [2]})", In::direct, "error invalid type: sequence, expected struct variant"},
      {R"({"InsufficientFundsForRent": []})", In::buffered,
       "error invalid length 0, expected struct variant TransactionError::InsufficientFundsForRent with 1 element"},
      {R"({"ProgramExecutionTemporarilyRestricted": []})", In::buffered,
       "error invalid length 0, expected struct variant TransactionError::ProgramExecutionTemporarilyRestricted with 1 "
       "element"},
      {R"({"InsufficientFundsForRent": [2, 3]})", In::buffered, "error invalid length 2, expected 1 element in sequence"},

      {R"("BlockhashNotFound")", In::both, "ok BlockhashNotFound"},
      {R"({"BlockhashNotFound": null})", In::both, "ok BlockhashNotFound"},
      {R"({"BlockhashNotFound": {}})", In::buffered, "ok BlockhashNotFound"},
      {R"({"BlockhashNotFound": {}})", In::direct, "error invalid type: map, expected unit"},
      {R"({"BlockhashNotFound": {"a": 1}})", In::both, "error invalid type: map, expected unit"},
      {R"({"BlockhashNotFound": false})", In::both, "error invalid type: boolean `false`, expected unit"},
      {R"("SessionKeyExpired")", In::both, "ok SessionKeyExpired"},
      {R"(7)", In::both, "error invalid type: integer `7`, expected string or map"},
      {R"(null)", In::both, "error invalid type: null, expected string or map"},
      {R"([0, "GenericError"])", In::both, "error invalid type: sequence, expected string or map"},
      {R"({})", In::both, "error invalid value: map, expected map with a single key"},
      {R"({"AccountInUse": null, "BlockhashNotFound": null})", In::both,
       "error invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) check<ledger::TransactionError>(c);
}

// The unknown-variant message lists every name in declaration order.
TEST(ErrorJson, UnknownNamesListEveryVariant) {
  // read is a pointer to one instantiation of outcome, which lets a single table mix both error
  // types.
  struct NameCase {
    std::string (*read)(std::string_view, Mode);
    std::string_view json;
    std::string_view prefix;
    std::string_view suffix;
    // How many variants the message has to list. It belongs to the type whose name was not found,
    // so the nested row expects 54, the count for the inner error, and not 38.
    std::size_t names;
  };
  // Names match exactly: a lower-case first letter or a trailing space makes a name unknown, and
  // the message quotes it as it was written.
  const NameCase cases[] = {
      {&outcome<ledger::InstructionError>, R"("invalidAccountData")",
       "error unknown variant `invalidAccountData`, expected one of `GenericError`, `InvalidArgument`, ",
       ", `BuiltinProgramsMustConsumeComputeUnits`", 54},
      {&outcome<ledger::InstructionError>, R"({"InvalidAccountData ": null})",
       "error unknown variant `InvalidAccountData `, expected one of `GenericError`, ", "", 54},
      {&outcome<ledger::TransactionError>, R"("NotAVariant")",
       "error unknown variant `NotAVariant`, expected one of `AccountInUse`, `AccountLoadedTwice`, ",
       ", `SessionKeyExpired`, `UnsupportedProgramUpdateInBatchedTransaction`", 38},
      // The inner error's own reader reports it.
      {&outcome<ledger::TransactionError>, R"({"InstructionError": [0, "NotAVariant"]})",
       "error unknown variant `NotAVariant`, expected one of `GenericError`, ", "", 54},
  };
  for (const auto& c : cases) {
    // Both modes must give the same text here, so one expectation serves the two reads.
    for (const auto mode : {Mode::direct, Mode::buffered}) {
      const auto text = c.read(c.json, mode);
      EXPECT_TRUE(text.starts_with(c.prefix)) << text;
      EXPECT_TRUE(text.ends_with(c.suffix)) << text;
      // Each listed name and the unknown name itself stand between two backticks. With 54 names
      // that is 2 * (54 + 1) = 110, and with 38 it is 78. This catches a name dropped from the
      // middle of the list, which the prefix and suffix would not show.
      EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '`')), 2 * (c.names + 1)) << text;
    }
  }
}

// A record variant read straight from text rejects its key written twice; a parsed value keeps the
// last one.
TEST(ErrorJson, RepeatedAccountIndex) {
  constexpr std::string_view text = R"({"InsufficientFundsForRent": {"account_index": 2, "account_index": 3}})";
  // read_text works on the text itself and so meets the second account_index. The outcome helper
  // parses into a Boost.JSON value first, and by then only the 3 is left.
  const auto strict = platform::json::read_text<ledger::TransactionError>(text);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "duplicate field `account_index`");
  EXPECT_EQ(outcome<ledger::TransactionError>(text, Mode::buffered), "ok InsufficientFundsForRent { account_index: 3 }");
}

// Compares the value itself and not only its debug form, so a payload stored in the wrong place is
// noticed even if it prints well.
TEST(ErrorJson, ReadsIntoTheValuesWithTheirTexts) {
  const auto value = boost::json::parse(R"({"InstructionError": [0, {"Custom": 6001}]})");
  // Passes the parsed value without a Node or a mode, unlike the helper above.
  const auto e = platform::json::read<ledger::TransactionError>(value);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, ledger::TransactionError::instruction_error(0, ledger::InstructionError::custom(6001)));
  // The display form shows the code in hexadecimal: 6001 = 4096 + 7 * 256 + 7 * 16 + 1 = 0x1771.
  // The debug form below keeps it decimal.
  EXPECT_EQ(e->display(), "Error processing Instruction 0: custom program error: 0x1771");
  EXPECT_EQ(fmt::format("Transaction failed with error: {:?}", *e),
            "Transaction failed with error: InstructionError(0, Custom(6001))");
}

}  // namespace
