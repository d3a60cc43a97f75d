/*
 * Maps each RpcRequest to its wire name and its debug name, and writes the JSON-RPC envelope
 * around a parameter value. Known methods find their name in a constant table indexed by the
 * enumerator, whose order is checked at compile time; a custom method carries its own name. Both
 * envelope writers get the name from method_name(): request_text goes straight to text,
 * build_request_json makes a JSON value. The two must keep the same members in the same order, so
 * a change to one belongs in the other.
 */
#include "rpc/rpc_request.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace rpc {
namespace {

// One known method with its wire name. A new variant needs a row at the same place as in the enum,
// and method_count raised by one.
struct MethodRow {
  RpcRequest::Method method;
  std::string_view name;
};

// Declaration order, not alphabetical. Two names begin with an upper-case letter on the wire.
constexpr std::array<MethodRow, RpcRequest::method_count - 1> kMethods{{
    {RpcRequest::DeregisterNode, "deregisterNode"},
    {RpcRequest::GetAccountInfo, "getAccountInfo"},
    {RpcRequest::GetBalance, "getBalance"},
    {RpcRequest::GetBlock, "getBlock"},
    {RpcRequest::GetBlockHeight, "getBlockHeight"},
    {RpcRequest::GetBlockProduction, "getBlockProduction"},
    {RpcRequest::GetBlocks, "getBlocks"},
    {RpcRequest::GetBlocksWithLimit, "getBlocksWithLimit"},
    {RpcRequest::GetBlockTime, "getBlockTime"},
    {RpcRequest::GetClusterNodes, "getClusterNodes"},
    {RpcRequest::GetEpochInfo, "getEpochInfo"},
    {RpcRequest::GetEpochSchedule, "getEpochSchedule"},
    {RpcRequest::GetFeeForMessage, "getFeeForMessage"},
    {RpcRequest::GetFirstAvailableBlock, "getFirstAvailableBlock"},
    {RpcRequest::GetGenesisHash, "getGenesisHash"},
    {RpcRequest::GetHealth, "getHealth"},
    {RpcRequest::GetIdentity, "getIdentity"},
    {RpcRequest::GetInflationGovernor, "getInflationGovernor"},
    {RpcRequest::GetInflationRate, "getInflationRate"},
    {RpcRequest::GetInflationReward, "getInflationReward"},
    {RpcRequest::GetLargestAccounts, "getLargestAccounts"},
    {RpcRequest::GetLatestBlockhash, "getLatestBlockhash"},
    {RpcRequest::GetLeaderSchedule, "getLeaderSchedule"},
    {RpcRequest::GetMaxRetransmitSlot, "getMaxRetransmitSlot"},
    {RpcRequest::GetMaxShredInsertSlot, "getMaxShredInsertSlot"},
    {RpcRequest::GetMinimumBalanceForRentExemption, "getMinimumBalanceForRentExemption"},
    {RpcRequest::GetMultipleAccounts, "getMultipleAccounts"},
    {RpcRequest::GetProgramAccounts, "getProgramAccounts"},
    {RpcRequest::GetRecentPerformanceSamples, "getRecentPerformanceSamples"},
    {RpcRequest::GetRecentPrioritizationFees, "getRecentPrioritizationFees"},
    {RpcRequest::GetHighestSnapshotSlot, "getHighestSnapshotSlot"},
    {RpcRequest::GetSignaturesForAddress, "getSignaturesForAddress"},
    {RpcRequest::GetSignatureStatuses, "getSignatureStatuses"},
    {RpcRequest::GetSlot, "getSlot"},
    {RpcRequest::GetSlotLeader, "getSlotLeader"},
    {RpcRequest::GetSlotLeaders, "getSlotLeaders"},
    {RpcRequest::GetStorageTurn, "getStorageTurn"},
    {RpcRequest::GetStorageTurnRate, "getStorageTurnRate"},
    {RpcRequest::GetSlotsPerSegment, "getSlotsPerSegment"},
    {RpcRequest::GetStakeMinimumDelegation, "getStakeMinimumDelegation"},
    {RpcRequest::GetStoragePubkeysForSlot, "getStoragePubkeysForSlot"},
    {RpcRequest::GetSupply, "getSupply"},
    {RpcRequest::GetTokenAccountBalance, "getTokenAccountBalance"},
    {RpcRequest::GetTokenAccountsByDelegate, "getTokenAccountsByDelegate"},
    {RpcRequest::GetTokenAccountsByOwner, "getTokenAccountsByOwner"},
    {RpcRequest::GetTokenLargestAccounts, "getTokenLargestAccounts"},
    {RpcRequest::GetTokenSupply, "getTokenSupply"},
    {RpcRequest::GetTransaction, "getTransaction"},
    {RpcRequest::GetTransactionCount, "getTransactionCount"},
    {RpcRequest::GetVersion, "getVersion"},
    {RpcRequest::GetVoteAccounts, "getVoteAccounts"},
    {RpcRequest::IsBlockhashValid, "isBlockhashValid"},
    {RpcRequest::MinimumLedgerSlot, "minimumLedgerSlot"},
    {RpcRequest::RegisterNode, "registerNode"},
    {RpcRequest::RequestAirdrop, "requestAirdrop"},
    {RpcRequest::SendTransaction, "sendTransaction"},
    {RpcRequest::SimulateTransaction, "simulateTransaction"},
    {RpcRequest::SignVote, "signVote"},
    {RpcRequest::SubmitCrossChainDeposit, "submitCrossChainDeposit"},
    {RpcRequest::SubmitCrossChainCompleteSwap, "submitCrossChainCompleteSwap"},
    {RpcRequest::SubmitCrossChainCompleteWithdrawal, "submitCrossChainCompleteWithdrawal"},
    {RpcRequest::SubmitCrossChainClaim, "submitCrossChainClaim"},
    {RpcRequest::SubmitCrossChainMessage, "submitCrossChainMessage"},
    {RpcRequest::SignCrossChainSwap, "SignCrossChainSwap"},
    {RpcRequest::SignCrossChainWithdrawal, "SignCrossChainWithdrawal"},
    {RpcRequest::GetCrossChainMessageSignatures, "getCrossChainMessageSignatures"},
    {RpcRequest::SignCrossChainInvalidation, "signCrossChainInvalidation"},
    {RpcRequest::GetCrossChainSwapSignatures, "getCrossChainSwapSignatures"},
    {RpcRequest::GetCrossChainWithdrawalSignatures, "getCrossChainWithdrawalSignatures"},
    {RpcRequest::GetInvalidateSignatures, "getInvalidateSignatures"},
    {RpcRequest::GetBlsMerkleRootSignatures, "getBlsMerkleRootSignatures"},
    {RpcRequest::GetBlsMerkleRoot, "getBlsMerkleRoot"},
    {RpcRequest::GetBlsMerkleProof, "getBlsMerkleProof"},
    {RpcRequest::GetCrossChainInfo, "getCrossChainInfo"},
    {RpcRequest::GetEpochValidators, "getEpochValidators"},
}};

// Custom is enumerator 0 and has no row, so row i must hold enumerator i + 1: GetAccountInfo is 2
// and sits in row 1. A missing row also fails here, since the array fills up with zero values,
// which are Custom. The name texts themselves are not checked.
constexpr bool rows_in_declaration_order() {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (static_cast<std::size_t>(kMethods[i].method) != i + 1) return false;
  }
  return true;
}
static_assert(rows_in_declaration_order());

