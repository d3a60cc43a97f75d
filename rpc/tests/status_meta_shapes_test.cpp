/*
 * Pins down how JSON texts turn into status metas, token balances, rewards, return data and
 * simulation results, and the exact message when they don't. Good texts go through parse_as() and
 * are checked member by member; tables of text and expected outcome go through check_all(), where
 * "ok" means the read succeeded. The meta, balance and reward tests read in buffered mode and the
 * simulation tests in direct mode, while return data is read in both, because the mode changes
 * some messages and what a unit accepts. The expected strings are compared whole, so renaming a
 * record, reordering its fields or rewording a reader error shows up here.
 */
#include "rpc/debug_form.hpp"
#include "rpc/simulate_transaction_result.hpp"
#include "rpc/tests/shape_test_support.hpp"
#include "rpc/transaction_status_meta.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rpc::testing;
namespace pj = platform::json;

// A status meta is always read inside a getTransaction result, from its buffered copy.
constexpr auto kBuffered = pj::Mode::buffered;

// All twelve keys are present and only "err" is null at the top level. "postTokenBalances" is an
// empty array on purpose, to tell an empty list from a null one.
constexpr std::string_view kFullMeta =
    R"({"err":null,"status":{"Ok":null},"fee":5000,"preBalances":[10,20],"postBalances":[5,20],)"
    R"("innerInstructions":[{"index":0,"instructions":[{"programIdIndex":1,"accounts":[0],"data":"x","stackHeight":2}]}],)"
    R"("logMessages":["Program 1 invoke [1]","Program 1 success"],)"
    R"("preTokenBalances":[{"accountIndex":1,"mint":"M","uiTokenAmount":{"uiAmount":null,"decimals":6,"amount":"0","uiAmountString":"0"},"owner":"O","programId":"T"}],)"
    R"("postTokenBalances":[],"rewards":[{"pubkey":"K","lamports":-5,"postBalance":1,"rewardType":"Fee","commission":null}],)"
    R"("returnData":{"programId":"P","data":["AQ==","base64"]},"computeUnitsConsumed":150})";

// Leaves out the six keys that have a default. "computeUnitsConsumed" has to stay in the text,
// since meta_with() uses it as its insertion point.
constexpr std::string_view kMinimalMeta =
    R"({"err":null,"status":{"Ok":null},"fee":5000,"preBalances":[],"postBalances":[],"computeUnitsConsumed":150})";

// The minimal meta with `member` put in front of its last member.
std::string meta_with(std::string_view member) {
  std::string text(kMinimalMeta);
  // The added comma separates the new member from the last one: `"x":1` gives
  // `..."postBalances":[],"x":1,"computeUnitsConsumed":150}`. Without the anchor key, find() would
  // return npos and insert() would throw.
  text.insert(text.find(R"("computeUnitsConsumed")"), std::string(member) + ",");
  return text;
}

