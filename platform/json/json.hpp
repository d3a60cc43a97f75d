#pragma once

// Typed readers over Boost.JSON values, with the reader's fixed error texts.
//
// A type is read with `read<T>(node)` (or `read<T>(value)`), which returns `Result<T>`: the value,
// or a `ReadError` whose message is one of
//   "missing field `slot`"                          "duplicate field `slot`"
//   "invalid type: null, expected u64"              "invalid value: integer `256`, expected u8"
//   "invalid length 1, expected struct Response with 2 elements"
//   "unknown variant `x`, expected one of `A`, `B`, `C`"
//   "data did not match any variant of untagged enum UiAccountData"
// What was found is described as "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map" (and "unit variant" for a bare variant name).
//
// Ready-made readers: bool ("a boolean"), the fixed-width integers ("u8" ... "i64", with range
// checks), double ("f64"), std::string ("a string"), `Unit` ("unit": null), boost::json::value (any
// value, copied), std::optional<T> (null gives nothing), std::vector<T> ("a sequence") and
// std::tuple / std::pair ("a tuple of size N").
//
// Records are declared as data; the reader takes an object (keys exact, unknown keys skipped,
// missing keys settled in declaration order) or an array of the field values in declaration order:
//
//   struct RpcBlockhash {
//     std::string blockhash;
//     std::uint64_t last_valid_block_height = 0;
//   };
//   template <>
//   struct platform::json::Record<RpcBlockhash> {
//     static constexpr std::string_view name = "RpcBlockhash";  // "struct RpcBlockhash"
//     static constexpr auto fields = std::tuple{
//         field("blockhash", &RpcBlockhash::blockhash),
//         field("lastValidBlockHeight", &RpcBlockhash::last_valid_block_height),
//     };
//   };
//
// `field(key, member)` is required, except that a std::optional member is absent when its key is
// missing (its array position is still required). `defaulted(key, member)` keeps the member's
// default value when the key is missing or the array ends before it. `flattened(member)` reads a
// record whose keys stand at this record's level: the other keys are set aside and read, after this
// record's own missing keys are settled, from the buffered copy; such a record has no array form.
// Both `field` and `defaulted` take an optional third argument, a reader `Result<M>(Node)` for the
// member. Tagged enums and untagged choices are described below.
//
// Every read carries a `Mode` (see "platform/json/fwd.hpp"): a value is read `direct`ly unless it
// lies inside an untagged choice or a flattened record, whose content is read from the `buffered`
// copy (the reader switches by itself; pass `Mode::buffered` to read such content on its own). The
// modes differ where the node's own readers differ: surplus array elements, an empty object as
// unit, a record variant in array form, a tuple variant given as an empty array. A type with its
// own reader specialises `Reader<T>` with `static Result<T> read(Node)` and passes `node.at(child)`
// to the readers of its parts, so the mode travels down. It may also offer
// `static Result<void> read_into(T&, Node)`, which fills an existing value (a record member, a
// vector element) instead of building one to move; after a failure the value is only fit to be
// dropped.

#include "platform/json/fwd.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::json {

// ---------------------------------------------------------------------------------------------
// Descriptions of found values and the reader's messages.

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"a\\\"b\"",
// "sequence", "map".
[[nodiscard]] std::string describe(const boost::json::value& value);
// What a bare variant name is when the variant carries data.
inline constexpr std::string_view unit_variant_found = "unit variant";

// The text between double quotes with `"`, `\`, tab, CR, LF and NUL escaped (\" \\ \t \r \n \0) and
// other non-printable characters as \u{hex}.
[[nodiscard]] std::string debug_quoted(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);
// The shortest text that reads back as `value`: "1.5", "1.0", "1e100", "1.2e-7", "-0.0".
[[nodiscard]] std::string float_text(double value);

