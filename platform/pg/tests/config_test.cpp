#include "platform/pg/config.hpp"
#include "platform/pg/param.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using platform::pg::ConnectConfig;
using platform::pg::TlsPolicy;

std::map<std::string, std::string> as_map(const std::vector<std::pair<std::string, std::string>>& kw) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : kw) m[k] = v;  // later ones win, as in libpq
  return m;
}

// A value inside single quotes of the key=value form: backslash and quote escaped.
std::string conninfo_quoted(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// The environment the defaults read, set for one test and put back afterwards.
class TlsEnv : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"SSL_CERT_FILE", "PGSSLMODE",         "PGSSLROOTCERT", "PGHOST",
                                           "PGHOSTADDR",    "PGUSER",            "USER",          "PGOPTIONS",
                                           "PGCONNECT_TIMEOUT"};
  void SetUp() override {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::map<std::string, std::string> saved_;
};

using PgConfig = TlsEnv;

TEST_F(PgConfig, TlsPolicyFollowsTheUrlsSslmode) {
  struct Case {
    const char* url;
    TlsPolicy policy;
    const char* verify_mode;
  };
  const Case cases[] = {
      {"postgres://u:p@db.example:5432/app", TlsPolicy::verified_or_plain, "verify-full"},
      {"postgres://u:p@db.example/app?sslmode=prefer", TlsPolicy::verified_or_plain, "verify-full"},
      {"postgres://u:p@db.example/app?sslmode=allow", TlsPolicy::verified_or_plain, "verify-full"},
      // libpq's require would take any certificate; here it verifies and never falls back.
      {"postgres://u:p@db.example/app?sslmode=require", TlsPolicy::verified, "verify-full"},
      {"postgres://u:p@db.example/app?sslmode=verify-full", TlsPolicy::verified, "verify-full"},
      {"postgres://u:p@db.example/app?sslmode=verify-ca", TlsPolicy::verified, "verify-ca"},
      {"postgres://u:p@db.example/app?sslmode=disable", TlsPolicy::disabled, "verify-full"},
      {"host=db.example user=u password=p sslmode=require", TlsPolicy::verified, "verify-full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto config = ConnectConfig::parse(c.url);
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->tls_policy(), c.policy);
    EXPECT_EQ(config->verify_mode(), c.verify_mode);
  }
}

TEST_F(PgConfig, KeywordsSetTheVerifiedModeAndTheSystemRoots) {
  auto config = ConnectConfig::parse("postgresql://u:p@db.example:6432/app?sslmode=require&application_name=x");
  ASSERT_TRUE(config);
  auto tls = as_map(config->keywords(true));
  EXPECT_EQ(tls["sslmode"], "verify-full");
  EXPECT_EQ(tls["sslrootcert"], "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(tls["host"], "db.example");
  EXPECT_EQ(tls["port"], "6432");
  EXPECT_EQ(tls["dbname"], "app");
  EXPECT_EQ(tls["user"], "u");
  EXPECT_EQ(tls["password"], "p");
  EXPECT_EQ(tls["application_name"], "x");
  auto plain = as_map(config->keywords(false));
  EXPECT_EQ(plain["sslmode"], "disable");
  EXPECT_FALSE(plain.contains("sslrootcert"));
}

TEST_F(PgConfig, RootFileIsSslCertFileThenTheUrlsOwn) {
  ::setenv("SSL_CERT_FILE", "/tmp/test-ca.pem", 1);
  auto from_env = ConnectConfig::parse("postgres://u:p@h/d");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(as_map(from_env->keywords(true))["sslrootcert"], "/tmp/test-ca.pem");

  auto own = ConnectConfig::parse("postgres://u:p@h/d?sslrootcert=/etc/own-ca.pem");
  ASSERT_TRUE(own);
  EXPECT_EQ(as_map(own->keywords(true))["sslrootcert"], "/etc/own-ca.pem");

  // libpq reads PGSSLROOTCERT itself when nothing is passed.
  ::setenv("PGSSLROOTCERT", "/etc/pg-ca.pem", 1);
  auto pg_env = ConnectConfig::parse("postgres://u:p@h/d");
  ASSERT_TRUE(pg_env);
  EXPECT_FALSE(as_map(pg_env->keywords(true)).contains("sslrootcert"));
}

TEST_F(PgConfig, PgsslmodeCountsWhenTheUrlHasNone) {
  ::setenv("PGSSLMODE", "disable", 1);
  auto config = ConnectConfig::parse("postgres://u:p@h/d");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->tls_policy(), TlsPolicy::disabled);
  auto url_wins = ConnectConfig::parse("postgres://u:p@h/d?sslmode=verify-full");
  ASSERT_TRUE(url_wins);
  EXPECT_EQ(url_wins->tls_policy(), TlsPolicy::verified);
}