TEST(StatusMetaShape, FullAndMinimal) {
  const auto full = parse_as<rpc::UiTransactionStatusMeta>(kFullMeta, kBuffered);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_FALSE(full->err);
  EXPECT_TRUE(full->status.has_value());
  EXPECT_EQ(full->fee, 5000u);
  EXPECT_EQ(full->pre_balances, (std::vector<std::uint64_t>{10, 20}));
  EXPECT_EQ(full->post_balances, (std::vector<std::uint64_t>{5, 20}));
  // Fatal, because the lines below dereference get().
  ASSERT_TRUE(full->inner_instructions.is_value());
  ASSERT_EQ(full->inner_instructions.get()->size(), 1u);
  EXPECT_EQ(full->log_messages.get()->size(), 2u);
  const auto& balance = full->pre_token_balances.get()->at(0);
  EXPECT_EQ(balance.account_index, 1);
  EXPECT_EQ(balance.mint, "M");
  EXPECT_EQ(balance.ui_token_amount.decimals, 6);
  EXPECT_EQ(balance.owner, rpc::OptionSerializer<std::string>::some("O"));
  // An empty array still counts as a value, not as null.
  EXPECT_TRUE(full->post_token_balances.is_value());
  // Reward lamports are signed, so a deduction such as -5 has to survive the read.
  EXPECT_EQ(full->rewards.get()->at(0).lamports, -5);
  EXPECT_EQ(full->rewards.get()->at(0).reward_type, ledger::RewardType::Fee);
  ASSERT_TRUE(full->return_data.is_value());
  EXPECT_EQ(full->return_data.get()->data.first, "AQ==");
  EXPECT_EQ(full->compute_units_consumed, 150u);

  const auto minimal = parse_as<rpc::UiTransactionStatusMeta>(kMinimalMeta, kBuffered);
  ASSERT_TRUE(minimal) << minimal.error().message();
  // A left-off key leaves its member in the default state, and the defaults differ: `return_data`
  // starts as absent(), while the other five have no initializer in the struct and come out as
  // null.
  EXPECT_TRUE(minimal->inner_instructions.is_null());
  EXPECT_TRUE(minimal->log_messages.is_null());
  EXPECT_TRUE(minimal->pre_token_balances.is_null());
  EXPECT_TRUE(minimal->post_token_balances.is_null());
  EXPECT_TRUE(minimal->rewards.is_null());
  EXPECT_TRUE(minimal->return_data.is_absent());

  // An explicit null for "returnData" gives null, not absent, so the two inputs stay
  // distinguishable. For "rewards" null and left off end the same.
  const auto nulls = parse_as<rpc::UiTransactionStatusMeta>(meta_with(R"("returnData":null,"rewards":null)"), kBuffered);
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->return_data.is_null());
  EXPECT_TRUE(nulls->rewards.is_null());
}

// "err" and "status" are read independently of each other: the struct holds both, and each is
// checked here on its own.
TEST(StatusMetaShape, ErrorAndStatus) {
  const auto failed = parse_as<rpc::UiTransactionStatusMeta>(
      R"({"err":"AccountInUse","status":{"Err":"AccountInUse"},"fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":0})",
      kBuffered);
  ASSERT_TRUE(failed) << failed.error().message();
  ASSERT_TRUE(failed->err);
  EXPECT_EQ(failed->err->kind(), ledger::TransactionError::AccountInUse);
  // Must be fatal: calling error() on a std::expected that holds a value is undefined behaviour.
  ASSERT_FALSE(failed->status.has_value());
  EXPECT_EQ(failed->status.error().kind(), ledger::TransactionError::AccountInUse);

  // Two variations at once: "err" is left off, which reads as no error, and "Ok" carries an empty
  // object, which buffered mode takes as a unit.
  const auto no_err = parse_as<rpc::UiTransactionStatusMeta>(
      R"({"status":{"Ok":{}},"fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":0})", kBuffered);
  ASSERT_TRUE(no_err) << no_err.error().message();
  EXPECT_FALSE(no_err->err);
  EXPECT_TRUE(no_err->status.has_value());

  // The minimal meta already has `"err":null`, so this text holds the key twice. The check below
  // relies on the later one winning.
  const auto custom = parse_as<rpc::UiTransactionStatusMeta>(
      meta_with(R"("err":{"InstructionError":[1,{"Custom":6001}]})"), kBuffered);
  ASSERT_TRUE(custom) << custom.error().message();
  // One comparison covers the error kind, the instruction index 1 and the custom code 6001.
  EXPECT_EQ(fmt::format("{:?}", *custom->err), "InstructionError(1, Custom(6001))");

  // "status" must be an object with exactly one key, "Ok" or "Err". A bare "Ok" string is refused
  // because the variant needs a payload, and zero keys or two give the same message. The last case
  // lists each accepted error name in order, so adding, renaming or reordering one changes the
  // expected text.
  check_all<rpc::UiTransactionStatusMeta>(
      {
          {R"({"err":null,"status":"Ok","fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":0})",
           "invalid type: unit variant, expected newtype variant"},
          {R"({"status":{"Maybe":null},"fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":0})",
           "unknown variant `Maybe`, expected `Ok` or `Err`"},
          {R"({"status":{},"fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":0})",
           "invalid value: map, expected map with a single key"},
          {R"({"status":{"Ok":null,"Err":"AccountInUse"},"fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":0})",
           "invalid value: map, expected map with a single key"},
          {R"({"status":5,"fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":0})",
           "invalid type: integer `5`, expected string or map"},
          {R"({"status":null,"fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":0})",
           "invalid type: null, expected string or map"},
          {R"({"err":"NotAnError","status":{"Ok":null},"fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":0})",
           "unknown variant `NotAnError`, expected one of `AccountInUse`, `AccountLoadedTwice`, `AccountNotFound`, "
           "`ProgramAccountNotFound`, `InsufficientFundsForFee`, `InvalidAccountForFee`, `AlreadyProcessed`, "
           "`BlockhashNotFound`, `InstructionError`, `CallChainTooDeep`, `MissingSignatureForFee`, "
           "`InvalidAccountIndex`, `SignatureFailure`, `InvalidProgramForExecution`, `SanitizeFailure`, "
           "`ClusterMaintenance`, `AccountBorrowOutstanding`, `WouldExceedMaxBlockCostLimit`, `UnsupportedVersion`, "
           "`InvalidWritableAccount`, `WouldExceedMaxAccountCostLimit`, `WouldExceedAccountDataBlockLimit`, "
           "`TooManyAccountLocks`, `InvalidRentPayingAccount`, `WouldExceedMaxVoteCostLimit`, "
           "`WouldExceedAccountDataTotalLimit`, `DuplicateInstruction`, `InsufficientFundsForRent`, "
           "`MaxLoadedAccountsDataSizeExceeded`, `InvalidLoadedAccountsDataSizeLimit`, `ResanitizationNeeded`, "
           "`ProgramExecutionTemporarilyRestricted`, `UnbalancedTransaction`, `ProgramCacheHitMaxLimit`, "
           "`InvalidOpenIdSignature`, `InvalidOpenIdZKSignature`, `SessionKeyExpired`, "
           "`UnsupportedProgramUpdateInBatchedTransaction`"},
      },
      kBuffered);
}

