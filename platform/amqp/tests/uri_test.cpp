#include "platform/amqp/uri.hpp"

#include <gtest/gtest.h>

namespace {

using platform::amqp::AmqpUri;
using platform::amqp::parse_amqp_uri;

struct UriCase {
  const char* url;
  bool tls;
  const char* user;
  const char* password;
  const char* host;
  std::uint16_t port;
  const char* vhost;
  std::uint16_t heartbeat;
};

TEST(AmqpUri, ParsesTheFormsBrokersAreGiven) {
  const UriCase cases[] = {
      {"amqp://localhost", false, "guest", "guest", "localhost", 5672, "/", 60},
      {"amqps://broker.example", true, "guest", "guest", "broker.example", 5671, "/", 60},
      {"AMQP://h:1234", false, "guest", "guest", "h", 1234, "/", 60},
      {"amqp://u:p@h/", false, "u", "p", "h", 5672, "/", 60},
      {"amqp://u:p@h/%2f", false, "u", "p", "h", 5672, "/", 60},
      {"amqp://u:p@h/%2Fprod", false, "u", "p", "h", 5672, "/prod", 60},
      {"amqp://u:p@h/bridge", false, "u", "p", "h", 5672, "bridge", 60},
      // Percent-encoded credentials; the password runs to the last '@' of the authority.
      {"amqp://us%40er:p%3As%2Fw@h:5673/v", false, "us@er", "p:s/w", "h", 5673, "v", 60},
      {"amqp://user:p@ss@h", false, "user", "p@ss", "h", 5672, "/", 60},
      {"amqp://user@h", false, "user", "guest", "h", 5672, "/", 60},
      {"amqp://user:@h", false, "user", "", "h", 5672, "/", 60},
      {"amqp://[::1]:5000/x", false, "guest", "guest", "::1", 5000, "x", 60},
      {"amqp://[::1]", false, "guest", "guest", "::1", 5672, "/", 60},
      {"amqp://h:5672/%2f?heartbeat=10", false, "guest", "guest", "h", 5672, "/", 10},
      {"amqp://h?heartbeat=0&unknown=1", false, "guest", "guest", "h", 5672, "/", 0},
      {"amqp://h/v?", false, "guest", "guest", "h", 5672, "v", 60},
      {"amqp://h:/v", false, "guest", "guest", "h", 5672, "v", 60},
      {"amqp://", false, "guest", "guest", "localhost", 5672, "/", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto uri = parse_amqp_uri(c.url);
    ASSERT_TRUE(uri.has_value()) << uri.error().to_string();
    EXPECT_EQ(uri->tls, c.tls);
    EXPECT_EQ(uri->user, c.user);
    EXPECT_EQ(uri->password, c.password);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_EQ(uri->vhost, c.vhost);
    EXPECT_EQ(uri->heartbeat_seconds, c.heartbeat);
  }
}

TEST(AmqpUri, ReadsTheClientParameters) {
  auto uri = parse_amqp_uri(
      "amqp://h?frame_max=8192&channel_max=16&connection_timeout=2500&socket_timeout=700&auth_mechanism=PLAIN");
  ASSERT_TRUE(uri.has_value()) << uri.error().to_string();
  EXPECT_EQ(uri->frame_max, 8192u);
  EXPECT_EQ(uri->channel_max, 16u);
  EXPECT_EQ(uri->connection_timeout.count(), 2500);
  EXPECT_EQ(uri->socket_timeout.count(), 700);
}

// Every connection has bounded waits and heartbeats unless the URL says otherwise: a broker that
// hangs is given up on, or said, within its time-out.
TEST(AmqpUri, WaitsOnTheBrokerAreBoundedByDefault) {
  auto uri = parse_amqp_uri("amqp://h");
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(uri->connection_timeout.count(), 30000);
  EXPECT_EQ(uri->socket_timeout.count(), 10000);
  EXPECT_EQ(uri->heartbeat_seconds, 60);
}

TEST(AmqpUri, RejectsBadUrlsWithoutQuotingThem) {
  struct Bad {
    const char* url;
    const char* error;
  };
  const Bad cases[] = {
      {"localhost:5672", "invalid AMQP URL: expected amqp://host or amqps://host"},
      {"http://secretuser:secretpw@h", "invalid AMQP URL: the scheme must be amqp or amqps"},
      {"amqp://secretuser:secret%zzpw@h", "invalid AMQP URL: bad percent-encoding in the password"},
      {"amqp://secret%4user:pw@h", "invalid AMQP URL: bad percent-encoding in the user name"},
      {"amqp://u:secretpw@h:99999", "invalid AMQP URL: the port must be a number from 1 to 65535"},
      {"amqp://u:secretpw@h:0", "invalid AMQP URL: the port must be a number from 1 to 65535"},
      {"amqp://u:secretpw@h:5x", "invalid AMQP URL: the port must be a number from 1 to 65535"},
      {"amqp://u:secretpw@[::1", "invalid AMQP URL: unclosed '[' in the host"},
      {"amqp://u:secretpw@[::1]x", "invalid AMQP URL: unexpected text after the host"},
      {"amqp://h/%2", "invalid AMQP URL: bad percent-encoding in the vhost"},
      {"amqp://h?heartbeat=70000", "invalid AMQP URL: heartbeat must be a number from 0 to 65535"},
      {"amqp://h?heartbeat=-1", "invalid AMQP URL: heartbeat must be a number from 0 to 65535"},
      {"amqp://h?socket_timeout=0", "invalid AMQP URL: socket_timeout must be a number of milliseconds from 1 to 4294967295"},
      {"amqp://h?connection_timeout=x",
       "invalid AMQP URL: connection_timeout must be a number of milliseconds from 1 to 4294967295"},
      {"amqp://h?frame_max=100", "invalid AMQP URL: frame_max must be 0 or at least 4096"},
      {"amqp://h?auth_mechanism=external", "invalid AMQP URL: the only supported auth_mechanism is plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto uri = parse_amqp_uri(c.url);
    ASSERT_FALSE(uri.has_value());
    EXPECT_EQ(uri.error().to_string(), c.error);
  }
}

TEST(AmqpUri, DisplaysWithoutCredentialsOrQuery) {
  EXPECT_EQ(parse_amqp_uri("amqps://u:secret@h:1/%2f?heartbeat=5")->display(), "amqps://h:1/%2f");
  EXPECT_EQ(parse_amqp_uri("amqp://u:secret@[::1]/my%20vhost")->display(), "amqp://[::1]:5672/my%20vhost");
}

TEST(AmqpUri, RedactsUrlsForErrorTexts) {
  EXPECT_EQ(platform::redact_url("amqp://u:secret@h:5672/%2f?token=abc#frag"), "amqp://h:5672");
  EXPECT_EQ(platform::redact_url("postgres://u:p@ss@db/x?password=p"), "postgres://db");
  EXPECT_EQ(platform::redact_url("amqp://h"), "amqp://h");
  EXPECT_EQ(platform::redact_url("secretuser:secretpw"), "(unparseable URL)");
  EXPECT_EQ(platform::redact_url("://u:p@h"), "(unparseable URL)");
}

}  // namespace
