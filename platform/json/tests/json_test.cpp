/*
 * Checks how JSON text turns into typed C++ values, and pins the exact wording of the error when
 * it does not. Small structs are described to the library by specializing its templates; tables of
 * texts then go through `json`, `outcome` and `check_all`, which reduce a read to "ok" or its
 * message. Many shapes are read in both modes, direct and buffered, because the two accept
 * slightly different input and word some errors differently. The specializations must stand
 * outside the anonymous namespace and before the first read of their type, which is why that
 * namespace is closed and opened again.
 */
#include "platform/json/json.hpp"
#include "platform/json/parse.hpp"
#include "testing/heap_peak.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace pj = platform::json;

namespace {

// Shapes modelled on the node's records.

struct Header {
  std::uint8_t required = 0;
  std::uint8_t readonly_signed = 0;
  std::uint8_t readonly_unsigned = 0;
};

struct StepReference {
  std::string signature;
  std::uint32_t index = 0;
};

// Whether `value` may be left off depends on T alone: with an optional T `{"slot":5}` reads, with
// a plain integer it fails with "missing field `value`".
template <class T>
struct Response {
  std::uint64_t slot = 0;
  T value{};
};

struct Meta {
  // An optional member declared with plain `field` may be missing from an object, but in the array
  // form its place must be filled, if only with null.
  std::optional<std::string> err;
  std::uint64_t fee = 0;
  std::optional<std::vector<std::string>> logs;  // defaulted: may be left off
  std::uint64_t units = 0;
};

// Tried before Parsed when an Instruction is read. The integer `program` tells the two apart in
// the array form, where no keys are there to do it.
struct Compiled {
  std::uint8_t program = 0;
  std::vector<std::uint8_t> accounts;
  std::string data;
  std::optional<std::uint32_t> stack_height;
};
struct Parsed {
  std::string program;
  std::string program_id;
  // Kept as JSON rather than read into a type, so null, a number or an object all fit here.
  boost::json::value parsed;
  std::optional<std::uint32_t> stack_height;
};
using Instruction = std::variant<Compiled, Parsed>;

// Read only as the flattened part of Confirmed: its `headers` key sits beside `slot` in the text,
// not inside an object of its own.
struct Inner {
  std::vector<Header> headers;
};
struct Confirmed {
  std::uint64_t slot = 0;
  Inner inner;
  std::optional<std::int64_t> block_time;
};

struct AccountIndex {
  std::uint8_t account_index = 0;
};

// A value with no empty state.
struct Code {
  // With this as the only constructor from a number there is no default one, so a tuple, vector or
  // optional of Code cannot be made empty first and filled afterwards. The tuple tests rely on
  // that to show that the readers build elements from finished values.
  explicit Code(std::uint32_t v) : value(v) {}
  std::uint32_t value;
};

}  // namespace

// Shows a type that brings its own reader instead of a field list. The number's error is passed on
// unchanged, so a bad Code reports "expected u32" and says nothing of Code.
template <>
struct pj::Reader<Code> {
  static pj::Result<Code> read(pj::Node node) {
    auto v = pj::read<std::uint32_t>(node);
    if (!v) return std::unexpected(v.error());
    return Code(*v);
  }
};

// The order of the fields is part of the behaviour. The array form fills them by position, so
// `[1,0,1]` sets `required`, `readonly_signed`, `readonly_unsigned` in turn, and when several keys
// are missing the first in this order is the one reported. `name` is what messages show, not the
// C++ name.
template <>
struct pj::Record<Header> {
  static constexpr std::string_view name = "MessageHeader";
  static constexpr auto fields = std::tuple{
      field("numRequiredSignatures", &Header::required),
      field("numReadonlySignedAccounts", &Header::readonly_signed),
      field("numReadonlyUnsignedAccounts", &Header::readonly_unsigned),
  };
};

template <>
struct pj::Record<StepReference> {
  static constexpr std::string_view name = "EncodedBatchStepReference";
  static constexpr auto fields = std::tuple{
      field("batchTransactionSignature", &StepReference::signature),
      field("batchStepIndex", &StepReference::index),
  };
};

// A partial specialization, so one description serves each payload type; how `value` is read is
// left to the reader of T.
template <class T>
struct pj::Record<Response<T>> {
  static constexpr std::string_view name = "Response";
  static constexpr auto fields = std::tuple{
      field("slot", &Response<T>::slot),
      field("value", &Response<T>::value),
  };
};

// `logMessages` is `defaulted`, which differs from an optional `field` in the array form too:
// running out of elements at its place is no error. For `[null,0]` the reader passes over place 2
// and fails at `computeUnitsConsumed`, place 3, hence "invalid length 3" for an array of two.
template <>
struct pj::Record<Meta> {
  static constexpr std::string_view name = "UiTransactionStatusMeta";
  static constexpr auto fields = std::tuple{
      field("err", &Meta::err),
      field("fee", &Meta::fee),
      defaulted("logMessages", &Meta::logs),
      field("computeUnitsConsumed", &Meta::units),
  };
};