TEST(StatusMetaShape, RequiredKeysAndTypes) {
  // Missing keys are reported in field order, and "err" is passed over because it is optional:
  // with "err", "status" and "fee" all left off, the message names `status`. The first case sets
  // the six defaulted keys to null, which leaves "computeUnitsConsumed" as the only gap. Unknown
  // keys such as "x" and "y" are ignored, whatever they hold.
  check_all<rpc::UiTransactionStatusMeta>(
      {
          {R"({"err":null,"status":{"Ok":null},"fee":1,"preBalances":[],"postBalances":[],"innerInstructions":null,)"
           R"("logMessages":null,"preTokenBalances":null,"postTokenBalances":null,"rewards":null,"returnData":null})",
           "missing field `computeUnitsConsumed`"},
          {R"({"status":{"Ok":null},"fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":null})",
           "invalid type: null, expected u64"},
          {R"({"preBalances":[],"postBalances":[],"computeUnitsConsumed":1})", "missing field `status`"},
          {R"({"status":{"Ok":null},"preBalances":[],"postBalances":[],"computeUnitsConsumed":1})", "missing field `fee`"},
          // A wrong type is reported when met, before missing keys are settled.
          {R"({"fee":"1"})", "invalid type: string \"1\", expected u64"},
          {R"({"status":{"Ok":null},"fee":1,"preBalances":[-1],"postBalances":[],"computeUnitsConsumed":1})",
           "invalid value: integer `-1`, expected u64"},
          {R"({"status":{"Ok":null},"fee":1,"preBalances":null,"postBalances":[],"computeUnitsConsumed":1})",
           "invalid type: null, expected a sequence"},
          {R"({"status":{"Ok":null},"fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":1,"x":1,"y":[{}]})",
           "ok"},
          {"null", "invalid type: null, expected struct UiTransactionStatusMeta"},
          {"[]", "invalid length 0, expected struct UiTransactionStatusMeta with 12 elements"},
      },
      kBuffered);
  // Case holds string views, here into the temporary strings that meta_with() returns. They live
  // until the end of this full expression, which covers the call; a named list of such cases would
  // be left with dangling views. Among the cases, 256 is one past the u8 range, and an instruction
  // that fits no variant yields only the general message, not which key was lacking.
  check_all<rpc::UiTransactionStatusMeta>(
      {
          {meta_with(R"("logMessages":"x")"), "invalid type: string \"x\", expected a sequence"},
          {meta_with(R"("innerInstructions":[{"index":256,"instructions":[]}])"),
           "invalid value: integer `256`, expected u8"},
          {meta_with(R"("innerInstructions":[{"index":0,"instructions":[{"programIdIndex":0}]}])"),
           "data did not match any variant of untagged enum UiInstruction"},
          {meta_with(R"("innerInstructions":[{"index":0}])"), "missing field `instructions`"},
          {meta_with(R"("innerInstructions":[[0]])"), "invalid length 1, expected struct UiInnerInstructions with 2 elements"},
          {meta_with(R"("innerInstructions":[[0,[],1]])"), "invalid length 3, expected 2 elements in sequence"},
      },
      kBuffered);
}

