#pragma once

// One delivery of the deposit queue, from its body to its settlement: acknowledged when it is not
// a usable envelope or is a duplicate of a deposit in progress, otherwise acknowledged or requeued
// after the deposit processing by its result (finalize_delivery).

#include "caldreth/in_flight_deposits.hpp"
#include "caldreth/processors/deposit_context.hpp"
#include "common/amqp/retry_manager.hpp"
#include "common/data_envelope.hpp"
#include "platform/amqp/client.hpp"
#include "platform/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace caldreth {

// What the consumer's stream yields: a delivery or an error of the AMQP client.
using StreamItem = std::expected<platform::amqp::AmqpDelivery, platform::Error>;

// The body's span id and envelope, or nothing for a body that is no program-indexer deposit event.
using EnvelopeParser =
    std::function<std::optional<std::pair<std::string, common::DataEnvelope>>(std::string_view body)>;
// One envelope's processing: success settles the delivery, an error requeues it. The flag is the
// delivery's redelivered mark.
using DepositProcessor = std::function<boost::asio::awaitable<std::expected<void, platform::Error>>(
    const common::DataEnvelope&, const DepositServices&, const DepositSettings&, bool redelivered)>;

// Everything a delivery's handling is given; built once at start-up and shared read-only by every
// handler (the counters and the set are safe for concurrent use).
struct DeliveryContext {
  common::RetryManager retry_manager;
  std::shared_ptr<InFlightDeposits> in_flight_deposits;
  DepositServices services;
  DepositSettings settings;
  // The service's own parser and deposit road; tests put their own in.
  EnvelopeParser parse_envelope;
  DepositProcessor process_deposit;

  // With the service's parser and deposit road.
  static DeliveryContext make(common::RetryManager retry_manager, std::shared_ptr<InFlightDeposits> in_flight,
                              DepositServices services, DepositSettings settings);
};

// Handles one stream item and settles its delivery exactly once (a stream error has none to
// settle). Never fails: an error or an exception of the deposit processing is a failed delivery,
// logged and requeued up to the redelivery limit. Log target "caldreth". `context` must outlive
// the returned awaitable.
boost::asio::awaitable<void> handle_delivery(StreamItem item, const DeliveryContext& context);

// The field of a bridge deposit envelope that the deposit road could not record, checked before
// anything is paid or sent: a `quorix_tx_id` that is not a transaction signature (base58 of 64
// bytes). Nothing for a usable deposit and for any envelope the road does not act on. (The
// receiver and mint texts are parsed as addresses by the road itself before it pays.) Such a
// deposit is acknowledged and reported as dropped (report_refused_deposit).
[[nodiscard]] std::optional<std::string_view> unusable_deposit_field(const common::DataEnvelope& envelope);

// Why `bytes` is not UTF-8, naming the first bad sequence and where it starts ("invalid utf-8
// sequence of 1 bytes from index 5", "incomplete utf-8 byte sequence from index 7"); nothing when
// it is UTF-8. Overlong forms, surrogates and code points above U+10FFFF are invalid.
[[nodiscard]] std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace caldreth
