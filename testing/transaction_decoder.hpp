#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ledger/message.hpp"
#include "ledger/transaction.hpp"

namespace testing {

// A transaction read from the ledger's wire bytes, with the message bytes exactly as received:
// those are what the signatures cover.
struct DecodedTransaction {
  ledger::Transaction transaction;
  std::vector<std::uint8_t> message_bytes;
};

// Reads the compact-u16 at the front of `bytes`: its value and the bytes it took. Refuses what a
// node refuses: a value above 65535, a form longer than needed (80 00 for 0), a cut-off form.
std::expected<std::pair<std::size_t, std::size_t>, std::string> decode_compact_u16(std::span<const std::uint8_t> bytes);

// The legacy message that fills `bytes` exactly.
std::expected<ledger::Message, std::string> decode_message(std::span<const std::uint8_t> bytes);

// The signed transaction that fills `bytes` exactly: signature count, each typed signature with
// its length, then the message. The error names what is wrong and where ("signature 1: ...").
// Nothing is checked beyond the layout: signatures and account positions are the node's business.
std::expected<DecodedTransaction, std::string> decode_transaction(std::span<const std::uint8_t> bytes);

}  // namespace testing