TEST(StatusMetaShape, ArrayForm) {
  // The first five places: err, status, fee, preBalances and postBalances. What array_of() appends
  // therefore starts at index 5, "innerInstructions".
  const std::string_view head = R"(null,{"Ok":null},1,[],[])";
  const auto array_of = [&](std::initializer_list<std::string_view> rest) {
    std::string text = "[" + std::string(head);
    for (const auto r : rest) text += "," + std::string(r);
    return text + "]";
  };
  // Five places from `head`, six nulls for the defaulted fields and the 7 at index 11 make twelve.
  // The array form goes by position alone, so the order of `fields` in the record is part of the
  // format.
  const std::string twelve = array_of({"null", "null", "null", "null", "null", "null", "7"});
  const auto r = parse_as<rpc::UiTransactionStatusMeta>(twelve, kBuffered);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->compute_units_consumed, 7u);
  EXPECT_TRUE(r->return_data.is_null());

  // The length in the message is the index of the first place that is missing and has no default,
  // not always the size of the array. With 5, 6 or 11 elements the defaulted places 5 to 10 are
  // filled in and reading fails at index 11. With 3 elements it fails at index 3, "preBalances",
  // which has no default. Surplus elements are counted in full, hence 13.
  check_all<rpc::UiTransactionStatusMeta>(
      {
          {array_of({"null"}), "invalid length 11, expected struct UiTransactionStatusMeta with 12 elements"},
          {array_of({}), "invalid length 11, expected struct UiTransactionStatusMeta with 12 elements"},
          {array_of({"null", "null", "null", "null", "null", "null"}),
           "invalid length 11, expected struct UiTransactionStatusMeta with 12 elements"},
          {R"([null,{"Ok":null},1])", "invalid length 3, expected struct UiTransactionStatusMeta with 12 elements"},
          {array_of({"null", "null", "null", "null", "null", "null", "7", "8"}),
           "invalid length 13, expected 12 elements in sequence"},
      },
      kBuffered);
}

TEST(TokenBalanceShape, OwnerAndProgramStates) {
  // Pasted into the format strings below, where `{{` and `}}` stand for literal braces and the
  // lone `{}` takes this object.
  constexpr std::string_view amount = R"({"uiAmount":null,"decimals":6,"amount":"0","uiAmountString":"0"})";
  const auto without = parse_as<rpc::UiTransactionTokenBalance>(
      fmt::format(R"({{"accountIndex":1,"mint":"M","uiTokenAmount":{}}})", amount), kBuffered);
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_TRUE(without->owner.is_absent());
  EXPECT_TRUE(without->program_id.is_absent());
  // Null and left off are kept apart for each member: a null "owner" doesn't affect "programId",
  // which stays absent.
  const auto null_owner = parse_as<rpc::UiTransactionTokenBalance>(
      fmt::format(R"({{"accountIndex":1,"mint":"M","uiTokenAmount":{},"owner":null}})", amount), kBuffered);
  ASSERT_TRUE(null_owner);
  EXPECT_TRUE(null_owner->owner.is_null());
  EXPECT_TRUE(null_owner->program_id.is_absent());
  // Both defaulted fields come last, so an array of three is complete. Two elements, as in the
  // table below, fail at index 2, the amount, which has no default.
  const auto short_array = parse_as<rpc::UiTransactionTokenBalance>(fmt::format(R"([1,"M",{}])", amount), kBuffered);
  ASSERT_TRUE(short_array) << short_array.error().message();
  EXPECT_TRUE(short_array->owner.is_absent());

  check_all<rpc::UiTransactionTokenBalance>(
      {
          {fmt::format(R"({{"accountIndex":1,"uiTokenAmount":{}}})", amount), "missing field `mint`"},
          {fmt::format(R"([1,"M",{},"O","P"])", amount), "ok"},
          {fmt::format(R"([1,"M",{},"O","P",1])", amount), "invalid length 6, expected 5 elements in sequence"},
          {R"([1,"M"])", "invalid length 2, expected struct UiTransactionTokenBalance with 5 elements"},
          {fmt::format(R"({{"accountIndex":1,"mint":"M","uiTokenAmount":{},"owner":5}})", amount),
           "invalid type: integer `5`, expected a string"},
      },
      kBuffered);
}

