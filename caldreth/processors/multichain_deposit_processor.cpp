#include "caldreth/processors/multichain_deposit_processor.hpp"

// Placeholder until the deposit road is built: every envelope is refused, so that no delivery is
// acknowledged unprocessed. The envelope parser lives in envelope_parser.cpp.

namespace caldreth {

boost::asio::awaitable<std::expected<void, platform::Error>> process_multichain_deposit(const common::DataEnvelope&,
                                                                                       const DepositServices&,
                                                                                       const DepositSettings&) {
  co_return std::unexpected(platform::Error("deposit processing is not available in this build"));
}

}  // namespace caldreth
