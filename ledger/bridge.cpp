/*
 * Decodes a deposit record from a byte reader and translates request status values. The deposit is
 * built member by member, and the first failed read ends the decoding with that read's error. The
 * two status functions go together: a byte becomes an optional status, and a status becomes text.
 */
#include "ledger/bridge.hpp"

namespace ledger {

std::expected<Deposit, BorshError> Deposit::deserialize_reader(BorshReader& reader) {
  Deposit d;
  auto fail = [](BorshError e) { return std::unexpected(e); };

  // The members carry no tags, so the order of the reads is the format; swapping two of different
  // size would misplace the bytes. After a failure the reader stays past the members already read.
  auto opaque_1 = reader.read_array<32>();
  if (!opaque_1) return fail(opaque_1.error());
  d.opaque_1 = *opaque_1;
  auto mint_origin_address = reader.read_string();
  if (!mint_origin_address) return fail(mint_origin_address.error());
  d.mint_origin_address = std::move(*mint_origin_address);
  auto opaque_3 = reader.read_array<32>();
  if (!opaque_3) return fail(opaque_3.error());
  d.opaque_3 = *opaque_3;
  auto amount = reader.read_array<U256::kBytes>();
  if (!amount) return fail(amount.error());
  d.amount = U256::from_le_bytes(*amount);
  auto source_chain_id = reader.read_u32();
  if (!source_chain_id) return fail(source_chain_id.error());
  d.source_chain_id = *source_chain_id;
  auto source_tx_id = reader.read_string();
  if (!source_tx_id) return fail(source_tx_id.error());
  d.source_tx_id = std::move(*source_tx_id);
  auto opaque_7 = reader.read_array<32>();
  if (!opaque_7) return fail(opaque_7.error());
  d.opaque_7 = *opaque_7;
  auto opaque_8 = reader.read_array<64>();
  if (!opaque_8) return fail(opaque_8.error());
  d.opaque_8 = *opaque_8;
  auto opaque_9 = reader.read_array<32>();
  if (!opaque_9) return fail(opaque_9.error());
  d.opaque_9 = *opaque_9;
  return d;
}

std::optional<RequestStatus> request_status_from_byte(std::uint8_t byte) noexcept {
  // 3 is Failed, the last enumerator; byte 4 gives nullopt instead of a status without a name.
  if (byte > 3) return std::nullopt;
  return static_cast<RequestStatus>(byte);
}

std::string_view request_status_name(RequestStatus status) noexcept {
  switch (status) {
    case RequestStatus::Pending:
      return "Pending";
    case RequestStatus::Completed:
      return "Completed";
    case RequestStatus::Claimed:
      return "Claimed";
    case RequestStatus::Failed:
      return "Failed";
  }
  return "Pending";
}

}  // namespace ledger
