#pragma once

// The ledger node double's execution of a transaction: the fee, then each instruction in order
// against a copy of the touched accounts, all or nothing. Only the programs the service calls
// exist: the token program's checked transfer, the associated-token-account create (both kinds)
// and the deposit forwarder's withdraw.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger/pubkey.hpp"
#include "ledger/transaction.hpp"
#include "testing/ledger_node_accounts.hpp"

namespace testing::ledger_node_detail {

// The node's accounts, listed in the order they were first stored (getProgramAccounts answers in
// that order, so a test decides it).
class AccountStore {
 public:
  const LedgerAccount* find(const ledger::Pubkey& key) const;
  LedgerAccount* find(const ledger::Pubkey& key);
  // Replaces an account in its place, or appends a new one.
  void put(const ledger::Pubkey& key, LedgerAccount account);
  bool erase(const ledger::Pubkey& key);
  const std::vector<std::pair<ledger::Pubkey, LedgerAccount>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<ledger::Pubkey, LedgerAccount>> entries_;
  std::unordered_map<ledger::Pubkey, std::size_t> index_;
};

// A multichain receiver's destination. The withdraw instruction names the receiver only by its
// derived address, so the node must be told which destination and chain it stands for.
struct Receiver {
  std::string destination;
  std::uint32_t chain_id = 0;
};

struct ExecutionContext {
  const AccountStore& accounts;
  const std::unordered_map<ledger::Pubkey, Receiver>& receivers;
  std::uint64_t lamports_per_signature = 0;
  std::int64_t now = 0;                  // Unix seconds: created_at of new withdrawal requests
  std::int64_t withdrawal_validity = 0;  // seconds from created_at to valid_till
};

struct ExecutionResult {
  // The TransactionError in its JSON form when the transaction failed.
  std::optional<boost::json::value> err;
  // Accounts to store, in the order they were first written: the fee debit alone when the
  // transaction failed.
  std::vector<std::pair<ledger::Pubkey, LedgerAccount>> writes;
  std::uint64_t fee = 0;
  std::vector<std::uint64_t> pre_balances;
  std::vector<std::uint64_t> post_balances;
  std::vector<std::string> logs;
  std::uint64_t compute_units = 0;
};

// Runs a transaction that has passed the node's checks (signatures, blockhash, account positions).
ExecutionResult execute(const ledger::Transaction& transaction, const ExecutionContext& context);

// {"InstructionError": [index, "Name"]} and {"InstructionError": [index, {"Custom": code}]}.
boost::json::value instruction_error_json(std::uint8_t index, std::string_view name);
boost::json::value instruction_error_json(std::uint8_t index, std::uint32_t custom_code);

// The token program's own error codes that the double reports.
namespace token_error {
inline constexpr std::uint32_t kInsufficientFunds = 1;
inline constexpr std::uint32_t kMintMismatch = 3;
inline constexpr std::uint32_t kOwnerMismatch = 4;
inline constexpr std::uint32_t kOverflow = 14;
inline constexpr std::uint32_t kAccountFrozen = 17;
inline constexpr std::uint32_t kMintDecimalsMismatch = 18;
}  // namespace token_error

// The system program's code for an address that already holds an account.
inline constexpr std::uint32_t kAccountAlreadyInUse = 0;

}  // namespace testing::ledger_node_detail