TEST_F(PgConfig, HostAndUserDefaults) {
  struct Case {
    const char* url;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> host;  // none: nothing passed, libpq reads its own variable
    std::optional<std::string> user;
  };
  const std::string sockets = "/run/postgresql,/var/run/postgresql,/tmp";
  const Case cases[] = {
      {"postgres:///bridge", {{"USER", "quorix"}}, sockets, "quorix"},
      {"dbname=bridge", {{"USER", "quorix"}}, sockets, "quorix"},
      {"host='' user='' dbname=bridge", {{"USER", "quorix"}}, sockets, "quorix"},
      {"postgres://u@db.example/bridge", {{"USER", "quorix"}}, "db.example", "u"},
      {"postgres://u@%2Fsrv%2Fpg/bridge", {}, "/srv/pg", "u"},
      {"hostaddr=10.0.0.5 dbname=bridge", {}, std::nullopt, std::nullopt},
      {"postgres:///bridge", {}, sockets, std::nullopt},
      {"postgres:///bridge", {{"USER", ""}}, sockets, std::nullopt},
      {"postgres:///bridge", {{"PGHOST", "db.example"}, {"PGUSER", "pg"}, {"USER", "quorix"}}, std::nullopt,
       std::nullopt},
      {"postgres:///bridge", {{"PGHOSTADDR", "10.0.0.5"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    auto config = ConnectConfig::parse(c.url);
    ASSERT_TRUE(config) << config.error().to_string();
    for (const bool tls : {true, false}) {
      const auto kw = as_map(config->keywords(tls));
      auto get = [&](const std::string& key) -> std::optional<std::string> {
        const auto it = kw.find(key);
        return it == kw.end() ? std::nullopt : std::optional<std::string>(it->second);
      };
      EXPECT_EQ(get("host"), c.host);
      EXPECT_EQ(get("user"), c.user);
    }
  }
}

TEST_F(PgConfig, DisplayHasNoCredentialsNorQuery) {
  struct Case {
    const char* url;
    const char* display;
  };
  const Case cases[] = {
      {"postgres://caldreth:s3cret@db.example:5432/bridge?sslmode=require", "postgres://db.example:5432/bridge"},
      {"postgresql://caldreth@db.example/bridge", "postgres://db.example/bridge"},
      {"postgres://u:p@h1:5432,h2:5433/db", "postgres://h1:5432,h2:5433/db"},
      {"host=db.example port=5433 dbname=bridge user=u password='s3 cret'", "postgres://db.example:5433/bridge"},
      {"postgres://u:p@%2Frun%2Fpostgresql/db", "postgres://%2Frun%2Fpostgresql/db"},
      // Read as a database name, but it looks like credentials: they are not shown.
      {"postgres://h:/db:s3cr3t@x", "postgres://h***@x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto config = ConnectConfig::parse(c.url);
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->display(), c.display);
  }
}

TEST_F(PgConfig, ParseErrorsNeverShowThePassword) {
  // libpq quotes the piece it could not decode, which here is the password itself.
  const char* cases[] = {
      "postgres://caldreth:pa%zzword@db.example/bridge",
      "postgres://caldreth:pa%zzword@db.example/bridge?password=pa%zzword",
      "host=db.example password='pa%zzword",
      "postgres://caldreth:pa%zzword@db.example/bridge?sslmode=sometimes",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    auto config = ConnectConfig::parse(url);
    ASSERT_FALSE(config);
    const std::string text = config.error().to_string();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("pa%zzword"), std::string::npos) << text;
    EXPECT_EQ(text.find("zzword"), std::string::npos) << text;
  }
  auto bad_mode = ConnectConfig::parse("postgres://u:p@h/d?sslmode=sometimes");
  ASSERT_FALSE(bad_mode);
  EXPECT_EQ(bad_mode.error().to_string(),
            "invalid connection string: sslmode must be disable, allow, prefer, require, verify-ca or verify-full");
}

TEST_F(PgConfig, RefusedStringsAreNeverQuoted) {
  // Strings libpq cannot take apart, so that nothing in them is known to be the password: the
  // message says which part is wrong and repeats none of the string.
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"postgress://user:s3cr3t@127.0.0.1:5432/db",
       "invalid connection string: the URL scheme must be postgres:// or postgresql://"},
      {"postgresql:/user:s3cr3t@h/db", "invalid connection string: a keyword without \"=\" and a value"},
      {"s3cr3t", "invalid connection string: a keyword without \"=\" and a value"},
      {"host=h password s3cr3t", "invalid connection string: a keyword without \"=\" and a value"},
      {"host=h passwd=s3cr3t", "invalid connection string: an unknown connection option"},
      {"host=h password='s3cr3t", "invalid connection string: an unterminated quoted value"},
      {"postgres://u:s3cr3t@[::1/db", "invalid connection string: an unclosed \"[\" in the host"},
      {"postgres://u:s3cr3t@h/db?passwd=s3cr3t", "invalid connection string: an unknown query parameter"},
      {"postgres://u:s3cr3t@h/db?password", "invalid connection string: a query parameter without \"=\""},
      {"postgres://u:s3cr3t@h/db?password=a=s3cr3t",
       "invalid connection string: a query parameter with more than one \"=\""},
      {"postgres://u:s3cr%zz@h/db", "invalid connection string: bad percent-encoding"},
      // Taken apart at the wrong "@", the password lands in the sslmode value.
      {"postgres://h:5432/db?sslmode=require:s3cr3t@",
       "invalid connection string: sslmode must be disable, allow, prefer, require, verify-ca or verify-full"},
  };
  for (const auto& c : cases) {
    auto config = ConnectConfig::parse(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().to_string(), c.message) << c.text;
  }
}

