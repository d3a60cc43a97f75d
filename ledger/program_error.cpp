/*
 * Keeps one table of variant names and derives from it the lookups in both directions and the
 * debug text. A row's position equals its Kind value, so a kind indexes its name directly and a
 * name's position casts back to its kind. Kinds without a payload keep code_ at 0 and text_ empty,
 * so the defaulted comparison does not tell equal kinds apart by unused fields.
 */
#include "ledger/program_error.hpp"

#include <algorithm>

namespace ledger {
namespace {

using Row = detail::VariantRow<ProgramError::Kind>;

// The text is made from the enumerator itself, so a name cannot differ from its Kind.
#define VARIANT(name) Row{ProgramError::Kind::name, #name, {}}
constexpr std::array<Row, ProgramError::kind_count> kRows{{
    VARIANT(Custom),
    VARIANT(InvalidArgument),
    VARIANT(InvalidInstructionData),
    VARIANT(InvalidAccountData),
    VARIANT(AccountDataTooSmall),
    VARIANT(InsufficientFunds),
    VARIANT(IncorrectProgramId),
    VARIANT(MissingRequiredSignature),
    VARIANT(AccountAlreadyInitialized),
    VARIANT(UninitializedAccount),
    VARIANT(NotEnoughAccountKeys),
    VARIANT(AccountBorrowFailed),
    VARIANT(MaxSeedLengthExceeded),
    VARIANT(InvalidSeeds),
    VARIANT(BorshIoError),
    VARIANT(AccountNotRentExempt),
    VARIANT(UnsupportedSysvar),
    VARIANT(IllegalOwner),
    VARIANT(MaxAccountsDataAllocationsExceeded),
    VARIANT(InvalidRealloc),
    VARIANT(MaxInstructionTraceLengthExceeded),
    VARIANT(BuiltinProgramsMustConsumeComputeUnits),
    VARIANT(InvalidAccountOwner),
    VARIANT(ArithmeticOverflow),
    VARIANT(Immutable),
    VARIANT(IncorrectAuthority),
    VARIANT(ConfidentialTransfersDisabled),
}};
#undef VARIANT
// Lookups go by position, so a misplaced row would give a kind another variant's name.
static_assert(detail::rows_in_declaration_order(kRows));

constexpr auto kNames = detail::row_names(kRows);

}  // namespace

// The factories below use the private constructor, which has no such check because they supply the
// payload.
ProgramError::ProgramError(Kind kind) : kind_(kind) {
  if (kind == Custom || kind == BorshIoError) detail::abort_unit_without_payload("ProgramError", kind_name(kind));
}

ProgramError ProgramError::custom(std::uint32_t code) { return ProgramError(Custom, code, {}); }

ProgramError ProgramError::borsh_io_error(std::string text) { return ProgramError(BorshIoError, 0, std::move(text)); }

std::optional<std::uint32_t> ProgramError::custom_code() const {
  if (kind_ != Custom) return std::nullopt;
  return code_;
}

// The view points into text_, so it must not outlive this error or a change to it.
std::optional<std::string_view> ProgramError::borsh_io_text() const {
  if (kind_ != BorshIoError) return std::nullopt;
  return text_;
}

void ProgramError::append_debug(std::string& out) const {
  out += name();
  if (kind_ == Custom) {
    fmt::format_to(std::back_inserter(out), "({})", code_);
  } else if (kind_ == BorshIoError) {
    out += '(';
    append_debug_quoted(out, text_);
    out += ')';
  }
}

std::string ProgramError::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

std::span<const std::string_view> ProgramError::variant_names() { return kNames; }

// `kind` must be a declared enumerator, as it indexes the table unchecked.
std::string_view ProgramError::kind_name(Kind kind) { return kNames[static_cast<std::size_t>(kind)]; }

// The match is exact and case-sensitive: "InvalidAccountData" is found at position 3 and gives the
// Kind with value 3.
std::optional<ProgramError::Kind> ProgramError::kind_from_name(std::string_view name) {
  const auto it = std::find(kNames.begin(), kNames.end(), name);
  if (it == kNames.end()) return std::nullopt;
  return static_cast<Kind>(it - kNames.begin());
}

}  // namespace ledger
