#pragma once

// The road of one deposit: from a consumed envelope to a subsidy, a withdraw transaction, a
// PENDING withdrawal-request row, a ClickHouse deposit row and a published execution intent.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "caldreth/processors/deposit_context.hpp"
#include "common/data_envelope.hpp"
#include "platform/error.hpp"

namespace caldreth {

// The span id and the envelope of a program-indexer event, or nothing for any other text. Logs
// nothing.
std::optional<std::pair<std::string, common::DataEnvelope>> parse_quorix_program_indexer_envelope(
    std::string_view body);

// Success means the delivery is settled for good (acknowledged); an error means it should be
// retried (requeued). The arguments must outlive the returned awaitable.
boost::asio::awaitable<std::expected<void, platform::Error>> process_multichain_deposit(
    const common::DataEnvelope& envelope, const DepositServices& services, const DepositSettings& settings);

}  // namespace caldreth
