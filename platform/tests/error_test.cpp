/*
 * Pins how context piles up in front of an error's first message, and how a typed value stored at
 * the bottom stays reachable through those layers and in copies.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

namespace {

struct Deferral {
  int attempts;
};

TEST(Error, RendersContextInFrontOfCauses) {
  auto e = platform::Error("connection refused").context("fetch balance").context("start-up");
  EXPECT_EQ(e.to_string(), "start-up: fetch balance: connection refused");
  EXPECT_EQ(e.message(), "start-up");
  EXPECT_EQ(fmt::format("{}", e), e.to_string());
  EXPECT_EQ(e.messages().size(), 3u);
}

TEST(Error, FindsTypedCauseThroughContext) {
  auto e = platform::Error::typed(Deferral{3}, "deferred").context("process request");
  ASSERT_NE(e.find<Deferral>(), nullptr);
  EXPECT_EQ(e.find<Deferral>()->attempts, 3);
  // Asking for a type that was not stored gives null.
  EXPECT_EQ(e.find<int>(), nullptr);
  const auto copy = e.context("outer");  // copies share the typed value
  EXPECT_EQ(copy.find<Deferral>()->attempts, 3);
  EXPECT_EQ(copy.to_string(), "outer: process request: deferred");
}

}  // namespace
