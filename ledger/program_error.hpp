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

// The error of the on-chain program interfaces (token-state readers, instruction builders).
// It has a debug form only: the variant name, with `Custom` and `BorshIoError` carrying their
// payload in parentheses, as in "Custom(6)" or "BorshIoError(\"short read\")". Callers search
// texts built from it for variant names, so the names are the interface.
class ProgramError {
 public:
  enum class Kind : std::uint8_t {
    Custom,
    InvalidArgument,
    InvalidInstructionData,
    InvalidAccountData,
    AccountDataTooSmall,
    InsufficientFunds,
    IncorrectProgramId,
    MissingRequiredSignature,
    AccountAlreadyInitialized,
    UninitializedAccount,
    NotEnoughAccountKeys,
    AccountBorrowFailed,
    MaxSeedLengthExceeded,
    InvalidSeeds,
    BorshIoError,
    AccountNotRentExempt,
    UnsupportedSysvar,
    IllegalOwner,
    MaxAccountsDataAllocationsExceeded,
    InvalidRealloc,
    MaxInstructionTraceLengthExceeded,
    BuiltinProgramsMustConsumeComputeUnits,
    InvalidAccountOwner,
    ArithmeticOverflow,
    Immutable,
    IncorrectAuthority,
    ConfidentialTransfersDisabled,
  };
  using enum Kind;
  static constexpr std::size_t kind_count = 27;

  // A variant without data. `Custom` and `BorshIoError` must be built with `custom` and
  // `borsh_io_error`; passing them here stops the process.
  ProgramError(Kind kind);  // NOLINT(google-explicit-constructor)
  static ProgramError custom(std::uint32_t code);
  static ProgramError borsh_io_error(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string_view name() const { return kind_name(kind_); }
  // The code of `Custom`; nothing for the other variants.
  [[nodiscard]] std::optional<std::uint32_t> custom_code() const;
  // The text of `BorshIoError`; nothing for the other variants.
  [[nodiscard]] std::optional<std::string_view> borsh_io_text() const;

  [[nodiscard]] std::string debug() const;
  void append_debug(std::string& out) const;

  // The variant names in declaration order, and the lookups between names and kinds.
  [[nodiscard]] static std::span<const std::string_view> variant_names();
  [[nodiscard]] static std::string_view kind_name(Kind kind);
  [[nodiscard]] static std::optional<Kind> kind_from_name(std::string_view name);

  friend bool operator==(const ProgramError&, const ProgramError&) = default;

 private:
  ProgramError(Kind kind, std::uint32_t code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}

  Kind kind_;
  std::uint32_t code_ = 0;
  std::string text_;
};

}  // namespace ledger

// The enumeration has no display text: `{}` and `{:?}` both write the debug form.
template <>
struct fmt::formatter<ledger::ProgramError> : ledger::DebugOnlyFormatter<ledger::ProgramError> {};
