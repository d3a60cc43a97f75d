#pragma once

#include "ledger/debug_form.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ledger {

// The reason a ledger node gives for a failed instruction. The variant name is its JSON name and
// its debug form; `Custom` carries the failing program's u32 code ("Custom(6001)"), `BorshIoError`
// a text (debug-quoted: "BorshIoError(\"short read\")").
class InstructionError {
 public:
  enum class Kind : std::uint8_t {
    GenericError,
    InvalidArgument,
    InvalidInstructionData,
    InvalidAccountData,
    AccountDataTooSmall,
    InsufficientFunds,
    IncorrectProgramId,
    MissingRequiredSignature,
    AccountAlreadyInitialized,
    UninitializedAccount,
    UnbalancedInstruction,
    ModifiedProgramId,
    ExternalAccountLamportSpend,
    ExternalAccountDataModified,
    ReadonlyLamportChange,
    ReadonlyDataModified,
    DuplicateAccountIndex,
    ExecutableModified,
    RentEpochModified,
    NotEnoughAccountKeys,
    AccountDataSizeChanged,
    AccountNotExecutable,
    AccountBorrowFailed,
    AccountBorrowOutstanding,
    DuplicateAccountOutOfSync,
    Custom,
    InvalidError,
    ExecutableDataModified,
    ExecutableLamportChange,
    ExecutableAccountNotRentExempt,
    UnsupportedProgramId,
    CallDepth,
    MissingAccount,
    ReentrancyNotAllowed,
    MaxSeedLengthExceeded,
    InvalidSeeds,
    InvalidRealloc,
    ComputationalBudgetExceeded,
    PrivilegeEscalation,
    ProgramEnvironmentSetupFailure,
    ProgramFailedToComplete,
    ProgramFailedToCompile,
    Immutable,
    IncorrectAuthority,
    BorshIoError,
    AccountNotRentExempt,
    InvalidAccountOwner,
    ArithmeticOverflow,
    UnsupportedSysvar,
    IllegalOwner,
    MaxAccountsDataAllocationsExceeded,
    MaxAccountsExceeded,
    MaxInstructionTraceLengthExceeded,
    BuiltinProgramsMustConsumeComputeUnits,
  };
  using enum Kind;
  static constexpr std::size_t kind_count = 54;

  // A variant without data. `Custom` and `BorshIoError` must be built with `custom` and
  // `borsh_io_error`; passing them here stops the process.
  InstructionError(Kind kind);  // NOLINT(google-explicit-constructor)
  static InstructionError custom(std::uint32_t code);
  static InstructionError borsh_io_error(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string_view name() const { return kind_name(kind_); }
  // The code of `Custom`; nothing for the other variants.
  [[nodiscard]] std::optional<std::uint32_t> custom_code() const;
  // The text of `BorshIoError`; nothing for the other variants.
  [[nodiscard]] std::optional<std::string_view> borsh_io_text() const;

  // "custom program error: 0x1771", "invalid account data for instruction", ...
  [[nodiscard]] std::string display() const;
  // "Custom(6001)", "InvalidAccountData", ...
  [[nodiscard]] std::string debug() const;
  void append_display(std::string& out) const;
  void append_debug(std::string& out) const;

  // The variant names in declaration order, and the lookups between names and kinds.
  [[nodiscard]] static std::span<const std::string_view> variant_names();
  [[nodiscard]] static std::string_view kind_name(Kind kind);
  [[nodiscard]] static std::optional<Kind> kind_from_name(std::string_view name);

  friend bool operator==(const InstructionError&, const InstructionError&) = default;

 private:
  InstructionError(Kind kind, std::uint32_t code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}

  Kind kind_;
  std::uint32_t code_ = 0;
  std::string text_;
};

}  // namespace ledger

template <>
struct fmt::formatter<ledger::InstructionError> : ledger::DisplayDebugFormatter<ledger::InstructionError> {};
