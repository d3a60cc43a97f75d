#pragma once

#include "platform/error.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::pg {

// How connections use TLS. libpq 15 has no mode for "TLS whenever the server offers it, always
// verified", and without an explicit root file it reads ~/.postgresql/root.crt instead of the
// system's trust store; so the modes are ours and libpq is always told exactly what to do.
enum class TlsPolicy {
  // No sslmode (or prefer, allow): verified TLS; a plain connection only if the server has no TLS.
  verified_or_plain,
  // require, verify-ca, verify-full: verified TLS or no connection.
  verified,
  // sslmode=disable: the operator's explicit choice of a plain connection.
  disabled,
};

// A connection string (URL or key=value form) taken apart once, with what every connection
// attempt needs: the parameters as libpq reads them, the TLS policy, and the text that stands for
// the server in error messages.
class ConnectConfig {
 public:
  // Fails for a string libpq cannot parse, naming the part that is wrong without quoting any of
  // the string ("invalid connection string: the URL scheme must be postgres:// or postgresql://"),
  // and for an sslmode it does not know.
  static std::expected<ConnectConfig, Error> parse(std::string_view connection_string);

  [[nodiscard]] TlsPolicy tls_policy() const { return tls_; }
  // "verify-full", or "verify-ca" when the string asks for it.
  [[nodiscard]] const std::string& verify_mode() const { return verify_mode_; }
  // The root certificates file passed as sslrootcert: the string's own, else the system's;
  // nullopt when PGSSLROOTCERT names one (libpq reads it then).
  [[nodiscard]] const std::optional<std::string>& root_cert() const { return root_cert_; }

  // How long opening a connection may take, resolving and TLS included: the string's
  // `connect_timeout` (whole seconds, at least 2, as libpq counts it; 0 waits for ever), else
  // $PGCONNECT_TIMEOUT, else 30 s. libpq applies its own only to blocking connects, so the
  // connection enforces it.
  [[nodiscard]] std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }
  // The server's `statement_timeout` as the string's `options` (or, where it has none,
  // $PGOPTIONS) set it ("-c statement_timeout=5s"), read as the server reads it; nullopt when they
  // set none, or none the server would take. The options go to the server unchanged and nothing is
  // added to them: a connection pooler refuses a startup parameter it does not know (PgBouncer
  // refuses `options`), and a time-out set for the role or the database stands.
  [[nodiscard]] const std::optional<std::chrono::milliseconds>& statement_timeout() const {
    return statement_timeout_;
  }
  // How long the client waits for a statement's answer before it gives the statement up, until a
  // connection has read the time-out in effect on its session (see Connection): 33 s, or the
  // deadline of the `statement_timeout` the options set.
  [[nodiscard]] std::chrono::milliseconds statement_deadline() const;

  // Keyword/value pairs for one attempt: everything from the string, then sslmode (and
  // sslrootcert) for a verified (tls = true) or plain (tls = false) connection. TCP keepalives
  // (idle 15 s, then 3 probes 5 s apart) and a 30 s `tcp_user_timeout` are on unless the string
  // sets them, so that a peer that is gone is noticed on an idle connection too. Where the string
  // (and libpq's PGHOST, PGHOSTADDR, PGUSER) leave them out, the host is the socket directories
  // "/run/postgresql", "/var/run/postgresql" and "/tmp", tried in that order, and the user is
  // $USER.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> keywords(bool tls) const;

  // The server as "postgres://host:port/dbname": no user, password or query.
  [[nodiscard]] const std::string& display() const { return display_; }
  // `text` with every appearance of the password replaced by "***".
  [[nodiscard]] std::string scrub(std::string text) const;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
  TlsPolicy tls_ = TlsPolicy::verified_or_plain;
  std::string verify_mode_ = "verify-full";
  std::optional<std::string> root_cert_;
  std::chrono::milliseconds connect_timeout_{std::chrono::seconds(30)};
  std::optional<std::chrono::milliseconds> statement_timeout_;
  std::string display_;
  std::vector<std::string> secrets_;
};

// The client's deadline for a session whose statement_timeout is `timeout`: a little longer (a
// tenth more, at least 1 s more), so that a live server's own cancellation comes first and a
// server that cannot answer at all (a stopped process, a network that drops everything) still
// fails the statement; 33 s where the time-out is 0 (no limit).
std::chrono::milliseconds deadline_for_statement_timeout(std::chrono::milliseconds timeout);

// The system's trusted roots: $SSL_CERT_FILE when set, else Debian's bundle.
std::string system_root_certificates();

// libpq's multi-line messages as one line.
std::string one_line(std::string_view message);

}  // namespace platform::pg