template <>
struct pj::Record<Compiled> {
  static constexpr std::string_view name = "UiCompiledInstruction";
  static constexpr auto fields = std::tuple{
      field("programIdIndex", &Compiled::program),
      field("accounts", &Compiled::accounts),
      field("data", &Compiled::data),
      field("stackHeight", &Compiled::stack_height),
  };
};

template <>
struct pj::Record<Parsed> {
  static constexpr std::string_view name = "ParsedInstruction";
  static constexpr auto fields = std::tuple{
      field("program", &Parsed::program),
      field("programId", &Parsed::program_id),
      field("parsed", &Parsed::parsed),
      field("stackHeight", &Parsed::stack_height),
  };
};

// The alternatives are tried in the order listed and the first that reads is taken, so swapping
// them changes the result for input that fits both. `name` appears in the one message given when
// none fits.
template <>
struct pj::Untagged<Instruction> {
  static constexpr std::string_view name = "UiInstruction";
  static constexpr auto alternatives = std::tuple{alternative<Compiled>(), alternative<Parsed>()};
};

template <>
struct pj::Record<Inner> {
  static constexpr std::string_view name = "EncodedTransactionWithStatusMeta";
  static constexpr auto fields = std::tuple{field("headers", &Inner::headers)};
};

// `flattened` hands Inner the members that Confirmed does not name itself. Those are set aside and
// read in buffered mode even when the outer read is direct, and a record with such a part is
// refused in the array form.
template <>
struct pj::Record<Confirmed> {
  static constexpr std::string_view name = "EncodedConfirmedTransactionWithStatusMeta";
  static constexpr auto fields = std::tuple{
      field("slot", &Confirmed::slot),
      flattened(&Confirmed::inner),
      field("blockTime", &Confirmed::block_time),
  };
};

template <>
struct pj::Record<AccountIndex> {
  static constexpr std::string_view name = "AccountIndex";
  static constexpr auto fields = std::tuple{field("account_index", &AccountIndex::account_index)};
};

namespace {

// A text that does not parse marks the test as failed but does not stop it: the caller goes on
// with a null value, so a second mismatch may follow from the same cause.
boost::json::value json(std::string_view text) {
  auto v = pj::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// The message of reading `text` as T, or "ok".
template <class T>
std::string outcome(std::string_view text, pj::Mode mode = pj::Mode::direct) {
  const auto v = json(text);
  const auto r = pj::read<T>(v, mode);
  return r ? "ok" : r.error().message();
}

// Both members only view their characters. Literals live for the whole run; a text built at run
// time must be held in a variable that outlives the table.
struct Case {
  std::string_view text;
  std::string_view expected;
};

// Uses EXPECT rather than ASSERT so that one wrong case does not hide the ones after it, and
// prints the text, since all cases share one source line.
template <class T>
void check_all(std::initializer_list<Case> cases, pj::Mode mode = pj::Mode::direct) {
  for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.text, mode), c.expected) << c.text;
}

TEST(JsonDescribe, FoundValues) {
  // The number cases show where integers end. 18446744073709551615 is the largest unsigned 64-bit
  // value and stays an integer; one more becomes a float and loses digits. A fraction or exponent
  // makes a float even of a whole number, so `1e3` is shown as `1000.0`. In strings, control
  // characters are escaped while é stays as it is.
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e3", "floating point `1000.0`"},
      {"1e100", "floating point `1e100`"},
      {"1.25e20", "floating point `1.25e20`"},
      {"1.2e-7", "floating point `1.2e-7`"},
      {"0.001", "floating point `0.001`"},
      {"-0.0", "floating point `-0.0`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"\"abc\"", "string \"abc\""},
      {R"("a\"b\\c\td\n\u0000\u0007é")", "string \"a\\\"b\\\\c\\td\\n\\0\\u{7}é\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::describe(json(c.text)), c.expected) << c.text;
}

// The wording follows the number of known names: none, one alone, two joined by "or", and from
// there on a list after "one of". The names keep the order of the list given.
TEST(JsonErrors, UnknownVariantListsNames) {
  constexpr std::string_view one[] = {"base64"};
  constexpr std::string_view two[] = {"base58", "base64"};
  constexpr std::string_view four[] = {"Fee", "Rent", "Staking", "Voting"};
  EXPECT_EQ(pj::unknown_variant("x", {}).message(), "unknown variant `x`, there are no variants");
  EXPECT_EQ(pj::unknown_variant("base58", one).message(), "unknown variant `base58`, expected `base64`");
  EXPECT_EQ(pj::unknown_variant("hex", two).message(), "unknown variant `hex`, expected `base58` or `base64`");
  EXPECT_EQ(pj::unknown_variant("staking", four).message(),
            "unknown variant `staking`, expected one of `Fee`, `Rent`, `Staking`, `Voting`");
  EXPECT_EQ(pj::no_variant_matched("UiAccountData").message(),
            "data did not match any variant of untagged enum UiAccountData");
}

