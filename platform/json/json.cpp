/*
 * Reads parsed JSON values into C++ types and words the errors of failed reads. read_record sends
 * an object to read_members and an array to read_positions; both call the field readers of the
 * record's shape, passing the read mode and the known duplicate keys down with each Node. For
 * enums, read_tag finds the variant and its payload, which read_unit_payload or
 * tuple_payload_array can then check. The error builders share a per-thread depth: while it is
 * above zero they return empty messages. A Duplicates is filled with add, then sealed, and only
 * then queried, since the lookup is a binary search.
 */
#include "platform/json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>

namespace platform::json {
namespace {

// Both ends belong to the range.
struct Range {
  char32_t first;
  char32_t last;
};

// Code points written as \u{..}: control and format characters, separators other than the plain
// blank, private use and noncharacters. Sorted, not overlapping. The same table as the ledger's
// debug forms use, so that a text reads the same in both.
constexpr std::array<Range, 31> kNonPrintable{{
    {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},
    {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},
    {0x08e2, 0x08e2},   {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},
    {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},
    {0xe000, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff0, 0xfffb},
    {0xfffe, 0xffff},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f},
    {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0x1fffe, 0x1ffff}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f}, {0xefffe, 0xeffff}, {0xf0000, 0x10ffff},
}};

// upper_bound finds the first range that starts after `c`, so only the range before it can hold
// `c`. For 0x41 that is 0x00 to 0x1f, which ends too early: printable. For 0xad it is the range of
// 0xad alone: not printable.
bool printable(char32_t c) {
  const auto it = std::upper_bound(kNonPrintable.begin(), kNonPrintable.end(), c,
                                   [](char32_t v, const Range& r) { return v < r.first; });
  return it == kNonPrintable.begin() || std::prev(it)->last < c;
}

// Decodes one UTF-8 sequence at the front of `s`; nothing for an invalid, overlong or surrogate
// sequence. `length` receives the number of bytes used.
std::optional<char32_t> decode(std::string_view s, std::size_t& length) {
  // `s` must not be empty. On failure `length` is left as the caller set it, which
  // append_debug_quoted relies on.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  std::size_t n;
  char32_t c;
  // The smallest code point that needs this many bytes. A lower result is an overlong form: C0 80
  // decodes to 0, below 0x80, and is refused.
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  length = n;
  return c;
}

// Keys and variant names are short: comparing them inline beats a call to memcmp.
bool same_text(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  std::size_t n = a.size();
  // Eight bytes at a time, through memcpy because the texts need not be aligned. An 11-byte key
  // takes one such step and three single ones.
  for (; n >= 8; p += 8, q += 8, n -= 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
  }
  for (; n > 0; ++p, ++q, --n) {
    if (*p != *q) return false;
  }
  return true;
}

std::string integer_found(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string integer_found(std::uint64_t v) { return fmt::format("integer `{}`", v); }

// Returns the index of the first match, or names.size() if there is none.
std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  // Handled apart because front() must not be called on an empty view. In the loop below, equal
  // sizes ensure that the candidate is not empty either.
  if (name.empty()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].empty()) return i;
    }
    return names.size();
  }
  // Length and first letter rule out nearly every other name before a full comparison.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto candidate = names[i];
    if (candidate.size() == name.size() && candidate.front() == name.front() && same_text(candidate, name)) return i;
  }
  return names.size();
}

// Most of the work is avoided when nothing was repeated. An empty object is skipped because
// Duplicates identifies an object by its first member.
std::span<const Duplicates::Entry> duplicates_of(Node node, const boost::json::object& object) {
  const auto* duplicates = node.duplicates();
  if (duplicates == nullptr || duplicates->empty() || object.empty()) return {};
  return duplicates->of(object);
}

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// A flattened field takes its content from the members left over, so its key is not matched.
// Returns kNoField for a key that is not a field of the record.
std::size_t find_field(std::span<const detail::FieldInfo> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence != detail::Presence::flattened && same_text(fields[i].key, key)) return i;
  }
  return kNoField;
}

// The members a record sets aside for its flattened part: a handful, so they stay on the stack.
class SetAside {
 public:
  // The first 16 members go into the array. The 17th copies them all to the vector, and from then
  // on only the vector grows.
  void push(const boost::json::key_value_pair* member) {
    if (size_ < kInline) {
      inline_[size_++] = member;
      return;
    }
    if (spilled_.empty()) spilled_.assign(inline_.begin(), inline_.end());
    spilled_.push_back(member);
    // Counted in both cases: a size above kInline is how list() knows that the vector holds the
    // members.
    ++size_;
  }
  // The list points into this object, so it is valid only until the next push or the end of this
  // object's life.
  [[nodiscard]] detail::MemberList list() const noexcept {
    return size_ <= kInline ? detail::MemberList(inline_.data(), size_) : detail::MemberList(spilled_);
  }

