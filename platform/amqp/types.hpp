#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform::amqp {

// A value of an AMQP field table, by its wire type: t (boolean), b/B, s/u, I/i, l (signed 64-bit),
// f, d, S (long string), V (void).
using AmqpFieldValue = std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t,
                                    std::int32_t, std::uint32_t, std::int64_t, float, double, std::string>;

// An AMQP field table: short-string keys with typed values, sent in insertion order.
using AmqpFieldTable = std::vector<std::pair<std::string, AmqpFieldValue>>;

// The fourteen basic content properties; an absent one is not sent. (Not an aggregate on purpose:
// g++ 12 corrupts aggregate temporaries that are arguments inside a co_await expression, and this
// record is passed to coroutines.)
struct AmqpProperties {
  AmqpProperties() = default;

  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::optional<AmqpFieldTable> headers;
  std::optional<std::uint8_t> delivery_mode;
  std::optional<std::uint8_t> priority;
  std::optional<std::string> correlation_id;
  std::optional<std::string> reply_to;
  std::optional<std::string> expiration;
  std::optional<std::string> message_id;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> type;
  std::optional<std::string> user_id;
  std::optional<std::string> app_id;
  std::optional<std::string> cluster_id;
};

struct AmqpExchangeOptions {
  bool passive = false;
  bool durable = false;
  bool auto_delete = false;
  bool internal = false;
};

struct AmqpQueueOptions {
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
};

struct AmqpConsumeOptions {
  bool no_local = false;
  bool no_ack = false;
  bool exclusive = false;
};

struct AmqpPublishOptions {
  bool mandatory = false;
  bool immediate = false;
};

// Carried by the error of a confirmed publish that the broker returned as unroutable (no queue is
// bound for its routing key): publishing it again would not help.
struct AmqpReturned {
  std::uint16_t reply_code = 0;  // 312 NO_ROUTE
  std::string reply_text;
};

// What queue.declare-ok reports.
struct AmqpQueueInfo {
  std::string name;
  std::uint32_t message_count = 0;
  std::uint32_t consumer_count = 0;
};

}  // namespace platform::amqp