TEST(JsonPrimitives, TypesAndRanges) {
  // "invalid type" means the wrong kind of JSON value, "invalid value" the right kind out of
  // range. So 256 and -1 are invalid values for a u8, while 1.0 is an invalid type although it is
  // whole: floats are not converted to integers.
  check_all<std::uint8_t>({{"255", "ok"},
                           {"256", "invalid value: integer `256`, expected u8"},
                           {"-1", "invalid value: integer `-1`, expected u8"},
                           {"1.0", "invalid type: floating point `1.0`, expected u8"},
                           {"\"2\"", "invalid type: string \"2\", expected u8"},
                           {"null", "invalid type: null, expected u8"}});
  check_all<std::uint32_t>({{"4294967295", "ok"},
                            {"4294967296", "invalid value: integer `4294967296`, expected u32"},
                            {"1.5", "invalid type: floating point `1.5`, expected u32"}});
  // One past the largest u64 is refused as a type, not as a value, because the parser has already
  // turned it into a float before the reader sees it.
  check_all<std::uint64_t>({{"18446744073709551615", "ok"},
                            {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
                            {"1e3", "invalid type: floating point `1000.0`, expected u64"},
                            {"-5", "invalid value: integer `-5`, expected u64"}});
  // 9223372036854775808 is one past the largest i64 but still fits an unsigned integer, so unlike
  // the u64 case above it reaches the reader as an integer and fails on its range.
  check_all<std::int64_t>({{"-9223372036854775808", "ok"},
                           {"9223372036854775807", "ok"},
                           {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"}});
  check_all<std::uint16_t>({{"65535", "ok"}, {"65536", "invalid value: integer `65536`, expected u16"}});
  // The conversion goes one way: integers are accepted for a double, but a number written as a
  // string is not.
  check_all<double>({{"5", "ok"}, {"-1", "ok"}, {"1.5", "ok"}, {"\"1\"", "invalid type: string \"1\", expected f64"}});
  check_all<bool>({{"true", "ok"}, {"0", "invalid type: integer `0`, expected a boolean"}});
  check_all<std::string>({{"\"\"", "ok"}, {"5", "invalid type: integer `5`, expected a string"}});
  // A failing element gives its own error with no mention of its position, and a null is not taken
  // for an empty list.
  check_all<std::vector<std::uint8_t>>({{"[]", "ok"},
                                        {"[0,256]", "invalid value: integer `256`, expected u8"},
                                        {"null", "invalid type: null, expected a sequence"},
                                        {"{}", "invalid type: map, expected a sequence"}});
  // Null gives an empty optional; other values go to the inner reader, so the message names u8 and
  // does not say that null would also do.
  check_all<std::optional<std::uint8_t>>({{"null", "ok"}, {"7", "ok"}, {"true", "invalid type: boolean `true`, expected u8"}});
  check_all<pj::Unit>({{"null", "ok"}, {"{}", "invalid type: map, expected unit"}, {"1", "invalid type: integer `1`, expected unit"}});
  // Buffered mode also takes an empty object as unit; one with a member is still refused. This is
  // the difference behind `{"Ok":{}}` and `{"GenericError":{}}` further down.
  check_all<pj::Unit>({{"{}", "ok"}, {"{\"a\":1}", "invalid type: map, expected unit"}}, pj::Mode::buffered);
  check_all<boost::json::value>({{"null", "ok"}, {"[1,{\"a\":2}]", "ok"}});
}

TEST(JsonPrimitives, Tuples) {
  using Pair = std::tuple<std::string, std::uint8_t>;
  // A short array reports the number of elements found together with the size wanted. A long one
  // reports its full length, 3 here, with a different ending. Elements are read before the length
  // is complained of, as `[1,1]` fails on its first one.
  check_all<Pair>({{"[\"a\",1]", "ok"},
                   {"[\"a\"]", "invalid length 1, expected a tuple of size 2"},
                   {"[]", "invalid length 0, expected a tuple of size 2"},
                   {"[\"a\",1,2]", "invalid length 3, expected fewer elements in array"},
                   {"\"a\"", "invalid type: string \"a\", expected a tuple of size 2"},
                   {"[1,1]", "invalid type: integer `1`, expected a string"}});
  // Surplus elements are an error in both modes; only the second half of the message changes.
  check_all<Pair>({{"[\"a\",1,2]", "invalid length 3, expected 2 elements in sequence"}}, pj::Mode::buffered);
  const auto codes = json("[1,2]");
  const auto c = pj::read<std::tuple<Code, Code>>(codes);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<1>(*c).value, 2u);
  const auto list = pj::read<std::vector<std::optional<Code>>>(json("[3,null]"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->value, 3u);
  EXPECT_FALSE((*list)[1]);
  EXPECT_EQ(pj::read<std::vector<Code>>(json("[3,-1]")).error().message(), "invalid value: integer `-1`, expected u32");

  const auto v = json("[\"x\",7]");
  // A pair is read from a two-element array, like a tuple of two.
  const auto r = pj::read<std::pair<std::string, std::uint8_t>>(v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "x");
  EXPECT_EQ(r->second, 7);
}

TEST(JsonRecords, ObjectAndArrayForms) {
  // Unknown members such as `x` are ignored. A bad value is reported ahead of missing fields: with
  // only `numRequiredSignatures` present and set to 256, the range error wins over the two keys
  // that are absent.
  check_all<Header>({
      {R"({"numRequiredSignatures":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":1,"x":[{}]})", "ok"},
      {R"({"numRequiredSignatures":1,"numReadonlyUnsignedAccounts":1})", "missing field `numReadonlySignedAccounts`"},
      {R"({})", "missing field `numRequiredSignatures`"},
      {R"({"numReadonlyUnsignedAccounts":1})", "missing field `numRequiredSignatures`"},
      {R"({"numRequiredSignatures":256})", "invalid value: integer `256`, expected u8"},
      {R"({"numRequiredSignatures":"1"})", "invalid type: string \"1\", expected u8"},
      {"[1,0,1]", "ok"},
      {"[1,0]", "invalid length 2, expected struct MessageHeader with 3 elements"},
      {"[]", "invalid length 0, expected struct MessageHeader with 3 elements"},
      {"[1,0,1,0]", "invalid length 4, expected fewer elements in array"},
      {"\"h\"", "invalid type: string \"h\", expected struct MessageHeader"},
      {"null", "invalid type: null, expected struct MessageHeader"},
      {"7", "invalid type: integer `7`, expected struct MessageHeader"},
  });
  check_all<Header>({{"[1,0,1,0]", "invalid length 4, expected 3 elements in sequence"}}, pj::Mode::buffered);

  // The members stand in another order than the declared one and carry three different values, so
  // a reader that went by position instead of by key would be caught.
  const auto v = json(R"({"numReadonlyUnsignedAccounts":3,"numRequiredSignatures":1,"numReadonlySignedAccounts":2})");
  const auto h = pj::read<Header>(v);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->required, 1);
  EXPECT_EQ(h->readonly_signed, 2);
  EXPECT_EQ(h->readonly_unsigned, 3);
}

TEST(JsonRecords, BatchStepReferenceExamples) {
  // The element count in the length message comes from the record's own field list, hence 2 here
  // against 3 for Header.
  check_all<StepReference>({
      {R"({"batchTransactionSignature":"S","batchStepIndex":3,"extra":true})", "ok"},
      {R"({"batchTransactionSignature":"S"})", "missing field `batchStepIndex`"},
      {R"({})", "missing field `batchTransactionSignature`"},
      {R"({"batchTransactionSignature":"S","batchStepIndex":-1})", "invalid value: integer `-1`, expected u32"},
      {R"(["S",3])", "ok"},
      {R"(["S"])", "invalid length 1, expected struct EncodedBatchStepReference with 2 elements"},
      {R"("S")", "invalid type: string \"S\", expected struct EncodedBatchStepReference"},
  });
  check_all<StepReference>({{R"(["S",3,4])", "invalid length 3, expected 2 elements in sequence"}}, pj::Mode::buffered);
}

TEST(JsonSequences, ElementsThatDoNotReadAreNotMadeRoomFor) {
  // Records where the array holds only zeros: the first element fails, and the reader must not
  // have made room for all of them first (a record is many times the size of "0,").
  std::string text = "[0";
  while (text.size() < 256 * 1024) text += ",0";
  // The loop stops at 256 KiB of text with two bytes for each element, which gives 131072 zeros.
  // Room for that many records at even one byte each would be 128 KiB, twice the limit checked
  // below.
  text += ']';
  const auto value = pj::parse(text);
  ASSERT_TRUE(value);
  // Made only after the text is parsed, so that the check is about the read. The parsed tree alone
  // takes 24 bytes for each element, about 3 MiB, and would drown the figure.
  testing::HeapPeak peak;
  const auto metas = pj::read<std::vector<Meta>>(*value);
  ASSERT_FALSE(metas);
  EXPECT_EQ(metas.error().message(), "invalid type: integer `0`, expected struct UiTransactionStatusMeta");
  // GTEST_SKIP leaves the test at once, so the error message is checked before it and holds in
  // builds without heap measurement as well.
  if (!testing::HeapPeak::supported()) GTEST_SKIP() << "no heap measurement in this build";
  EXPECT_LT(peak.bytes(), 64U * 1024);

  // Elements that do read still come out whole and in order.
  const auto numbers = pj::read<std::vector<std::uint64_t>>(*value);
  ASSERT_TRUE(numbers);
  EXPECT_EQ(numbers->size(), value->as_array().size());
}

TEST(JsonRecords, OptionalMembersAndDefaults) {
  // An optional `value` may be null or absent in an object, but `[5]` still fails: in the array
  // form a missing element is not the same as null.
  check_all<Response<std::optional<std::uint64_t>>>({
      {R"({"slot":5,"value":null})", "ok"},
      {R"({"slot":5})", "ok"},
      {R"([5,null])", "ok"},
      {R"([5])", "invalid length 1, expected struct Response with 2 elements"},
  });
  check_all<Response<std::uint64_t>>({
      {R"({"slot":5})", "missing field `value`"},
      {R"({"slot":5,"value":null})", "invalid type: null, expected u64"},
      {R"([5,7,8])", "invalid length 3, expected fewer elements in array"},
  });
  // Bad values are reported in the order of the text, not of the fields: with
  // `computeUnitsConsumed` first and wrong, its "x" is named although `fee` is declared earlier
  // and is wrong too. Missing fields, by contrast, are looked for only once the members have been
  // read.
  check_all<Meta>({
      {R"({"fee":0,"computeUnitsConsumed":1})", "ok"},
      {R"({"fee":0})", "missing field `computeUnitsConsumed`"},
      {R"({"fee":0,"computeUnitsConsumed":null})", "invalid type: null, expected u64"},
      {R"({"computeUnitsConsumed":"x","fee":null})", "invalid type: string \"x\", expected u64"},
      {R"([null,0,null,1])", "ok"},
      {R"([null,0])", "invalid length 3, expected struct UiTransactionStatusMeta with 4 elements"},
      {R"([null])", "invalid length 1, expected struct UiTransactionStatusMeta with 4 elements"},
  });
  // A defaulted field keeps its default when left off; the later required one still fails.
  const auto v = json(R"({"err":"E","fee":3,"computeUnitsConsumed":9})");
  const auto m = pj::read<Meta>(v);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->err, "E");
  EXPECT_FALSE(m->logs);
  EXPECT_EQ(m->units, 9u);
}

TEST(JsonRecords, FlattenedRecordReadsSetAsideMembersBuffered) {
  // `{"headers":"broken"}` reports the missing `slot`, because set-aside members are read only
  // when the flattened part has its turn, after `slot`. The header with four elements gets the
  // buffered wording, "expected 3 elements in sequence", although this read is direct. Members
  // that neither record knows, like `other`, are ignored.
  check_all<Confirmed>({
      {R"({"slot":1,"headers":[[1,0,1]],"blockTime":null})", "ok"},
      {R"({"headers":"broken"})", "missing field `slot`"},
      {R"({"slot":1})", "missing field `headers`"},
      {R"({"slot":"1","headers":[]})", "invalid type: string \"1\", expected u64"},
      {R"({"slot":1,"headers":[[1,0,1,0]]})", "invalid length 4, expected 3 elements in sequence"},
      {R"({"slot":1,"headers":[],"blockTime":-1,"other":{}})", "ok"},
      {R"([1,[]])", "invalid type: sequence, expected struct EncodedConfirmedTransactionWithStatusMeta"},
      {"null", "invalid type: null, expected struct EncodedConfirmedTransactionWithStatusMeta"},
  });
  const auto v = json(R"({"blockTime":-1,"headers":[[1,0,1]],"slot":4})");
  const auto c = pj::read<Confirmed>(v);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->slot, 4u);
  EXPECT_EQ(c->block_time, -1);
  ASSERT_EQ(c->inner.headers.size(), 1u);
  EXPECT_EQ(c->inner.headers[0].readonly_unsigned, 1);
}