 private:
  static constexpr std::size_t kInline = 16;
  std::array<const boost::json::key_value_pair*, kInline> inline_{};
  std::vector<const boost::json::key_value_pair*> spilled_;
  std::size_t size_ = 0;
};

// The object form of a record over `members` (key_value_pair references, in order).
template <class Members>
Result<void> read_members(void* out, const detail::RecordShape& shape, Node context, const Members& members,
                          std::span<const Duplicates::Entry> repeated) {
  const auto fields = shape.fields;
  // One bit for each field already read, which limits a record to 64 fields.
  std::uint64_t seen = 0;
  SetAside set_aside;
  // Only moves forward, so the entries must be in order of position.
  auto repetition = repeated.begin();
  // Reports a repeated key once the walk reaches its position, before that member is read, so an
  // error in an earlier member comes first. Repeated keys that are not fields of the record are
  // passed over.
  const auto check_repeated = [&](std::size_t position) -> std::optional<ReadError> {
    for (; repetition != repeated.end() && repetition->position <= position; ++repetition) {
      if (find_field(fields, repetition->key) != kNoField) return duplicate_field(repetition->key);
    }
    return std::nullopt;
  };

  std::size_t position = 0;
  std::size_t next = 0;  // objects usually list the keys in declaration order: try the next one first
  for (const boost::json::key_value_pair& member : members) {
    if (!repeated.empty()) {
      if (auto error = check_repeated(position++)) return std::unexpected(std::move(*error));
    }
    const auto key = member.key();
    std::size_t i;
    // Keys in declaration order cost one comparison each. After a key out of order, or at a
    // flattened field, find_field searches from the start.
    if (next < fields.size() && same_text(fields[next].key, key) && fields[next].presence != detail::Presence::flattened) {
      i = next;
    } else {
      i = find_field(fields, key);
      if (i == kNoField) {
        // Unknown keys are kept for the flattened part if the record has one, and ignored
        // otherwise.
        if (shape.flatten != nullptr) set_aside.push(&member);
        continue;
      }
    }
    next = i + 1;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((seen & bit) != 0) return std::unexpected(duplicate_field(key));
    seen |= bit;
    // at() hands the mode and the duplicates on to the value inside. The first failing member ends
    // the read, with earlier fields already written to `out`.
    if (auto r = shape.readers[i](out, context.at(member.value())); !r) return r;
  }
  if (!repeated.empty()) {
    // The largest position lets through all entries left, including those beyond the last member.
    if (auto error = check_repeated(static_cast<std::size_t>(-1))) return std::unexpected(std::move(*error));
  }

  // 3 fields give 0b111. A shift by 64 is undefined, so the full set is written out.
  const std::uint64_t all = fields.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << fields.size()) - 1;
  if (seen != all) {
    // A missing bit is not yet an error: flattened fields do not set one, and defaulted ones may
    // be absent. Of the missing required fields, the first in declaration order is reported.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = fields[i];
      if ((seen & (std::uint64_t{1} << i)) != 0 || f.presence != detail::Presence::required) continue;
      // A field marked absent_when_missing keeps the value it has in `out`.
      if (!f.absent_when_missing) return std::unexpected(missing_field(f.key));
    }
  }
  // Runs after the record's own fields, so their errors come first. The list lives in this call's
  // frame and must not be kept by the callee.
  if (shape.flatten != nullptr) return shape.flatten(out, context.as_buffered(), set_aside.list());
  return {};
}

// Gives read_members the same kind of range as ListedMembers does, so that one loop serves whole
// objects and set-aside members. It holds a reference and must not outlive the object.
struct ObjectMembers {
  const boost::json::object& object;
  auto begin() const { return object.begin(); }
  auto end() const { return object.end(); }
};

// Walks a list of pointers but yields the members themselves, hence the double dereference. It has
// only the operations a range-based for needs.
struct ListedMembers {
  detail::MemberList list;
  struct iterator {
    const boost::json::key_value_pair* const* at;
    const boost::json::key_value_pair& operator*() const { return **at; }
    iterator& operator++() {
      ++at;
      return *this;
    }
    bool operator!=(const iterator& other) const { return at != other.at; }
  };
  iterator begin() const { return {list.data()}; }
  iterator end() const { return {list.data() + list.size()}; }
};

