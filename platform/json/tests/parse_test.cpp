/*
 * Holds the JSON parsers to exact results: the values built, the wording and position of errors,
 * and the memory used. Tables of texts go through the ordinary and the strict parse, which must
 * agree except where the strict one keeps more: the minus sign of -0 and a note of repeated keys.
 * Small record and enum types, described to the reader by specializations, show how those notes
 * surface when a typed value is read. Later tests compare parses under different options and in an
 * arena, then measure peak heap against text size.
 */
#include "platform/json/parse.hpp"
#include "testing/heap_peak.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace pj = platform::json;

namespace {

// `span_id` is required and `attributes` may be absent. The generic value in `attributes` lets the
// tests tell a key repeated in the record itself, which is refused, from one repeated inside
// free-form data, which is not.
struct Event {
  std::string span_id;
  std::optional<boost::json::value> attributes;
};
struct Source {
  bool ok = false;
};
// Two integer members are enough to read small objects such as `{"a":1,"b":2,"a":3}` and see
// whether a repeated "a" is reported or the last value, 3, is taken.
struct Pair {
  std::uint8_t a = 0;
  std::uint8_t b = 0;
};

}  // namespace

template <>
struct pj::Record<Event> {
  // This name is part of the error texts checked below ("expected struct Event"), so changing it
  // breaks those rows.
  static constexpr std::string_view name = "Event";
  static constexpr auto fields = std::tuple{field("span_id", &Event::span_id), field("attributes", &Event::attributes)};
};
template <>
struct pj::Enum<Source> {
  static constexpr std::string_view name = "Source";
  // The variant's function makes the value, so `ok` is true only in a Source built through
  // "Indexer"; a default one stays false.
  static constexpr auto variants = std::tuple{unit_variant("Indexer", [] { return Source{true}; })};
};
template <>
struct pj::Record<Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields = std::tuple{field("a", &Pair::a), field("b", &Pair::b)};
};

namespace {

// nested(2) gives "[[]]". A depth of 0 gives the empty text, which is a parse error and not an
// empty value.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Folds success and failure into one string, so that a table row can expect either with a single
// comparison.
std::string parse_outcome(std::string_view text, pj::ParseOptions options = {}) {
  const auto v = pj::parse(text, options);
  return v ? "ok" : v.error().message();
}

TEST(JsonParse, AcceptsOneValueAmidWhitespace) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {" \t\r\n{\"a\":[1,2]} \n", "ok"},
      {"5", "ok"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1,]", "syntax error at line 1 column 4"},
      {"\xef\xbb\xbf{}", "syntax error at line 1 column 1"},
      {"{\"a\":1 // c\n}", "syntax error at line 1 column 8"},
      {"{\n\"a\":\n}", "syntax error at line 3 column 1"},
      {"[1", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_outcome(c.text), c.expected) << c.text;
    // Both parses must report the same wording and position, so one expected string serves for the
    // two.
    const auto strict = pj::parse_strict(c.text);
    EXPECT_EQ(strict ? std::string("ok") : strict.error().message(), c.expected) << c.text;
  }
}