// "invalid type: {found}, expected {expected}"
[[nodiscard]] ReadError invalid_type(std::string_view found, std::string_view expected);
// The same with `found` described.
[[nodiscard]] ReadError wrong_type(const boost::json::value& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
[[nodiscard]] ReadError invalid_value(std::string_view found, std::string_view expected);
// "invalid length {length}, expected {expected}"
[[nodiscard]] ReadError invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] ReadError missing_field(std::string_view key);
[[nodiscard]] ReadError duplicate_field(std::string_view key);
// "unknown variant `x`, expected `A`" / "... expected `A` or `B`" / "... expected one of `A`, `B`, `C`"
// ("..., there are no variants" for none).
[[nodiscard]] ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "data did not match any variant of untagged enum {type_name}"
[[nodiscard]] ReadError no_variant_matched(std::string_view type_name);

// "{expecting} with {count} elements" ("... with 1 element").
[[nodiscard]] std::string with_elements(std::string_view expecting, std::size_t count);
// The error for an array of `length` elements of which the first `count` were read: "fewer
// elements in array" read directly, "{count} elements in sequence" read from the buffered copy.
[[nodiscard]] ReadError surplus_elements(Node node, std::size_t length, std::size_t count);

// What a record, tuple variant or record variant is called in the expecting texts: kind "struct"
// and name "Response" give "struct Response"; kind "tuple variant", name "TransactionError" and
// variant "InstructionError" give "tuple variant TransactionError::InstructionError".
struct Expecting {
  std::string_view kind;
  std::string_view name;
  std::string_view variant = {};
  [[nodiscard]] std::string text() const;
};

// ---------------------------------------------------------------------------------------------
// Repeated keys of a strictly parsed text (filled by `parse_strict`, "platform/json/parse.hpp").
// A record read from such a document fails with "duplicate field `k`" where one of its keys was
// written twice in one object; keys it does not list may repeat.

class Duplicates {
 public:
  struct Entry {
    const void* object;
    std::size_t position;  // distinct members of the object before the repetition
    std::string key;
  };

  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  // The repetitions in `object`, in text order.
  [[nodiscard]] std::span<const Entry> of(const boost::json::object& object) const noexcept;

  // For the parser: `object` must be complete and must not change afterwards.
  void add(const boost::json::object& object, std::size_t position, std::string key);
  void seal();

 private:
  std::vector<Entry> entries_;
};
// Its address leaves the low bit free for a node's mode.
static_assert(alignof(Duplicates) >= 2);

// ---------------------------------------------------------------------------------------------
// Reading.

template <class T>
[[nodiscard]] Result<T> read(Node node) {
  return Reader<T>::read(node);
}
template <class T>
[[nodiscard]] Result<T> read(const boost::json::value& value, Mode mode = Mode::direct) {
  return Reader<T>::read(Node(value, mode));
}

// The unit value: null (and, from the buffered copy, an empty object). Expecting text "unit".
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

template <>
struct Reader<bool> {
  static Result<bool> read(Node node);
};
template <>
struct Reader<double> {
  static Result<double> read(Node node);
};
template <>
struct Reader<std::string> {
  static Result<std::string> read(Node node);
};
template <>
struct Reader<Unit> {
  static Result<Unit> read(Node node);
};
template <>
struct Reader<boost::json::value> {
  static Result<boost::json::value> read(Node node);
};

namespace detail {

// The error for an integer field whose value is not an integer in its range.
ReadError integer_error(const boost::json::value& value, std::string_view type_name);

template <class T>
concept fixed_integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                        !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                        !std::same_as<T, wchar_t> && sizeof(T) <= 8;

template <class T>
constexpr std::string_view integer_name() {
  constexpr std::string_view unsigned_names[] = {"u8", "u16", "", "u32", "", "", "", "u64"};
  constexpr std::string_view signed_names[] = {"i8", "i16", "", "i32", "", "", "", "i64"};
  return std::is_signed_v<T> ? signed_names[sizeof(T) - 1] : unsigned_names[sizeof(T) - 1];
}

}  // namespace detail

