#include "rpc/encoded_transaction.hpp"
#include "rpc/tests/shape_test_support.hpp"
#include "rpc/ui_transaction_encoding.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace {

using namespace rpc::testing;
using Confirmed = rpc::EncodedConfirmedTransactionWithStatusMeta;

constexpr std::string_view kTransactionMismatch = "data did not match any variant of untagged enum EncodedTransaction";

constexpr std::string_view kMeta =
    R"({"err":null,"status":{"Ok":null},"fee":5000,"preBalances":[100,0,1],"postBalances":[95,0,1],)"
    R"("innerInstructions":[],"logMessages":["Program 11111111111111111111111111111111 invoke [1]",)"
    R"("Program 11111111111111111111111111111111 success"],"preTokenBalances":[],"postTokenBalances":[],)"
    R"("rewards":[],"loadedAddresses":{"writable":[],"readonly":[]},"computeUnitsConsumed":150})";

constexpr std::string_view kRawMessage =
    R"({"header":{"numRequiredSignatures":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":1},)"
    R"("accountKeys":["A","B","C"],"recentBlockhash":"H","instructions":[{"programIdIndex":2,"accounts":[0,1],"data":"3Bxs"}]})";

constexpr std::string_view kParsedMessage =
    R"({"accountKeys":[{"pubkey":"A","writable":true,"signer":true,"source":"transaction"}],"recentBlockhash":"H",)"
    R"("instructions":[{"program":"system","programId":"C","parsed":{"type":"transfer"},"stackHeight":null}]})";

std::string result_with(std::string_view members) { return "{\"slot\":5," + std::string(members) + "}"; }

// The message form of a Json transaction: "Parsed", "Raw", "ParsedBatched", "RawBatched".
std::string message_form(const Confirmed& c) {
  const auto* json = std::get_if<rpc::EncodedTransaction::Json>(&c.transaction.transaction.value);
  if (json == nullptr) return "not json";
  constexpr std::string_view names[] = {"Parsed", "Raw", "ParsedBatched", "RawBatched"};
  return std::string(names[json->transaction.message.value.index()]);
}

TEST(ConfirmedTransactionShape, Base64FormWithMeta) {
  const auto text = result_with(fmt::format(
      R"("transaction":["AQAB","base64"],"meta":{},"version":"legacy","blockTime":1700000000,"other":[1,{{}}])", kMeta));
  const auto r = parse_as<Confirmed>(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->slot, 5u);
  EXPECT_EQ(r->block_time, 1700000000);
  const auto& binary = std::get<rpc::EncodedTransaction::Binary>(r->transaction.transaction.value);
  EXPECT_EQ(binary.text, "AQAB");
  EXPECT_EQ(binary.encoding, rpc::TransactionBinaryEncoding::Base64);
  ASSERT_TRUE(r->transaction.meta);
  EXPECT_FALSE(r->transaction.meta->err);
  EXPECT_EQ(r->transaction.meta->fee, 5000u);
  EXPECT_EQ(r->transaction.version, ledger::TransactionVersion::legacy());
  EXPECT_FALSE(r->transaction.batch_step_metas);
  EXPECT_FALSE(r->transaction.batch_step_reference);

  const auto bare = parse_as<Confirmed>(R"({"slot":5,"transaction":["AQAB","base64"]})");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_FALSE(bare->transaction.meta);
  EXPECT_FALSE(bare->transaction.version);
  EXPECT_FALSE(bare->block_time);
  EXPECT_FALSE(bare->transaction.batch_step_metas);
  EXPECT_FALSE(bare->transaction.batch_step_reference);

  const auto failed = parse_as<Confirmed>(result_with(
      R"("transaction":["AQAB","base64"],"meta":{"err":{"InstructionError":[0,{"Custom":6001}]},)"
      R"("status":{"Err":{"InstructionError":[0,{"Custom":6001}]}},"fee":1,"preBalances":[],"postBalances":[],)"
      R"("computeUnitsConsumed":9},"version":0)"));
  ASSERT_TRUE(failed) << failed.error().message();
  ASSERT_TRUE(failed->transaction.meta->err);
  EXPECT_EQ(fmt::format("{:?}", *failed->transaction.meta->err), "InstructionError(0, Custom(6001))");
  EXPECT_EQ(failed->transaction.version, ledger::TransactionVersion::numbered(0));
}