TEST(RewardShape, Examples) {
  // "rewardType" and "commission" are plain optional fields, not defaulted ones: an object may
  // leave them off, but an array needs all five places, so four elements fail. 9223372036854775808
  // is one above the largest i64 and 256 one above the largest u8. Reward type names are matched
  // by case, so "rent" is unknown while "Rent" is read.
  check_all<rpc::Reward>(
      {
          {R"({"pubkey":"K","lamports":-5,"postBalance":1,"rewardType":"Rent","commission":7})", "ok"},
          {R"({"pubkey":"K","lamports":-5,"postBalance":1})", "ok"},
          {R"({"pubkey":"K","lamports":9223372036854775808,"postBalance":1})",
           "invalid value: integer `9223372036854775808`, expected i64"},
          {R"({"pubkey":"K","lamports":1,"postBalance":1,"commission":256})", "invalid value: integer `256`, expected u8"},
          {R"({"pubkey":"K","lamports":1,"postBalance":1,"rewardType":"rent"})",
           "unknown variant `rent`, expected one of `Fee`, `Rent`, `Staking`, `Voting`"},
          {R"(["K",1,1,null,null])", "ok"},
          {R"(["K",1,1,null])", "invalid length 4, expected struct Reward with 5 elements"},
          {R"({"lamports":1,"postBalance":1})", "missing field `pubkey`"},
      },
      kBuffered);
}

TEST(ReturnDataShape, PairAndEncoding) {
  // Read directly. The pair takes exactly two elements, and its second is an enum that may be
  // written as a string or as an object with one key and a null payload. With a single variant the
  // message says "expected `base64`" and not "expected one of".
  check_all<rpc::UiTransactionReturnData>({
      {R"({"programId":"P","data":["AQ==","base64"]})", "ok"},
      {R"({"programId":"P","data":["AQ==",{"base64":null}]})", "ok"},
      {R"({"programId":"P","data":["AQ==","base58"]})", "unknown variant `base58`, expected `base64`"},
      {R"({"programId":"P","data":["AQ=="]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"programId":"P","data":["AQ==","base64",1]})", "invalid length 3, expected fewer elements in array"},
      {R"({"programId":"P","data":"AQ=="})", "invalid type: string \"AQ==\", expected a tuple of size 2"},
      {R"({"programId":"P","data":["AQ==",5]})", "invalid type: integer `5`, expected string or map"},
      {R"({"programId":"P","data":["AQ==",{}]})", "invalid value: map, expected map with a single key"},
      {R"({"programId":"P","data":["AQ==",{"base64":null,"x":null}]})", "invalid value: map, expected map with a single key"},
      {R"({"programId":"P"})", "missing field `data`"},
      {R"(["P",["AQ==","base64"]])", "ok"},
      {R"(["P"])", "invalid length 1, expected struct UiTransactionReturnData with 2 elements"},
  });
  // The same text as in the table above; only the mode differs, and with it the wording for a
  // surplus element.
  check_all<rpc::UiTransactionReturnData>(
      {{R"({"programId":"P","data":["AQ==","base64",1]})", "invalid length 3, expected 2 elements in sequence"}},
      kBuffered);
}