template <detail::fixed_integer T>
struct Reader<T> {
  static Result<T> read(Node node) {
    const auto& v = node.value();
    using Limits = std::numeric_limits<T>;
    if (v.is_int64()) {
      const std::int64_t i = v.get_int64();
      if constexpr (std::is_signed_v<T>) {
        if (i >= Limits::min() && i <= Limits::max()) return static_cast<T>(i);
      } else {
        if (i >= 0 && static_cast<std::uint64_t>(i) <= Limits::max()) return static_cast<T>(i);
      }
    } else if (v.is_uint64()) {
      if (v.get_uint64() <= static_cast<std::uint64_t>(Limits::max())) return static_cast<T>(v.get_uint64());
    }
    return std::unexpected(detail::integer_error(v, detail::integer_name<T>()));
  }
};

namespace detail {
// Reads into an existing value: records (also inside optionals and vectors) are filled in place
// instead of being built and moved.
template <class T>
Result<void> read_into(T& out, Node node);
}  // namespace detail

// Reads into an existing value, as record members and vector elements are read (for the
// `read_into` of a type's own reader).
template <class T>
[[nodiscard]] Result<void> read_in_place(T& out, Node node) {
  return detail::read_into(out, node);
}

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(Node node) {
    if (node.value().is_null()) return std::optional<T>();
    auto r = Reader<T>::read(node);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static constexpr std::size_t kFirstReservationBytes = 16 * 1024;

  static Result<std::vector<T>> read(Node node) {
    const auto* array = node.value().if_array();
    if (array == nullptr) return std::unexpected(wrong_type(node.value(), "a sequence"));
    // The vector grows as its elements are read: an array of elements that do not read (such as
    // [0,0,...] where records are expected) must not first make room for all of them. Only a
    // small first reservation is taken from the array's length.
    std::vector<T> out;
    out.reserve(std::min(array->size(), std::max<std::size_t>(1, kFirstReservationBytes / sizeof(T))));
    if constexpr (std::is_default_constructible_v<T>) {
      for (const auto& element : *array) {
        if (auto r = detail::read_into(out.emplace_back(), node.at(element)); !r) {
          return std::unexpected(std::move(r.error()));
        }
      }
    } else {
      for (const auto& element : *array) {
        auto r = Reader<T>::read(node.at(element));
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
      }
    }
    return out;
  }
};

namespace detail {

// Reads the elements of `array` positionally into a tuple (the element types need not be default
// constructible). An array that ends early fails with "invalid length {i}, expected {short_text}";
// one with surplus elements as `surplus_elements`.
template <class... P, class ShortText, std::size_t... I>
Result<std::tuple<P...>> read_elements(Node node, const boost::json::array& array, const ShortText& short_text,
                                       std::index_sequence<I...>) {
  constexpr std::size_t count = sizeof...(P);
  std::tuple<std::optional<P>...> slots;
  std::optional<ReadError> error;
  auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if (J >= array.size()) {
      error.emplace(invalid_length(J, short_text()));
      return false;
    }
    using E = std::tuple_element_t<J, std::tuple<P...>>;
    auto r = Reader<E>::read(node.at(array[J]));
    if (!r) {
      error.emplace(std::move(r.error()));
      return false;
    }
    std::get<J>(slots).emplace(std::move(*r));
    return true;
  };
  if (!(one(std::integral_constant<std::size_t, I>{}) && ...)) return std::unexpected(std::move(*error));
  if (array.size() > count) return std::unexpected(surplus_elements(node, array.size(), count));
  return std::tuple<P...>(std::move(*std::get<I>(slots))...);
}

}  // namespace detail

template <class... T>
struct Reader<std::tuple<T...>> {
  static Result<std::tuple<T...>> read(Node node) {
    const auto expecting = [] { return "a tuple of size " + std::to_string(sizeof...(T)); };
    const auto* array = node.value().if_array();
    if (array == nullptr) return std::unexpected(wrong_type(node.value(), expecting()));
    return detail::read_elements<T...>(node, *array, expecting, std::index_sequence_for<T...>{});
  }
};

template <class A, class B>
struct Reader<std::pair<A, B>> {
  static Result<std::pair<A, B>> read(Node node) {
    auto r = Reader<std::tuple<A, B>>::read(node);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::pair<A, B>(std::move(std::get<0>(*r)), std::move(std::get<1>(*r)));
  }
};

// ---------------------------------------------------------------------------------------------
// Records.