// The array form of a record: element i is read into field i, in declaration order. A shorter
// array is accepted only if the fields without an element are defaulted; the error names the index
// of the first one that is not. With three required fields and two elements it reads "invalid
// length 2".
Result<void> read_positions(void* out, const detail::RecordShape& shape, Node node, const boost::json::array& array,
                            const Expecting& expecting) {
  const std::size_t count = shape.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i < array.size()) {
      if (auto r = shape.readers[i](out, node.at(array[i])); !r) return r;
    } else if (shape.fields[i].presence != detail::Presence::defaulted) {
      return std::unexpected(invalid_length(i, with_elements(expecting.text(), count)));
    }
  }
  // Checked after the reads, so a bad element is reported before a surplus.
  if (array.size() > count) return std::unexpected(surplus_elements(node, array.size(), count));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void append_debug_quoted(std::string& out, std::string_view text) {
  // Room for the text and its two quotes; escapes may still make it grow.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  while (!text.empty()) {
    // decode leaves this at 1 when it fails, so one byte is written as \x.. and decoding resumes
    // at the next. Each round removes at least one byte, so the loop ends.
    std::size_t length = 1;
    const auto c = decode(text, length);
    if (!c) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else {
      switch (*c) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\n': out += "\\n"; break;
        case U'\0': out += "\\0"; break;
        default:
          if (printable(*c)) {
            // Appends the original bytes of the character, with no encoding back from the code
            // point.
            out.append(text.substr(0, length));
          } else {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
          }
      }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

// Writes the shortest digits that read back as the same double, in plain form for middling sizes
// and with an exponent otherwise. Whole numbers in plain form keep a ".0", so 1e15 gives
// "1000000000000000.0", while 1e16 stays "1e16".
std::string float_text(double value) {
  char buffer[64];
  // Without a precision, to_chars gives the shortest digits that round-trip, which fit well within
  // the buffer.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  // The sign is taken off first, so the rest deals with the magnitude and negative zero still
  // gives "-0.0".
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  if (value == 0) return out + "0.0";
  // These have no exponent, so they must leave before the search for 'e'.
  if (sci == "inf" || sci == "nan") return out + std::string(sci);

  // Shortest digits and the exponent of the first: value = 0.DIGITS * 10^kk.
  const auto e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const auto exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, which is therefore skipped.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // `kk` is the place of the decimal point counted from the first digit, and `k` the number of
  // zeros needed after the last. 1234.5 arrives as 1.2345e+03: five digits, kk = 4, k = -1.
  const int kk = exponent + 1;
  const int k = kk - length;

  // All digits lie before the point: 1200 has digits 12, kk = 4 and k = 2, giving "1200.0".
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls among the digits: with kk = 4, 12345 splits into "1234.5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // The value is below one, with up to four zeros after the point: 0.012 has digits 12 and kk =
    // -1, giving "0.012". At kk = -5 the exponent form takes over, so 0.000001 is "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    // More than one digit needs a point after the first: digits 15 with kk = -6 give "1.5e-7".
    out += digits.front();
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Names what was found for the error messages. Scalars are shown with their value, arrays and
// objects only by kind, so a message does not grow with their content.
std::string describe(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64: return integer_found(value.get_int64());
    case boost::json::kind::uint64: return integer_found(value.get_uint64());
    case boost::json::kind::double_: return "floating point `" + float_text(value.get_double()) + "`";
    case boost::json::kind::string: {
      std::string out = "string ";
      append_debug_quoted(out, value.get_string());
      return out;
    }
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return "value";
}

namespace detail {
// Kept per thread, so silencing the reads on one thread leaves the messages on others intact. Any
// value above zero silences.
constinit thread_local int quiet_depth = 0;
}  // namespace detail

namespace {
// Inside an untagged choice every message is dropped, so none is written.
bool quiet() noexcept { return detail::quiet_depth > 0; }
}  // namespace

// Like the other builders here, returns an error with an empty message when quiet: the read still
// fails, only the text is left out.
ReadError invalid_type(std::string_view found, std::string_view expected) {
  if (quiet()) return ReadError({});
  return ReadError(fmt::format("invalid type: {}, expected {}", found, expected));
}
ReadError wrong_type(const boost::json::value& found, std::string_view expected) {
  // Tested here as well, because describe would otherwise build its text, a whole quoted string
  // perhaps, before invalid_type could drop it.
  if (quiet()) return ReadError({});
  return invalid_type(describe(found), expected);
}
ReadError invalid_value(std::string_view found, std::string_view expected) {
  if (quiet()) return ReadError({});
  return ReadError(fmt::format("invalid value: {}, expected {}", found, expected));
}
ReadError invalid_length(std::size_t length, std::string_view expected) {
  if (quiet()) return ReadError({});
  return ReadError(fmt::format("invalid length {}, expected {}", length, expected));
}
ReadError missing_field(std::string_view key) {
  if (quiet()) return ReadError({});
  return ReadError(fmt::format("missing field `{}`", key));
}
ReadError duplicate_field(std::string_view key) {
  if (quiet()) return ReadError({});
  return ReadError(fmt::format("duplicate field `{}`", key));
}

// The wording depends on the number of names: "expected `a`", "expected `a` or `b`", or "expected
// one of `a`, `b`, `c`", in the order given.
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (quiet()) return ReadError({});
  std::string text = fmt::format("unknown variant `{}`, ", name);
  switch (expected.size()) {
    case 0: text += "there are no variants"; break;
    case 1: fmt::format_to(std::back_inserter(text), "expected `{}`", expected[0]); break;
    case 2: fmt::format_to(std::back_inserter(text), "expected `{}` or `{}`", expected[0], expected[1]); break;
    default:
      text += "expected one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) text += ", ";
        fmt::format_to(std::back_inserter(text), "`{}`", expected[i]);
      }
  }
  return ReadError(std::move(text));
}