TEST_F(PgConfig, ScrubReplacesThePasswordInAnyForm) {
  auto config = ConnectConfig::parse("postgres://u:p%40ss%2Fw0rd@h/d");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->scrub("auth p@ss/w0rd and p%40ss%2Fw0rd failed"), "auth *** and *** failed");
}

TEST(PgOneLine, JoinsLibpqLines) {
  EXPECT_EQ(platform::pg::one_line("connection to server failed: refused\n\tIs the server running?\n"),
            "connection to server failed: refused Is the server running?");
}

TEST(PgParam, TextFormsAndTypes) {
  using platform::pg::Param;
  struct Case {
    Param param;
    std::string text;
    unsigned int oid;
    bool null;
  };
  const Case cases[] = {
      {Param("it's'; DROP TABLE x; --"), "it's'; DROP TABLE x; --", 0, false},
      {Param(std::string("abc")), "abc", 0, false},
      {Param(true), "t", 16, false},
      {Param(false), "f", 16, false},
      {Param(std::int32_t{-2147483647 - 1}), "-2147483648", 23, false},
      {Param(std::int64_t{9223372036854775807}), "9223372036854775807", 20, false},
      {Param(0.1), "0.1", 701, false},
      {Param(1e300), "1e+300", 701, false},
      {Param(-std::numeric_limits<double>::infinity()), "-Infinity", 701, false},
      {Param(std::numeric_limits<double>::quiet_NaN()), "NaN", 701, false},
      {Param(), "", 0, true},
      {Param(nullptr), "", 0, true},
      {Param(std::optional<std::string>()), "", 0, true},
      {Param(std::optional<std::int64_t>(7)), "7", 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.param.text(), c.text);
    EXPECT_EQ(c.param.type_oid(), c.oid);
    EXPECT_EQ(c.param.is_null(), c.null);
  }
}