// The names alone, side by side, so that method_names() can hand out a span over them. Being a
// namespace-scope constant, the array keeps that span valid for the whole run.
constexpr std::array<std::string_view, kMethods.size()> kNames = [] {
  std::array<std::string_view, kMethods.size()> names{};
  for (std::size_t i = 0; i < kMethods.size(); ++i) names[i] = kMethods[i].name;
  return names;
}();

}  // namespace

// Custom is refused because custom_ would stay empty and the request would have no name; custom()
// uses the private constructor, which sets both fields.
RpcRequest::RpcRequest(Method method) : method_(method) {
  if (method == Custom) ledger::detail::abort_unit_without_payload("RpcRequest", "Custom");
}

// Known names are views of literals. For a custom method the view is of the caller's own text,
// which is why that text has to outlive the request.
std::string_view RpcRequest::method_name() const noexcept {
  if (method_ == Custom) return custom_;
  return kNames[static_cast<std::size_t>(method_) - 1];
}

std::span<const std::string_view> RpcRequest::method_names() noexcept { return kNames; }

void RpcRequest::append_debug(std::string& out) const {
  if (method_ == Custom) {
    out += "Custom { method: ";
    ledger::append_debug_quoted(out, custom_);
    out += " }";
    return;
  }
  // The variant name is derived from the wire name: "getBalance" gives "GetBalance", and
  // "SignCrossChainSwap" stays as it is. The table has no empty name, so front() is valid here; a
  // custom name, which may be empty, has already returned above.
  const std::string_view name = method_name();
  out += static_cast<char>(std::toupper(static_cast<unsigned char>(name.front())));
  out += name.substr(1);
}