ReadError no_variant_matched(std::string_view type_name) {
  if (quiet()) return ReadError({});
  return ReadError(fmt::format("data did not match any variant of untagged enum {}", type_name));
}

std::string with_elements(std::string_view expecting, std::size_t count) {
  if (quiet()) return {};
  return fmt::format("{} with {} element{}", expecting, count, count == 1 ? "" : "s");
}

// Four elements for three fields read "invalid length 4, expected fewer elements in array"
// directly, and "invalid length 4, expected 3 elements in sequence" when buffered.
ReadError surplus_elements(Node node, std::size_t length, std::size_t count) {
  if (quiet()) return ReadError({});
  if (!node.buffered()) return invalid_length(length, "fewer elements in array");
  return invalid_length(length, fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s"));
}

std::string Expecting::text() const {
  if (quiet()) return {};
  if (variant.empty()) return fmt::format("{} {}", kind, name);
  return fmt::format("{} {}::{}", kind, name, variant);
}

// ---------------------------------------------------------------------------------------------

std::span<const Duplicates::Entry> Duplicates::of(const boost::json::object& object) const noexcept {
  // An object is identified by the address of its first member, as in add(). The entries therefore
  // hold only while its members stay where they were when recorded.
  const void* id = object.begin();
  // std::less orders unrelated pointers consistently, which a plain < does not promise. seal()
  // sorts by the same order, as the search requires.
  const auto less = std::less<const void*>();
  const auto first = std::lower_bound(entries_.begin(), entries_.end(), id,
                                      [&](const Entry& e, const void* v) { return less(e.object, v); });
  auto last = first;
  while (last != entries_.end() && last->object == id) ++last;
  return {first, last};
}

void Duplicates::add(const boost::json::object& object, std::size_t position, std::string key) {
  entries_.push_back(Entry{object.begin(), position, std::move(key)});
}

// Must run after the last add and before the first lookup. The sort is stable, so entries of one
// object keep the order they were added in, and read_members walks them in that order.
void Duplicates::seal() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return std::less<const void*>()(a.object, b.object); });
}

// ---------------------------------------------------------------------------------------------

Result<bool> Reader<bool>::read(Node node) {
  if (const auto* b = node.value().if_bool()) return *b;
  return std::unexpected(wrong_type(node.value(), "a boolean"));
}

// Accepts integers too. Beyond 2^53 they are rounded to a double: 9007199254740993 becomes
// 9007199254740992.
Result<double> Reader<double>::read(Node node) {
  const auto& v = node.value();
  switch (v.kind()) {
    case boost::json::kind::int64: return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_: return v.get_double();
    default: return std::unexpected(wrong_type(v, "f64"));
  }
}

Result<std::string> Reader<std::string>::read(Node node) {
  if (const auto* s = node.value().if_string()) return std::string(*s);
  return std::unexpected(wrong_type(node.value(), "a string"));
}

Result<Unit> Reader<Unit>::read(Node node) {
  const auto& v = node.value();
  if (v.is_null()) return Unit{};
  // Only the buffered form takes `{}` for unit; read directly, it is an error like any other
  // non-null value.
  if (node.buffered()) {
    if (const auto* o = v.if_object(); o != nullptr && o->empty()) return Unit{};
  }
  return std::unexpected(wrong_type(v, "unit"));
}

// The copy uses the default storage: the value read may live in a short-lived arena.
Result<boost::json::value> Reader<boost::json::value>::read(Node node) {
  return boost::json::value(node.value(), boost::json::storage_ptr());
}

