#include "platform/json_parse.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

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

}  // namespace

Result<boost::json::value> parse(std::string_view text, ParseOptions options, boost::json::storage_ptr storage) {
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

Result<Document> parse_strict(std::string_view text, ParseOptions options) {
  Document document;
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
