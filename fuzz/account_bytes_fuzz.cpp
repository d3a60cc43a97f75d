// Account data as the ledger node hands it over: a mint with its metadata extension, a token
// account, a withdrawal-request account and a bare metadata record. The first byte picks the
// layout, the rest is the account's data.

#include "common/bridge_withdrawal_request_pda.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "fuzz/fuzz_support.hpp"
#include "ledger/token_metadata.hpp"
#include "ledger/token_state.hpp"

#include <boost/json/serialize.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  testing::HeapPeak peak;
  switch (data[0] % 4) {
    case 0: {
      const auto info = common::quorix_rpc_pool::QuorixRpcPool::try_deserialize_token_metadata(bytes, "mint");
      if (info) FUZZ_CHECK(info->name.size() + info->symbol.size() + info->uri.size() <= bytes.size());
      break;
    }
    case 1: {
      const auto account = ledger::StateWithExtensions<ledger::Account>::unpack(bytes);
      if (account) FUZZ_CHECK(account->extension_data.size() <= bytes.size());
      break;
    }
    case 2: {
      namespace layout = common::withdrawal_request_layout;
      if (bytes.size() < layout::kSize) break;
      const auto request =
          common::BridgeWithdrawalRequestPda::from_program_account(common::WithdrawalRequestAccountBytes(bytes.data(), layout::kSize));
      if (request) (void)boost::json::serialize(request->to_value());
      break;
    }
    case 3: {
      const auto metadata = ledger::TokenMetadata::try_from_slice(bytes);
      if (metadata) {
        std::size_t texts = metadata->name.size() + metadata->symbol.size() + metadata->uri.size();
        for (const auto& [key, value] : metadata->entries) texts += key.size() + value.size();
        FUZZ_CHECK(texts <= bytes.size());
      }
      break;
    }
  }
  // A metadata entry of two empty texts is 8 bytes of input and 64 bytes of std::pair, twice that
  // while its vector grows.
  FUZZ_CHECK_HEAP(peak, size, 24, 64 * 1024);
  return 0;
}
