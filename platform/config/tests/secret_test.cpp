#include "platform/config/secret.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <type_traits>

namespace {

using platform::config::SecretString;

// A secret must not be copied (every copy would need wiping) nor reach a formatted text.
static_assert(!std::is_copy_constructible_v<SecretString>);
static_assert(!std::is_copy_assignable_v<SecretString>);
static_assert(std::is_nothrow_move_constructible_v<SecretString>);
static_assert(!fmt::is_formattable<SecretString>::value);

TEST(SecretString, TakesTheTextOverAndWipesTheSource) {
  std::string text(100, 'k');
  SecretString secret(std::move(text));
  EXPECT_EQ(secret.reveal(), std::string(100, 'k'));
  EXPECT_TRUE(text.empty());
  // The source's buffer is zeroed, not just emptied.
  for (std::size_t i = 0; i < text.capacity(); ++i) ASSERT_EQ(text.data()[i], '\0') << i;
}

TEST(SecretString, MovingHandsTheBufferOverAndLeavesTheSourceEmpty) {
  auto a = SecretString::copy_of("5KQwrPbwdL6PhXujxW37FSSQZ1JiwsST4cqQzDeyXtP79zkvFD3");
  const char* buffer = a.reveal().data();
  SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());                 // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.reveal().data(), buffer);  // no copy was made on the way
  SecretString c;
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.size(), 51u);
  c.wipe();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.reveal(), "");
}

TEST(SecretString, WipeZeroesAStringsWholeBuffer) {
  std::string text = "a fairly long secret text that lives on the heap";
  text.resize(5);  // older bytes stay behind the end
  const char* data = text.data();
  const auto capacity = text.capacity();
  platform::config::wipe(text);
  EXPECT_TRUE(text.empty());
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(data[i], '\0') << i;
}

}  // namespace
