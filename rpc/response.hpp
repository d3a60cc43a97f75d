#pragma once

// The context envelope of the node's account answers and the records that travel in it:
//
//   {"context": {"slot": 5, "apiVersion": "2.1.6"}, "value": ...}       Response<T>
//   [{"slot": 5}, 7]                                                   the same as an array
//   {"blockhash": "...", "lastValidBlockHeight": 9}                    RpcBlockhash
//   {"pubkey": "...", "account": {...}}                                RpcKeyedAccount
//
// `OptionalContext<T>` is a `Response<T>` or a bare T, tried in that order; when neither reads it
// fails with "data did not match any variant of untagged enum OptionalContext".

#include "platform/json/json.hpp"
#include "rpc/semantic_version.hpp"
#include "rpc/ui_account.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace rpc {

// The node's software version. A JSON string in Semantic Versioning form; any other JSON value
// fails with "invalid type: ..., expected a string", a text that is no version with the parser's
// message.
struct RpcApiVersion {
  SemanticVersion version;

  friend bool operator==(const RpcApiVersion&, const RpcApiVersion&) = default;
};

struct RpcResponseContext {
  std::uint64_t slot = 0;
  std::optional<RpcApiVersion> api_version;
};

// A result with the state of the node that produced it. With an optional T a missing or null
// "value" is an absent value.
template <class T>
struct Response {
  RpcResponseContext context;
  T value{};
};

template <class T>
struct OptionalContext {
  struct WithContext {
    Response<T> response;
  };
  struct WithoutContext {
    T value;
  };
  std::variant<WithContext, WithoutContext> form;

  // The value, whichever form it came in.
  [[nodiscard]] const T& value() const {
    if (const auto* with = std::get_if<WithContext>(&form)) return with->response.value;
    return std::get<WithoutContext>(form).value;
  }
  [[nodiscard]] T into_value() && {
    if (auto* with = std::get_if<WithContext>(&form)) return std::move(with->response.value);
    return std::move(std::get<WithoutContext>(form).value);
  }
};

struct RpcBlockhash {
  std::string blockhash;  // base58 text of a hash
  std::uint64_t last_valid_block_height = 0;

  void append_debug(std::string& out) const;
};

struct RpcKeyedAccount {
  std::string pubkey;  // base58 address text
  UiAccount account;
};

}  // namespace rpc

template <>
struct platform::json::Reader<rpc::RpcApiVersion> {
  static Result<rpc::RpcApiVersion> read(Node node);
};

template <>
struct platform::json::Record<rpc::RpcResponseContext> {
  using T = rpc::RpcResponseContext;
  static constexpr std::string_view name = "RpcResponseContext";
  static constexpr auto fields = std::tuple{
      field("slot", &T::slot),
      field("apiVersion", &T::api_version),
  };
};

template <class V>
struct platform::json::Record<rpc::Response<V>> {
  using T = rpc::Response<V>;
  static constexpr std::string_view name = "Response";
  static constexpr auto fields = std::tuple{
      field("context", &T::context),
      field("value", &T::value),
  };
};

template <class V>
struct platform::json::Untagged<rpc::OptionalContext<V>> {
  using T = rpc::OptionalContext<V>;
  static constexpr std::string_view name = "OptionalContext";
  static constexpr auto alternatives = std::tuple{
      alternative<rpc::Response<V>>([](rpc::Response<V> r) { return T{typename T::WithContext{std::move(r)}}; }),
      alternative<V>([](V v) { return T{typename T::WithoutContext{std::move(v)}}; }),
  };
};

template <>
struct platform::json::Record<rpc::RpcBlockhash> {
  using T = rpc::RpcBlockhash;
  static constexpr std::string_view name = "RpcBlockhash";
  static constexpr auto fields = std::tuple{
      field("blockhash", &T::blockhash),
      field("lastValidBlockHeight", &T::last_valid_block_height),
  };
};

template <>
struct platform::json::Record<rpc::RpcKeyedAccount> {
  using T = rpc::RpcKeyedAccount;
  static constexpr std::string_view name = "RpcKeyedAccount";
  static constexpr auto fields = std::tuple{
      field("pubkey", &T::pubkey),
      field("account", &T::account),
  };
};