// Specialise with `static constexpr std::string_view name` and `static constexpr auto fields`, a
// std::tuple of `field`, `defaulted` and (at most one) `flattened` declarations (see the top).
template <class T>
struct Record;

namespace detail {

enum class Presence : std::uint8_t { required, defaulted, flattened };
struct PlainReader {};

template <class T, class M, class R>
struct FieldSpec {
  using owner_type = T;
  using member_type = M;
  using reader_type = R;
  std::string_view key;
  M T::*member;
  Presence presence;
  R reader;
};

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

}  // namespace detail

template <class T, class M>
constexpr auto field(std::string_view key, M T::*member) {
  return detail::FieldSpec<T, M, detail::PlainReader>{key, member, detail::Presence::required, {}};
}
template <class T, class M, class R>
constexpr auto field(std::string_view key, M T::*member, R reader) {
  return detail::FieldSpec<T, M, R>{key, member, detail::Presence::required, reader};
}
template <class T, class M>
constexpr auto defaulted(std::string_view key, M T::*member) {
  return detail::FieldSpec<T, M, detail::PlainReader>{key, member, detail::Presence::defaulted, {}};
}
template <class T, class M, class R>
constexpr auto defaulted(std::string_view key, M T::*member, R reader) {
  return detail::FieldSpec<T, M, R>{key, member, detail::Presence::defaulted, reader};
}
template <class T, class M>
constexpr auto flattened(M T::*member) {
  return detail::FieldSpec<T, M, detail::PlainReader>{{}, member, detail::Presence::flattened, {}};
}

namespace detail {

struct FieldInfo {
  std::string_view key;
  Presence presence;
  bool absent_when_missing;  // a std::optional member read by its own reader
};

using FieldReadFn = Result<void> (*)(void* out, Node value);
using MemberList = std::span<const boost::json::key_value_pair* const>;
using FlattenReadFn = Result<void> (*)(void* out, Node context, MemberList members);

// A record's shape, without its type: what the type-independent reading code needs.
struct RecordShape {
  std::string_view name;
  std::span<const FieldInfo> fields;
  std::span<const FieldReadFn> readers;  // one per field; null for the flattened one
  FlattenReadFn flatten;                 // null without a flattened field
  std::size_t flatten_index;
};

// Reads a record from `node`: an object, or an array when `array_form`; `variant` marks a record
// variant's payload (its wrong-type text is "struct variant", and read directly it has no array
// form).
Result<void> read_record(void* out, const RecordShape& shape, Node node, const Expecting& expecting, bool variant);
// Reads a record's object form from members set aside by an enclosing record.
Result<void> read_record_members(void* out, const RecordShape& shape, Node context, MemberList members);

template <class T>
constexpr std::size_t record_field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <class T, std::size_t I>
Result<void> read_field(void* out, Node value) {
  constexpr const auto& spec = std::get<I>(Record<T>::fields);
  using Spec = std::remove_cvref_t<decltype(spec)>;
  using M = typename Spec::member_type;
  auto& member = static_cast<T*>(out)->*(spec.member);
  if constexpr (std::is_same_v<typename Spec::reader_type, PlainReader>) {
    return read_into(member, value);
  } else {
    Result<M> r = spec.reader(value);
    if (!r) return std::unexpected(std::move(r.error()));
    member = std::move(*r);
    return {};
  }
}

template <class T>
struct RecordTables;

template <class T, std::size_t I>
Result<void> read_flattened(void* out, Node context, MemberList members) {
  constexpr const auto& spec = std::get<I>(Record<T>::fields);
  using M = typename std::remove_cvref_t<decltype(spec)>::member_type;
  return read_record_members(&(static_cast<T*>(out)->*(spec.member)), RecordTables<M>::shape, context, members);
}

template <class T>
struct RecordTables {
  static constexpr std::size_t count = record_field_count<T>;
  static_assert(count <= 64, "a record has at most 64 fields");