TEST(JsonParse, NumbersMustFitADouble) {
  struct Case {
    std::string_view text;
    std::string_view expected;  // the value written back, or the parse error
  };
  // A number is judged once its whole token is read, so the error points just past it: 1e400 ends
  // at offset 5, giving column 6. A zero mantissa is zero whatever the exponent, and too small a
  // number becomes zero instead of failing. -9223372036857457808 lies below the int64 range and so
  // becomes a double. 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the
  // even one, ending in 992.
  const Case cases[] = {
      {"1e400", "number out of range at line 1 column 6"},
      {"[1,-1.5e400]", "number out of range at line 1 column 12"},
      {"{\"a\":1.8e308}", "number out of range at line 1 column 13"},
      {"123456789e99999", "number out of range at line 1 column 16"},
      {"0e500", "0E0"},
      {"[0.000e+99999,-0e400]", "[0E0,-0E0]"},
      {"1e-400", "0E0"},
      {"1.7976931348623157e308", "1.7976931348623157E308"},
      {"-2.5e-3", "-2.5E-3"},
      // Read exactly, so that what is written reads back as the same number.
      {"-9223372036857457808", "-9.223372036857459E18"},
      {"-9.223372036857459E18", "-9.223372036857459E18"},
      {"9007199254740993.0", "9.007199254740992E15"},
      {"2.2250738585072011e-308", "2.225073858507201E-308"},
  };
  for (const auto& c : cases) {
    const auto lenient = pj::parse(c.text);
    EXPECT_EQ(lenient ? boost::json::serialize(*lenient) : lenient.error().message(), c.expected) << c.text;
    const auto strict = pj::parse_strict(c.text);
    EXPECT_EQ(strict ? boost::json::serialize(strict->root()) : strict.error().message(), c.expected) << c.text;
  }
}

