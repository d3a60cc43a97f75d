#pragma once

// The light half of the typed JSON readers: enough to declare a reader for a type
// (`template <> struct platform::json::Reader<T> { static Result<T> read(Node); };`) in a header that
// must not pull in Boost.JSON, such as the ledger's. The machinery to write readers is in
// "platform/json/json.hpp".

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace platform::json {

// How a value is read. `direct`: from the parsed value itself. `buffered`: from the buffered copy
// that untagged choices and flattened records read their content from, which tolerates a little
// more (an empty object as unit, a record variant in array form) and words a surplus array element
// as "N elements in sequence" instead of "fewer elements in array".
enum class Mode : std::uint8_t { direct, buffered };

// The message of a failed read, in the reader's fixed forms ("missing field `slot`",
// "invalid type: null, expected u64", ...).
class ReadError {
 public:
  explicit ReadError(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  friend bool operator==(const ReadError&, const ReadError&) = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, ReadError>;

// The keys repeated in the objects of a strictly parsed text (see "platform/json/parse.hpp").
class Duplicates;

// A value being read, with the way it is read. Cheap to copy; refers to the value. Every reader
// takes one by value, so it is kept to two words (passed in registers): the mode rides in the low
// bit of the duplicates pointer.
class Node {
 public:
  explicit Node(const boost::json::value& value, Mode mode = Mode::direct,
                const Duplicates* duplicates = nullptr) noexcept
      : value_(&value),
        context_(reinterpret_cast<std::uintptr_t>(duplicates) | static_cast<std::uintptr_t>(mode)) {}

  [[nodiscard]] const boost::json::value& value() const noexcept { return *value_; }
  [[nodiscard]] Mode mode() const noexcept { return static_cast<Mode>(context_ & kModeBit); }
  [[nodiscard]] bool buffered() const noexcept { return mode() == Mode::buffered; }
  [[nodiscard]] const Duplicates* duplicates() const noexcept {
    return reinterpret_cast<const Duplicates*>(context_ & ~kModeBit);
  }

  // A value inside this one, read the same way.
  [[nodiscard]] Node at(const boost::json::value& inner) const noexcept { return Node(inner, context_); }
  // This value read from the buffered copy.
  [[nodiscard]] Node as_buffered() const noexcept {
    return Node(*value_, context_ | static_cast<std::uintptr_t>(Mode::buffered));
  }

 private:
  static constexpr std::uintptr_t kModeBit = 1;
  static_assert(static_cast<std::uintptr_t>(Mode::buffered) == kModeBit && static_cast<std::uintptr_t>(Mode::direct) == 0);

  Node(const boost::json::value& value, std::uintptr_t context) noexcept : value_(&value), context_(context) {}

  const boost::json::value* value_;
  std::uintptr_t context_;  // the duplicates' address | the mode
};

// The reader of T: `static Result<T> read(Node)`. Specialise it for a type with its own reading
// rules; records, tagged enums and untagged choices declared with "platform/json/json.hpp" get one
// from their declaration.
template <class T>
struct Reader;

}  // namespace platform::json
