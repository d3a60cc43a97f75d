/*
 * Pins down how JSON texts map onto instruction, account and batched-message types, and the exact
 * message when a text does not fit. Most tests are tables of a text and its expected outcome, "ok"
 * or an error, handed to shared helpers that read the text as one type. The records can be written
 * as objects with named fields or as arrays in field order. An instruction is an untagged choice
 * that hides why its alternatives failed, so the records are also read alone to see their own
 * messages. The batched messages then nest these records, and the last test fixes their debug
 * texts.
 */
#include "rpc/batched_message.hpp"
#include "rpc/debug_form.hpp"
#include "rpc/parsed_account.hpp"
#include "rpc/tests/shape_test_support.hpp"
#include "rpc/ui_instruction.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace {

using namespace rpc::testing;
namespace pj = platform::json;

// The outer choice gives this text even when its parsed branch fails, although that branch has a
// text of its own. It also comes through unchanged when the instruction sits inside a batch step.
constexpr std::string_view kInstructionMismatch = "data did not match any variant of untagged enum UiInstruction";
// An untagged choice reads its alternatives from a buffered copy, and some messages are worded
// differently there than in a direct read.
constexpr auto kBuffered = pj::Mode::buffered;

// Which alternative an instruction read as: "Compiled", "Parsed", "PartiallyDecoded", or the
// failure.
std::string form_of(std::string_view text) {
  // Two choices are nested: the outer one separates compiled from parsed, and the parsed one
  // separates fully parsed from partially decoded.
  const auto r = parse_as<rpc::UiInstruction>(text);
  if (!r) return r.error().message();
  if (std::holds_alternative<rpc::UiCompiledInstruction>(r->value)) return "Compiled";
  const auto& parsed = std::get<rpc::UiParsedInstruction>(r->value);
  return std::holds_alternative<rpc::ParsedInstruction>(parsed.value) ? "Parsed" : "PartiallyDecoded";
}

