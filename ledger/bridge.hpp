#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ledger/borsh.hpp"
#include "ledger/u256.hpp"

namespace ledger {

// The arguments of the bridge's deposit instruction (Borsh; the instruction data carries them
// after a one-byte tag). Only the two texts, the amount and the source chain are interpreted.
struct Deposit {
  std::array<std::uint8_t, 32> opaque_1{};
  std::string mint_origin_address;
  std::array<std::uint8_t, 32> opaque_3{};
  U256 amount;
  std::uint32_t source_chain_id = 0;
  std::string source_tx_id;
  std::array<std::uint8_t, 32> opaque_7{};
  std::array<std::uint8_t, 64> opaque_8{};
  std::array<std::uint8_t, 32> opaque_9{};

  // Consumes the nine members from the front of `reader`; bytes after them are left unread and
  // are no error. "Unexpected length of input" when the bytes run out (a text's declared length
  // is checked against the remaining bytes before it is copied); InvalidUtf8 for a bad text.
  static std::expected<Deposit, BorshError> deserialize_reader(BorshReader& reader);

  bool operator==(const Deposit&) const = default;
};

// The status byte of a bridge withdrawal-request account.
enum class RequestStatus : std::uint8_t { Pending = 0, Completed = 1, Claimed = 2, Failed = 3 };

// The status of a byte, or nothing for a value the bridge does not define (above 3).
std::optional<RequestStatus> request_status_from_byte(std::uint8_t byte) noexcept;
// The variant name: "Pending", "Completed", "Claimed" or "Failed".
std::string_view request_status_name(RequestStatus status) noexcept;

}  // namespace ledger

// `{}` and `{:?}` both write the variant name.
template <>
struct fmt::formatter<ledger::RequestStatus> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("expected {} or {:?}");
    return it;
  }
  template <class FormatContext>
  auto format(ledger::RequestStatus status, FormatContext& ctx) const {
    const std::string_view name = ledger::request_status_name(status);
    return std::copy(name.begin(), name.end(), ctx.out());
  }
};
