/*
 * Turns instruction errors into their display and debug texts and maps variant names to kinds and
 * back. One table, indexed by the numeric value of the kind, feeds all of this: its text column
 * gives the display form, its name column the debug form and the lookups. Two variants carry a
 * payload, a code or a text, which the factories set and both text forms insert. The other
 * variants print their row unchanged.
 */
#include "ledger/instruction_error.hpp"

#include <algorithm>

namespace ledger {
namespace {

using Row = detail::VariantRow<InstructionError::Kind>;

// Takes the enumerator and its name string from one token, so the two cannot differ in spelling.
#define VARIANT(name, text) Row{InstructionError::Kind::name, #name, text}
// A new kind needs its row at the same position as in the enum and a higher kind_count. Surplus
// rows do not compile, while missing ones would leave empty rows at the end. The "{}" in a text
// marks where the payload goes, so only the two payload variants have it.
constexpr std::array<Row, InstructionError::kind_count> kRows{{
    VARIANT(GenericError, "generic instruction error"),
    VARIANT(InvalidArgument, "invalid program argument"),
    VARIANT(InvalidInstructionData, "invalid instruction data"),
    VARIANT(InvalidAccountData, "invalid account data for instruction"),
    VARIANT(AccountDataTooSmall, "account data too small for instruction"),
    VARIANT(InsufficientFunds, "insufficient funds for instruction"),
    VARIANT(IncorrectProgramId, "incorrect program id for instruction"),
    VARIANT(MissingRequiredSignature, "missing required signature for instruction"),
    VARIANT(AccountAlreadyInitialized, "instruction requires an uninitialized account"),
    VARIANT(UninitializedAccount, "instruction requires an initialized account"),
    VARIANT(UnbalancedInstruction, "sum of account balances before and after instruction do not match"),
    VARIANT(ModifiedProgramId, "instruction illegally modified the program id of an account"),
    VARIANT(ExternalAccountLamportSpend, "instruction spent from the balance of an account it does not own"),
    VARIANT(ExternalAccountDataModified, "instruction modified data of an account it does not own"),
    VARIANT(ReadonlyLamportChange, "instruction changed the balance of a read-only account"),
    VARIANT(ReadonlyDataModified, "instruction modified data of a read-only account"),
    VARIANT(DuplicateAccountIndex, "instruction contains duplicate accounts"),
    VARIANT(ExecutableModified, "instruction changed executable bit of an account"),
    VARIANT(RentEpochModified, "instruction modified rent epoch of an account"),
    VARIANT(NotEnoughAccountKeys, "insufficient account keys for instruction"),
    VARIANT(AccountDataSizeChanged, "program other than the account's owner changed the size of the account data"),
    VARIANT(AccountNotExecutable, "instruction expected an executable account"),
    VARIANT(AccountBorrowFailed, "instruction tries to borrow reference for an account which is already borrowed"),
    VARIANT(AccountBorrowOutstanding, "instruction left account with an outstanding borrowed reference"),
    VARIANT(DuplicateAccountOutOfSync, "instruction modifications of multiply-passed account differ"),
    VARIANT(Custom, "custom program error: {}"),
    VARIANT(InvalidError, "program returned invalid error code"),
    VARIANT(ExecutableDataModified, "instruction changed executable accounts data"),
    VARIANT(ExecutableLamportChange, "instruction changed the balance of an executable account"),
    VARIANT(ExecutableAccountNotRentExempt, "executable accounts must be rent exempt"),
    VARIANT(UnsupportedProgramId, "Unsupported program id"),
    VARIANT(CallDepth, "Cross-program invocation call depth too deep"),
    VARIANT(MissingAccount, "An account required by the instruction is missing"),
    VARIANT(ReentrancyNotAllowed, "Cross-program invocation reentrancy not allowed for this instruction"),
    VARIANT(MaxSeedLengthExceeded, "Length of the seed is too long for address generation"),
    VARIANT(InvalidSeeds, "Provided seeds do not result in a valid address"),
    VARIANT(InvalidRealloc, "Failed to reallocate account data"),
    VARIANT(ComputationalBudgetExceeded, "Computational budget exceeded"),
    VARIANT(PrivilegeEscalation, "Cross-program invocation with unauthorized signer or writable account"),
    VARIANT(ProgramEnvironmentSetupFailure, "Failed to create program execution environment"),
    VARIANT(ProgramFailedToComplete, "Program failed to complete"),
    VARIANT(ProgramFailedToCompile, "Program failed to compile"),
    VARIANT(Immutable, "Account is immutable"),
    VARIANT(IncorrectAuthority, "Incorrect authority provided"),
    VARIANT(BorshIoError, "Failed to serialize or deserialize account data: {}"),
    VARIANT(AccountNotRentExempt, "An account does not have enough lamports to be rent-exempt"),
    VARIANT(InvalidAccountOwner, "Invalid account owner"),
    VARIANT(ArithmeticOverflow, "Program arithmetic overflowed"),
    VARIANT(UnsupportedSysvar, "Unsupported sysvar"),
    VARIANT(IllegalOwner, "Provided owner is not allowed"),
    VARIANT(MaxAccountsDataAllocationsExceeded, "Accounts data allocations exceeded the maximum allowed per transaction"),
    VARIANT(MaxAccountsExceeded, "Max accounts exceeded"),
    VARIANT(MaxInstructionTraceLengthExceeded, "Max instruction trace length exceeded"),
    VARIANT(BuiltinProgramsMustConsumeComputeUnits, "Builtin programs must consume compute units"),
}};
#undef VARIANT
// Lookups cast a kind to an index without searching, so a row out of place would give an error the
// text of another. This stops the build instead.
static_assert(detail::rows_in_declaration_order(kRows));

// Names alone, in row order, so that a span of them can be handed out and an index here is also
// the kind's value.
constexpr auto kNames = detail::row_names(kRows);

}  // namespace

// Implicit, so a bare kind converts to an error. The payload kinds are turned away because their
// code or text would silently read as 0 or empty.
InstructionError::InstructionError(Kind kind) : kind_(kind) {
  if (kind == Custom || kind == BorshIoError) detail::abort_unit_without_payload("InstructionError", kind_name(kind));
}

// Goes through the private constructor, which skips the payload check of the public one.
InstructionError InstructionError::custom(std::uint32_t code) { return InstructionError(Custom, code, {}); }

InstructionError InstructionError::borsh_io_error(std::string text) {
  return InstructionError(BorshIoError, 0, std::move(text));
}

// The kind decides, not the value: a custom code of 0 is returned as 0, while other variants give
// nothing although their code_ is also 0.
std::optional<std::uint32_t> InstructionError::custom_code() const {
  if (kind_ != Custom) return std::nullopt;
  return code_;
}

std::optional<std::string_view> InstructionError::borsh_io_text() const {
  if (kind_ != BorshIoError) return std::nullopt;
  // The view points into this object's own string, so it must not outlive the error or a change to
  // it.
  return text_;
}

// Adds to what `out` already holds, so callers can build a longer message in one string.
void InstructionError::append_display(std::string& out) const {
  const auto text = kRows[static_cast<std::size_t>(kind_)].text;
  if (kind_ == Custom) {
    // The display form shows the code in hexadecimal, the debug form in decimal: 6001 reads 0x1771
    // here and Custom(6001) there.
    detail::append_filled(out, text, {fmt::format("{:#x}", code_)});
  } else if (kind_ == BorshIoError) {
    detail::append_filled(out, text, {text_});
  } else {
    out += text;
  }
}

void InstructionError::append_debug(std::string& out) const {
  out += name();
  if (kind_ == Custom) {
    fmt::format_to(std::back_inserter(out), "({})", code_);
  } else if (kind_ == BorshIoError) {
    out += '(';
    // Quoting escapes the text, so quotes inside it cannot be taken for the end of the payload.
    append_debug_quoted(out, text_);
    out += ')';
  }
}

std::string InstructionError::display() const {
  std::string out;
  append_display(out);
  return out;
}

std::string InstructionError::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

std::span<const std::string_view> InstructionError::variant_names() { return kNames; }

// The kind is used as an index unchecked, so it must be a declared enumerator; a number from
// outside has to be range-checked before it is cast to Kind.
std::string_view InstructionError::kind_name(Kind kind) { return kNames[static_cast<std::size_t>(kind)]; }

// Matches the whole name, case included, by a linear scan. It can return Custom or BorshIoError,
// which the caller must then build through their factories, since the public constructor stops the
// process on them.
std::optional<InstructionError::Kind> InstructionError::kind_from_name(std::string_view name) {
  const auto it = std::find(kNames.begin(), kNames.end(), name);
  if (it == kNames.end()) return std::nullopt;
  // The distance from the start is the enum value: InvalidAccountData is found at index 3, its
  // place in the enum.
  return static_cast<Kind>(it - kNames.begin());
}

}  // namespace ledger
