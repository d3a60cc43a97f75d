#include "common/pg_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;

TEST(CreatePgPool, MalformedUrlFailsWithTheConfigMessageAndNoPassword) {
  asio::io_context io;
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"postgres://caldreth:s3cr%zzet@db.example/bridge",
       "Config: configuration property \"url\" is invalid: invalid connection string: bad percent-encoding"},
      {"host=db.example password='s3cret",
       "Config: configuration property \"url\" is invalid: invalid connection string: an unterminated quoted value"},
      {"postgres://caldreth:s3cret@db.example/bridge?sslmode=always",
       "Config: configuration property \"url\" is invalid: invalid connection string: sslmode must be disable, "
       "allow, prefer, require, verify-ca or verify-full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto pool = common::create_pg_pool(io.get_executor(), c.url);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().to_string(), c.error);
  }
}

TEST(CreatePgPool, UnreachableServerStillYieldsAPoolAndTheFirstStatementFails) {
  asio::io_context io;
  // A port nobody listens on: bound, never listened to, for the length of the test.
  asio::ip::tcp::socket reserved(io);
  reserved.open(asio::ip::tcp::v4());
  reserved.bind({asio::ip::make_address("127.0.0.1"), 0});
  const auto port = reserved.local_endpoint().port();

  auto pool = common::create_pg_pool(
      io.get_executor(), fmt::format("postgres://caldreth:s3cret@127.0.0.1:{}/bridge", port));
  ASSERT_TRUE(pool) << pool.error().to_string();
  EXPECT_EQ(pool->stats().open, 0u);
  auto done = asio::co_spawn(io, pool->execute("SELECT 1"), asio::use_future);
  io.run();
  auto result = done.get();
  ASSERT_FALSE(result);
  const std::string text = result.error().to_string();
  EXPECT_TRUE(text.starts_with(fmt::format("failed to connect to PostgreSQL at postgres://127.0.0.1:{}/bridge: ", port)))
      << text;
  EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(pool->stats().open, 0u);
}

}  // namespace
