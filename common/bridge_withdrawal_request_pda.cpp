/*
 * Decodes a withdrawal-request account into texts and numbers and turns the result into JSON.
 * from_program_account reads fields at their layout offsets through one small helper per encoding:
 * address, 256-bit amount, little-endian integer and padded text. Only the status byte and the
 * padded texts are checked, and the first bad one returns an error in place of the record.
 */
#include "common/bridge_withdrawal_request_pda.hpp"

#include "ledger/bridge.hpp"
#include "ledger/pubkey.hpp"
#include "ledger/u256.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <type_traits>

namespace common {
namespace {

namespace layout = withdrawal_request_layout;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool is_utf8(std::span<const std::uint8_t> s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    // Bounds for the second byte, the only continuation byte whose range depends on the lead byte.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, and 80 to BF are continuation bytes
    // without a lead; both end in the final else.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      // E0 80 80 would spell U+0000 in three bytes, and ED A0 80 would be U+D800, the first
      // surrogate.
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      // F0 90 80 80 is U+10000, the first character that needs four bytes; F4 90 80 80 would be
      // U+110000, just past the limit.
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Must come before the reads below, which would otherwise run past the end. As i < n, the
    // subtraction cannot wrap.
    if (n - i < length) return false;
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

template <std::size_t Width>
std::span<const std::uint8_t, Width> field(WithdrawalRequestAccountBytes account, std::size_t offset) {
  // The offset is a run-time value, so the compiler does not check that the field fits. The layout
  // must ensure it: the last amount starts at 640 and ends exactly at 672.
  return account.subspan(offset).first<Width>();
}

std::string address_text(WithdrawalRequestAccountBytes account, std::size_t offset) {
  std::array<std::uint8_t, ledger::Pubkey::kBytes> bytes;
  const auto source = field<layout::kAddressWidth>(account, offset);
  std::copy(source.begin(), source.end(), bytes.begin());
  return ledger::Pubkey(bytes).to_string();
}

std::string amount_text(WithdrawalRequestAccountBytes account, std::size_t offset) {
  return ledger::U256::from_le_bytes(field<layout::kAmountWidth>(account, offset)).to_string();
}

template <class T>
T read_le(WithdrawalRequestAccountBytes account, std::size_t offset) {
  using U = std::make_unsigned_t<T>;
  U value = 0;
  // Starts at the most significant byte, which is stored last: 01 02 00 00 becomes 0x0201, or 513.
  // Shifting the unsigned type keeps negative times well defined until the final cast.
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<U>((value << 8) | account[offset + i]);
  return static_cast<T>(value);
}

}  // namespace

std::expected<std::string, platform::Error> bytes_to_string_without_padding(std::span<const std::uint8_t> field) {
  if (!is_utf8(field)) return std::unexpected(platform::Error("Invalid String"));
  std::string text;
  text.reserve(field.size());
  for (const std::uint8_t b : field) {
    // Multi-byte UTF-8 sequences contain no zero byte, so dropping NULs cannot split a character.
    // 61 00 62 gives "ab", and a field of NULs alone gives empty text.
    if (b != 0) text.push_back(static_cast<char>(b));
  }
  return text;
}

std::expected<BridgeWithdrawalRequestPda, platform::Error> BridgeWithdrawalRequestPda::from_program_account(
    WithdrawalRequestAccountBytes account) {
  BridgeWithdrawalRequestPda out;

  // A status outside the bridge's four values is refused rather than given a name it does not have.
  const std::uint8_t status_byte = account[layout::kStatus];
  const auto status = ledger::request_status_from_byte(status_byte);
  if (!status) return std::unexpected(platform::Error(fmt::format("Invalid request status byte {}", status_byte)));
  out.status = ledger::request_status_name(*status);

  out.user = address_text(account, layout::kUser);
  out.external_chain_id = read_le<std::uint32_t>(account, layout::kExternalChainId);

  // Writes the member only on success. The decoder's error can be dropped because invalid() builds
  // the same one.
  auto text = [&](std::string& member, std::size_t offset, std::size_t width) -> bool {
    auto decoded = bytes_to_string_without_padding(account.subspan(offset, width));
    if (!decoded) return false;
    member = std::move(*decoded);
    return true;
  };
  const auto invalid = [] { return std::unexpected(platform::Error("Invalid String")); };

  if (!text(out.ext_chain_withdraw_or_claim_tx_hash, layout::kExtChainWithdrawOrClaimTxHash, layout::kLongTextWidth)) {
    return invalid();
  }
  out.valid_till = read_le<std::int64_t>(account, layout::kValidTill);
  out.created_at = read_le<std::int64_t>(account, layout::kCreatedAt);
  if (!text(out.request_id, layout::kRequestId, layout::kRequestIdWidth)) return invalid();
  out.payer = address_text(account, layout::kPayer);
  out.unified_mint_map = address_text(account, layout::kUnifiedMintMap);
  out.mint = address_text(account, layout::kMint);
  if (!text(out.external_token_address, layout::kExternalTokenAddress, layout::kLongTextWidth)) return invalid();
  if (!text(out.destination_address, layout::kDestinationAddress, layout::kLongTextWidth)) return invalid();
  out.amount = amount_text(account, layout::kAmount);
  out.fee = amount_text(account, layout::kFee);
  out.nett_amount = amount_text(account, layout::kNettAmount);
  return out;
}

boost::json::value BridgeWithdrawalRequestPda::to_value() const {
  boost::json::object object;
  // Matches the number of members below. Boost.JSON keeps insertion order, so the order of these
  // calls is the order of the output.
  object.reserve(15);
  object.emplace("status", status);
  object.emplace("user", user);
  object.emplace("external_chain_id", external_chain_id);
  object.emplace("ext_chain_withdraw_or_claim_tx_hash", ext_chain_withdraw_or_claim_tx_hash);
  object.emplace("valid_till", valid_till);
  object.emplace("created_at", created_at);
  object.emplace("request_id", request_id);
  object.emplace("payer", payer);
  object.emplace("unified_mint_map", unified_mint_map);
  object.emplace("mint", mint);
  object.emplace("external_token_address", external_token_address);
  object.emplace("destination_address", destination_address);
  object.emplace("amount", amount);
  object.emplace("fee", fee);
  object.emplace("nett_amount", nett_amount);
  return boost::json::value(std::move(object));
}

}  // namespace common