TEST(JsonParse, DepthLimit) {
  EXPECT_EQ(parse_outcome(nested(128)), "ok");  // Boost.JSON's own default stops at 32
  // The limit is inclusive: 128 levels pass, and the 129th bracket, at offset 128, is the one
  // reported. A limit of 127 moves both edges down by one.
  EXPECT_EQ(parse_outcome(nested(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_outcome(nested(127), {127}), "ok");
  EXPECT_EQ(parse_outcome(nested(128), {127}), "recursion limit exceeded at line 1 column 128");
  const auto strict = pj::parse_strict(nested(128), {127});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(pj::parse_strict(nested(127), {127}));
}

TEST(JsonParse, StrictParseKeepsTheSignOfNegativeZero) {
  struct Case {
    std::string_view text;
    std::string_view u64;  // what the unsigned reader makes of the strictly parsed value
    std::string_view i64;
  };
  // Only a zero written with a minus sign becomes the float -0.0. "-1" and "-10" also start with a
  // minus but stay integers, so the unsigned reader calls them an invalid value, not an invalid
  // type. The spaces around " -0 " must not hide the sign.
  const Case cases[] = {
      {"-0", "invalid type: floating point `-0.0`, expected u64", "invalid type: floating point `-0.0`, expected i64"},
      {" -0 ", "invalid type: floating point `-0.0`, expected u64", "invalid type: floating point `-0.0`, expected i64"},
      {"0", "0", "0"},
      {"-1", "invalid value: integer `-1`, expected u64", "-1"},
      {"-0.0", "invalid type: floating point `-0.0`, expected u64", "invalid type: floating point `-0.0`, expected i64"},
      {"-10", "invalid value: integer `-10`, expected u64", "-10"},
  };
  // Gives the number itself on success, so a row checks what was read and not merely that the read
  // succeeded.
  auto outcome = [](const auto& result) {
    return result ? std::to_string(*result) : result.error().message();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto strict = pj::parse_strict(c.text);
    ASSERT_TRUE(strict);
    EXPECT_EQ(outcome(pj::read<std::uint64_t>(strict->node())), c.u64);
    EXPECT_EQ(outcome(pj::read<std::int64_t>(strict->node())), c.i64);
  }
  // Inside arrays and objects too, and a float reader keeps the sign.
  const auto nested = pj::parse_strict(R"({"a":[0,-0]})");
  ASSERT_TRUE(nested);
  const auto& array = nested->root().at("a").as_array();
  // The plain 0 next to -0 must stay an integer; the change of kind applies to the signed zero
  // alone.
  EXPECT_TRUE(array[0].is_int64());
  ASSERT_TRUE(array[1].is_double());
  // -0.0 compares equal to 0.0, so only the sign bit can show that the sign survived.
  EXPECT_TRUE(std::signbit(*pj::read<double>(array[1])));
}

// The second "a" replaces the value 1 but stays ahead of "b", where the key was first written. The
// strict parse notes the repetition apart from the tree, so both trees serialize alike.
TEST(JsonParse, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  const std::string text = R"({"a":1,"b":{"x":[1]},"a":{"n":2},"c":3})";
  const auto lenient = pj::parse(text);
  const auto strict = pj::parse_strict(text);
  ASSERT_TRUE(lenient);
  ASSERT_TRUE(strict);
  EXPECT_EQ(boost::json::serialize(*lenient), R"({"a":{"n":2},"b":{"x":[1]},"c":3})");
  EXPECT_EQ(boost::json::serialize(strict->root()), boost::json::serialize(*lenient));
}

TEST(JsonParse, StrictReadsRejectRepeatedFieldsOnly) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // A repetition counts only for a key that the record reads. `{"x":0,"x":1}` is therefore refused
  // for the missing `span_id`, not for its repeated "x". A null still counts as a first writing of
  // `attributes`. The array form gives the fields by position and needs both, even the optional
  // one.
  const Case cases[] = {
      {R"({"span_id":"s","attributes":{"k":1,"k":2}})", "ok"},       // inside a generic value: last wins
      {R"({"span_id":"s","other":1,"other":[2]})", "ok"},            // keys the record skips may repeat
      {R"({"span_id":"s","span_id":"t"})", "duplicate field `span_id`"},
      {R"({"span_id":"s","attributes":null,"attributes":{}})", "duplicate field `attributes`"},
      {R"({"attributes":1,"x":0,"attributes":2})", "duplicate field `attributes`"},
      {R"({"x":0,"x":1})", "missing field `span_id`"},
      {R"(["s",null])", "ok"},
      {R"(["s"])", "invalid length 1, expected struct Event with 2 elements"},
      {R"(["s",null,1])", "invalid length 3, expected fewer elements in array"},
      {R"("s")", "invalid type: string \"s\", expected struct Event"},
      {R"({"span_id":"s"} x)", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) {
    const auto r = pj::read_text<Event>(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.text;
  }
  // The repeated "k" belongs to the generic value, so the read succeeds and the later `{"z":true}`
  // wins.
  const auto r = pj::read_text<Event>(R"({"attributes":{"k":1,"k":{"z":true}},"span_id":"s"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->span_id, "s");
  EXPECT_EQ(boost::json::serialize(*r->attributes), R"({"k":{"z":true}})");

  // Escapes in keys and values are decoded before keys are matched or compared.
  const auto escaped = pj::read_text<Event>(R"({"x\"y":1,"sp\u0061n_id":"a\nb\u00e9","span_\u0069d":"c"})");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(), "duplicate field `span_id`");
  const auto decoded = pj::read_text<Event>(R"({"x\"y":1,"sp\u0061n_id":"a\nb\u00e9"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->span_id, "a\nb\xc3\xa9");

  // A tagged enum's object form is one key written once.
  EXPECT_TRUE(pj::read_text<Source>(R"({"Indexer":null})"));
  // The parsed object holds a repeated key once, so its member count alone looks valid. The
  // refusal has to come from the noted repetition.
  const auto twice = pj::read_text<Source>(R"({"Indexer":null,"Indexer":null})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "invalid value: map, expected map with a single key");
}

TEST(JsonParse, ValuesReadFromAnArenaOutliveIt) {
  std::optional<Event> event;
  {
    // Destroyed at the end of this block while `event` lives on, so memory still held in the arena
    // would dangle in the checks that follow.
    boost::json::monotonic_resource arena;
    const auto v = pj::parse(R"({"span_id":"a long span id that is not inline","attributes":{"k":["v",{"n":1}]}})",
                             {}, &arena);
    ASSERT_TRUE(v);
    // Makes sure the source really lives in the arena; otherwise the test would prove nothing.
    EXPECT_EQ(v->storage().get(), &arena);
    auto r = pj::read<Event>(*v);
    ASSERT_TRUE(r);
    // Moving a Boost.JSON value keeps its memory resource, so this move does not take `attributes`
    // out of the arena. The read before it must already have copied the data to default storage,
    // which the last check confirms.
    event = std::move(*r);
  }
  EXPECT_EQ(event->span_id, "a long span id that is not inline");
  EXPECT_EQ(boost::json::serialize(*event->attributes), R"({"k":["v",{"n":1}]})");
  EXPECT_EQ(event->attributes->storage().get(), boost::json::storage_ptr().get());
}

TEST(JsonParse, RepetitionsBelongToTheirObjectOnly) {
  // The object displaced by the repeated "a" had a repetition of its own; no later object may be
  // taken for it.
  const auto doc = pj::parse_strict(R"({"a":{"a":1,"a":2},"a":5,"b":{"a":3,"b":4},"c":[{"a":1,"b":2,"a":3}]})");
  ASSERT_TRUE(doc);
  const auto& root = doc->root().get_object();
  // `node().at` reads a member together with the document's notes on repetitions. "b" has none of
  // its own and must read cleanly, although the object displaced from "a" did repeat a key.
  const auto b = pj::read<Pair>(doc->node().at(root.at("b")));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->a, 3);
  const auto c = pj::read<Pair>(doc->node().at(root.at("c").get_array()[0]));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "duplicate field `a`");
  // Read from a plain parse, the same member has no repetition.
  const auto plain = pj::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(plain);
  // A plain value carries no notes, so the same text that fails in strict form reads here with the
  // last "a", 3.
  EXPECT_EQ(pj::read<Pair>(*plain)->a, 3);
}

// The same value to the last detail: kinds (int64, uint64, double), the sign of zero, member order.
bool identical(const boost::json::value& a, const boost::json::value& b) {
  // Boost.JSON's == takes an int64 and a uint64 of equal value as equal, so kinds are compared
  // first. Equal kinds also make the unchecked get_array and get_object calls on `b` valid.
  if (a.kind() != b.kind()) return false;
  if (const auto* x = a.if_array()) {
    const auto& y = b.get_array();
    // The size test must come first: std::equal is given no end for the second array and would run
    // past a shorter one.
    return x->size() == y.size() && std::equal(x->begin(), x->end(), y.begin(), identical);
  }
  if (const auto* o = a.if_object()) {
    const auto& p = b.get_object();
    // Members are compared pairwise in stored order, because == on Boost.JSON objects ignores
    // order.
    return o->size() == p.size() && std::equal(o->begin(), o->end(), p.begin(), [](const auto& m, const auto& n) {
             return m.key() == n.key() && identical(m.value(), n.value());
           });
  }
  if (a.is_double()) return std::signbit(a.get_double()) == std::signbit(b.get_double()) && a == b;
  return a == b;
}

template <class T>
std::string outcome(const pj::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(JsonParse, TwoPassesGiveWhatOnePassGives) {
  // zeros(3) gives "[0,0,0]". Both zeros(0) and zeros(1) give "[0]", as the first element is
  // written before the loop.
  const auto zeros = [](std::size_t n) {
    std::string text = "[0";
    for (std::size_t i = 1; i < n; ++i) text += ",0";
    return text + "]";
  };
  // Counts of 255 and more, nested either way round.
  std::string large = "[" + zeros(300);
  // Inner arrays grow from 1 to 259 elements, so counts just below, at and above 255 all occur,
  // inside an outer array that itself has 262 elements.
  for (std::size_t i = 0; i < 260; ++i) large += ",[1,{\"a\":" + zeros(i) + "}]";
  large += "," + zeros(255) + "]";
  std::string members = "{";
  // Writes 600 members under only 40 distinct keys, k0 to k39. The last writing wins: k0 is last
  // written at i = 294, as [294], after the plain 280.
  for (std::size_t i = 0; i < 300; ++i) members += fmt::format(R"("k{}":{},"k{}":[{}],)", i % 40, i, i % 7, i);
  members.back() = '}';
  // Strings and keys long enough to come in parts, escaped.
  std::string escaped = R"({"\u0041)" + std::string(9000, 'b') + R"(\n":")";
  for (std::size_t i = 0; i < 3000; ++i) escaped += "x\\t\\u00e9";
  escaped += R"(","\u0041)" + std::string(9000, 'b') + R"(\n":-0,"s":"a\"b"})";
  const std::string texts[] = {
      " \t\r\n{\"a\":[1,2]} \n", "5", "\"s\"", "null", "[]", "{}", "", "{\"a\":1} x", "[1,]", "\xef\xbb\xbf{}",
      "{\n\"a\":\n}", "[1", "[1,\"\xff\"]", nested(128), nested(129), "1e400", "[1,-1.5e400]", "0e500",
      "[0.000e+99999,-0e400]", "1e-400", "-9223372036857457808", "18446744073709551615", "[-0,0,-0.0,{\"z\":-0}]",
      R"({"a":1,"b":{"x":[1]},"a":{"n":2},"c":3})",
      R"({"a":{"a":1,"a":2},"a":5,"b":{"a":3,"b":4},"c":[{"a":1,"b":2,"a":3}]})",
      R"({"span_id":"s","span_id":"t"})", R"({"attributes":1,"x":0,"attributes":2})",
      R"({"x\"y":1,"sp\u0061n_id":"a\nb\u00e9","span_\u0069d":"c"})",
      R"({"attributes":{"k":1,"k":{"z":true}},"span_id":"s"})", R"({"a":1,"b":2,"a":3})",
      R"([{"":[]},{"":{}},[[[]]],"a string too long to be kept inline",1.5,true,false,null])", large, members,
      escaped};
  constexpr pj::ParseOptions two_passes{.two_pass_from = 0};
  for (const auto& text : texts) {
    // The parse with default options is the reference. Texts that fail are in the list too, so
    // that error wording and positions are compared as well as trees.
    const auto once = pj::parse(text);
    const auto twice = pj::parse(text, two_passes);
    ASSERT_EQ(outcome(twice), outcome(once)) << text;
    for (const auto options : {pj::ParseOptions{}, two_passes}) {
      const auto in_arena = pj::parse_in_arena(text, options);
      // Asserted, not just expected: once the outcomes match, `in_arena` holds a value whenever
      // `once` does, and can be dereferenced below.
      ASSERT_EQ(outcome(in_arena), outcome(once)) << text;
      if (once) {
        EXPECT_TRUE(identical(*in_arena, *once)) << text;
      }
    }
    const auto strict_once = pj::parse_strict(text);
    const auto strict_twice = pj::parse_strict(text, two_passes);
    ASSERT_EQ(outcome(strict_twice), outcome(strict_once)) << text;
    if (!once) continue;
    EXPECT_TRUE(identical(*twice, *once)) << text;
    // Strict trees are compared with each other, not with `once`: for "-0" the strict tree holds
    // the float -0.0 where the ordinary one holds the integer 0.
    EXPECT_TRUE(identical(strict_twice->root(), strict_once->root())) << text;
    // The same repetitions, wherever a record is read.
    EXPECT_EQ(outcome(pj::read<Event>(strict_twice->node())), outcome(pj::read<Event>(strict_once->node()))) << text;
    EXPECT_EQ(outcome(pj::read<Pair>(strict_twice->node())), outcome(pj::read<Pair>(strict_once->node()))) << text;
    // Also reads each top-level member as a Pair. Many are not such records, but then the error
    // must be the same, and a repetition noted for a nested object must show up in both documents.
    if (const auto* o = strict_once->root().if_object()) {
      const auto& p = strict_twice->root().get_object();
      for (auto m = o->begin(), n = p.begin(); m != o->end(); ++m, ++n) {
        EXPECT_EQ(outcome(pj::read<Pair>(strict_twice->node().at(n->value()))),
                  outcome(pj::read<Pair>(strict_once->node().at(m->value()))))
            << text << " at " << m->key();
      }
    }
  }
}