TEST(ConfirmedTransactionShape, TopLevelRules) {
  check_all<Confirmed>({
      {"null", "invalid type: null, expected struct EncodedConfirmedTransactionWithStatusMeta"},
      {R"([5,["AQAB","base64"]])", "invalid type: sequence, expected struct EncodedConfirmedTransactionWithStatusMeta"},
      {R"("x")", "invalid type: string \"x\", expected struct EncodedConfirmedTransactionWithStatusMeta"},
      {R"({"transaction":["AQAB","hex"]})", "missing field `slot`"},
      {R"({"transaction":["AQAB","base64"],"slot":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"slot":-5,"transaction":["AQAB","base64"]})", "invalid value: integer `-5`, expected u64"},
      {R"({"slot":5})", "missing field `transaction`"},
      {R"({"slot":5,"meta":null})", "missing field `transaction`"},
      {R"({"slot":5,"transaction":null})", kTransactionMismatch},
      {R"({"slot":5,"transaction":["AQAB","hex"]})", kTransactionMismatch},
      {R"({"slot":5,"transaction":["AQAB"]})", kTransactionMismatch},
      {R"({"slot":5,"transaction":5})", kTransactionMismatch},
      {R"({"slot":5,"transaction":"AQAB"})", "ok"},
      {R"({"slot":5,"transaction":["AQAB",1]})", "ok"},
      {R"({"slot":5,"transaction":["AQAB",2]})", kTransactionMismatch},
      {R"({"slot":5,"transaction":["AQAB","base64"],"blockTime":null})", "ok"},
      {R"({"slot":5,"transaction":["AQAB","base64"],"blockTime":-1})", "ok"},
      {R"({"slot":5,"transaction":["AQAB","base64"],"blockTime":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"slot":5,"transaction":["AQAB","base64"],"meta":null})", "ok"},
      {R"({"slot":5,"transaction":["AQAB","base64"],"meta":{"status":{"Ok":null},"fee":1,"preBalances":[],"postBalances":[]}})",
       "missing field `computeUnitsConsumed`"},
      {R"({"slot":5,"transaction":["AQAB","base64"],"version":"v0"})",
       "data did not match any variant of untagged enum TransactionVersion"},
      {R"({"slot":5,"transaction":["AQAB","base64"],"batchStepReference":null})", "ok"},
      {R"({"slot":5,"transaction":["AQAB","base64"],"batchStepReference":["S",3]})", "ok"},
      {R"({"slot":5,"transaction":["AQAB","base64"],"batchStepReference":{"batchTransactionSignature":"S"}})",
       "missing field `batchStepIndex`"},
      {R"({"slot":5,"transaction":["AQAB","base64"],"batchStepMetas":null})", "ok"},
      {R"({"slot":5,"transaction":["AQAB","base64"],"batchStepMetas":[]})", "ok"},
      {R"({"slot":5,"transaction":["AQAB","base64"],"batchStepMetas":[null]})",
       "invalid type: null, expected struct UiTransactionStatusMeta"},
      {R"({"slot":5,"transaction":["AQAB","base64"],"anything":{"slot":"x"}})", "ok"},
  });
  // A missing slot is found before a malformed transaction is looked at.
  EXPECT_EQ(outcome<Confirmed>(R"({"transaction":7,"meta":"broken"})"), "missing field `slot`");
}

// Arrays of exact length, early-ending arrays and surplus elements, as they read in a whole answer:
// under the flattened result every surplus is counted "N elements in sequence".
TEST(ConfirmedTransactionShape, ArrayLengthWordings) {
  const std::string head = R"(null,{"Ok":null},1,[],[])";
  const auto meta_array = [&](std::string_view tail) { return "[" + head + std::string(tail) + "]"; };
  check_all<Confirmed>({
      {result_with(R"("transaction":"T","meta":)" + meta_array(",null,null,null,null,null,null,7")), "ok"},
      {result_with(R"("transaction":"T","meta":)" + meta_array(",null")),
       "invalid length 11, expected struct UiTransactionStatusMeta with 12 elements"},
      {result_with(R"("transaction":"T","meta":)" + meta_array(",null,null,null,null,null,null,7,8")),
       "invalid length 13, expected 12 elements in sequence"},
      {result_with(R"("transaction":"T","batchStepReference":["S"])"),
       "invalid length 1, expected struct EncodedBatchStepReference with 2 elements"},
      {result_with(R"("transaction":"T","batchStepReference":["S",3,4])"),
       "invalid length 3, expected 2 elements in sequence"},
      {result_with(R"("transaction":"T","meta":{"status":{"Ok":null},"fee":1,"preBalances":[],"postBalances":[],)"
                   R"("computeUnitsConsumed":1,"returnData":{"programId":"P","data":["AQ==","base64",1]}})"),
       "invalid length 3, expected 2 elements in sequence"},
      {result_with(R"("transaction":"T","meta":{"status":{"Ok":null},"fee":1,"preBalances":[],"postBalances":[],)"
                   R"("computeUnitsConsumed":1,"returnData":{"programId":"P","data":["AQ=="]}})"),
       "invalid length 1, expected a tuple of size 2"},
  });
}