std::string RpcRequest::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

// Keep the literal pieces in step with build_request_json. `params` is only read, so a caller can
// use the same value again, for example with another id.
std::string RpcRequest::request_text(std::uint64_t id, const boost::json::value& params) const {
  const std::string_view method = method_name();
  std::string text;
  // 64 is the envelope at its longest without the name, the parameters and the closing brace: 22
  // characters up to the id, 20 for the id, 10 for the method key, 2 quotes and 10 for the params
  // key.
  text.reserve(64 + method.size());
  text += R"({"jsonrpc":"2.0","id":)";
  // The largest id, 18446744073709551615, has exactly 20 digits, so to_chars cannot run out of
  // room. It writes no terminator, hence the append up to written.ptr.
  char digits[20];
  const auto written = std::to_chars(digits, digits + sizeof digits, id);
  text.append(digits, written.ptr);
  text += R"(,"method":)";
  // Known names are plain identifiers; a custom one is escaped as the serialiser would.
  const bool plain = std::all_of(method.begin(), method.end(), [](char c) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  });
  // Only a shortcut: a harmless name outside the test, such as "a-b", goes through the serialiser
  // and comes out the same. An empty name counts as plain and gives "".
  if (plain) {
    text += '"';
    text += method;
    text += '"';
  } else {
    text += boost::json::serialize(boost::json::string_view(method.data(), method.size()));
  }
  text += R"(,"params":)";
  // The serialiser keeps a pointer to `params` and hands out its text in pieces of at most 1024
  // characters. Each piece is a view into `chunk`, so it must be appended before the next read
  // overwrites it.
  boost::json::serializer serializer;
  serializer.reset(&params);
  char chunk[1024];
  while (!serializer.done()) text += serializer.read(chunk, sizeof chunk);
  text += '}';
  return text;
}

boost::json::value RpcRequest::build_request_json(std::uint64_t id, boost::json::value params) const {
  // Taking the storage of `params` lets the last emplace move the tree instead of copying it, and
  // keeps the whole envelope in one arena when the parameters were built in one.
  boost::json::object envelope(params.storage());
  envelope.reserve(4);
  envelope.emplace("jsonrpc", "2.0");
  envelope.emplace("id", id);
  envelope.emplace("method", boost::json::string(method_name()));
  // `params` is moved from here, so nothing after this line may read it.
  envelope.emplace("params", std::move(params));
  return envelope;
}

}  // namespace rpc
