#pragma once

#include "platform/error.hpp"
#include "platform/pg/pool.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <expected>
#include <string_view>

namespace common {

// The service's one pool of PostgreSQL connections, shared by reference counting (copies are
// cheap and use the same connections).
using PgPool = platform::pg::Pool;

inline constexpr std::size_t pg_pool_max_connections = 16;

// Builds the pool from the database URL (URL or key=value form); opens no connection. Fails only
// for a connection string that cannot be parsed: "Config: configuration property "url" is
// invalid: " and the parse error, without the password. An unreachable server, refused
// credentials or a certificate that does not verify show on the first statement.
//
// TLS: verify-full against $SSL_CERT_FILE (else the system bundle) unless the URL names its own
// root file; a plain connection only when the server has no TLS, or when the URL says
// sslmode=disable. sslmode=prefer and require verify too.
std::expected<PgPool, platform::Error> create_pg_pool(boost::asio::any_io_executor executor,
                                                      std::string_view database_url);

}  // namespace common
