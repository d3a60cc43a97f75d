#pragma once

// A schema of one test's own on the throwaway PostgreSQL cluster of
// testing/servers/launchers/postgres, with the tables of testing/schema.sql loaded into it, and
// the schema file's reader that the tests share.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/pg_pool.hpp"
#include "testing/source_root.hpp"

namespace caldreth_test {

inline std::filesystem::path source_root() { return testing::source_root(); }

// The statements of a schema file: each ends with a semicolon at the end of a line; lines that
// are comments are dropped.
inline std::vector<std::string> schema_statements(const std::filesystem::path& file) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << "cannot read " << file;
  std::vector<std::string> statements;
  std::string line, current;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line.compare(first, 2, "--") == 0) continue;
    current += line + "\n";
    const auto last = line.find_last_not_of(" \t");
    if (line[last] == ';') {
      statements.push_back(current.substr(0, current.rfind(';')));
      current.clear();
    }
  }
  EXPECT_EQ(current.find_first_not_of(" \t\n"), std::string::npos) << "unterminated statement: " << current;
  return statements;
}

// Pools and statements of a test fixture, each run to its end on `io` (which the test runs on its
// own thread); a failure fails the test.
class FixturePg {
 public:
  explicit FixturePg(boost::asio::io_context& io) : io_(io) {}

  std::optional<common::PgPool> make_pool(const std::string& url) {
    auto pool = common::create_pg_pool(io_.get_executor(), url);
    EXPECT_TRUE(pool) << pool.error().to_string();
    if (!pool) return std::nullopt;
    return std::move(*pool);
  }

  template <class... Args>
  platform::pg::Result execute(const common::PgPool& pool, std::string text, Args&&... args) {
    auto future = boost::asio::co_spawn(io_, pool.execute(text, std::forward<Args>(args)...), boost::asio::use_future);
    io_.restart();
    io_.run();
    auto result = future.get();
    EXPECT_TRUE(result) << text << ": " << result.error().to_string();
    return result ? std::move(*result) : platform::pg::Result();
  }

  // The tables of testing/schema.sql, made through `pool`.
  void load_schema(const common::PgPool& pool) {
    for (const auto& statement : schema_statements(source_root() / "testing/schema.sql")) execute(pool, statement);
  }

 private:
  boost::asio::io_context& io_;
};

// Creates the schema on construction (failing the test when the server's variables are missing)
// and drops it on destruction. Statements run on `io`, which the test runs on its own thread.
class PgTestSchema {
 public:
  PgTestSchema(boost::asio::io_context& io, std::string_view prefix) : pg_(io) {
    const char* url = std::getenv("CALDRETH_TEST_PG_URL");
    const char* ca = std::getenv("CALDRETH_TEST_PG_CA");
    if (url == nullptr || ca == nullptr || *url == '\0' || *ca == '\0') {
      ADD_FAILURE() << "CALDRETH_TEST_PG_URL and CALDRETH_TEST_PG_CA must be set: run the integration tests under "
                       "testing/servers/with-servers (scripts/test does)";
      return;
    }
    ::setenv("SSL_CERT_FILE", ca, 1);
    std::random_device rd;
    name_ = fmt::format("{}_{:08x}{:08x}", prefix, rd(), rd());
    admin_ = pg_.make_pool(url);
    if (!admin_) return;
    pg_.execute(*admin_, "CREATE SCHEMA " + name_);
    // Unqualified names of the schema pool's connections resolve in this schema.
    const std::string base = url;
    const std::string sep = base.find('?') == std::string::npos ? "?" : "&";
    url_ = base + sep + "options=-c%20search_path%3D" + name_;
    pool_ = pg_.make_pool(url_);
    if (!pool_) return;
    pg_.load_schema(*pool_);
  }
  ~PgTestSchema() {
    if (admin_ && !name_.empty()) pg_.execute(*admin_, "DROP SCHEMA " + name_ + " CASCADE");
  }
  PgTestSchema(const PgTestSchema&) = delete;
  PgTestSchema& operator=(const PgTestSchema&) = delete;

  [[nodiscard]] bool ready() const { return pool_.has_value(); }
  // A pool whose connections work in the schema; a copy shares its connections.
  [[nodiscard]] const common::PgPool& pool() const { return *pool_; }
  // The database URL that selects the schema (for a service under test).
  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  // A statement of the test's own in the schema; fails the test when it fails.
  template <class... Args>
  platform::pg::Result sql(std::string text, Args&&... args) {
    return pg_.execute(*pool_, std::move(text), std::forward<Args>(args)...);
  }

 private:
  FixturePg pg_;
  std::string name_;
  std::string url_;
  std::optional<common::PgPool> admin_;
  std::optional<common::PgPool> pool_;
};

}  // namespace caldreth_test