TEST(JsonUntagged, FirstReadableAlternativeWins) {
  const auto msg = "data did not match any variant of untagged enum UiInstruction";
  // `["a","b","c",null]` fails as Compiled because "a" is no u8, then reads as Parsed.
  // `[2,[0,1],"x"]` fits neither: Compiled lacks the element for `stackHeight`, and Parsed wants a
  // string first. An account of 256 is enough to reject Compiled, and the same object has no
  // `program` for Parsed.
  check_all<Instruction>({
      {R"({"programIdIndex":2,"accounts":[0,1],"data":"x"})", "ok"},
      {R"({"program":"tok","programId":"P","parsed":null})", "ok"},
      {R"({"programIdIndex":2,"accounts":[0,256],"data":"x"})", msg},
      {R"({"programIdIndex":1.0,"accounts":[],"data":"x"})", msg},
      {R"([2,[0,1],"x",null])", "ok"},
      {R"(["a","b","c",null])", "ok"},
      {R"([2,[0,1],"x"])", msg},
      {R"("x")", msg},
      {"null", msg},
  });
  // The alternatives' messages are dropped; messages outside a choice are written as ever.
  EXPECT_EQ(outcome<std::vector<Instruction>>("[1]"), msg);
  EXPECT_EQ(outcome<Compiled>("{}"), "missing field `programIdIndex`");

  // This object would read as either type, since each ignores the other's members; Compiled wins
  // only by standing first.
  const auto all = json(R"({"programIdIndex":2,"accounts":[0],"data":"x","program":"p","programId":"P","parsed":1})");
  const auto r = pj::read<Instruction>(all);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<Compiled>(*r));
  // Compiled gives up at "tok", so the array is read as Parsed by position: the object lands in
  // `parsed` untouched and the 7 in `stack_height`.
  const auto parsed = json(R"(["tok","P",{"a":1},7])");
  const auto p = pj::read<Instruction>(parsed);
  ASSERT_TRUE(p);
  ASSERT_TRUE(std::holds_alternative<Parsed>(*p));
  EXPECT_EQ(boost::json::serialize(std::get<Parsed>(*p).parsed), R"({"a":1})");
  EXPECT_EQ(std::get<Parsed>(*p).stack_height, 7u);
}