// Every connection is bounded: 30 s to connect, keepalives on, and a deadline on every statement:
// 33 s on the client's side, or a little over the server's statement_timeout where the string
// sets one (33 s where that is 0, no limit: a server that cannot answer still fails the statement).
// The string can shorten or lift the connect time-out.
TEST_F(PgConfig, EveryConnectionCarriesItsTimeOuts) {
  using std::chrono::milliseconds;
  struct Case {
    const char* url;
    long connect_ms;
    std::optional<long> statement_ms;
    long deadline_ms;
    const char* options;
  };
  const Case cases[] = {
      {"postgres://u:p@db.example/app", 30000, std::nullopt, 33000, ""},
      {"postgres://u:p@db.example/app?connect_timeout=5&options=-c%20statement_timeout%3D2s", 5000, 2000, 3000,
       "-c statement_timeout=2s"},
      // libpq takes 1 as 2; 0 waits for ever.
      {"postgres://u:p@db.example/app?connect_timeout=1", 2000, std::nullopt, 33000, ""},
      {"postgres://u:p@db.example/app?connect_timeout=0&options=--statement-timeout%3D0", 0, 0, 33000,
       "--statement-timeout=0"},
      // Other settings go as they are, and nothing is added to them.
      {"host=db.example options='-c search_path=app'", 30000, std::nullopt, 33000, "-c search_path=app"},
      {"host=db.example options='-cstatement_timeout=1min'", 30000, 60000, 66000, "-cstatement_timeout=1min"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto config = ConnectConfig::parse(c.url);
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->connect_timeout(), milliseconds(c.connect_ms));
    if (c.statement_ms) {
      EXPECT_EQ(config->statement_timeout(), milliseconds(*c.statement_ms));
    } else {
      EXPECT_EQ(config->statement_timeout(), std::nullopt);
    }
    EXPECT_EQ(config->statement_deadline(), milliseconds(c.deadline_ms));
    auto kw = as_map(config->keywords(true));
    EXPECT_EQ(kw["options"], c.options);
    EXPECT_EQ(kw["keepalives"], "1");
    EXPECT_EQ(kw["tcp_user_timeout"], "30000");
  }

  EXPECT_EQ(as_map(ConnectConfig::parse("host=db.example")->keywords(false))["connect_timeout"], "30");

  // The environment counts where the string says nothing.
  ::setenv("PGOPTIONS", "-c statement_timeout=700", 1);
  ::setenv("PGCONNECT_TIMEOUT", "4", 1);
  auto from_env = ConnectConfig::parse("postgres://u:p@db.example/app");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->statement_timeout(), milliseconds(700));
  EXPECT_EQ(from_env->statement_deadline(), milliseconds(1700));
  EXPECT_EQ(from_env->connect_timeout(), milliseconds(4000));

  auto refused = ConnectConfig::parse("postgres://u:p@db.example/app?connect_timeout=soon");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().find("p@"), std::string::npos);
}