  template <std::size_t I>
  static constexpr FieldInfo info() {
    constexpr const auto& spec = std::get<I>(Record<T>::fields);
    using Spec = std::remove_cvref_t<decltype(spec)>;
    return FieldInfo{spec.key, spec.presence,
                     is_std_optional<typename Spec::member_type>::value &&
                         std::is_same_v<typename Spec::reader_type, PlainReader>};
  }
  template <std::size_t I>
  static constexpr FieldReadFn reader() {
    if constexpr (std::get<I>(Record<T>::fields).presence == Presence::flattened) {
      return nullptr;
    } else {
      return &read_field<T, I>;
    }
  }
  template <std::size_t... I>
  static constexpr std::array<FieldInfo, count> make_infos(std::index_sequence<I...>) {
    return {info<I>()...};
  }
  template <std::size_t... I>
  static constexpr std::array<FieldReadFn, count> make_readers(std::index_sequence<I...>) {
    return {reader<I>()...};
  }
  template <std::size_t... I>
  static constexpr std::size_t find_flatten(std::index_sequence<I...>) {
    std::size_t found = count;
    std::size_t seen = 0;
    ((std::get<I>(Record<T>::fields).presence == Presence::flattened ? (found = I, ++seen) : 0), ...);
    return seen <= 1 ? found : count + 1;
  }
  template <std::size_t I>
  static constexpr FlattenReadFn flatten_reader() {
    if constexpr (I < count) {
      return &read_flattened<T, I>;
    } else {
      return nullptr;
    }
  }

  static constexpr std::size_t flatten_index = find_flatten(std::make_index_sequence<count>{});
  static_assert(flatten_index <= count, "a record has at most one flattened field");
  static constexpr std::array<FieldInfo, count> infos = make_infos(std::make_index_sequence<count>{});
  static constexpr std::array<FieldReadFn, count> readers = make_readers(std::make_index_sequence<count>{});
  static constexpr RecordShape shape{Record<T>::name, infos, readers, flatten_reader<flatten_index>(), flatten_index};
};

}  // namespace detail

