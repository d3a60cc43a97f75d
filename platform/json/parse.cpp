#include "platform/json/parse.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::json {
namespace {

boost::json::parse_options boost_options(ParseOptions options) {
  boost::json::parse_options o;
  o.max_depth = options.max_depth;
  return o;
}

ReadError syntax_error(std::string_view text, std::size_t offset, boost::system::error_code ec) {
  std::string_view what;
  std::string other;
  if (ec == boost::json::error::too_deep) {
    what = "recursion limit exceeded";
  } else if (ec == boost::json::error::extra_data) {
    what = "trailing characters";
  } else if (ec == boost::json::error::incomplete) {
    what = "EOF while parsing a value";
  } else if (ec == boost::json::error::exponent_overflow) {
    what = "number out of range";
  } else {
    other = ec.message();
    what = other;
  }
  offset = std::min(offset, text.size());
  const auto before = text.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto last_newline = before.rfind('\n');
  const auto column = last_newline == std::string_view::npos ? offset + 1 : offset - last_newline;
  return ReadError(fmt::format("{} at line {} column {}", what, line, column));
}

// Boost.JSON 1.81 reads decimals imprecisely: "-9.223372036857459E18", which it writes itself,
// reads back one unit in the last place off. The number is read again from its text with the
// standard's exact conversion. A number too large for a 64-bit float read as infinity (and one
// with a zero mantissa and a huge exponent as NaN), and infinity is not JSON: it would be written
// back as text no reader takes. So a zero mantissa gives zero whatever its exponent, a number too
// small for a float gives what Boost.JSON made of it (zero or the nearest subnormal), and one too
// large fails the parse. `text` is the number as written (the parse sees the whole document at once).
bool exact_number(double& d, boost::json::string_view text, boost::system::error_code& ec) {
  double exact = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), exact);
  if (error == std::errc() && end == text.data() + text.size()) {
    d = exact;
    return true;
  }
  if (std::isfinite(d)) return true;
  const auto mantissa_end = std::min(text.find_first_of("eE"), text.size());
  const auto mantissa = text.substr(0, mantissa_end);
  if (mantissa.find_first_of("123456789") == boost::json::string_view::npos) {
    d = text.starts_with('-') ? -0.0 : 0.0;
    return true;
  }
  ec = boost::json::error::exponent_overflow;
  return false;
}