TEST(UiInstructionShape, AlternativesInOrder) {
  // The first alternative that fits wins, and unknown fields are ignored, so an object with the
  // fields of both a compiled and a parsed instruction reads as Compiled. Account indexes end at
  // 255 and stackHeight at 4294967295. With [0,256] the compiled form fails on 256, the parsed
  // form lacks program and the partially decoded one lacks programId, which leaves the mismatch.
  // An object may omit stackHeight, but an array needs all four positions, even if the last is
  // null.
  const Case cases[] = {
      {R"({"programIdIndex":2,"accounts":[0,1],"data":"x"})", "Compiled"},
      {R"({"programIdIndex":2,"accounts":[0,1],"data":"x","stackHeight":null})", "Compiled"},
      {R"({"programIdIndex":2,"accounts":[],"data":"x","stackHeight":4294967295})", "Compiled"},
      {R"({"programId":"P","accounts":["A","B"],"data":"x"})", "PartiallyDecoded"},
      {R"({"program":"tok","programId":"P","parsed":null})", "Parsed"},
      {R"({"program":"tok","programId":"P","parsed":{"type":"transfer"},"stackHeight":2})", "Parsed"},
      {R"({"programIdIndex":2,"accounts":[0],"data":"x","program":"p","programId":"P","parsed":1})", "Compiled"},
      {R"({"programIdIndex":2,"accounts":[0,256],"data":"x"})", kInstructionMismatch},
      {R"({"programIdIndex":1.0,"accounts":[0],"data":"x"})", kInstructionMismatch},
      {R"({"programIdIndex":"2","accounts":[0],"data":"x"})", kInstructionMismatch},
      {R"({"programIdIndex":2,"accounts":[0],"data":"x","stackHeight":4294967296})", kInstructionMismatch},
      {R"({"programIdIndex":2,"accounts":[0],"data":"x","stackHeight":-1})", kInstructionMismatch},
      {R"({"programId":"P","accounts":[1],"data":"x"})", kInstructionMismatch},
      {R"({"program":"tok","programId":"P"})", kInstructionMismatch},
      {R"([2,[0,1],"x",null])", "Compiled"},
      {R"(["tok","P",{"a":1},7])", "Parsed"},
      {R"(["P",["A"],"x",null])", "PartiallyDecoded"},
      {R"(["a","b","c",null])", "Parsed"},
      {R"([2,[0,1],"x"])", kInstructionMismatch},
      {R"([2,[0,1],"x",null,5])", kInstructionMismatch},
      {R"("x")", kInstructionMismatch},
      {"7", kInstructionMismatch},
      {"null", kInstructionMismatch},
      {"{}", kInstructionMismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(form_of(c.text), c.expected) << c.text;

  // Read alone, the inner choice knows no compiled form and names itself in the message.
  check_all<rpc::UiParsedInstruction>({
      {R"({"programIdIndex":2,"accounts":[0],"data":"x"})",
       "data did not match any variant of untagged enum UiParsedInstruction"},
  });

  // In an array of three strings and a null, the third string lands in parsed, which takes any
  // JSON value, and the null becomes an empty stack height. The partially decoded form would need
  // an array in second place.
  const auto parsed = parse_as<rpc::UiInstruction>(R"(["a","b","c",null])");
  ASSERT_TRUE(parsed);
  const auto& p = std::get<rpc::ParsedInstruction>(std::get<rpc::UiParsedInstruction>(parsed->value).value);
  EXPECT_EQ(boost::json::serialize(p.parsed), R"("c")");
  EXPECT_FALSE(p.stack_height);

  const auto compiled = parse_as<rpc::UiInstruction>(R"({"programIdIndex":2,"accounts":[0,1],"data":"x","stackHeight":3})");
  ASSERT_TRUE(compiled);
  const auto& c = std::get<rpc::UiCompiledInstruction>(compiled->value);
  EXPECT_EQ(c.program_id_index, 2);
  EXPECT_EQ(c.accounts, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(c.data, "x");
  // An empty optional does not equal 3, so this also checks that the value is present.
  EXPECT_EQ(c.stack_height, 3u);
}

TEST(UiInstructionShape, RecordsOwnTexts) {
  // The messages a choice swallows, seen by reading the records alone from the buffered copy.
  check_all<rpc::UiCompiledInstruction>(
      {
          {R"([2,[0,1],"x"])", "invalid length 3, expected struct UiCompiledInstruction with 4 elements"},
          {R"([2,[0,1],"x",null,5])", "invalid length 5, expected 4 elements in sequence"},
          {R"({"programIdIndex":2,"accounts":[0,256],"data":"x"})", "invalid value: integer `256`, expected u8"},
          {R"({"programIdIndex":1.0,"accounts":[],"data":"x"})", "invalid type: floating point `1.0`, expected u8"},
          {R"({"accounts":[],"data":"x"})", "missing field `programIdIndex`"},
          {R"({"programIdIndex":1,"accounts":null,"data":"x"})", "invalid type: null, expected a sequence"},
          {R"("x")", "invalid type: string \"x\", expected struct UiCompiledInstruction"},
      },
      kBuffered);
  // The field parsed must be there, but its value may be null: the table above reads "parsed":null
  // as Parsed, while leaving the field out fails.
  check_all<rpc::ParsedInstruction>(
      {
          {R"({"program":"p","programId":"P"})", "missing field `parsed`"},
          {R"(["p","P",null])", "invalid length 3, expected struct ParsedInstruction with 4 elements"},
          {R"(5)", "invalid type: integer `5`, expected struct ParsedInstruction"},
      },
      kBuffered);
  // Accounts are strings here, whereas the compiled form takes numbers. That difference is what
  // keeps the two apart.
  check_all<rpc::UiPartiallyDecodedInstruction>(
      {
          {R"({"programId":"P","accounts":[1],"data":"x"})", "invalid type: integer `1`, expected a string"},
          {R"(["P",["A"]])", "invalid length 2, expected struct UiPartiallyDecodedInstruction with 4 elements"},
      },
      kBuffered);
}

TEST(ParsedAccountShape, SourceAndArrayForm) {
  // The source may be absent or null in an object, but an array must still fill its fourth
  // position. It can be given as a name, matched with its case, or as an index: 0 is transaction,
  // 1 is lookupTable, and 2 is out of range.
  check_all<rpc::ParsedAccount>({
      {R"({"pubkey":"K","writable":true,"signer":false})", "ok"},
      {R"({"pubkey":"K","writable":true,"signer":false,"source":null})", "ok"},
      {R"({"pubkey":"K","writable":true,"signer":false,"source":"lookupTable"})", "ok"},
      {R"({"pubkey":"K","writable":true,"signer":false,"source":1})", "ok"},
      {R"(["K",true,false,null])", "ok"},
      {R"(["K",true,false])", "invalid length 3, expected struct ParsedAccount with 4 elements"},
      {R"({"pubkey":"K","writable":true,"signer":false,"source":"LookupTable"})",
       "unknown variant `LookupTable`, expected `transaction` or `lookupTable`"},
      {R"({"pubkey":"K","writable":true,"signer":false,"source":2})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"pubkey":"K","writable":true,"signer":false,"source":true})",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"pubkey":"K","writable":true,"signer":false,"source":{"transaction":null}})",
       "invalid type: map, expected variant identifier"},
      {R"({"pubkey":"K","writable":1,"signer":false})", "invalid type: integer `1`, expected a boolean"},
      {R"({"pubkey":"K","signer":false})", "missing field `writable`"},
  });
  const auto none = parse_as<rpc::ParsedAccount>(R"({"pubkey":"K","writable":true,"signer":false})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->pubkey, "K");
  EXPECT_TRUE(none->writable);
  EXPECT_FALSE(none->signer);
  EXPECT_FALSE(none->source);
  const auto table = parse_as<rpc::ParsedAccount>(R"({"pubkey":"K","writable":true,"signer":true,"source":"lookupTable"})");
  EXPECT_EQ(table->source, rpc::ParsedAccountSource::LookupTable);
  // The last element, 0, is the index of the first source variant.
  const auto first = parse_as<rpc::ParsedAccount>(R"(["K",false,true,0])");
  EXPECT_EQ(first->source, rpc::ParsedAccountSource::Transaction);
}

// One compiled step, placed inside the message that raw_batched builds. Its account index 256 is
// too large for 8 bits but valid, as account indexes are 16-bit here; the inner signer indexes and
// the step's header counts are 8-bit.
constexpr std::string_view kStep =
    R"({"source":"s","header":{"numRequiredSignatures":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":1},)"
    R"("computeUnitLimit":200000,"recentBlockhash":"h","accountIndexes":[0,256],"innerSignerIndexes":[0],)"
    R"("instructions":[{"programIdIndex":1,"accounts":[0],"data":"x"}]})";

