#include "platform/json_parse.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>

#include <fmt/format.h>

#include <algorithm>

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

// Builds the value like Boost.JSON's own parser (members in text order, a repeated key keeps its
// first place and its last value) and notes every repetition for the readers.
class Builder {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  Builder(Duplicates& duplicates, std::vector<boost::json::value>& displaced)
      : duplicates_(duplicates), displaced_(displaced) {}

  boost::json::value take() { return std::move(root_); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    stack_.push_back(Frame{boost::json::value(boost::json::array_kind), {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    put(std::move(frame.container));
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    stack_.push_back(Frame{boost::json::value(boost::json::object_kind), {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    // The object is complete: its address is now fixed for the life of the tree.
    const auto& object = frame.container.get_object();
    for (auto& [position, key] : frame.repeated) duplicates_.add(object, position, std::move(key));
    put(std::move(frame.container));
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    stack_.back().key = std::move(text_);
    text_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    put(boost::json::value(boost::json::string_view(text_)));
    text_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    put(boost::json::value(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    put(boost::json::value(u));
    return true;
  }
  bool on_double(double d, boost::json::string_view, boost::system::error_code&) {
    put(boost::json::value(d));
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    put(boost::json::value(b));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    put(boost::json::value(nullptr));
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    boost::json::value container;
    std::string key;
    std::vector<std::pair<std::size_t, std::string>> repeated;
  };

  void put(boost::json::value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& frame = stack_.back();
    if (auto* array = frame.container.if_array()) {
      array->push_back(std::move(v));
      return;
    }
    auto& object = frame.container.get_object();
    if (auto it = object.find(frame.key); it != object.end()) {
      frame.repeated.emplace_back(object.size(), frame.key);
      displaced_.push_back(std::move(it->value()));
      it->value() = std::move(v);
    } else {
      object.emplace(frame.key, std::move(v));
    }
  }

  Duplicates& duplicates_;
  std::vector<boost::json::value>& displaced_;
  std::vector<Frame> stack_;
  std::string text_;
  boost::json::value root_;
};

}  // namespace

Result<boost::json::value> parse(std::string_view text, ParseOptions options) {
  // Room for the parser's own stack, as Boost.JSON's parse() gives it, so that small documents
  // allocate only their values.
  unsigned char scratch[4096];
  boost::json::parser parser(boost::json::storage_ptr(), boost_options(options), scratch, sizeof scratch);
  boost::system::error_code ec;
  const auto used = parser.write_some(text.data(), text.size(), ec);
  if (ec) return std::unexpected(syntax_error(text, used, ec));
  if (used != text.size()) return std::unexpected(syntax_error(text, used, boost::json::error::extra_data));
  return parser.release();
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