namespace detail {

// Separates an integer that does not suit the type from a value of another kind. For a type named
// u8, 300 gives "invalid value: integer `300`, expected u8", while 1.5 gives "invalid type:
// floating point `1.5`, expected u8".
ReadError integer_error(const boost::json::value& value, std::string_view type_name) {
  if (quiet()) return ReadError({});
  if (value.is_int64()) return invalid_value(integer_found(value.get_int64()), type_name);
  if (value.is_uint64()) return invalid_value(integer_found(value.get_uint64()), type_name);
  return wrong_type(value, type_name);
}

// Objects are read by key, arrays by position. `variant` marks the content of an enum variant: it
// changes the wording of errors and, when read directly, rules out the array form.
Result<void> read_record(void* out, const RecordShape& shape, Node node, const Expecting& expecting, bool variant) {
  const auto& v = node.value();
  if (const auto* object = v.if_object()) {
    return read_members(out, shape, node, ObjectMembers{*object}, duplicates_of(node, *object));
  }
  if (const auto* array = v.if_array()) {
    if (variant && !node.buffered()) return std::unexpected(wrong_type(v, "struct variant"));
    // A flattened part collects members by key, and array elements have none.
    if (shape.flatten != nullptr) return std::unexpected(wrong_type(v, expecting.text()));
    return read_positions(out, shape, node, *array, expecting);
  }
  return std::unexpected(wrong_type(v, variant ? std::string("struct variant") : expecting.text()));
}

Result<void> read_record_members(void* out, const RecordShape& shape, Node context, MemberList members) {
  return read_members(out, shape, context, ListedMembers{members}, {});
}

Result<const boost::json::array*> tuple_payload_array(const Tag& tag, std::string_view enum_name) {
  // No payload means that the variant was given as a bare name.
  if (!tag.payload) return std::unexpected(invalid_type(unit_variant_found, "tuple variant"));
  const auto& v = tag.payload->value();
  const auto* array = v.if_array();
  if (array == nullptr) return std::unexpected(wrong_type(v, "tuple variant"));
  // Read directly, an empty array stands for unit.
  if (array->empty() && !tag.payload->buffered()) {
    return std::unexpected(invalid_type("null", Expecting{"tuple variant", enum_name, tag.name}.text()));
  }
  return array;
}

}  // namespace detail

// Accepts a bare name, which leaves the payload empty, or an object whose single key is the name
// and whose value is the payload.
Result<Tag> read_tag(Node node, std::span<const std::string_view> names) {
  const auto& v = node.value();
  std::string_view name;
  std::optional<Node> payload;
  if (const auto* s = v.if_string()) {
    name = *s;
  } else if (const auto* object = v.if_object()) {
    // The size alone is not enough: an object keeps each key once, so `{"a":1,"a":2}` also ends up
    // with one member. The recorded repetition gives it away.
    if (object->size() != 1 || !duplicates_of(node, *object).empty()) {
      return std::unexpected(invalid_value("map", "map with a single key"));
    }
    name = object->begin()->key();
    payload = node.at(object->begin()->value());
  } else {
    return std::unexpected(wrong_type(v, "string or map"));
  }
  const auto i = find_name(names, name);
  if (i == names.size()) return std::unexpected(unknown_variant(name, names));
  return Tag{i, names[i], payload};
}

// A bare name is complete as it stands. With a payload, as in `{"a":null}`, the value must itself
// read as unit.
Result<void> read_unit_payload(const Tag& tag) {
  if (!tag.payload) return {};
  auto r = Reader<Unit>::read(*tag.payload);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Returns the position of a name in `names`. With `accept_index`, a non-negative integer may give
// the position itself: for three names, 2 is accepted and 3 fails with "expected variant index 0
// <= i < 3". A negative one is reported as a wrong type.
Result<std::size_t> read_identifier(Node node, std::span<const std::string_view> names, bool accept_index) {
  const auto& v = node.value();
  if (const auto* s = v.if_string()) {
    const auto i = find_name(names, *s);
    if (i == names.size()) return std::unexpected(unknown_variant(*s, names));
    return i;
  }
  if (accept_index && (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0))) {
    // The sign was tested above, so the cast keeps the value.
    const auto u = v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
    if (u < names.size()) return static_cast<std::size_t>(u);
    // Returns before the expected text is formatted, which would happen ahead of the quiet test in
    // invalid_value.
    if (quiet()) return std::unexpected(ReadError({}));
    return std::unexpected(invalid_value(integer_found(u), fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return std::unexpected(wrong_type(v, "variant identifier"));
}

}  // namespace platform::json