// A tagged enum with every kind of variant, read with the low-level tag functions.
struct Error {
  std::string variant;
  // Filled by `Custom`, `InstructionError` and `InsufficientFundsForRent`; it stays 0 for the
  // others, so `variant` must be looked at to tell an unset number from a real 0.
  std::uint64_t number = 0;
  std::string text;
};

// The place of a name here is the index `read_error` switches on, so a name that is moved or
// inserted needs the case numbers changed with it. The order also shows in the "expected one of"
// message.
constexpr std::string_view kErrorNames[] = {"GenericError", "Custom", "BorshIoError", "InstructionError",
                                            "InsufficientFundsForRent"};

pj::Result<Error> read_error(pj::Node node) {
  // Takes a bare string or an object with exactly one key. Other shapes and unknown names fail
  // here, before a payload is looked at.
  auto tag = pj::read_tag(node, kErrorNames);
  if (!tag) return std::unexpected(tag.error());
  Error e{std::string(tag->name), 0, {}};
  switch (tag->index) {
    case 1: {
      // A bare `"Custom"` gets past the tag, since the name is known, and is refused here for
      // having no payload.
      auto code = pj::read_newtype_payload<std::uint32_t>(*tag);
      if (!code) return std::unexpected(code.error());
      e.number = *code;
      return e;
    }
    case 2: {
      auto text = pj::read_newtype_payload<std::string>(*tag);
      if (!text) return std::unexpected(text.error());
      e.text = *text;
      return e;
    }
    case 3: {
      // The enum's name is passed in only for messages, which join it to the tag as
      // `TransactionError::InstructionError`.
      auto pair = pj::read_tuple_payload<std::uint8_t, std::string>(*tag, "TransactionError");
      if (!pair) return std::unexpected(pair.error());
      e.number = std::get<0>(*pair);
      e.text = std::get<1>(*pair);
      return e;
    }
    case 4: {
      // The payload is read as a record, so unknown members are ignored. Direct mode insists on an
      // object; buffered mode takes the array form `[2]` as well.
      auto record = pj::read_struct_payload<AccountIndex>(*tag, "TransactionError");
      if (!record) return std::unexpected(record.error());
      e.number = record->account_index;
      return e;
    }
    default:
      // Reached for `GenericError`, index 0. There is no value to keep, but the payload must still
      // be read: it is what refuses `{"GenericError":1}`.
      if (auto unit = pj::read_unit_payload(*tag); !unit) return std::unexpected(unit.error());
      return e;
  }
}

