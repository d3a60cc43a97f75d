#include "platform/pg/cancel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::pg::backend_key_in_trace;

// The key as libpq 15 traces a connection's start-up (timestamps suppressed); the last one counts,
// since libpq may take a host's key and then go on to the next host.
TEST(PgCancel, TheBackendKeyIsReadFromTheStartupTrace) {
  struct Case {
    const char* name;
    std::string trace;
    std::optional<std::pair<std::int32_t, std::int32_t>> key;
  };
  const std::string before = "F\t51\tUnknown message: length is 51\nB\t25\tParameterStatus\t \"client_encoding\" \"UTF8\"\n";
  const Case cases[] = {
      {"a start-up", before + "B\t12\tBackendKeyData\t 7278 -679089013\nB\t5\tReadyForQuery\t I\n",
       std::pair{7278, -679089013}},
      {"two hosts tried", before + "B\t12\tBackendKeyData\t 1 2\n" + before + "B\t12\tBackendKeyData\t 3 4\n",
       std::pair{3, 4}},
      {"at the very start, without a newline", "B\t12\tBackendKeyData\t 5 2147483647", std::pair{5, 2147483647}},
      {"no key", before + "B\t5\tReadyForQuery\t I\n", std::nullopt},
      {"not at a line's start", "xB\t12\tBackendKeyData\t 1 2\n", std::nullopt},
      {"a key that is no number", "B\t12\tBackendKeyData\t 1 x\n", std::nullopt},
      {"one number only", "B\t12\tBackendKeyData\t 1\n", std::nullopt},
      {"more than two", "B\t12\tBackendKeyData\t 1 2 3\n", std::nullopt},
      {"out of range", "B\t12\tBackendKeyData\t 1 4294967296\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = backend_key_in_trace(c.trace);
    ASSERT_EQ(key.has_value(), c.key.has_value());
    if (!key) continue;
    EXPECT_EQ(key->pid, c.key->first);
    EXPECT_EQ(key->key, c.key->second);
  }
}

}  // namespace
