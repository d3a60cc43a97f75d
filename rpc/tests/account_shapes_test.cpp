/*
 * Fixes how RPC answer records are read from JSON: the object and array forms that are accepted,
 * the exact message for those that are not, and the debug and request text produced. Tests read an
 * example with parse_as to look at its members, then pass check_all a table of texts, each paired
 * with its message or "ok". For the choice types the tests also pin which alternative wins.
 * Account data is only read here, not decoded.
 */
#include "rpc/debug_form.hpp"
#include "rpc/response.hpp"
#include "rpc/tests/shape_test_support.hpp"
#include "rpc/ui_account.hpp"
#include "rpc/ui_token_amount.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace {

using namespace rpc::testing;
namespace pj = platform::json;

constexpr std::string_view kOwner = "Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf";
// The choice types report one fixed text whichever alternative failed and why, so many unlike
// mistakes below share it.
constexpr std::string_view kDataMismatch = "data did not match any variant of untagged enum UiAccountData";
constexpr std::string_view kContextMismatch = "data did not match any variant of untagged enum OptionalContext";

using AccountInfo = rpc::Response<std::optional<rpc::UiAccount>>;
using Balance = rpc::Response<std::uint64_t>;
using Blockhash = rpc::Response<rpc::RpcBlockhash>;
using ProgramAccounts = rpc::OptionalContext<std::vector<rpc::RpcKeyedAccount>>;

// The data goes in as raw JSON and must bring its own quotes or brackets, whereas the owner is
// quoted here.
std::string account_json(std::string_view data, std::string_view owner = kOwner) {
  return fmt::format(R"({{"lamports":5,"data":{},"owner":"{}","executable":false,"rentEpoch":0}})", data, owner);
}