TEST(SimulationResultShape, Examples) {
  // No field is required in the object form, so an empty object is a valid result.
  const auto empty = parse_as<rpc::RpcSimulateTransactionResult>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(rpc::debug::text(*empty),
            "RpcSimulateTransactionResult { err: None, logs: None, accounts: None, units_consumed: None, "
            "return_data: None, inner_instructions: None, replacement_blockhash: None }");
  // Nulls in all seven places must equal leaving everything off. Comparing the debug texts checks
  // every field in one go.
  const auto nulls = parse_as<rpc::RpcSimulateTransactionResult>("[null,null,null,null,null,null,null]");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(rpc::debug::text(*nulls), rpc::debug::text(*empty));

  // A null entry keeps its slot: the list has two elements, both empty, so positions still line
  // up. The outer optional is checked with ASSERT before it is dereferenced.
  const auto accounts = parse_as<rpc::RpcSimulateTransactionResult>(R"({"accounts":[null,null]})");
  ASSERT_TRUE(accounts);
  ASSERT_TRUE(accounts->accounts);
  EXPECT_EQ(accounts->accounts->size(), 2u);
  EXPECT_FALSE(accounts->accounts->at(0));

  // Although each field is optional, the array form needs all seven places: six elements fail at
  // index 6. Eight fail with the direct-mode wording for a surplus. Errors inside nested records
  // come through unchanged, such as the account that stops at `data`, the first field it lacks.
  check_all<rpc::RpcSimulateTransactionResult>({
      {"[null,null,null,null,null,null]", "invalid length 6, expected struct RpcSimulateTransactionResult with 7 elements"},
      {"[null,null,null,null,null,null,null,null]", "invalid length 8, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct RpcSimulateTransactionResult"},
      {R"({"logs":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"unitsConsumed":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"innerInstructions":[{"index":0,"instructions":[7]}]})",
       "data did not match any variant of untagged enum UiInstruction"},
      {R"({"accounts":[{"lamports":1}]})", "missing field `data`"},
      {R"({"replacementBlockhash":{"blockhash":"h"}})", "missing field `lastValidBlockHeight`"},
      {R"({"err":{"InstructionError":[0,{"Custom":1}]}})", "ok"},
      // Read directly, a unit variant does not take an empty object.
      {R"({"err":{"AccountInUse":{}}})", "invalid type: map, expected unit"},
  });
}

TEST(ShapeDebugForms, SimulationResult) {
  // Fills every top-level field. The inner instruction is given in array form with a null stack
  // height, and the account leaves off its "space", so both must print as None.
  const auto r = parse_as<rpc::RpcSimulateTransactionResult>(
      R"({"err":{"InstructionError":[0,{"Custom":1}]},"logs":["Program X failed: \"boom\""],)"
      R"("accounts":[null,{"lamports":1,"data":["AQ==","base64"],"owner":"O","executable":false,"rentEpoch":0}],)"
      R"("unitsConsumed":1400,"returnData":{"programId":"P","data":["AQ==","base64"]},)"
      R"("innerInstructions":[{"index":0,"instructions":[[1,[0],"x",null]]}],)"
      R"("replacementBlockhash":{"blockhash":"h","lastValidBlockHeight":9}})");
  ASSERT_TRUE(r) << r.error().message();
  // The log line is unescaped when parsed and escaped again when printed, so its quotes show as
  // `\"` here too. The same data pair prints as `Binary(...)` in an account but as a bare tuple in
  // return data.
  EXPECT_EQ(fmt::format("{:?}", *r),
            R"(RpcSimulateTransactionResult { err: Some(InstructionError(0, Custom(1))), )"
            R"(logs: Some(["Program X failed: \"boom\""]), )"
            R"(accounts: Some([None, Some(UiAccount { lamports: 1, data: Binary("AQ==", Base64), owner: "O", executable: false, rent_epoch: 0, space: None })]), )"
            R"(units_consumed: Some(1400), )"
            R"(return_data: Some(UiTransactionReturnData { program_id: "P", data: ("AQ==", Base64) }), )"
            R"(inner_instructions: Some([UiInnerInstructions { index: 0, instructions: [Compiled(UiCompiledInstruction { program_id_index: 1, accounts: [0], data: "x", stack_height: None })] }]), )"
            R"(replacement_blockhash: Some(RpcBlockhash { blockhash: "h", last_valid_block_height: 9 }) })");
}

}  // namespace
