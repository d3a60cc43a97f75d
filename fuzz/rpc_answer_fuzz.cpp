// The ledger node's answers, in each shape the client reads: the first byte picks the shape, the
// rest is the "result" (or "error") text, parsed into an arena as the client parses it. Accounts
// decode with every encoding they may have been asked for; the parse and read of an answer hold a
// bounded multiple of its size.

#include "fuzz/fuzz_support.hpp"
#include "platform/json/json.hpp"
#include "platform/json/parse.hpp"
#include "rpc/client_error_object.hpp"
#include "rpc/encoded_transaction.hpp"
#include "rpc/response.hpp"
#include "rpc/rpc_client.hpp"
#include "rpc/simulate_transaction_result.hpp"
#include "rpc/ui_account.hpp"

#include <fmt/format.h>

#include <array>

namespace {

constexpr std::array<std::optional<rpc::UiAccountEncoding>, 6> kAsked = {
    std::nullopt,
    rpc::UiAccountEncoding::Binary,
    rpc::UiAccountEncoding::Base58,
    rpc::UiAccountEncoding::Base64,
    rpc::UiAccountEncoding::JsonParsed,
    rpc::UiAccountEncoding::Base64Zstd,
};

void decode_all(const rpc::UiAccount& account) {
  for (const auto& asked : kAsked) {
    rpc::DecodeBudget budget;
    const auto decoded = account.decode(asked, budget);
    if (decoded) FUZZ_CHECK(decoded->data.size() + budget.remaining == rpc::kMaxDecodedAnswerBytes);
  }
  std::string debug;
  account.append_debug(debug);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = fuzz::text_of(data + 1, size - 1);
  // Parsed as the HTTP sender parses an answer, into an arena of its own that the heap bound
  // covers; in two passes as a long answer is (always, when the first byte's high bit is set), or
  // as a short one is. The tree a short answer makes in one pass may hold much more than its text,
  // but at most about 64 times 16 KiB.
  const bool two_passes = (data[0] & 0x80) != 0 || text.size() >= platform::json::ParseOptions{}.two_pass_from;
  testing::HeapPeak peak;
  const auto value = platform::json::parse_in_arena(
      text, two_passes ? platform::json::ParseOptions{.two_pass_from = 0} : platform::json::ParseOptions{});
  if (!value) return 0;
  // Decoding is measured apart: its output may well be larger than the answer (within its budget).
  const auto parsed = [&] { FUZZ_CHECK_HEAP(peak, size, two_passes ? 24 : 64, 256 * 1024); };
  switch ((data[0] & 0x7f) % 6) {
    case 0: {
      auto r = platform::json::read<rpc::Response<std::optional<rpc::UiAccount>>>(*value);
      parsed();
      if (r && r->value) decode_all(*r->value);
      break;
    }
    case 1: {
      auto r = platform::json::read<rpc::OptionalContext<std::vector<rpc::RpcKeyedAccount>>>(*value);
      parsed();
      if (r) {
        for (const auto& asked : kAsked) {
          (void)rpc::RpcClient::parse_keyed_accounts(r->value(), rpc::RpcRequest::GetProgramAccounts, asked);
        }
      }
      break;
    }
    case 2:
      (void)platform::json::read<rpc::Response<rpc::RpcBlockhash>>(*value);
      (void)platform::json::read<rpc::Response<std::uint64_t>>(*value);
      parsed();
      break;
    case 3:
      (void)platform::json::read<rpc::EncodedConfirmedTransactionWithStatusMeta>(*value);
      parsed();
      break;
    case 4:
      (void)rpc::client_error::rpc_error_from_object(*value).display();
      parsed();
      break;
    case 5:
      if (auto r = platform::json::read<rpc::RpcSimulateTransactionResult>(*value)) (void)fmt::format("{:?}", *r);
      parsed();
      break;
  }
  return 0;
}
