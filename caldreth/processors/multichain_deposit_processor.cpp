#include "caldreth/processors/multichain_deposit_processor.hpp"

// Placeholder until the deposit road is built: every envelope is refused, so that no delivery is
// acknowledged unprocessed.

namespace caldreth {

std::optional<std::pair<std::string, common::DataEnvelope>> parse_quorix_program_indexer_envelope(std::string_view) {
  return std::nullopt;
}

boost::asio::awaitable<std::expected<void, platform::Error>> process_multichain_deposit(const common::DataEnvelope&,
                                                                                       const DepositServices&,
                                                                                       const DepositSettings&) {
  co_return std::unexpected(platform::Error("deposit processing is not available in this build"));
}

}  // namespace caldreth
