#pragma once

// An optional that remembers how a key stood in the node's JSON: present with a value, present
// with null, or absent. Readers of the service treat the last two alike; the difference exists for
// a writer that must reproduce the key's presence.

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace rpc {

template <class T>
class OptionSerializer {
 public:
  enum class State : std::uint8_t { Value, Null, Absent };

  // Null.
  OptionSerializer() = default;
  static OptionSerializer some(T value) { return OptionSerializer(std::move(value)); }
  static OptionSerializer none() { return OptionSerializer(); }
  static OptionSerializer absent() {
    OptionSerializer out;
    out.state_ = State::Absent;
    return out;
  }

  [[nodiscard]] State state() const noexcept { return state_; }
  [[nodiscard]] bool is_value() const noexcept { return state_ == State::Value; }
  [[nodiscard]] bool is_null() const noexcept { return state_ == State::Null; }
  [[nodiscard]] bool is_absent() const noexcept { return state_ == State::Absent; }
  // The value, or null for both Null and Absent.
  [[nodiscard]] const T* get() const noexcept { return value_ ? &*value_ : nullptr; }
  [[nodiscard]] std::optional<T> as_optional() const& { return value_; }
  // Present with a default value, returned to be filled in place.
  T& emplace() {
    state_ = State::Value;
    return value_.emplace();
  }

  friend bool operator==(const OptionSerializer&, const OptionSerializer&) = default;

 private:
  explicit OptionSerializer(T value) : state_(State::Value), value_(std::move(value)) {}

  State state_ = State::Null;
  std::optional<T> value_;
};

}  // namespace rpc

// Null gives Null; anything else is read as T. The absent-key state comes from the field's
// default, never from a present key.
template <class T>
struct platform::json::Reader<rpc::OptionSerializer<T>> {
  static Result<rpc::OptionSerializer<T>> read(Node node) {
    if (node.value().is_null()) return rpc::OptionSerializer<T>::none();
    auto r = Reader<T>::read(node);
    if (!r) return std::unexpected(std::move(r.error()));
    return rpc::OptionSerializer<T>::some(std::move(*r));
  }
  static Result<void> read_into(rpc::OptionSerializer<T>& out, Node node)
    requires std::is_default_constructible_v<T>
  {
    if (node.value().is_null()) {
      out = rpc::OptionSerializer<T>::none();
      return {};
    }
    return read_in_place(out.emplace(), node);
  }
};
