#pragma once

#include "platform/error.hpp"
#include "platform/url.hpp"  // redact_url

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::amqp {

// A broker address in AMQP URI form:
//   amqp[s]://[user[:password]@]host[:port][/vhost][?heartbeat=S&frame_max=N&channel_max=N
//                                                    &connection_timeout=MS&socket_timeout=MS
//                                                    &auth_mechanism=plain]
// Parsed here rather than by rabbitmq-c, whose parser refuses any query string.
struct AmqpUri {
  bool tls = false;
  std::string user = "guest";
  std::string password = "guest";
  std::string host = "localhost";  // IPv6 literals without their brackets
  std::uint16_t port = 5672;
  std::string vhost = "/";
  std::uint16_t heartbeat_seconds = 60;  // the broker's proposal wins when it is lower
  std::uint32_t frame_max = 131072;
  std::uint16_t channel_max = 0;  // 0: as many as the broker allows
  // TCP and TLS connect, and the AMQP handshake and login that follow.
  std::chrono::milliseconds connection_timeout{30000};
  // The longest the broker may take to answer a method (after which the connection is given up),
  // and how long a published message may wait for its verdict before the wait is said at WARN
  // (the wait itself goes on while the connection lives).
  std::chrono::milliseconds socket_timeout{10000};

  // "amqp://host:port/vhost" with the vhost percent-encoded: no credentials, no query. Safe for logs
  // and error texts.
  [[nodiscard]] std::string display() const;
};

// Parses an AMQP URI. Errors never quote the URL or any part of its credentials.
[[nodiscard]] std::expected<AmqpUri, Error> parse_amqp_uri(std::string_view url);

}  // namespace platform::amqp