// The counterpart of `outcome` for a plain function, since Error has no description that
// `pj::read` could use.
std::string error_outcome(std::string_view text, pj::Mode mode) {
  const auto v = json(text);
  const auto r = read_error(pj::Node(v, mode));
  return r ? "ok" : r.error().message();
}

TEST(JsonTaggedEnums, BothReadingModes) {
  struct ModeCase {
    std::string_view text;
    std::string_view direct;
    std::string_view buffered;
  };
  const auto unknown_as = [](std::string_view name) {
    return "unknown variant `" + std::string(name) +
           "`, expected one of `GenericError`, `Custom`, `BorshIoError`, `InstructionError`, "
           "`InsufficientFundsForRent`";
  };
  // Held in named strings because the table below only views them. The second shows that names are
  // matched with regard to case.
  const std::string unknown = unknown_as("NotAVariant");
  const std::string wrong_case = unknown_as("genericError");
  // The modes part in four places: an empty object as a unit payload, an empty array as a tuple
  // payload, surplus tuple elements, and an array in place of a struct payload. For
  // `{"InstructionError":[]}` direct mode reports a null where buffered mode reports length 0; for
  // `{"InsufficientFundsForRent":[2]}` direct mode refuses what buffered mode reads.
  const ModeCase cases[] = {
      {R"("GenericError")", "ok", "ok"},
      {R"({"GenericError":null})", "ok", "ok"},
      {R"({"GenericError":{}})", "invalid type: map, expected unit", "ok"},
      {R"({"GenericError":1})", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {R"(5)", "invalid type: integer `5`, expected string or map", "invalid type: integer `5`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
      {R"([])", "invalid type: sequence, expected string or map", "invalid type: sequence, expected string or map"},
      {R"({})", "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
      {R"({"Custom":1,"GenericError":null})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"("NotAVariant")", unknown, unknown},
      {R"("genericError")", wrong_case, wrong_case},
      {R"({"Custom":6001})", "ok", "ok"},
      {R"("Custom")", "invalid type: unit variant, expected newtype variant",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"Custom":-1})", "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
      {R"({"Custom":4294967296})", "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"Custom":1.5})", "invalid type: floating point `1.5`, expected u32",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"BorshIoError":5})", "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
      {R"({"InstructionError":[0,"x"]})", "ok", "ok"},
      {R"("InstructionError")", "invalid type: unit variant, expected tuple variant",
       "invalid type: unit variant, expected tuple variant"},
      {R"({"InstructionError":{}})", "invalid type: map, expected tuple variant", "invalid type: map, expected tuple variant"},
      {R"({"InstructionError":[]})", "invalid type: null, expected tuple variant TransactionError::InstructionError",
       "invalid length 0, expected tuple variant TransactionError::InstructionError with 2 elements"},
      {R"({"InstructionError":[1]})", "invalid length 1, expected tuple variant TransactionError::InstructionError with 2 elements",
       "invalid length 1, expected tuple variant TransactionError::InstructionError with 2 elements"},
      {R"({"InstructionError":[1,"a",2]})", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"InstructionError":[256,"a"]})", "invalid value: integer `256`, expected u8",
       "invalid value: integer `256`, expected u8"},
      {R"({"InsufficientFundsForRent":{"account_index":2,"extra":[1,2]}})", "ok", "ok"},
      {R"({"InsufficientFundsForRent":{}})", "missing field `account_index`", "missing field `account_index`"},
      {R"({"InsufficientFundsForRent":[2]})", "invalid type: sequence, expected struct variant", "ok"},
      {R"({"InsufficientFundsForRent":[]})", "invalid type: sequence, expected struct variant",
       "invalid length 0, expected struct variant TransactionError::InsufficientFundsForRent with 1 element"},
      {R"({"InsufficientFundsForRent":[2,3]})", "invalid type: sequence, expected struct variant",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"InsufficientFundsForRent":5})", "invalid type: integer `5`, expected struct variant",
       "invalid type: integer `5`, expected struct variant"},
      {R"("InsufficientFundsForRent")", "invalid type: unit variant, expected struct variant",
       "invalid type: unit variant, expected struct variant"},
      {R"({"InsufficientFundsForRent":{"account_index":256}})", "invalid value: integer `256`, expected u8",
       "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_outcome(c.text, pj::Mode::direct), c.direct) << c.text;
    EXPECT_EQ(error_outcome(c.text, pj::Mode::buffered), c.buffered) << c.text;
  }
  // The table checks only success and wording; this checks that the tag and both tuple elements
  // end up in the right members.
  const auto v = json(R"({"InstructionError":[3,"InvalidAccountData"]})");
  const auto e = read_error(pj::Node(v));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->variant, "InstructionError");
  EXPECT_EQ(e->number, 3u);
  EXPECT_EQ(e->text, "InvalidAccountData");
}