// Builds a complete raw message and, if asked, swaps the first occurrence of one piece of text.
// Doubled braces are fmt's escape for a single one; kStep is passed as an argument, so its own
// braces are left alone.
std::string raw_batched(std::string_view replace_from = {}, std::string_view replace_to = {}) {
  std::string text = fmt::format(
      R"({{"header":{{"numSignedAccounts":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":300}},)"
      R"("recentBlockhash":"h","computeUnitPrice":18446744073709551615,"batchSignerIndexes":[0,65535],)"
      R"("accountKeys":["A","B"],"steps":[{}]}})",
      kStep);
  if (!replace_from.empty()) {
    const auto at = text.find(replace_from);
    // Without this check a mistyped piece would leave the message unchanged, and a row that
    // expects "ok" would pass without testing its change.
    EXPECT_NE(at, std::string::npos) << replace_from;
    if (at != std::string::npos) text.replace(at, replace_from.size(), replace_to);
  }
  return text;
}

TEST(BatchedMessageShape, RawForm) {
  const auto r = parse_as<rpc::UiRawBatchedTransactionMessages>(raw_batched(), kBuffered);
  ASSERT_TRUE(r) << r.error().message();
  // 300 does not fit in 8 bits: the counts in the message header are wider than those in a step's
  // header.
  EXPECT_EQ(r->header.num_readonly_unsigned_accounts, 300);
  // The largest unsigned 64-bit number has to arrive exactly; a detour through double would round
  // it.
  EXPECT_EQ(r->compute_unit_price, 18446744073709551615u);
  EXPECT_EQ(r->batch_signer_indexes, (std::vector<std::uint16_t>{0, 65535}));
  ASSERT_EQ(r->steps.size(), 1u);
  EXPECT_EQ(r->steps[0].header.num_required_signatures, 1);
  EXPECT_EQ(r->steps[0].account_indexes, (std::vector<std::uint16_t>{0, 256}));
  EXPECT_EQ(r->steps[0].instructions.size(), 1u);

  struct RawCase {
    std::string_view from;
    std::string_view to;
    std::string_view expected;
  };
  // Only the first match is replaced, so a piece that occurs twice needs enough context.
  // "recentBlockhash":"h" stands in the message and in its step, and adding "accountIndexes" picks
  // the one in the step. In the same way, :1} after numReadonlyUnsignedAccounts cannot match the
  // outer 300. The numeric rows go one past the limit: 65536 for 16 bits, 256 for 8 and 4294967296
  // for 32.
  const RawCase cases[] = {
      {R"("steps":[)", R"("x":[],"steps":[)", "ok"},
      {R"("batchSignerIndexes":[0,65535])", R"("batchSignerIndexes":[])", "ok"},
      {R"("batchSignerIndexes":[0,65535],)", "", "missing field `batchSignerIndexes`"},
      {R"([0,65535])", "[65536]", "invalid value: integer `65536`, expected u16"},
      {R"("innerSignerIndexes":[0])", R"("innerSignerIndexes":[256])", "invalid value: integer `256`, expected u8"},
      {R"("numSignedAccounts")", R"("numRequiredSignatures")", "missing field `numSignedAccounts`"},
      {R"("numReadonlyUnsignedAccounts":1})", R"("numReadonlyUnsignedAccounts":256})",
       "invalid value: integer `256`, expected u8"},
      {"18446744073709551615", "1.5", "invalid type: floating point `1.5`, expected u64"},
      {R"("computeUnitLimit":200000)", R"("computeUnitLimit":4294967296)",
       "invalid value: integer `4294967296`, expected u32"},
      {R"("recentBlockhash":"h","accountIndexes")", R"("recentBlockhash":null,"accountIndexes")",
       "invalid type: null, expected a string"},
      {R"("source":"s",)", "", "missing field `source`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<rpc::UiRawBatchedTransactionMessages>(raw_batched(c.from, c.to), kBuffered), c.expected) << c.from;
  }
  // The parsed batched form cannot take a raw message: its text account keys fail when met, before
  // the missing "batchSigners" is settled.
  EXPECT_EQ(outcome<rpc::UiParsedBatchedTransactionMessages>(raw_batched(), kBuffered),
            "invalid type: string \"A\", expected struct ParsedAccount");

  // The nested header may be an array too, as in [1,0,0]. An array that is too short is reported
  // with the type's name, one that is too long only with the number of elements expected; both
  // give the real length.
  check_all<rpc::UiRawBatchedTransactionMessages>(
      {
          {R"([[1,0,0],"h",0,[],[],[]])", "ok"},
          {R"([[1,0,0],"h",0,[],[]])", "invalid length 5, expected struct UiRawBatchedTransactionMessages with 6 elements"},
          {R"([[1,0,0],"h",0,[],[],[],1])", "invalid length 7, expected 6 elements in sequence"},
          {R"(null)", "invalid type: null, expected struct UiRawBatchedTransactionMessages"},
      },
      kBuffered);
  check_all<rpc::UiCompiledBatchStep>(
      {
          {R"(["s",[1,0,0],5,"h",[],[],[]])", "ok"},
          {R"(["s",[1,0,0],5,"h",[],[]])", "invalid length 6, expected struct UiCompiledBatchStep with 7 elements"},
      },
      kBuffered);
}

TEST(BatchedMessageShape, ParsedForm) {
  // Mixes both notations: the outer account is an object and the step's account an array, and of
  // the two instructions the first is an object and the second an array.
  const std::string text =
      R"({"recentBlockhash":"h","computeUnitPrice":5,"batchSigners":["S"],)"
      R"("accountKeys":[{"pubkey":"K","writable":true,"signer":true,"source":"transaction"}],)"
      R"("steps":[{"source":"s","computeUnitLimit":1,"recentBlockhash":"h","accountKeys":[["K",true,true,null]],)"
      R"("stepSigners":["S"],"instructions":[{"programId":"P","accounts":["K"],"data":"x"},[1,[0],"y",null]]}]})";
  const auto r = parse_as<rpc::UiParsedBatchedTransactionMessages>(text, kBuffered);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->batch_signers, (std::vector<std::string>{"S"}));
  ASSERT_EQ(r->steps.size(), 1u);
  ASSERT_EQ(r->steps[0].instructions.size(), 2u);
  // A parsed step can still hold a compiled instruction. The first element has a programId and
  // lands on the parsed side; [1,[0],"y",null] starts with a number and reads as compiled.
  EXPECT_TRUE(std::holds_alternative<rpc::UiParsedInstruction>(r->steps[0].instructions[0].value));
  EXPECT_TRUE(std::holds_alternative<rpc::UiCompiledInstruction>(r->steps[0].instructions[1].value));

  check_all<rpc::UiParsedBatchedTransactionMessages>(
      {
          {R"(["h",5,[],[],[]])", "ok"},
          {R"(["h",5,[],[]])", "invalid length 4, expected struct UiParsedBatchedTransactionMessages with 5 elements"},
          {R"({"recentBlockhash":"h","computeUnitPrice":5,"batchSigners":[],"accountKeys":["K"],"steps":[]})",
           "invalid type: string \"K\", expected struct ParsedAccount"},
      },
      kBuffered);
  // The step has no header and six positions. An instruction that fits no form fails the whole
  // step with the text of the instruction choice.
  check_all<rpc::UiParsedBatchStep>(
      {
          {R"(["s",1,"h",[],[],[]])", "ok"},
          {R"(["s",1,"h",[],[],["x"]])", kInstructionMismatch},
          {R"(["s",1,"h",[],[]])", "invalid length 5, expected struct UiParsedBatchStep with 6 elements"},
      },
      kBuffered);
}

