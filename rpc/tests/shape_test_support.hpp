#pragma once

// Helpers shared by the shape tests: parse a text as the HTTP sender does, read it, and give "ok"
// or the reader's message.

#include "platform/json/json.hpp"
#include "platform/json/parse.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace rpc::testing {

inline boost::json::value json(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

template <class T>
platform::json::Result<T> parse_as(std::string_view text, platform::json::Mode mode = platform::json::Mode::direct) {
  const auto v = json(text);
  return platform::json::read<T>(v, mode);
}

template <class T>
std::string outcome(std::string_view text, platform::json::Mode mode = platform::json::Mode::direct) {
  const auto r = parse_as<T>(text, mode);
  return r ? "ok" : r.error().message();
}

struct Case {
  std::string_view text;
  std::string_view expected;
};

template <class T>
void check_all(std::initializer_list<Case> cases, platform::json::Mode mode = platform::json::Mode::direct) {
  for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.text, mode), c.expected) << c.text;
}

}  // namespace rpc::testing