TEST(ConfirmedTransactionShape, TransactionAndMessageForms) {
  const auto json_tx = [](std::string_view message) {
    return result_with(fmt::format(R"("transaction":{{"signatures":["S"],"message":{}}})", message));
  };
  const auto raw = parse_as<Confirmed>(json_tx(kRawMessage));
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(message_form(*raw), "Raw");
  const auto& message = std::get<rpc::UiRawLegacyMessage>(
      std::get<rpc::EncodedTransaction::Json>(raw->transaction.transaction.value).transaction.message.value);
  EXPECT_EQ(message.header.num_readonly_unsigned_accounts, 1);
  EXPECT_EQ(message.account_keys.size(), 3u);
  EXPECT_EQ(message.instructions.at(0).program_id_index, 2);

  const auto parsed = parse_as<Confirmed>(json_tx(kParsedMessage));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(message_form(*parsed), "Parsed");

  const auto parsed_batched = parse_as<Confirmed>(json_tx(
      R"({"recentBlockhash":"H","computeUnitPrice":1,"batchSigners":["S"],"accountKeys":[],"steps":[]})"));
  ASSERT_TRUE(parsed_batched) << parsed_batched.error().message();
  EXPECT_EQ(message_form(*parsed_batched), "ParsedBatched");

  const auto raw_batched = parse_as<Confirmed>(json_tx(
      R"({"header":{"numSignedAccounts":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":0},)"
      R"("recentBlockhash":"H","computeUnitPrice":1,"batchSignerIndexes":[0],"accountKeys":["A"],"steps":[]})"));
  ASSERT_TRUE(raw_batched) << raw_batched.error().message();
  EXPECT_EQ(message_form(*raw_batched), "RawBatched");

  const auto accounts = parse_as<Confirmed>(result_with(
      R"("transaction":{"signatures":["S"],"accountKeys":[{"pubkey":"A","writable":true,"signer":true}]})"));
  ASSERT_TRUE(accounts) << accounts.error().message();
  const auto* list = std::get_if<rpc::EncodedTransaction::Accounts>(&accounts->transaction.transaction.value);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->list.account_keys.at(0).pubkey, "A");

  const auto array_json = parse_as<Confirmed>(result_with(R"("transaction":[["S"],[[1,0,1],["A"],"H",[]]])"));
  ASSERT_TRUE(array_json) << array_json.error().message();
  EXPECT_EQ(message_form(*array_json), "Raw");

  std::string no_instructions(kRawMessage);
  no_instructions = no_instructions.substr(0, no_instructions.find(R"(,"instructions")")) + "}";
  check_all<Confirmed>({
      {json_tx(no_instructions), kTransactionMismatch},
      {json_tx(R"({"accountKeys":["A"],"recentBlockhash":"H","instructions":[]})"), kTransactionMismatch},
      {json_tx(R"({"recentBlockhash":"H","computeUnitPrice":1,"batchSignerIndexes":[0],"accountKeys":["A"],"steps":[]})"),
       kTransactionMismatch},
      {result_with(R"("transaction":{"signatures":["S"]})"), kTransactionMismatch},
      {result_with(R"("transaction":{"signatures":"S","message":)" + std::string(kRawMessage) + "}"), kTransactionMismatch},
  });
  // The choices' own texts, seen by reading them alone.
  check_all<rpc::UiMessage>({{no_instructions, "data did not match any variant of untagged enum UiMessage"}});
}

TEST(UiTransactionEncodingWriter, WordsAndText) {
  const std::pair<rpc::UiTransactionEncoding, std::string_view> words[] = {
      {rpc::UiTransactionEncoding::Binary, "binary"}, {rpc::UiTransactionEncoding::Base64, "base64"},
      {rpc::UiTransactionEncoding::Base58, "base58"}, {rpc::UiTransactionEncoding::Json, "json"},
      {rpc::UiTransactionEncoding::JsonParsed, "jsonParsed"},
  };
  for (const auto& [encoding, word] : words) {
    EXPECT_EQ(boost::json::serialize(rpc::to_json(encoding)), "\"" + std::string(word) + "\"");
    EXPECT_EQ(fmt::format("{}", encoding), word);
  }
  EXPECT_EQ(fmt::format("unsupported encoding: {}. Supported encodings: base58, base64", rpc::UiTransactionEncoding::Json),
            "unsupported encoding: json. Supported encodings: base58, base64");
}

}  // namespace