TEST(BatchStepReferenceShape, Examples) {
  // An empty object is reported by its first missing field only. -1 is an integer outside the
  // range, so the message says invalid value and not invalid type.
  check_all<rpc::EncodedBatchStepReference>(
      {
          {R"({"batchTransactionSignature":"S","batchStepIndex":3,"extra":true})", "ok"},
          {R"({"batchTransactionSignature":"S"})", "missing field `batchStepIndex`"},
          {R"({})", "missing field `batchTransactionSignature`"},
          {R"({"batchTransactionSignature":"S","batchStepIndex":-1})", "invalid value: integer `-1`, expected u32"},
          {R"(["S",3])", "ok"},
          {R"(["S"])", "invalid length 1, expected struct EncodedBatchStepReference with 2 elements"},
          {R"(["S",3,4])", "invalid length 3, expected 2 elements in sequence"},
          {R"("S")", "invalid type: string \"S\", expected struct EncodedBatchStepReference"},
      },
      kBuffered);
  // Read directly, the surplus element is worded as a plain array's.
  check_all<rpc::EncodedBatchStepReference>({{R"(["S",3,4])", "invalid length 3, expected fewer elements in array"}});
  // Positions follow the field order: the signature comes first, then the step index.
  const auto r = parse_as<rpc::EncodedBatchStepReference>(R"(["S",3])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->batch_transaction_signature, "S");
  EXPECT_EQ(r->batch_step_index, 3u);
}

TEST(ShapeDebugForms, Instructions) {
  // The missing stackHeight prints as None, while the 3 in the next text prints as Some(3).
  const auto compiled = parse_as<rpc::UiInstruction>(R"({"programIdIndex":2,"accounts":[0,1],"data":"x"})");
  EXPECT_EQ(rpc::debug::text(*compiled),
            R"(Compiled(UiCompiledInstruction { program_id_index: 2, accounts: [0, 1], data: "x", stack_height: None }))");
  const auto parsed = parse_as<rpc::UiInstruction>(R"({"program":"tok","programId":"P","parsed":{"a":1},"stackHeight":3})");
  // The doubled Parsed is no slip: the first names the alternative of UiInstruction, the second
  // that of UiParsedInstruction. The free-form JSON value prints with its type names, as in
  // Number(1).
  EXPECT_EQ(rpc::debug::text(*parsed),
            R"(Parsed(Parsed(ParsedInstruction { program: "tok", program_id: "P", parsed: Object {"a": Number(1)}, stack_height: Some(3) })))");
  const auto partial = parse_as<rpc::UiInstruction>(R"({"programId":"P","accounts":["A","B"],"data":"x"})");
  EXPECT_EQ(rpc::debug::text(*partial),
            R"(Parsed(PartiallyDecoded(UiPartiallyDecodedInstruction { program_id: "P", accounts: ["A", "B"], data: "x", stack_height: None })))");
}

}  // namespace
