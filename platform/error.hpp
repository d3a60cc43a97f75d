#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace platform {

// An error message with the chain of causes below it, outermost first. Rendered as
// "context: cause: root cause". A link may carry a typed value so that a caller far up can ask
// whether a particular failure happened somewhere below (`error.find<ZeroBalanceDeferralError>()`).
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(Link{std::move(message), nullptr, nullptr}); }

  // An error whose innermost link carries `value`; the message is its display text.
  template <class T>
  static Error typed(T value, std::string message) {
    Error e(std::move(message));
    e.chain_.front().value = std::make_shared<const T>(std::move(value));
    e.chain_.front().type = &typeid(T);
    return e;
  }

  // A new error with `context` in front of this one.
  [[nodiscard]] Error context(std::string context) const& {
    Error e(std::move(context));
    e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
    return e;
  }
  [[nodiscard]] Error context(std::string context) && {
    chain_.insert(chain_.begin(), Link{std::move(context), nullptr, nullptr});
    return std::move(*this);
  }

  // This error with `value` carried by its outermost link (replacing one carried there already).
  template <class T>
  [[nodiscard]] Error with_value(T value) && {
    chain_.front().value = std::make_shared<const T>(std::move(value));
    chain_.front().type = &typeid(T);
    return std::move(*this);
  }

  // The outermost message alone.
  [[nodiscard]] const std::string& message() const { return chain_.front().message; }
  // The messages from the outermost to the root cause.
  [[nodiscard]] std::vector<std::string> messages() const;
  // "context: cause: root cause".
  [[nodiscard]] std::string to_string() const;

  // The first value of type T in the chain, outermost first, or nullptr.
  template <class T>
  [[nodiscard]] const T* find() const {
    for (const auto& link : chain_) {
      if (link.type != nullptr && *link.type == typeid(T)) return static_cast<const T*>(link.value.get());
    }
    return nullptr;
  }

 private:
  struct Link {
    std::string message;
    std::shared_ptr<const void> value;
    const std::type_info* type;
  };
  std::vector<Link> chain_;
};

}  // namespace platform

template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string> {
  auto format(const platform::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
