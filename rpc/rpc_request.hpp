#pragma once

#include "ledger/debug_form.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rpc {

// A JSON-RPC method of the ledger node. Its text form is the method name that goes on the wire
// ("getAccountInfo"); its debug form, shown in error descriptions, is the variant name: the method
// name with its first letter upper-cased ("GetAccountInfo"), or `Custom { method: "name" }`.
class RpcRequest {
 public:
  enum class Method : std::uint8_t {
    Custom,
    DeregisterNode,
    GetAccountInfo,
    GetBalance,
    GetBlock,
    GetBlockHeight,
    GetBlockProduction,
    GetBlocks,
    GetBlocksWithLimit,
    GetBlockTime,
    GetClusterNodes,
    GetEpochInfo,
    GetEpochSchedule,
    GetFeeForMessage,
    GetFirstAvailableBlock,
    GetGenesisHash,
    GetHealth,
    GetIdentity,
    GetInflationGovernor,
    GetInflationRate,
    GetInflationReward,
    GetLargestAccounts,
    GetLatestBlockhash,
    GetLeaderSchedule,
    GetMaxRetransmitSlot,
    GetMaxShredInsertSlot,
    GetMinimumBalanceForRentExemption,
    GetMultipleAccounts,
    GetProgramAccounts,
    GetRecentPerformanceSamples,
    GetRecentPrioritizationFees,
    GetHighestSnapshotSlot,
    GetSignaturesForAddress,
    GetSignatureStatuses,
    GetSlot,
    GetSlotLeader,
    GetSlotLeaders,
    GetStorageTurn,
    GetStorageTurnRate,
    GetSlotsPerSegment,
    GetStakeMinimumDelegation,
    GetStoragePubkeysForSlot,
    GetSupply,
    GetTokenAccountBalance,
    GetTokenAccountsByDelegate,
    GetTokenAccountsByOwner,
    GetTokenLargestAccounts,
    GetTokenSupply,
    GetTransaction,
    GetTransactionCount,
    GetVersion,
    GetVoteAccounts,
    IsBlockhashValid,
    MinimumLedgerSlot,
    RegisterNode,
    RequestAirdrop,
    SendTransaction,
    SimulateTransaction,
    SignVote,
    SubmitCrossChainDeposit,
    SubmitCrossChainCompleteSwap,
    SubmitCrossChainCompleteWithdrawal,
    SubmitCrossChainClaim,
    SubmitCrossChainMessage,
    SignCrossChainSwap,
    SignCrossChainWithdrawal,
    GetCrossChainMessageSignatures,
    SignCrossChainInvalidation,
    GetCrossChainSwapSignatures,
    GetCrossChainWithdrawalSignatures,
    GetInvalidateSignatures,
    GetBlsMerkleRootSignatures,
    GetBlsMerkleRoot,
    GetBlsMerkleProof,
    GetCrossChainInfo,
    GetEpochValidators,
  };
  using enum Method;
  static constexpr std::size_t method_count = 76;

  // A method without data. `Custom` needs its name: build it with `custom`; passing it here stops
  // the process.
  RpcRequest(Method method);  // NOLINT(google-explicit-constructor)
  // A method by name, sent unchanged. The text must live as long as the program.
  static constexpr RpcRequest custom(std::string_view method) noexcept { return RpcRequest(method); }

  [[nodiscard]] constexpr Method method() const noexcept { return method_; }
  // The method name as sent on the wire.
  [[nodiscard]] std::string_view method_name() const noexcept;

  // The method names of every variant but `Custom`, in declaration order.
  [[nodiscard]] static std::span<const std::string_view> method_names() noexcept;

  [[nodiscard]] std::string to_string() const { return std::string(method_name()); }
  void append_display(std::string& out) const { out += method_name(); }
  void append_debug(std::string& out) const;
  [[nodiscard]] std::string debug() const;

  // The JSON-RPC 2.0 request object, members in this order:
  //   {"jsonrpc":"2.0","id":<id>,"method":"<method name>","params":<params>}
  // `params` is taken over unchanged, null included.
  [[nodiscard]] boost::json::value build_request_json(std::uint64_t id, boost::json::value params) const;
  // That object's text, as serialising it gives, written without building it first.
  [[nodiscard]] std::string request_text(std::uint64_t id, const boost::json::value& params) const;

  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;

 private:
  constexpr explicit RpcRequest(std::string_view custom) noexcept : method_(Custom), custom_(custom) {}

  Method method_;
  std::string_view custom_;  // the name of a `Custom` method; empty otherwise
};

}  // namespace rpc

template <>
struct fmt::formatter<rpc::RpcRequest> : ledger::DisplayDebugFormatter<rpc::RpcRequest> {};
