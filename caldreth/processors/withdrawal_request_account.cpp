/*
 * Keeps a withdrawal-request account as its raw bytes and reads single fields from fixed offsets
 * when asked. Bytes fetched through the pool pass the checks in from_data first, and the accessors
 * rely on these instead of checking again. The free functions at the end turn a zero-padded text
 * field into a string and a database row's two addresses into keys.
 */
#include "caldreth/processors/withdrawal_request_account.hpp"

#include "ledger/program_error.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <type_traits>

namespace caldreth::processors {

namespace {

namespace layout = common::withdrawal_request_layout;

// Builds the value from its highest byte down, so neither the host's byte order nor alignment
// matters: 01 02 00 00 gives 0x0201, or 513. Shifting is done unsigned and converted last, so
// eight FF bytes read as int64 give -1. The caller must ensure that offset + sizeof(T) lies within
// data.
template <class T>
T read_le(const std::vector<std::uint8_t>& data, std::size_t offset) {
  using U = std::make_unsigned_t<T>;
  U value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<U>((value << 8) | data[offset + i]);
  return static_cast<T>(value);
}

}  // namespace

WithdrawalRequestWithData::WithdrawalRequestWithData() : data_(layout::kSize, 0) { data_[layout::kKind] = layout::kAccountKind; }

std::expected<WithdrawalRequestWithData, platform::Error> WithdrawalRequestWithData::from_data(
    std::vector<std::uint8_t> data) {
  // The length is tested first, so that an empty or short vector is refused before either byte is
  // indexed.
  if (data.size() != layout::kSize || data[layout::kKind] != layout::kAccountKind ||
      !ledger::request_status_from_byte(data[layout::kStatus])) {
    return std::unexpected(platform::Error(fmt::format("Failed to deserialize withdrawal request: {:?}",
                                                       ledger::ProgramError(ledger::ProgramError::InvalidAccountData))));
  }
  return WithdrawalRequestWithData(std::move(data));
}

ledger::RequestStatus WithdrawalRequestWithData::status() const noexcept {
  // The cast needs no check for bytes that came through from_data, which refuses unknown status
  // values.
  return static_cast<ledger::RequestStatus>(data_[layout::kStatus]);
}

std::uint32_t WithdrawalRequestWithData::external_chain_id() const noexcept {
  return read_le<std::uint32_t>(data_, layout::kExternalChainId);
}

std::int64_t WithdrawalRequestWithData::valid_till() const noexcept {
  return read_le<std::int64_t>(data_, layout::kValidTill);
}

ledger::Pubkey WithdrawalRequestWithData::mint() const noexcept {
  std::array<std::uint8_t, ledger::Pubkey::kBytes> bytes;
  std::copy_n(data_.begin() + layout::kMint, bytes.size(), bytes.begin());
  return ledger::Pubkey(bytes);
}

std::span<const std::uint8_t> WithdrawalRequestWithData::ext_chain_withdraw_or_claim_tx_hash() const noexcept {
  // The full field width, padding included. The span owns nothing, so it must not outlive the
  // account.
  return account().subspan(layout::kExtChainWithdrawOrClaimTxHash, layout::kLongTextWidth);
}

std::span<const std::uint8_t> WithdrawalRequestWithData::destination_address() const noexcept {
  return account().subspan(layout::kDestinationAddress, layout::kLongTextWidth);
}

boost::asio::awaitable<std::expected<WithdrawalRequestWithData, platform::Error>> fetch_withdrawal_request_with_data(
    const common::quorix_rpc_pool::QuorixRpcPool& pool, ledger::Pubkey address) {
  auto data = co_await pool.get_account_data(address);
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return WithdrawalRequestWithData::from_data(std::move(*data));
}

std::string fixed_utf8_bytes_to_string(std::span<const std::uint8_t> bytes) {
  // Text ends at the first zero byte, so 30 78 61 00 00 gives "0xa"; without a zero the whole span
  // is used.
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                              static_cast<std::size_t>(end - bytes.begin()));
  return platform::utf8_lossy(text);
}

std::expected<std::pair<ledger::Pubkey, ledger::Pubkey>, platform::Error> parse_record_pdas(
    const WithdrawalRequestRecord& record) {
  const auto request = ledger::Pubkey::from_str(record.withdrawal_request_pda);
  if (!request) {
    return std::unexpected(
        platform::Error(fmt::format("Invalid withdrawal_request_pda: {}", ledger::display_text(request.error()))));
  }
  const auto receiver = ledger::Pubkey::from_str(record.multichain_receiver_pda);
  if (!receiver) {
    return std::unexpected(
        platform::Error(fmt::format("Invalid multichain_receiver_pda: {}", ledger::display_text(receiver.error()))));
  }
  // Request first, receiver second: both have the same type, so the compiler would not notice a
  // swap.
  return std::pair{*request, *receiver};
}

}  // namespace caldreth::processors
