/*
 * Parses the database URL into a connection config and builds the pool from it with the fixed
 * connection limit; a parse error is returned under the configuration property's name.
 */
#include "common/pg_pool.hpp"

#include <fmt/format.h>

namespace common {

std::expected<PgPool, platform::Error> create_pg_pool(boost::asio::any_io_executor executor,
                                                      std::string_view database_url) {
  auto config = platform::pg::ConnectConfig::parse(database_url);
  if (!config) {
    return std::unexpected(platform::Error(
        fmt::format("Config: configuration property \"url\" is invalid: {}", config.error().to_string())));
  }
  return PgPool(std::move(executor), std::move(*config), pg_pool_max_connections);
}

}  // namespace common
