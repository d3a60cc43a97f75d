/*
 * Pins down the text that the ClickHouse client produces: SQL statements with bound values, string
 * and float literals, endpoint URLs and the Basic authorization header. Most checks run over
 * tables of input and exact expected output, so a change of one character in a literal or URL
 * fails here. The tests share no state and compare only returned values; none of them sends a
 * request to a server.
 */
#include "platform/clickhouse/client.hpp"
#include "platform/clickhouse/query.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace {

using platform::clickhouse::endpoint_url;
using platform::clickhouse::float_literal;
using platform::clickhouse::Query;
using platform::clickhouse::quote_string;

TEST(ClickHouseQuery, BindsEachPlaceholderOnceLeftToRight) {
  Query q("INSERT INTO t (a, b, c, d, e) VALUES ('X', ?, ?, ?, ?, ?)");
  // The integers sit at the edges of their types: 4294967295 is the largest uint32 and
  // 18446744073709551615 the largest uint64, so a detour through a signed or narrower type would
  // change the text.
  q.bind("first ? with a mark").bind(std::uint32_t{4294967295U}).bind(std::int32_t{-7}).bind(0.5).bind(
      std::uint64_t{18446744073709551615ULL});
  ASSERT_EQ(q.placeholders(), 5U);
  const auto sql = q.sql();
  ASSERT_TRUE(sql.has_value()) << sql.error().to_string();
  // The "?" inside the first value is text, not a sixth placeholder.
  EXPECT_EQ(*sql,
            "INSERT INTO t (a, b, c, d, e) VALUES ('X', 'first ? with a mark', 4294967295, -7, 0.5, "
            "18446744073709551615)");
}

TEST(ClickHouseQuery, TextsAreQuotedWithQuotesAndBackslashesEscaped) {
  struct Case {
    std::string_view text;
    std::string_view literal;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", R"('it\'s')"},
      {R"(C:\path)", R"('C:\\path')"},
      {R"(\')", R"('\\\'')"},
      {"'); DROP TABLE t; --", R"('\'); DROP TABLE t; --')"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_string(c.text), c.literal) << c.text;
}

TEST(ClickHouseQuery, WrongNumberOfValuesIsAnError) {
  Query few("SELECT ?, ?");
  // Binding too few or too many values does not fail at bind; the mismatch comes out when sql() is
  // called.
  few.bind(1);
  ASSERT_FALSE(few.sql().has_value());
  EXPECT_EQ(few.sql().error().to_string(), "statement has 2 placeholders but 1 values were bound");
  Query many("SELECT ?");
  many.bind(1).bind(2);
  EXPECT_FALSE(many.sql().has_value());
  EXPECT_EQ(Query("SELECT 1").sql().value(), "SELECT 1");
}

TEST(ClickHouseQuery, FloatsAreShortestPlainDecimals) {
  struct Case {
    double value;
    std::string_view text;
  };
  // 2^128 must come out with all 39 exact digits, not as its shortest digits padded with zeros.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the compiler has already rounded
  // it to ...992 before the call.
  const Case cases[] = {
      {250.0, "250"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {std::ldexp(1.0, 128), "340282366920938463463374607431768211456"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_literal(c.value), c.text);

  // Every finite double reads back from its text, which never has an exponent.
  for (const double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), 0.3,
                         123456789.123456789, 5e-324, 1.7976931348623157e308, -0.0}) {
    const auto text = float_literal(v);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, v) << text;
  }
}

TEST(ClickHouseEndpoint, DatabaseInThePathBecomesTheDatabaseParameter) {
  struct Case {
    std::string_view url;
    std::string_view endpoint;
  };
  // A database named in the path goes after the existing query parameters, but an explicit
  // database parameter wins over it. Percent escapes are carried over undecoded, and a fragment is
  // dropped.
  const Case cases[] = {
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123/"},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123/"},
      {"http://127.0.0.1:8123/analytics", "http://127.0.0.1:8123/?database=analytics"},
      {"https://ch.example:8443/analytics/", "https://ch.example:8443/?database=analytics"},
      {"http://h:8123/analytics?max_threads=2", "http://h:8123/?max_threads=2&database=analytics"},
      {"http://h:8123/analytics?database=other", "http://h:8123/?database=other"},
      {"http://h:8123/my%20db", "http://h:8123/?database=my%20db"},
      {"http://h:8123?wait_end_of_query=1", "http://h:8123/?wait_end_of_query=1"},
      {"HTTP://h:8123/db#frag", "HTTP://h:8123/?database=db"},
  };
  for (const auto& c : cases) {
    const auto got = endpoint_url(c.url);
    // The assertion has to come before the dereference below, since an expected that holds an
    // error has no value to read.
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.endpoint) << c.url;
  }
}

TEST(ClickHouseEndpoint, UnusableUrlsFailWithoutShowingCredentials) {
  const auto not_http = endpoint_url("tcp://user:hunter2@h:9000");
  ASSERT_FALSE(not_http.has_value());
  EXPECT_EQ(not_http.error().to_string(), "ClickHouse URL is not an http or https URL: tcp://h:9000");

  // Two path segments are ambiguous as a database name. The message keeps only scheme, host and
  // port, leaving out the path as well as the user info.
  const auto two = endpoint_url("http://user:hunter2@h:8123/a/b");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().to_string(), "ClickHouse URL path must name one database: http://h:8123");

  EXPECT_FALSE(endpoint_url("hunter2").has_value());
  EXPECT_EQ(endpoint_url("hunter2").error().to_string().find("hunter2"), std::string::npos);
}

TEST(ClickHouseEndpoint, BasicAuthorization) {
  // HTTP Basic joins the user name and password with a colon and Base64-encodes the result; the
  // expected text is the whole header value, scheme word included.
  EXPECT_EQ(platform::clickhouse::basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(platform::clickhouse::basic_authorization("default", ""), "Basic ZGVmYXVsdDo=");
}

}  // namespace