TEST(ResponseShape, AccountInfoValueAbsentOrNull) {
  for (const auto text : {R"({"context":{"slot":5},"value":null})", R"({"context":{"slot":5}})"}) {
    const auto r = parse_as<AccountInfo>(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->context.slot, 5u);
    EXPECT_FALSE(r->context.api_version);
    EXPECT_FALSE(r->value);
  }
  // A plain number is stricter than an optional one: a missing key and a null are both errors,
  // with different messages. An integer outside the range is an "invalid value", while a null or a
  // fraction is an "invalid type".
  check_all<Balance>({
      {R"({"context":{"slot":5}})", "missing field `value`"},
      {R"({"context":{"slot":5},"value":null})", "invalid type: null, expected u64"},
      {R"({"value":7})", "missing field `context`"},
      {R"({"context":{},"value":7})", "missing field `slot`"},
      {R"({"context":{"slot":-1},"value":7})", "invalid value: integer `-1`, expected u64"},
      {R"({"context":{"slot":5},"value":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"(null)", "invalid type: null, expected struct Response"},
      {R"("x")", "invalid type: string \"x\", expected struct Response"},
      {R"({"context":5,"value":7})", "invalid type: integer `5`, expected struct RpcResponseContext"},
  });
}

TEST(ResponseShape, NodeVersion) {
  const auto r = parse_as<Balance>(R"({"context":{"slot":5,"apiVersion":"2.1.6"},"value":7})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->context.slot, 5u);
  ASSERT_TRUE(r->context.api_version);
  // The comparison covers all five members, so it also shows that the pre-release and build parts
  // are empty.
  EXPECT_EQ(r->context.api_version->version, (rpc::SemanticVersion{2, 1, 6, {}, {}}));
  EXPECT_EQ(r->value, 7u);

  const auto pre = parse_as<Balance>(R"({"context":{"slot":5,"apiVersion":"1.0.0-rc.1+build.07"},"value":7})");
  ASSERT_TRUE(pre) << pre.error().message();
  EXPECT_EQ(pre->context.api_version->version, (rpc::SemanticVersion{1, 0, 0, "rc.1", "build.07"}));

  // Null reads as an absent version. A malformed one fails the whole answer, and the version
  // parser's message comes through unchanged.
  check_all<Balance>({
      {R"({"context":{"slot":5,"apiVersion":null},"value":7})", "ok"},
      {R"({"context":{"slot":5,"apiVersion":"2.1"},"value":7})",
       "unexpected end of input while parsing patch version number"},
      {R"({"context":{"slot":5,"apiVersion":216},"value":7})", "invalid type: integer `216`, expected a string"},
      {R"({"context":{"slot":5,"apiVersion":"v2.1.6"},"value":7})",
       "unexpected character 'v' while parsing major version number"},
  });
}

TEST(ResponseShape, ArrayForms) {
  // Array elements fill the members by position: context first, then value.
  const auto r = parse_as<Balance>(R"([{"slot":5},7])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->context.slot, 5u);
  EXPECT_EQ(r->value, 7u);
  // The array form needs a place for the version even when it is null; the object form may leave
  // the key out. So [[5],7] below fails, while a context of {"slot":5} reads.
  const auto context = parse_as<rpc::RpcResponseContext>("[5,null]");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->slot, 5u);

  // Too few elements are reported with the number needed, too many with the real length and the
  // words "fewer elements in array".
  check_all<Balance>({
      {R"([[5,null],7])", "ok"},
      {R"([{"slot":5}])", "invalid length 1, expected struct Response with 2 elements"},
      {R"([])", "invalid length 0, expected struct Response with 2 elements"},
      {R"([{"slot":5},7,8])", "invalid length 3, expected fewer elements in array"},
      {R"([[5],7])", "invalid length 1, expected struct RpcResponseContext with 2 elements"},
  });
  // Read from a buffered copy (inside a choice) a surplus element is worded by the field count.
  check_all<Balance>({{R"([{"slot":5},7,8])", "invalid length 3, expected 2 elements in sequence"}}, pj::Mode::buffered);
  check_all<rpc::RpcBlockhash>({
      {R"({"blockhash":"h","lastValidBlockHeight":9})", "ok"},
      {R"(["h",9])", "ok"},
      {R"(["h"])", "invalid length 1, expected struct RpcBlockhash with 2 elements"},
      {R"(["h",9,1])", "invalid length 3, expected fewer elements in array"},
      {R"({"blockhash":"h"})", "missing field `lastValidBlockHeight`"},
      {R"(7)", "invalid type: integer `7`, expected struct RpcBlockhash"},
  });
  const auto blockhash = parse_as<Blockhash>(R"({"context":{"slot":1},"value":{"blockhash":"h","lastValidBlockHeight":9}})");
  ASSERT_TRUE(blockhash);
  EXPECT_EQ(blockhash->value.blockhash, "h");
  EXPECT_EQ(blockhash->value.last_valid_block_height, 9u);
}

TEST(UiAccountShape, ObjectAndArrayForms) {
  const auto plain = parse_as<rpc::UiAccount>(R"({"lamports":1,"data":"","owner":"o","executable":true,"rentEpoch":2,"x":[1]})");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->lamports, 1u);
  EXPECT_TRUE(plain->executable);
  EXPECT_EQ(plain->rent_epoch, 2u);
  EXPECT_FALSE(plain->space);

  // A key written twice keeps its last value.
  const auto twice = parse_as<rpc::UiAccount>(
      R"({"lamports":1,"data":"","owner":"o","executable":true,"rentEpoch":18446744073709551615,"lamports":3,"space":4})");
  ASSERT_TRUE(twice) << twice.error().message();
  EXPECT_EQ(twice->lamports, 3u);
  // The largest 64-bit value has to survive exactly; a detour through a double would round it to
  // 2^64.
  EXPECT_EQ(twice->rent_epoch, 18446744073709551615u);
  EXPECT_EQ(twice->space, 4u);

  // When several keys are missing, the first in the record's order is named: the object with just
  // data and executable lacks lamports, owner and rentEpoch, and reports lamports. A null data
  // does not report its type, because data is a choice and gives that choice's text.
  check_all<rpc::UiAccount>({
      {R"([1,"","o",false,0,null])", "ok"},
      {R"([1,"","o",false,0,7])", "ok"},
      {R"([1,"","o",false,0])", "invalid length 5, expected struct UiAccount with 6 elements"},
      {R"([1,"","o",false,0,null,1])", "invalid length 7, expected fewer elements in array"},
      {R"({"lamports":1,"data":"","owner":"o","executable":0,"rentEpoch":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"lamports":1,"owner":"o","executable":false,"rentEpoch":0})", "missing field `data`"},
      {R"({"data":"","executable":false})", "missing field `lamports`"},
      {R"({"lamports":1,"data":null,"owner":"o","executable":false,"rentEpoch":0})", kDataMismatch},
      {R"({"lamports":1,"data":["AA==","hex"],"owner":"o","executable":false,"rentEpoch":0})", kDataMismatch},
      // The other keys report their own messages.
      {R"({"lamports":1,"data":["AA==","base64"],"owner":7,"executable":false,"rentEpoch":0})",
       "invalid type: integer `7`, expected a string"},
      {R"({"lamports":1,"data":["AA==","base64"],"executable":false,"rentEpoch":0})", "missing field `owner`"},
      {R"({"lamports":1,"data":["AA==","base64"],"owner":"o","executable":false,"rentEpoch":0,"space":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"("account")", "invalid type: string \"account\", expected struct UiAccount"},
  });
}

TEST(UiAccountDataShape, AlternativesInOrder) {
  struct DataCase {
    std::string_view text;
    std::string_view form;  // "LegacyBinary", "Json", "Binary", or the failure
  };
  // The first alternative that fits wins. ["x","base64",5] fits the parsed account because its
  // middle element may be any JSON value; with "x" in place of 5 the space is no number, and three
  // elements are too many for Binary. An encoding is written as a string, or as a map with a
  // single key whose value is null or {}. Names are case-sensitive. Text that would not decode,
  // such as an empty base64+zstd, still reads.
  const DataCase cases[] = {
      {R"("")", "LegacyBinary"},
      {R"("3yZe7d")", "LegacyBinary"},
      {R"({"program":"tok","parsed":null,"space":0})", "Json"},
      {R"({"program":"p","parsed":{"a":[1]},"space":3,"other":1})", "Json"},
      {R"(["x","base64",5])", "Json"},  // a ParsedAccount in array form comes before Binary
      {R"(["AQ==","base64"])", "Binary"},
      {R"(["AQ==",{"base64":null}])", "Binary"},
      {R"(["AQ==",{"base64":{}}])", "Binary"},
      {R"(["","base64+zstd"])", "Binary"},
      {R"(["","jsonParsed"])", "Binary"},
      {R"(["","binary"])", "Binary"},
      {R"(["","base58"])", "Binary"},
      {R"(["AQ==","Base64"])", kDataMismatch},
      {R"(["AQ==","hex"])", kDataMismatch},
      {R"(["AQ=="])", kDataMismatch},
      {R"(["AQ==","base64","x"])", kDataMismatch},
      {R"([5,"base64"])", kDataMismatch},
      {R"(["AQ==",{"base64":1}])", kDataMismatch},
      {R"(["AQ==",{"base64":null,"base58":null}])", kDataMismatch},
      {R"({"program":"p","space":0})", kDataMismatch},
      {R"({})", kDataMismatch},
      {"null", kDataMismatch},
      {"5", kDataMismatch},
      {"true", kDataMismatch},
  };
  for (const auto& c : cases) {
    const auto r = parse_as<rpc::UiAccountData>(c.text);
    std::string form;
    if (!r) {
      form = r.error().message();
    } else {
      form = std::visit(
          [](const auto& f) -> std::string {
            using F = std::decay_t<decltype(f)>;
            // Binary is what remains after the two tests, so an alternative added to the variant
            // would be named Binary here until it gets a test of its own.
            if constexpr (std::is_same_v<F, rpc::UiAccountData::LegacyBinary>) return "LegacyBinary";
            if constexpr (std::is_same_v<F, rpc::UiAccountData::Json>) return "Json";
            return "Binary";
          },
          r->form);
    }
    EXPECT_EQ(form, c.form) << c.text;
  }

  const auto json_form = parse_as<rpc::UiAccountData>(R"(["x","base64",5])");
  ASSERT_TRUE(json_form);
  // The elements land as program, parsed and space; parsed stays a JSON value, which is why it
  // serializes with its quotes.
  const auto& parsed = std::get<rpc::UiAccountData::Json>(json_form->form).account;
  EXPECT_EQ(parsed.program, "x");
  EXPECT_EQ(boost::json::serialize(parsed.parsed), R"("base64")");
  EXPECT_EQ(parsed.space, 5u);

  const auto encoded = parse_as<rpc::UiAccountData>(R"(["AQ==",{"base64+zstd":null}])");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(std::get<rpc::UiAccountData::Binary>(encoded->form).encoding, rpc::UiAccountEncoding::Base64Zstd);
}

TEST(UiAccountDataShape, BinaryAlternativeOwnTexts) {
  // The texts the choice swallows, seen by reading the alternative alone.
  const auto binary = [](std::string_view text) {
    const auto v = json(text);
    // Buffered mode is how the choice reads its alternatives, so the surplus-element message below
    // is the buffered wording.
    const auto r = pj::Untagged<rpc::UiAccountData>::read_binary(pj::Node(v, pj::Mode::buffered));
    return r ? std::string("ok") : r.error().message();
  };
  // Through the whole choice these failures would show only the fixed mismatch text, except
  // ["AQ==","base64",1], which would read as a parsed account with space 1.
  EXPECT_EQ(binary(R"(["AQ==","base64"])"), "ok");
  EXPECT_EQ(binary(R"(["AQ=="])"), "invalid length 1, expected tuple variant UiAccountData::Binary with 2 elements");
  EXPECT_EQ(binary(R"(["AQ==","base64",1])"), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(binary(R"({})"), "invalid type: map, expected tuple variant UiAccountData::Binary");
  EXPECT_EQ(binary(R"(["AQ==","hex"])"),
            "unknown variant `hex`, expected one of `binary`, `base58`, `base64`, `jsonParsed`, `base64+zstd`");
  EXPECT_EQ(binary(R"(["AQ==",5])"), "invalid type: integer `5`, expected string or map");
}

TEST(ProgramAccountsShape, WithAndWithoutContext) {
  const auto bare = parse_as<ProgramAccounts>("[]");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_TRUE(std::holds_alternative<ProgramAccounts::WithoutContext>(bare->form));
  EXPECT_TRUE(bare->value().empty());

  const auto with = parse_as<ProgramAccounts>(R"({"context":{"slot":1},"value":[]})");
  ASSERT_TRUE(with) << with.error().message();
  // Must stop the test on a mismatch, since std::get below throws for the wrong alternative.
  ASSERT_TRUE(std::holds_alternative<ProgramAccounts::WithContext>(with->form));
  EXPECT_EQ(std::get<ProgramAccounts::WithContext>(with->form).response.context.slot, 1u);

  const std::string one = fmt::format(R"([{{"pubkey":"K","account":{}}}])", account_json(R"(["AQ==","base64"])"));
  auto listed = parse_as<ProgramAccounts>(one);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->value().size(), 1u);
  EXPECT_EQ(listed->value()[0].pubkey, "K");
  auto moved = std::move(*listed).into_value();
  EXPECT_EQ(moved.size(), 1u);

  // A fault deep inside, such as the missing lamports, surfaces only as the fixed text. Array
  // forms nest, so an entry may be ["K",[...]]. An answer object wrapped in an array fails both
  // ways: it is one element where the form with context needs two, and it is no keyed account.
  check_all<ProgramAccounts>({
      {R"([{"pubkey":"K","account":{"data":"","owner":"o","executable":false,"rentEpoch":0}}])", kContextMismatch},
      {R"({"context":{"slot":1},"value":[{"pubkey":"K"}]})", kContextMismatch},
      {R"({"context":{"slot":1}})", kContextMismatch},
      {R"([["K",[1,"","o",false,0,null]]])", "ok"},
      {R"([{"context":{"slot":1},"value":[]}])", kContextMismatch},
      {"null", kContextMismatch},
      {"{}", kContextMismatch},
  });
}

TEST(UiTokenAmountShape, Examples) {
  const auto r = parse_as<rpc::UiTokenAmount>(R"({"uiAmount":null,"decimals":6,"amount":"0","uiAmountString":"0"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->ui_amount);
  EXPECT_EQ(r->decimals, 6);
  EXPECT_EQ(r->amount, "0");
  EXPECT_EQ(r->ui_amount_string, "0");
  // The array order is uiAmount, decimals, amount, uiAmountString; 1500000 with 6 decimals is 1.5.
  const auto full = parse_as<rpc::UiTokenAmount>(R"([1.5,6,"1500000","1.5"])");
  ASSERT_TRUE(full) << full.error().message();
  // An empty optional never equals a number, so this checks presence as well; 1.5 is exact in
  // binary and needs no tolerance.
  EXPECT_EQ(full->ui_amount, 1.5);

  // An integer is accepted for the floating-point amount, a string holding a number is not.
  // decimals is a byte, so 256 is the first value out of range. Leaving out uiAmount is fine in an
  // object, but an array must hold null in its place.
  check_all<rpc::UiTokenAmount>({
      {R"({"decimals":6,"amount":"0","uiAmountString":"0"})", "ok"},
      {R"({"uiAmount":1,"decimals":6,"amount":"1000000","uiAmountString":"1"})", "ok"},
      {R"({"decimals":256,"amount":"0","uiAmountString":"0"})", "invalid value: integer `256`, expected u8"},
      {R"({"uiAmount":"1","decimals":6,"amount":"0","uiAmountString":"0"})", "invalid type: string \"1\", expected f64"},
      {R"({"decimals":6,"amount":0,"uiAmountString":"0"})", "invalid type: integer `0`, expected a string"},
      {R"({"decimals":6,"amount":"0"})", "missing field `uiAmountString`"},
      {R"([null,6,"0"])", "invalid length 3, expected struct UiTokenAmount with 4 elements"},
      {R"([null,6,"0","0",1])", "invalid length 5, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct UiTokenAmount"},
  });
}

TEST(RequestWriters, EncodingAndSlice) {
  EXPECT_EQ(boost::json::serialize(rpc::to_json(rpc::UiDataSliceConfig{0, 32})), R"({"offset":0,"length":32})");
  EXPECT_EQ(boost::json::serialize(rpc::to_json(rpc::UiAccountEncoding::Base64Zstd)), R"("base64+zstd")");
  EXPECT_EQ(boost::json::serialize(rpc::to_json(rpc::UiAccountEncoding::JsonParsed)), R"("jsonParsed")");
  EXPECT_EQ(rpc::wire_name(rpc::UiAccountEncoding::Binary), "binary");
  EXPECT_EQ(rpc::wire_name(rpc::UiAccountEncoding::Base58), "base58");
  EXPECT_EQ(rpc::wire_name(rpc::UiAccountEncoding::Base64), "base64");
}

TEST(ShapeDebugForms, AccountRecords) {
  const auto account = parse_as<rpc::UiAccount>(
      R"({"lamports":5,"data":["AQ==","base64+zstd"],"owner":"o\"x","executable":false,"rentEpoch":7,"space":1})");
  ASSERT_TRUE(account);
  // Debug text uses member names such as rent_epoch and the encoding's identifier Base64Zstd, not
  // the wire's rentEpoch and base64+zstd; the quote in the owner is escaped.
  EXPECT_EQ(rpc::debug::text(*account),
            R"(UiAccount { lamports: 5, data: Binary("AQ==", Base64Zstd), owner: "o\"x", executable: false, rent_epoch: 7, space: Some(1) })");
  EXPECT_EQ(fmt::format("{:?}", *account), rpc::debug::text(*account));
  EXPECT_EQ(rpc::debug::text(std::optional<rpc::UiAccount>()), "None");

  const auto legacy = parse_as<rpc::UiAccountData>(R"("3yZe")");
  EXPECT_EQ(rpc::debug::text(*legacy), R"(LegacyBinary("3yZe"))");
  const auto parsed = parse_as<rpc::UiAccountData>(R"({"program":"p","parsed":{"a":[1,-2,1.5,true,null,"s"],"b":{}},"space":3})");
  // JSON values are printed with their kind, so integers, negatives and fractions all show as
  // Number, while null is a bare Null.
  EXPECT_EQ(rpc::debug::text(*parsed),
            R"(Json(ParsedAccount { program: "p", parsed: Object {"a": Array [Number(1), Number(-2), Number(1.5), Bool(true), Null, String("s")], "b": Object {}}, space: 3 }))");
  const auto blockhash = parse_as<rpc::RpcBlockhash>(R"(["h",9])");
  EXPECT_EQ(rpc::debug::text(*blockhash), R"(RpcBlockhash { blockhash: "h", last_valid_block_height: 9 })");
  std::string encodings;
  for (auto e : {rpc::UiAccountEncoding::Binary, rpc::UiAccountEncoding::Base58, rpc::UiAccountEncoding::Base64,
                 rpc::UiAccountEncoding::JsonParsed, rpc::UiAccountEncoding::Base64Zstd}) {
    // append_debug adds to the string and does not clear it, so the five names collect in one
    // text, each followed by a space.
    rpc::append_debug(encodings, e);
    encodings += ' ';
  }
  EXPECT_EQ(encodings, "Binary Base58 Base64 JsonParsed Base64Zstd ");
}

}  // namespace