// Texts of the costliest shapes: what a parse holds at its peak, over the text's size. The tree of
// Boost.JSON values has a floor of its own (a value is 24 bytes: [0,0,...] is 12 times its text, a
// one-element array 32 bytes more for 2 bytes of text); the parse may add little to it.
TEST(JsonParse, PeakHeapIsABoundedMultipleOfTheText) {
  if (!testing::HeapPeak::supported()) GTEST_SKIP() << "no heap measurement in this build";
  // Large enough for fixed costs to vanish in the ratio: 4 KiB of overhead adds less than 0.01.
  constexpr std::size_t kSize = 512 * 1024;
  // Adds elements until the text reaches kSize, so it ends slightly above it. The comma goes
  // before each further element, so none is left before the closing bracket.
  const auto repeated = [&](std::string_view open, std::string_view element, std::string_view close) {
    std::string text(open);
    text += element;
    while (text.size() < kSize) {
      text += ',';
      text += element;
    }
    text += close;
    return text;
  };
  std::string deep;  // one-element arrays nested as deep as the parse allows
  // With the outer array that `repeated` adds, the nesting is 121 levels, within the default limit
  // of 128.
  for (std::size_t i = 0; i < 120; ++i) deep += '[';
  deep += '0';
  for (std::size_t i = 0; i < 120; ++i) deep += ']';
  struct Case {
    std::string name;
    std::string text;
    double bound;  // peak bytes per byte of text
  };
  // Each bound is the tree's own floor plus a small margin. "[]," is 3 bytes of text for a 24-byte
  // value, a ratio of 8 against 8.5; "[0]," is 4 bytes for 24 + 32, a ratio of 14 against 14.5.
  // The repeated key leaves a tree of one member, so that row measures almost only what the parse
  // holds on its way.
  const Case cases[] = {
      {"zeros", repeated("[", "0", "]"), 12.5},
      {"empty arrays", repeated("[", "[]", "]"), 8.5},
      {"empty objects", repeated("[", "{}", "]"), 8.5},
      {"one-element arrays", repeated("[", "[0]", "]"), 14.5},
      {"nested one-element arrays", repeated("[", deep, "]"), 17},
      {"one-member objects", repeated("[", R"({"":0})", "]"), 14.5},
      {"empty strings", repeated("[", R"("")", "]"), 8.5},
      {"long strings", repeated("[", R"("a string too long to be kept inline")", "]"), 2.5},
      {"decimals", repeated("[", "1.5", "]"), 6.5},
      {"a repeated key", repeated("{", R"("a":0)", "}"), 9},
      {"distinct keys", [&] {
         std::string text = "{";
         for (std::size_t i = 0; text.size() < kSize; ++i) text += fmt::format(R"("k{}":{},)", i, i);
         // Turns the comma after the last member into the closing brace.
         text.back() = '}';
         return text;
       }(), 4},
  };
  const auto check = [](const Case& c, std::string_view what, auto&& parse) {
    testing::HeapPeak peak;
    {
      const auto value = parse();
      // Inside a lambda a failed assertion leaves only the lambda, so the remaining cases are
      // still measured.
      ASSERT_TRUE(value) << c.name << ", " << what;
    }
    const double ratio = static_cast<double>(peak.bytes()) / static_cast<double>(c.text.size());
    EXPECT_LT(ratio, c.bound) << c.name << ", " << what << ": " << peak.bytes() << " bytes";
  };
  // One bound serves all three ways of parsing, so neither the arena nor the strict parse's notes
  // may cost more than the margin.
  for (const auto& c : cases) {
    check(c, "parse", [&] { return pj::parse(c.text); });
    check(c, "parse into an arena", [&] { return pj::parse_in_arena(c.text); });
    check(c, "strict parse", [&] { return pj::parse_strict(c.text); });
  }
}

}  // namespace