// Reads a record with its own expecting texts (a record variant's payload uses "struct variant
// E::V"; see `read_struct_payload`).
template <class T>
Result<T> read_record(Node node, const Expecting& expecting, bool variant = false) {
  T out{};
  auto r = detail::read_record(&out, detail::RecordTables<T>::shape, node, expecting, variant);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace detail {
struct GeneratedRecordReader {};
}  // namespace detail

template <class T>
  requires requires { Record<T>::fields; }
struct Reader<T> : detail::GeneratedRecordReader {
  static Result<T> read(Node node) { return read_record<T>(node, Expecting{"struct", Record<T>::name}); }
};

// Untagged choices are declared below.
template <class T>
struct Untagged;

namespace detail {

template <class T>
concept untagged_choice = requires { Untagged<T>::alternatives; };

// Reads an untagged choice into `out`, which is left as it was when no alternative reads.
template <untagged_choice T>
Result<void> read_untagged_into(T& out, Node node);

template <class T>
Result<void> read_into(T& out, Node node) {
  if constexpr (std::is_base_of_v<GeneratedRecordReader, Reader<T>>) {
    return read_record(&out, RecordTables<T>::shape, node, Expecting{"struct", Record<T>::name}, false);
  } else if constexpr (is_std_optional<T>::value) {
    if (node.value().is_null()) {
      out.reset();
      return {};
    }
    if constexpr (std::is_default_constructible_v<typename T::value_type>) {
      auto r = read_into(out.emplace(), node);
      if (!r) out.reset();
      return r;
    } else {
      // A value without a default (a ledger error) is read whole, then placed.
      auto r = Reader<typename T::value_type>::read(node);
      if (!r) {
        out.reset();
        return std::unexpected(std::move(r.error()));
      }
      out.emplace(std::move(*r));
      return {};
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    const auto* text = node.value().if_string();
    if (text == nullptr) return std::unexpected(wrong_type(node.value(), "a string"));
    if (out.empty()) {
      out = std::string(text->data(), text->size());  // constructing beats the general assign
    } else {
      out.assign(text->data(), text->size());
    }
    return {};
  } else if constexpr (requires { Reader<T>::read_into(out, node); }) {
    return Reader<T>::read_into(out, node);
  } else if constexpr (untagged_choice<T> && std::is_move_assignable_v<T>) {
    return read_untagged_into(out, node);
  } else {
    auto r = Reader<T>::read(node);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Externally tagged enums: a variant without data is its name as a string; a variant with data an
// object whose one key is the name and whose value is the payload.
//
//   Tag reading:  neither string nor object  -> "invalid type: {found}, expected string or map"
//                 object without exactly one member -> "invalid value: map, expected map with a single key"
//                 name not listed           -> the unknown-variant error
// Payloads:
//   unit:    none, or unit (null; an empty object from the buffered copy), else "expected unit"
//   newtype: the payload read as P; a bare name is "invalid type: unit variant, expected newtype variant"
//   tuple:   an array of exactly the element count ("tuple variant E::V with N elements"); read
//            directly an empty array is "invalid type: null, expected tuple variant E::V"
//   record:  an object (and, from the buffered copy, an array) read as a record with the texts
//            "struct variant E::V" / "... with N elements"

struct Tag {
  std::size_t index;                // position of the name in the list given to `read_tag`
  std::string_view name;            // the name as listed
  std::optional<Node> payload;      // absent for the bare-name form
};

[[nodiscard]] Result<Tag> read_tag(Node node, std::span<const std::string_view> names);
[[nodiscard]] Result<void> read_unit_payload(const Tag& tag);

template <class P>
[[nodiscard]] Result<P> read_newtype_payload(const Tag& tag) {
  if (!tag.payload) return std::unexpected(invalid_type(unit_variant_found, "newtype variant"));
  return Reader<P>::read(*tag.payload);
}

namespace detail {
// The array of a tuple variant's payload, or the error for a payload that is none.
Result<const boost::json::array*> tuple_payload_array(const Tag& tag, std::string_view enum_name);
}  // namespace detail

template <class... P>
[[nodiscard]] Result<std::tuple<P...>> read_tuple_payload(const Tag& tag, std::string_view enum_name) {
  auto array = detail::tuple_payload_array(tag, enum_name);
  if (!array) return std::unexpected(std::move(array.error()));
  const auto short_text = [&] {
    return with_elements(Expecting{"tuple variant", enum_name, tag.name}.text(), sizeof...(P));
  };
  return detail::read_elements<P...>(*tag.payload, **array, short_text, std::index_sequence_for<P...>{});
}

template <class R>
[[nodiscard]] Result<R> read_struct_payload(const Tag& tag, std::string_view enum_name) {
  if (!tag.payload) return std::unexpected(invalid_type(unit_variant_found, "struct variant"));
  return read_record<R>(*tag.payload, Expecting{"struct variant", enum_name, tag.name}, true);
}

// A unit-only enum whose values are 0 .. names.size() - 1 in the order of `names`.
template <class E>
[[nodiscard]] Result<E> read_unit_enum(Node node, std::span<const std::string_view> names) {
  auto tag = read_tag(node, names);
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (auto unit = read_unit_payload(*tag); !unit) return std::unexpected(std::move(unit.error()));
  return static_cast<E>(tag->index);
}

// A variant identifier: the name as a string (unknown names fail with the unknown-variant error)
// or, with `accept_index`, its position as an integer ("invalid value: integer `5`, expected
// variant index 0 <= i < 2" when out of range). Anything else is "invalid type: {found}, expected
// variant identifier".
[[nodiscard]] Result<std::size_t> read_identifier(Node node, std::span<const std::string_view> names,
                                                  bool accept_index);

// Tagged enums declared as data:
//
//   template <>
//   struct platform::json::Enum<Status> {
//     static constexpr std::string_view name = "Result";
//     static constexpr auto variants = std::tuple{
//         newtype_variant<Unit>("Ok", [](Unit) { return Status{}; }),
//         newtype_variant<ledger::TransactionError>("Err", [](ledger::TransactionError e) { return Status{e}; }),
//     };
//   };
//
// `unit_variant(name, value_or_maker)`, `newtype_variant<P>(name, make)`, `tuple_variant<P...>(name,
// make)` (make takes the elements) and `struct_variant<R>(name, make)` (R a declared record).
template <class T>
struct Enum;

namespace detail {

template <class F>
struct UnitVariant {
  std::string_view name;
  F make;
};
template <class F, class P>
struct NewtypeVariant {
  std::string_view name;
  F make;
};
template <class F, class... P>
struct TupleVariant {
  std::string_view name;
  F make;
};
template <class F, class R>
struct StructVariant {
  std::string_view name;
  F make;
};

template <class T, class F>
Result<T> read_variant(const UnitVariant<F>& variant, const Tag& tag, std::string_view) {
  if (auto unit = read_unit_payload(tag); !unit) return std::unexpected(std::move(unit.error()));
  if constexpr (std::is_invocable_v<const F&>) {
    return T(variant.make());
  } else {
    return T(variant.make);
  }
}
template <class T, class F, class P>
Result<T> read_variant(const NewtypeVariant<F, P>& variant, const Tag& tag, std::string_view) {
  auto payload = read_newtype_payload<P>(tag);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return T(variant.make(std::move(*payload)));
}
template <class T, class F, class... P>
Result<T> read_variant(const TupleVariant<F, P...>& variant, const Tag& tag, std::string_view enum_name) {
  auto payload = read_tuple_payload<P...>(tag, enum_name);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return T(std::apply(variant.make, std::move(*payload)));
}
template <class T, class F, class R>
Result<T> read_variant(const StructVariant<F, R>& variant, const Tag& tag, std::string_view enum_name) {
  auto payload = read_struct_payload<R>(tag, enum_name);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return T(variant.make(std::move(*payload)));
}

}  // namespace detail

template <class F>
constexpr auto unit_variant(std::string_view name, F value_or_maker) {
  return detail::UnitVariant<F>{name, value_or_maker};
}
template <class P, class F>
constexpr auto newtype_variant(std::string_view name, F make) {
  return detail::NewtypeVariant<F, P>{name, make};
}
template <class... P, class F>
constexpr auto tuple_variant(std::string_view name, F make) {
  return detail::TupleVariant<F, P...>{name, make};
}
template <class R, class F>
constexpr auto struct_variant(std::string_view name, F make) {
  return detail::StructVariant<F, R>{name, make};
}

template <class T>
  requires requires { Enum<T>::variants; }
struct Reader<T> {
  static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Enum<T>::variants)>>;
  static constexpr auto names = std::apply(
      [](const auto&... v) { return std::array<std::string_view, count>{v.name...}; }, Enum<T>::variants);

  static Result<T> read(Node node) {
    auto tag = read_tag(node, names);
    if (!tag) return std::unexpected(std::move(tag.error()));
    return dispatch(*tag, std::make_index_sequence<count>{});
  }

 private:
  template <std::size_t... I>
  static Result<T> dispatch(const Tag& tag, std::index_sequence<I...>) {
    std::optional<Result<T>> out;
    ((tag.index == I ? (out.emplace(detail::read_variant<T>(std::get<I>(Enum<T>::variants), tag, Enum<T>::name)),
                        true)
                     : false) ||
     ...);
    return std::move(*out);
  }
};

// ---------------------------------------------------------------------------------------------
// Untagged choices: the alternatives are tried in order on the buffered copy of the value; the
// first that reads wins, and when none does the choice fails with "data did not match any variant
// of untagged enum {name}". The alternatives' own messages are dropped, and while they are tried
// the message builders return empty messages instead of formatting them.
//
//   template <>
//   struct platform::json::Untagged<UiAccountData> {
//     static constexpr std::string_view name = "UiAccountData";
//     static constexpr auto alternatives = std::tuple{
//         alternative<std::string>([](std::string s) { return UiAccountData{LegacyBinary{std::move(s)}}; }),
//         alternative<ParsedAccount>(),      // UiAccountData constructed from the ParsedAccount
//         alternative_reader(&read_binary),  // Result<UiAccountData>(Node)
//     };
//   };
template <class T>
struct Untagged;

namespace detail {

struct Construct {};
template <class A, class F>
struct Alternative {
  F convert;
};
template <class F>
struct ReaderAlternative {
  F read;
};

template <class T, class A, class F>
bool try_alternative(const Alternative<A, F>& alternative, Node node, std::optional<T>& out) {
  auto r = Reader<A>::read(node);
  if (!r) return false;
  if constexpr (std::is_same_v<F, Construct>) {
    out.emplace(std::move(*r));
  } else {
    out.emplace(alternative.convert(std::move(*r)));
  }
  return true;
}
template <class T, class F>
bool try_alternative(const ReaderAlternative<F>& alternative, Node node, std::optional<T>& out) {
  Result<T> r = alternative.read(node);
  if (!r) return false;
  out.emplace(std::move(*r));
  return true;
}

}  // namespace detail

template <class A>
constexpr auto alternative() {
  return detail::Alternative<A, detail::Construct>{};
}
template <class A, class F>
constexpr auto alternative(F convert) {
  return detail::Alternative<A, F>{convert};
}
template <class F>
constexpr auto alternative_reader(F read) {
  return detail::ReaderAlternative<F>{read};
}

namespace detail {

// Messages are not written while it is above zero: everything read inside an untagged choice fails
// with the choice's message alone.
extern constinit thread_local int quiet_depth;

struct QuietScope {
  QuietScope() noexcept { ++quiet_depth; }
  ~QuietScope() { --quiet_depth; }
  QuietScope(const QuietScope&) = delete;
  QuietScope& operator=(const QuietScope&) = delete;
};

// The in-place forms of `try_alternative`: the alternative is read into a value of its own, and
// only a success touches `out`.
template <class T, class A, class F>
bool try_alternative_into(const Alternative<A, F>& alternative, Node node, T& out) {
  const auto place = [&](A&& value) {
    if constexpr (std::is_same_v<F, Construct>) {
      out = T(std::move(value));
    } else {
      out = alternative.convert(std::move(value));
    }
  };
  if constexpr (std::is_default_constructible_v<A>) {
    A value{};
    if (!read_into(value, node)) return false;
    place(std::move(value));
  } else {
    auto r = Reader<A>::read(node);
    if (!r) return false;
    place(std::move(*r));
  }
  return true;
}
template <class T, class F>
bool try_alternative_into(const ReaderAlternative<F>& alternative, Node node, T& out) {
  Result<T> r = alternative.read(node);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

template <untagged_choice T>
Result<void> read_untagged_into(T& out, Node node) {
  const Node copy = node.as_buffered();
  bool found;
  {
    const QuietScope quiet;
    found = std::apply(
        [&](const auto&... alternatives) { return (try_alternative_into(alternatives, copy, out) || ...); },
        Untagged<T>::alternatives);
  }
  if (!found) return std::unexpected(no_variant_matched(Untagged<T>::name));
  return {};
}

}  // namespace detail

template <class T>
  requires requires { Untagged<T>::alternatives; }
struct Reader<T> {
  static Result<T> read(Node node) {
    const Node copy = node.as_buffered();
    std::optional<T> out;
    bool found;
    {
      const detail::QuietScope quiet;
      found = std::apply(
          [&](const auto&... alternatives) { return (detail::try_alternative<T>(alternatives, copy, out) || ...); },
          Untagged<T>::alternatives);
    }
    if (!found) return std::unexpected(no_variant_matched(Untagged<T>::name));
    return std::move(*out);
  }
};

// Reads a fixed sequence with its own texts, as an untagged tuple-like alternative does
// ("tuple variant UiAccountData::Binary" when the value is not an array, "... with 2 elements"
// when it ends early).
template <class... P>
[[nodiscard]] Result<std::tuple<P...>> read_sequence(Node node, const Expecting& expecting) {
  const auto* array = node.value().if_array();
  if (array == nullptr) return std::unexpected(wrong_type(node.value(), expecting.text()));
  const auto short_text = [&] { return with_elements(expecting.text(), sizeof...(P)); };
  return detail::read_elements<P...>(node, *array, short_text, std::index_sequence_for<P...>{});
}

}  // namespace platform::json
