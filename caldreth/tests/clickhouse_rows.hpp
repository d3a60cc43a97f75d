#pragma once

#include "common/data_envelope.hpp"
#include "ledger/u256.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace caldreth_test {

// A bridge Deposit envelope whose instruction data carries these values (the opaque members are
// filler bytes).
inline common::DataEnvelope deposit_envelope(ledger::U256 amount, std::uint32_t source_chain_id,
                                             std::string_view mint_origin_address, std::string_view source_tx_id) {
  std::vector<std::uint8_t> data;
  auto put_u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto put_fill = [&](std::size_t n, std::uint8_t b) { data.insert(data.end(), n, b); };
  auto put_text = [&](std::string_view t) {
    put_u32(static_cast<std::uint32_t>(t.size()));
    data.insert(data.end(), t.begin(), t.end());
  };
  data.push_back(3);  // the instruction's tag
  put_fill(32, 0x11);
  put_text(mint_origin_address);
  put_fill(32, 0x33);
  const auto bytes = amount.to_le_bytes();
  data.insert(data.end(), bytes.begin(), bytes.end());
  put_u32(source_chain_id);
  put_text(source_tx_id);
  put_fill(32, 0x77);
  put_fill(64, 0x88);
  put_fill(32, 0x99);

  common::DataEnvelope envelope;
  envelope.accounts = {"a0", "a1", "a2", "Recv", "a4", "a5", "a6", "a7", "a8", "Mint"};
  envelope.quorix_tx_id = "5VERYLONGSIGNATUREtext";
  envelope.instructions.value = common::DataBridgeInstructions{common::DataBridgeInstructions::Kind::Deposit, 0};
  envelope.program_id = "brhPfKExpnYDHroomHrk7PNJ4UXJx9SYohCCtd6r8N1";
  envelope.ix_data = std::move(data);
  return envelope;
}

}  // namespace caldreth_test
