#pragma once

// Parsing JSON text into Boost.JSON values, and reading records straight from text.
//
// `parse` gives the ordinary value: objects keep their members in text order and a key written
// twice keeps its first place with its last value. `parse_strict` gives the same value together
// with the repeated keys, so that a record read from it fails with "duplicate field `k`" when one
// of its own keys was written twice; use it (or `read_text`) where records are read directly from
// text. Both accept exactly one JSON value (RFC 8259) with only whitespace around it: no comments,
// no trailing commas, no byte-order mark, valid UTF-8 only. `parse_strict` keeps the sign of `-0`:
// it gives the float -0.0, which no integer reader takes (`parse` gives Boost.JSON's integer 0).

#include "platform/json/json.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace platform::json {

struct ParseOptions {
  // The deepest nesting of arrays and objects accepted, the outermost value counting as the first
  // level; a document that opens one level more is rejected.
  std::size_t max_depth = 128;
  // Texts of at least this many bytes are read twice: first for the syntax and the element count
  // of every array and object, then into containers made at their final size, so that the parse
  // holds little beyond the finished tree (a value is 24 bytes: `[0,0,...]` takes 12 times its
  // text). Shorter texts are read once, which is faster: their values wait on a stack until their
  // container ends, and at its peak the parse may hold over 20 times the text.
  std::size_t two_pass_from = 16 * 1024;
};

// Syntax errors read "syntax error at line 1 column 7", "recursion limit exceeded at line 1 column
// 129", "trailing characters at line 1 column 3", "EOF while parsing a value at line 1 column 5".
// `storage` holds the value's memory: a `boost::json::monotonic_resource` makes parsing a document
// that is read and dropped much cheaper (typed readers copy what they keep into ordinary memory).
[[nodiscard]] Result<boost::json::value> parse(std::string_view text, ParseOptions options = {},
                                               boost::json::storage_ptr storage = {});

// `parse` into an arena of the value's own, freed with the last value that refers to it: for a
// document that is read into typed values (which copy what they keep) and dropped, such as a
// ledger node's answer.
[[nodiscard]] Result<boost::json::value> parse_in_arena(std::string_view text, ParseOptions options = {});

// A strictly parsed document. Keep it alive while nodes of it are read.
class Document {
 public:
  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  [[nodiscard]] const boost::json::value& root() const noexcept { return root_; }
  [[nodiscard]] const Duplicates& duplicates() const noexcept { return duplicates_; }
  // The root, read directly, with its repeated keys known.
  [[nodiscard]] Node node() const noexcept { return Node(root_, Mode::direct, &duplicates_); }

 private:
  friend Result<Document> parse_strict(std::string_view text, ParseOptions options);
  boost::json::value root_;
  Duplicates duplicates_;
  // Values displaced by a repeated key, kept so that no object of the tree can reuse their memory
  // (repetitions are known by the address of their object).
  std::vector<boost::json::value> displaced_;
};

[[nodiscard]] Result<Document> parse_strict(std::string_view text, ParseOptions options = {});

// Reads T straight from `text`, as `parse_strict` then `read<T>` on its root.
template <class T>
[[nodiscard]] Result<T> read_text(std::string_view text, ParseOptions options = {}) {
  auto document = parse_strict(text, options);
  if (!document) return std::unexpected(std::move(document.error()));
  return Reader<T>::read(document->node());
}

}  // namespace platform::json