// The same kinds declared as data.
struct Outcome {
  bool ok = false;
  std::string error;
  // Lets a test compare a whole read result with an expected Outcome; a result that holds an error
  // then counts as unequal instead of being dereferenced.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
enum class Colour { Red, Green };

}  // namespace

// Each variant gives a payload type and a function that turns the payload into an Outcome. `Ok` is
// a newtype variant around Unit, not a unit variant, so it must be written `{"Ok":null}` and a
// bare `"Ok"` is refused.
template <>
struct pj::Enum<Outcome> {
  static constexpr std::string_view name = "Result";
  static constexpr auto variants = std::tuple{
      newtype_variant<pj::Unit>("Ok", [](pj::Unit) { return Outcome{true, {}}; }),
      newtype_variant<std::string>("Err", [](std::string e) { return Outcome{false, std::move(e)}; }),
  };
};

template <>
struct pj::Enum<Colour> {
  static constexpr std::string_view name = "Colour";
  // One variant is given as a value and the other as a function, to cover both ways of declaring
  // it.
  static constexpr auto variants = std::tuple{unit_variant("Red", Colour::Red), unit_variant("Green", [] { return Colour::Green; })};
};

namespace {

TEST(JsonTaggedEnums, DeclaredAsData) {
  check_all<Outcome>({{R"({"Ok":null})", "ok"},
                      {R"({"Ok":{}})", "invalid type: map, expected unit"},
                      {R"({"Err":"x"})", "ok"},
                      {R"("Ok")", "invalid type: unit variant, expected newtype variant"},
                      {R"({"Maybe":1})", "unknown variant `Maybe`, expected `Ok` or `Err`"},
                      {R"({"Ok":null,"Err":"x"})", "invalid value: map, expected map with a single key"},
                      {R"(true)", "invalid type: boolean `true`, expected string or map"}});
  check_all<Outcome>({{R"({"Ok":{}})", "ok"}}, pj::Mode::buffered);
  const auto v = json(R"({"Err":"boom"})");
  EXPECT_EQ(pj::read<Outcome>(v), (Outcome{false, "boom"}));

  check_all<Colour>({{R"("Green")", "ok"}, {R"({"Red":null})", "ok"}, {R"("Blue")", "unknown variant `Blue`, expected `Red` or `Green`"}});
  const auto g = json(R"("Green")");
  EXPECT_EQ(pj::read<Colour>(g), Colour::Green);
  // The names follow the order of the enumerators: "Green" stands at place 1, which is also the
  // value of Colour::Green.
  constexpr std::string_view names[] = {"Red", "Green"};
  EXPECT_EQ(pj::read_unit_enum<Colour>(pj::Node(g), names), Colour::Green);
}

TEST(JsonIdentifiers, NamesAndIndexes) {
  constexpr std::string_view names[] = {"transaction", "lookupTable"};
  struct IdCase {
    std::string_view text;
    bool accept_index;
    std::string_view expected;
  };
  // With two names the valid indexes are 0 and 1, so 2 is out of range, while -1 is refused as a
  // type. When indexes are not accepted, even a valid 1 is an invalid type. The object form of a
  // tag is not taken here.
  const IdCase cases[] = {
      {R"("lookupTable")", true, "ok"},
      {R"("LookupTable")", true, "unknown variant `LookupTable`, expected `transaction` or `lookupTable`"},
      {"1", true, "ok"},
      {"2", true, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"-1", true, "invalid type: integer `-1`, expected variant identifier"},
      {"1", false, "invalid type: integer `1`, expected variant identifier"},
      {"null", true, "invalid type: null, expected variant identifier"},
      {R"({"transaction":null})", true, "invalid type: map, expected variant identifier"},
  };
  for (const auto& c : cases) {
    const auto v = json(c.text);
    const auto r = pj::read_identifier(pj::Node(v), names, c.accept_index);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.text;
  }
  const auto one = json("1");
  EXPECT_EQ(pj::read_identifier(pj::Node(one), names, true), 1u);
}

TEST(JsonSequences, CustomTexts) {
  // The three parts are put together in messages as "tuple variant UiAccountData::Binary", so a
  // caller of `read_sequence` can name what it wanted without declaring an enum.
  const pj::Expecting binary{"tuple variant", "UiAccountData", "Binary"};
  const auto check = [&](std::string_view text, std::string_view expected) {
    const auto v = json(text);
    const auto r = pj::read_sequence<std::string, std::string>(pj::Node(v, pj::Mode::buffered), binary);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), expected) << text;
  };
  check(R"(["AA==","base64"])", "ok");
  check(R"(["AA=="])", "invalid length 1, expected tuple variant UiAccountData::Binary with 2 elements");
  check(R"(["AA==","base64",1])", "invalid length 3, expected 2 elements in sequence");
  check(R"({})", "invalid type: map, expected tuple variant UiAccountData::Binary");
}

