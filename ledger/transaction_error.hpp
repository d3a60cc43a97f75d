#pragma once

#include "ledger/debug_form.hpp"
#include "ledger/instruction_error.hpp"
#include "platform/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ledger {

// The reason a ledger node gives for a failed transaction. The variant name is its JSON name and
// the start of its debug form, which callers search for variant names:
// "InstructionError(0, Custom(6001))", "DuplicateInstruction(1)",
// "InsufficientFundsForRent { account_index: 2 }", "BlockhashNotFound".
class TransactionError {
 public:
  enum class Kind : std::uint8_t {
    AccountInUse,
    AccountLoadedTwice,
    AccountNotFound,
    ProgramAccountNotFound,
    InsufficientFundsForFee,
    InvalidAccountForFee,
    AlreadyProcessed,
    BlockhashNotFound,
    InstructionError,
    CallChainTooDeep,
    MissingSignatureForFee,
    InvalidAccountIndex,
    SignatureFailure,
    InvalidProgramForExecution,
    SanitizeFailure,
    ClusterMaintenance,
    AccountBorrowOutstanding,
    WouldExceedMaxBlockCostLimit,
    UnsupportedVersion,
    InvalidWritableAccount,
    WouldExceedMaxAccountCostLimit,
    WouldExceedAccountDataBlockLimit,
    TooManyAccountLocks,
    InvalidRentPayingAccount,
    WouldExceedMaxVoteCostLimit,
    WouldExceedAccountDataTotalLimit,
    DuplicateInstruction,
    InsufficientFundsForRent,
    MaxLoadedAccountsDataSizeExceeded,
    InvalidLoadedAccountsDataSizeLimit,
    ResanitizationNeeded,
    ProgramExecutionTemporarilyRestricted,
    UnbalancedTransaction,
    ProgramCacheHitMaxLimit,
    InvalidOpenIdSignature,
    InvalidOpenIdZKSignature,
    SessionKeyExpired,
    UnsupportedProgramUpdateInBatchedTransaction,
  };
  using enum Kind;
  static constexpr std::size_t kind_count = 38;

  // A variant without data. The four variants with data must be built with their factories;
  // passing them here stops the process.
  TransactionError(Kind kind);  // NOLINT(google-explicit-constructor)
  static TransactionError instruction_error(std::uint8_t instruction_index, ledger::InstructionError error);
  static TransactionError duplicate_instruction(std::uint8_t instruction_index);
  static TransactionError insufficient_funds_for_rent(std::uint8_t account_index);
  static TransactionError program_execution_temporarily_restricted(std::uint8_t account_index);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string_view name() const { return kind_name(kind_); }
  // The instruction index of `InstructionError` and `DuplicateInstruction`; nothing otherwise.
  [[nodiscard]] std::optional<std::uint8_t> instruction_index() const;
  // The account index of `InsufficientFundsForRent` and `ProgramExecutionTemporarilyRestricted`.
  [[nodiscard]] std::optional<std::uint8_t> account_index() const;
  // The inner error of `InstructionError`; null otherwise.
  [[nodiscard]] const ledger::InstructionError* inner() const;

  // "Error processing Instruction 0: custom program error: 0x1771", "Blockhash not found", ...
  [[nodiscard]] std::string display() const;
  // "InstructionError(0, Custom(6001))", "BlockhashNotFound", ...
  [[nodiscard]] std::string debug() const;
  void append_display(std::string& out) const;
  void append_debug(std::string& out) const;

  // The error as an error value of its own: the display text as message, carrying this value,
  // with no cause below it.
  [[nodiscard]] platform::Error to_error() const;

  // The variant names in declaration order, and the lookups between names and kinds.
  [[nodiscard]] static std::span<const std::string_view> variant_names();
  [[nodiscard]] static std::string_view kind_name(Kind kind);
  [[nodiscard]] static std::optional<Kind> kind_from_name(std::string_view name);

  friend bool operator==(const TransactionError&, const TransactionError&) = default;

 private:
  TransactionError(Kind kind, std::uint8_t index, ledger::InstructionError inner)
      : kind_(kind), index_(index), inner_(std::move(inner)) {}

  Kind kind_;
  // The instruction index or the account index, as the variant says.
  std::uint8_t index_ = 0;
  // Meaningful for `InstructionError` only.
  ledger::InstructionError inner_ = ledger::InstructionError::GenericError;
};

}  // namespace ledger

template <>
struct fmt::formatter<ledger::TransactionError> : ledger::DisplayDebugFormatter<ledger::TransactionError> {};