// A connection pooler in front of the server (PgBouncer by default) refuses every startup
// parameter it does not know, `options` among them: no string that sets none gets one, and a
// statement_timeout of the role or the database is left to stand. $PGOPTIONS is libpq's to send,
// as it always was.
TEST_F(PgConfig, NoServerOptionsAreSentUnlessTheStringOrTheEnvironmentSetsThem) {
  for (const char* url : {"postgres://u:p@db.example/app", "postgres://u:p@db.example/app?options=",
                          "host=db.example user=u application_name=caldreth"}) {
    SCOPED_TRACE(url);
    auto config = ConnectConfig::parse(url);
    ASSERT_TRUE(config) << config.error().to_string();
    for (const bool tls : {true, false}) {
      for (const auto& [key, value] : config->keywords(tls)) {
        if (key == "options") {
          EXPECT_EQ(value, "");
        }
      }
    }
  }
  ::setenv("PGOPTIONS", "-c search_path=app", 1);
  auto config = ConnectConfig::parse("postgres://u:p@db.example/app");
  ASSERT_TRUE(config);
  EXPECT_EQ(as_map(config->keywords(true))["options"], "");
  EXPECT_EQ(config->statement_timeout(), std::nullopt);
  EXPECT_EQ(config->statement_deadline(), std::chrono::seconds(33));
}

// The options text goes to the server unchanged, which reads it and says what it does not take;
// the client reads only the statement_timeout in it, as the server does, for its own deadline.
// Where it cannot read one (a value the server refuses too) the deadline is the 33 s default and
// the server's refusal comes with the first connection.
TEST_F(PgConfig, OptionsGoUnchangedAndTheirStatementTimeoutSetsTheDeadline) {
  using std::chrono::milliseconds;
  struct Case {
    const char* options;
    std::optional<long> statement_ms;
  };
  const Case cases[] = {
      {"-c statement_timeout=5s", 5000},
      {"-c statement_timeout=5000", 5000},
      {"-cstatement_timeout=5s", 5000},
      {"--statement_timeout=5s", 5000},
      {"--statement-timeout=5s", 5000},
      {"-c STATEMENT_TIMEOUT=5s", 5000},
      {"--Statement-Timeout=7s", 7000},
      {"-c statement_timeout=1.5s", 1500},
      {"-c statement_timeout=+5s", 5000},
      {"-c statement_timeout=1e3", 1000},
      {"-c statement_timeout=2500us", 2},
      {"-c statement_timeout=0.5ms", 0},
      {"-c statement_timeout=1d", 86'400'000},
      {"-c statement_timeout=2h", 7'200'000},
      {"-c statement_timeout=0x10", 16},
      {"-c statement_timeout=010", 8},
      {R"(-c statement_timeout=5\ s)", 5000},
      {"  -c   statement_timeout=5s  ", 5000},
      // The last one set wins, as on the server.
      {"-c statement_timeout=5s -c search_path=app -c statement_timeout=9s", 9000},
      // Other settings, and settings whose names or values only hold the words.
      {"-c search_path=app", std::nullopt},
      {"-c lock_timeout=5s", std::nullopt},
      {"-c idle_in_transaction_session_timeout=5s", std::nullopt},
      {"-c application_name=statement_timeout=5s", std::nullopt},
      {"-c my.statement_timeout=5s", std::nullopt},
      {R"(-c search_path=a\ -c\ statement_timeout=5s)", std::nullopt},
      // The arguments of other switches are not switches.
      {"-B -c -c statement_timeout=4s", 4000},
      // Values the server refuses: its own message says so when the first connection is made.
      {"-c statement_timeout='5s'", std::nullopt},
      {"-c statement_timeout=5days", std::nullopt},
      {"-c statement_timeout=5S", std::nullopt},
      {"-c statement_timeout=-1", std::nullopt},
      {"-c statement_timeout=3000000000", std::nullopt},
      {"-c statement_timeout=", std::nullopt},
      {"-c statement_timeout", std::nullopt},
      {"-c", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto config = ConnectConfig::parse(fmt::format("host=db.example options='{}'", conninfo_quoted(c.options)));
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(as_map(config->keywords(true))["options"], c.options);
    if (c.statement_ms) {
      EXPECT_EQ(config->statement_timeout(), milliseconds(*c.statement_ms));
    } else {
      EXPECT_EQ(config->statement_timeout(), std::nullopt);
      EXPECT_EQ(config->statement_deadline(), std::chrono::seconds(33));
    }
  }
}

}  // namespace
