// The JSON parser and the typed readers: both parses agree, in one pass or two and in an arena or
// not, a parsed value is written back as JSON that reads as the same value, and parsing (in two
// passes) and reading hold a bounded multiple of the text.

#include "fuzz/fuzz_support.hpp"
#include "platform/json/json.hpp"
#include "platform/json/parse.hpp"

#include <boost/json/serialize.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Inner {
  std::string name;
  std::optional<std::uint64_t> count;
  std::vector<std::int32_t> values;
};

struct Outer {
  std::uint8_t kind = 0;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  double ratio = 0;
  boost::json::value raw;
};

// The two parses give the same value but for the integer -0: the strict one keeps its sign as the
// float -0.0 (so that no unsigned field takes it), the other gives the integer 0.
bool agree(const boost::json::value& lenient, const boost::json::value& strict) {
  if (lenient.is_int64() && lenient.get_int64() == 0 && strict.is_double()) {
    return strict.get_double() == 0 && std::signbit(strict.get_double());
  }
  if (lenient.kind() != strict.kind()) return lenient == strict;
  if (const auto* a = lenient.if_array()) {
    const auto& b = strict.get_array();
    if (a->size() != b.size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (!agree((*a)[i], b[i])) return false;
    }
    return true;
  }
  if (const auto* o = lenient.if_object()) {
    const auto& p = strict.get_object();
    if (o->size() != p.size()) return false;
    auto q = p.begin();
    for (const auto& m : *o) {
      if (m.key() != q->key() || !agree(m.value(), q->value())) return false;
      ++q;
    }
    return true;
  }
  return lenient == strict;
}

// The same value to the last detail: kinds (int64, uint64, double), the sign of zero, member order.
bool identical(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) return false;
  if (const auto* x = a.if_array()) {
    const auto& y = b.get_array();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!identical((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const auto* o = a.if_object()) {
    const auto& p = b.get_object();
    if (o->size() != p.size()) return false;
    auto q = p.begin();
    for (const auto& m : *o) {
      if (m.key() != q->key() || !identical(m.value(), q->value())) return false;
      ++q;
    }
    return true;
  }
  if (a.is_double()) return std::signbit(a.get_double()) == std::signbit(b.get_double()) && a == b;
  return a == b;
}

template <class T>
std::string outcome(const platform::json::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

bool all_finite(const boost::json::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (!all_finite(e)) return false;
    }
  }
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      if (!all_finite(m.value())) return false;
    }
  }
  return true;
}

}  // namespace

template <>
struct platform::json::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("name", &Inner::name), field("count", &Inner::count),
                                            defaulted("values", &Inner::values)};
};

template <>
struct platform::json::Record<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{field("kind", &Outer::kind), field("inner", &Outer::inner),
                                            defaulted("list", &Outer::list), defaulted("ratio", &Outer::ratio),
                                            defaulted("raw", &Outer::raw)};
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  const auto lenient = platform::json::parse(text);
  const auto strict = platform::json::parse_strict(text);
  FUZZ_CHECK(lenient.has_value() == strict.has_value());

  // Read in two passes (as long texts are), every parse gives the same value or the same error,
  // and holds a bounded multiple of the text.
  constexpr platform::json::ParseOptions two_passes{.two_pass_from = 0};
  {
    testing::HeapPeak peak;
    const auto twice = platform::json::parse(text, two_passes);
    FUZZ_CHECK_HEAP(peak, size, 20, 64 * 1024);
    FUZZ_CHECK(outcome(twice) == outcome(lenient));
    if (twice) FUZZ_CHECK(identical(*twice, *lenient));
  }
  for (const auto options : {platform::json::ParseOptions{}, two_passes}) {
    testing::HeapPeak peak;
    const auto in_arena = platform::json::parse_in_arena(text, options);
    if (options.two_pass_from == 0) FUZZ_CHECK_HEAP(peak, size, 20, 64 * 1024);
    FUZZ_CHECK(outcome(in_arena) == outcome(lenient));
    if (in_arena) FUZZ_CHECK(identical(*in_arena, *lenient));
  }
  {
    testing::HeapPeak peak;
    const auto twice = platform::json::parse_strict(text, two_passes);
    FUZZ_CHECK(outcome(twice) == outcome(strict));
    if (twice) {
      FUZZ_CHECK(identical(twice->root(), strict->root()));
      // The same repetitions: records read from both fail alike.
      FUZZ_CHECK(outcome(platform::json::read<Outer>(twice->node())) ==
                 outcome(platform::json::read<Outer>(strict->node())));
      FUZZ_CHECK(outcome(platform::json::read<std::vector<Outer>>(twice->node())) ==
                 outcome(platform::json::read<std::vector<Outer>>(strict->node())));
    }
  }

  if (!lenient) {
    FUZZ_CHECK(lenient.error() == strict.error());
    return 0;
  }
  FUZZ_CHECK(agree(*lenient, strict->root()));
  FUZZ_CHECK(all_finite(*lenient));

  // Written back and read again: the same value.
  const std::string written = boost::json::serialize(*lenient);
  const auto again = platform::json::parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *lenient);

  // Typed reads: no read makes room for more than what the text holds.
  testing::HeapPeak peak;
  (void)platform::json::read<Outer>(strict->node());
  (void)platform::json::read<std::vector<Outer>>(strict->node());
  (void)platform::json::read<std::vector<std::uint64_t>>(*lenient);
  (void)platform::json::read<std::tuple<std::string, double, bool>>(*lenient);
  (void)platform::json::read<std::optional<std::vector<std::optional<Inner>>>>(*lenient, platform::json::Mode::buffered);
  FUZZ_CHECK_HEAP(peak, size, 48, 64 * 1024);
  return 0;
}
