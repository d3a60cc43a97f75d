#pragma once

// Announces a withdrawal request to the bridge's execution side: one TransactionExecutionRequest
// of type Withdrawal, as JSON, on the intent exchange, routed by the destination chain id so that
// the consumer serving that chain carries it out.

#include "platform/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace common {
class AmqpPublisher;
}

namespace caldreth {

// The error_message of a withdrawal-request row written before its intent is published, cleared
// once the broker has confirmed the intent: a rerun that finds it still there publishes the intent.
inline constexpr std::string_view kIntentNotPublished = "Intent not published yet";

// Publishes the intent of the withdrawal-request account `account_data` (its 672 raw bytes, kind
// byte 2, as the caller has read and checked them) at `request_address` (base58), created by the
// withdraw transaction `tx_signature` (base58), with `chain_id` in decimal as routing key, as a
// persistent message that the broker has confirmed (the publisher tries again for a while; see
// AmqpPublisher). Success or an error; never retried here. Errors: the account's decoding error (a text field
// that is not UTF-8: "Invalid String"), nothing published or logged; data of another length:
// "Failed to deserialize withdrawal request: InvalidAccountData"; a publish that was not confirmed
// (also one returned as unroutable: no queue for the chain): "[AmqpPublisherClient] Failed to
// publish message to amqp due to: {}" (logged by the publisher). The publisher must
// outlive the returned awaitable.
boost::asio::awaitable<std::expected<void, platform::Error>> publish_withdrawal_intent(
    std::vector<std::uint8_t> account_data, const common::AmqpPublisher& publisher, std::string request_address,
    std::string tx_signature, std::uint32_t chain_id);

}  // namespace caldreth