// The handler of the ordinary parse: Boost.JSON's own (values wait on its value stack), with the
// number check above.
struct ValueHandler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;

  ValueHandler(unsigned char* buffer, std::size_t size) : st(boost::json::storage_ptr(), buffer, size) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view text, boost::system::error_code& ec) {
    if (!exact_number(d, text, ec)) return false;
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

// Builds the value like Boost.JSON's own parser (members in text order, a repeated key keeps its
// first place and its last value) and notes every repetition for the readers. Values and keys wait
// on two stacks until their array or object ends, which is then built at its final size.
class Builder {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  Builder(Duplicates& duplicates, std::vector<boost::json::value>& displaced)
      : duplicates_(duplicates), displaced_(displaced) {}

  boost::json::value take() {
    boost::json::value root = std::move(values_.back());
    values_.clear();
    return root;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    frames_.push_back(Frame{values_.size(), keys_.size()});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    const Frame frame = frames_.back();
    frames_.pop_back();
    boost::json::array array;
    array.reserve(values_.size() - frame.values);
    for (std::size_t i = frame.values; i < values_.size(); ++i) array.push_back(std::move(values_[i]));
    values_.resize(frame.values);
    values_.emplace_back(std::move(array));
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    frames_.push_back(Frame{values_.size(), keys_.size()});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    const Frame frame = frames_.back();
    frames_.pop_back();
    const std::size_t count = values_.size() - frame.values;
    boost::json::object object;
    object.reserve(count);
    repeated_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const auto [offset, length] = keys_[frame.keys + i];
      const boost::json::string_view key(key_chars_.data() + offset, length);
      auto& value = values_[frame.values + i];
      if (auto it = object.find(key); it != object.end()) {
        repeated_.emplace_back(object.size(), std::string(key));
        displaced_.push_back(std::move(it->value()));
        it->value() = std::move(value);
      } else {
        object.emplace(key, std::move(value));
      }
    }
    // The object is complete: its address is now fixed for the life of the tree.
    for (auto& [position, key] : repeated_) duplicates_.add(object, position, std::move(key));
    key_chars_.resize(frame.keys < keys_.size() ? keys_[frame.keys].first : key_chars_.size());
    keys_.resize(frame.keys);
    values_.resize(frame.values);
    values_.emplace_back(std::move(object));
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (!in_key_) {
      key_start_ = key_chars_.size();
      in_key_ = true;
    }
    key_chars_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    on_key_part(s, 0, ec);
    keys_.emplace_back(key_start_, key_chars_.size() - key_start_);
    in_key_ = false;
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (text_.empty()) {
      values_.emplace_back(s);
    } else {
      text_.append(s.data(), s.size());
      values_.emplace_back(boost::json::string_view(text_));
      text_.clear();
    }
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view token, boost::system::error_code&) {
    // "-0" is a number with a minus sign, which no unsigned field may hold; Boost.JSON gives it as
    // the integer 0. Kept as the float -0.0, every integer reader refuses it. The whole text is
    // parsed in one call, so the token is never split into parts.
    if (i == 0 && !token.empty() && token.front() == '-') {
      values_.emplace_back(-0.0);
    } else {
      values_.emplace_back(i);
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    values_.emplace_back(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view text, boost::system::error_code& ec) {
    if (!exact_number(d, text, ec)) return false;
    values_.emplace_back(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    values_.emplace_back(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    values_.emplace_back(nullptr);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    std::size_t values;  // first value of this array or object on the value stack
    std::size_t keys;    // first key of this object on the key stack
  };

  Duplicates& duplicates_;
  std::vector<boost::json::value>& displaced_;
  std::vector<Frame> frames_;
  std::vector<boost::json::value> values_;
  std::vector<std::pair<std::size_t, std::size_t>> keys_;  // offset and length in key_chars_
  std::string key_chars_;
  std::size_t key_start_ = 0;
  bool in_key_ = false;
  std::string text_;
  std::vector<std::pair<std::size_t, std::string>> repeated_;
};

// ---------------------------------------------------------------------------------------------
// Two passes. The first checks the syntax (and the numbers) and counts the elements of every array
// and object; the second builds each container at its final size in place, inside its parent, so
// that nothing waits on a stack and nothing is copied or regrown. Errors all come from the first
// pass, at the same places as the one-pass parse.

// The element counts of a document's arrays and objects, in the order they open. Most counts fit
// a byte; a larger one is kept apart with the container's place.
class Counts {
 public:
  std::size_t open() {
    small_.push_back(0);
    return small_.size() - 1;
  }
  void close(std::size_t place, std::size_t count) {
    if (count < kLarge) {
      small_[place] = static_cast<std::uint8_t>(count);
    } else {
      small_[place] = kLarge;
      large_.push_back(Large{place, count});
    }
  }
  // After the first pass: the large counts in opening order, and no room held beyond the counts.
  void seal() {
    small_.shrink_to_fit();
    std::sort(large_.begin(), large_.end(), [](const Large& a, const Large& b) { return a.place < b.place; });
    large_.shrink_to_fit();
  }
  // The count of the next container to open (second pass).
  std::size_t next() {
    const std::uint8_t count = small_[next_small_++];
    return count != kLarge ? count : large_[next_large_++].count;
  }

 private:
  static constexpr std::uint8_t kLarge = 255;
  struct Large {
    std::size_t place;
    std::size_t count;
  };
  std::vector<std::uint8_t> small_;
  std::vector<Large> large_;
  std::size_t next_small_ = 0;
  std::size_t next_large_ = 0;
};

// What the tree of the counted document takes in a `SizedArena`, with Boost.JSON 1.81's layouts: an
// array's table (8 bytes) and values, an object's table (16 bytes), members and, beyond the first
// few, its index; a string beyond the few characters a value holds itself (grown to at least 30),
// and every key. Each allocation is rounded to 8 bytes, and may need 8 more for an alignment of 16.
// A shortfall costs only an extra block.
constexpr std::size_t round8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }
constexpr std::size_t kSboChars = 14;
constexpr std::size_t kSmallObject = 18;

std::size_t array_bytes(std::size_t count) { return count == 0 ? 0 : 8 + count * sizeof(boost::json::value); }
std::size_t object_bytes(std::size_t count) {
  if (count == 0) return 0;
  const std::size_t member = sizeof(boost::json::key_value_pair) + (count > kSmallObject ? sizeof(std::uint32_t) : 0);
  return round8(16 + count * member) + 8;
}
std::size_t string_bytes(std::size_t size) { return size <= kSboChars ? 0 : round8(8 + std::max<std::size_t>(size, 30) + 1); }
std::size_t key_bytes(std::size_t size) { return round8(size + 1); }

struct Counter {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  explicit Counter(Counts& c) : counts(c) {}

  Counts& counts;
  std::vector<std::size_t> open;  // the places of the containers open around the parse
  std::size_t arena_bytes = 0;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    open.push_back(counts.open());
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    counts.close(open.back(), n);
    open.pop_back();
    arena_bytes += object_bytes(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    open.push_back(counts.open());
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    counts.close(open.back(), n);
    open.pop_back();
    arena_bytes += array_bytes(n);
    return true;
  }
  bool on_key_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key(boost::json::string_view, std::size_t n, boost::system::error_code&) {
    arena_bytes += key_bytes(n);
    return true;
  }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t n, boost::system::error_code&) {
    arena_bytes += string_bytes(n);
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double d, boost::json::string_view text, boost::system::error_code& ec) {
    // Only a number beyond a double can fail (see exact_number); the second pass reads it exactly.
    return std::isfinite(d) || exact_number(d, text, ec);
  }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

// The second pass. Every value goes straight to its place: the root, the end of the open array,
// or the member of the open object that its key made. `Strict` notes repeated keys as
// `parse_strict` does and keeps the sign of "-0"; otherwise values are as the one-pass parse gives
// them (a repeated key keeps its first place and takes the last value).
template <bool Strict>
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  TreeBuilder(Counts& counts, boost::json::storage_ptr storage, Duplicates* duplicates,
              std::vector<boost::json::value>* displaced)
      : counts_(counts), root_(std::move(storage)), duplicates_(duplicates), displaced_(displaced) {}

  boost::json::value take() { return std::move(root_); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    boost::json::array& array = slot_for_container().emplace_array();
    array.reserve(counts_.next());
    open_.emplace_back().array = &array;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    open_.pop_back();
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    boost::json::object& object = slot_for_container().emplace_object();
    object.reserve(counts_.next());
    open_.emplace_back().object = &object;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    open_.pop_back();
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    chars_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    boost::json::string_view key = s;
    if (!chars_.empty()) {
      chars_.append(s.data(), s.size());
      key = chars_;
    }
    Open& open = open_.back();
    boost::json::object& object = *open.object;
    const std::size_t distinct = object.size();
    auto [member, inserted] = object.emplace(key, nullptr);
    if (!inserted) {
      if constexpr (Strict) {
        // The object's table is allocated at its final size: its address is fixed for the life of
        // the tree. A record fails on the first repetition of one of its keys, so later ones of
        // the same key are not noted (a text of one key written a million times notes it once).
        const auto index = static_cast<std::size_t>(member - object.begin());
        if (open.noted.empty()) open.noted.resize(object.capacity());
        if (!open.noted[index]) {
          open.noted[index] = true;
          duplicates_->add(object, distinct, std::string(key));
        }
        // A displaced container is kept, so that no later object can take its memory (and with it
        // the repetitions noted in it).
        if (member->value().is_structured()) displaced_->push_back(std::move(member->value()));
      }
      member->value() = nullptr;
    }
    open.member = &member->value();
    chars_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    chars_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (chars_.empty()) {
      put(s);
    } else {
      chars_.append(s.data(), s.size());
      put(boost::json::string_view(chars_));
      chars_.clear();
    }
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view token, boost::system::error_code&) {
    if constexpr (Strict) {
      // See Builder::on_int64.
      if (i == 0 && !token.empty() && token.front() == '-') {
        put(-0.0);
        return true;
      }
    }
    put(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    put(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view text, boost::system::error_code& ec) {
    if (!exact_number(d, text, ec)) return false;
    put(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    put(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    put(nullptr);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Open {
    boost::json::array* array = nullptr;
    boost::json::object* object = nullptr;
    boost::json::value* member = nullptr;  // of the object, made by its key, waiting for its value
    std::vector<bool> noted;               // the object's members whose repetition is noted
  };

  template <class T>
  void put(T&& scalar) {
    if (open_.empty()) {
      root_ = std::forward<T>(scalar);
    } else if (Open& open = open_.back(); open.array != nullptr) {
      open.array->emplace_back(std::forward<T>(scalar));
    } else {
      *open.member = std::forward<T>(scalar);
    }
  }
  boost::json::value& slot_for_container() {
    if (open_.empty()) return root_;
    Open& open = open_.back();
    if (open.array != nullptr) return open.array->emplace_back(nullptr);
    return *open.member;
  }

  Counts& counts_;
  boost::json::value root_;
  Duplicates* duplicates_;
  std::vector<boost::json::value>* displaced_;
  std::vector<Open> open_;
  std::string chars_;  // a string or key given in parts
};

// An arena for a counted document: one block of the counted size, and further blocks only where
// the count fell short. Like a monotonic resource it frees nothing before it goes.
class SizedArena final : public boost::json::memory_resource {
 public:
  explicit SizedArena(std::size_t size) { add_block(size); }

 private:
  static constexpr std::size_t kExtraBlock = 64 * 1024;

  void add_block(std::size_t size) {
    blocks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(size));
    next_ = blocks_.back().get();
    left_ = size;
  }
  void* do_allocate(std::size_t n, std::size_t align) override {
    n = round8(n);
    void* p = std::align(align, n, next_, left_);
    if (p == nullptr) {
      add_block(std::max(n + align, kExtraBlock));
      p = std::align(align, n, next_, left_);
    }
    next_ = static_cast<unsigned char*>(p) + n;
    left_ -= n;
    return p;
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  [[nodiscard]] bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  void* next_ = nullptr;
  std::size_t left_ = 0;
};

// The first pass: the error of a text that does not parse, else its counts and the bytes its tree
// takes in an arena.
std::optional<ReadError> count(std::string_view text, ParseOptions options, Counts& counts, std::size_t& arena_bytes) {
  boost::json::basic_parser<Counter> parser(boost_options(options), counts);
  boost::system::error_code ec;
  const auto used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return syntax_error(text, used, ec);
  if (used != text.size()) return syntax_error(text, used, boost::json::error::extra_data);
  counts.seal();
  arena_bytes = parser.handler().arena_bytes;
  return std::nullopt;
}

// The second pass over a text the first accepted.
template <bool Strict>
Result<boost::json::value> build(std::string_view text, ParseOptions options, Counts& counts,
                                 boost::json::storage_ptr storage, Duplicates* duplicates = nullptr,
                                 std::vector<boost::json::value>* displaced = nullptr) {
  boost::json::basic_parser<TreeBuilder<Strict>> parser(boost_options(options), counts, std::move(storage),
                                                        duplicates, displaced);
  boost::system::error_code ec;
  const auto used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::unexpected(syntax_error(text, used, ec));
  return parser.handler().take();
}

}  // namespace

Result<boost::json::value> parse(std::string_view text, ParseOptions options, boost::json::storage_ptr storage) {
  if (text.size() >= options.two_pass_from) {
    Counts counts;
    std::size_t arena_bytes = 0;
    if (auto error = count(text, options, counts, arena_bytes)) return std::unexpected(std::move(*error));
    return build<false>(text, options, counts, std::move(storage));
  }
  // Room for the parser's own stack, as Boost.JSON's parse() gives it, so that small documents
  // allocate only their values.
  unsigned char scratch[4096];
  boost::json::basic_parser<ValueHandler> parser(boost_options(options), scratch, sizeof scratch);
  parser.handler().st.reset(std::move(storage));
  boost::system::error_code ec;
  const auto used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::unexpected(syntax_error(text, used, ec));
  if (used != text.size()) return std::unexpected(syntax_error(text, used, boost::json::error::extra_data));
  return parser.handler().st.release();
}

Result<boost::json::value> parse_in_arena(std::string_view text, ParseOptions options) {
  // An answer's tree takes about as many bytes as its text, plus this for the small nodes.
  constexpr std::size_t kArenaSlack = 512;
  if (text.size() < options.two_pass_from) {
    return parse(text, options,
                 boost::json::make_shared_resource<boost::json::monotonic_resource>(text.size() + kArenaSlack));
  }
  Counts counts;
  std::size_t arena_bytes = 0;
  if (auto error = count(text, options, counts, arena_bytes)) return std::unexpected(std::move(*error));
  return build<false>(text, options, counts, boost::json::make_shared_resource<SizedArena>(arena_bytes + kArenaSlack));
}

Result<Document> parse_strict(std::string_view text, ParseOptions options) {
  Document document;
  if (text.size() >= options.two_pass_from) {
    Counts counts;
    std::size_t arena_bytes = 0;
    if (auto error = count(text, options, counts, arena_bytes)) return std::unexpected(std::move(*error));
    auto root = build<true>(text, options, counts, {}, &document.duplicates_, &document.displaced_);
    if (!root) return std::unexpected(std::move(root.error()));
    document.root_ = std::move(*root);
    document.duplicates_.seal();
    return document;
  }
  boost::json::basic_parser<Builder> parser(boost_options(options), document.duplicates_, document.displaced_);
  boost::system::error_code ec;
  const auto used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::unexpected(syntax_error(text, used, ec));
  if (used != text.size()) return std::unexpected(syntax_error(text, used, boost::json::error::extra_data));
  document.root_ = parser.handler().take();
  document.duplicates_.seal();
  return document;
}

}  // namespace platform::json