TEST(JsonText, DebugQuotedAndFloats) {
  EXPECT_EQ(pj::debug_quoted("a\"b"), "\"a\\\"b\"");
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once. The 8 bytes are 1 for the zero, 1 for 7f, 2 for U+00A0, 1 for a plain space and 3 for
  // U+200B. Only the plain space comes out unescaped.
  EXPECT_EQ(pj::debug_quoted(std::string_view("\0\x7f\xc2\xa0 \xe2\x80\x8b", 8)), "\"\\0\\u{7f}\\u{a0} \\u{200b}\"");
  EXPECT_EQ(pj::debug_quoted("\xff"), "\"\\xff\"");
  EXPECT_EQ(pj::float_text(123456.0), "123456.0");
  // These cases fix where plain digits give way to an exponent: 1e15 is written out and 1e16 is
  // not, and at the small end 1e-5 is written out and 1e-6 is not. A whole number in plain digits
  // gets ".0", so it cannot be mistaken for an integer in a message.
  EXPECT_EQ(pj::float_text(1e16), "1e16");
  EXPECT_EQ(pj::float_text(1e15), "1000000000000000.0");
  EXPECT_EQ(pj::float_text(0.1), "0.1");
  EXPECT_EQ(pj::float_text(1e-5), "0.00001");
  EXPECT_EQ(pj::float_text(1e-6), "1e-6");
  EXPECT_EQ(pj::float_text(0.0001234), "0.0001234");
  EXPECT_EQ(pj::float_text(-2.5e-300), "-2.5e-300");
  EXPECT_EQ(pj::float_text(0.0), "0.0");
}

}  // namespace
