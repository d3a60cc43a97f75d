/*
 * Keeps the name and message of each transaction error in one table and derives the display text,
 * the debug text and the name lookups from it. The numeric value of a kind is its row number, so
 * the table must follow the enum. Four kinds carry an index, and one of these also an inner error;
 * two predicates say which, and the constructor, the accessors and the formatters rely on them.
 * Such kinds are built by the factories, which go through the private constructor.
 */
#include "ledger/transaction_error.hpp"

#include <algorithm>

namespace ledger {
namespace {

using Row = detail::VariantRow<TransactionError::Kind>;

// The name is written once and also turned into a string, so an enumerator and its text name
// cannot differ.
#define VARIANT(name, text) Row{TransactionError::Kind::name, #name, text}
// A {} in a text is filled by append_display in order, so the number of placeholders must match
// the data the kind carries.
constexpr std::array<Row, TransactionError::kind_count> kRows{{
    VARIANT(AccountInUse, "Account in use"),
    VARIANT(AccountLoadedTwice, "Account loaded twice"),
    VARIANT(AccountNotFound, "Attempt to debit an account but found no record of a prior credit."),
    VARIANT(ProgramAccountNotFound, "Attempt to load a program that does not exist"),
    VARIANT(InsufficientFundsForFee, "Insufficient funds for fee"),
    VARIANT(InvalidAccountForFee, "This account may not be used to pay transaction fees"),
    VARIANT(AlreadyProcessed, "This transaction has already been processed"),
    VARIANT(BlockhashNotFound, "Blockhash not found"),
    VARIANT(InstructionError, "Error processing Instruction {}: {}"),
    VARIANT(CallChainTooDeep, "Loader call chain is too deep"),
    VARIANT(MissingSignatureForFee, "Transaction requires a fee but has no signature present"),
    VARIANT(InvalidAccountIndex, "Transaction contains an invalid account reference"),
    VARIANT(SignatureFailure, "Transaction did not pass signature verification"),
    VARIANT(InvalidProgramForExecution, "This program may not be used for executing instructions"),
    VARIANT(SanitizeFailure, "Transaction failed to sanitize accounts offsets correctly"),
    VARIANT(ClusterMaintenance, "Transactions are currently disabled due to cluster maintenance"),
    VARIANT(AccountBorrowOutstanding, "Transaction processing left an account with an outstanding borrowed reference"),
    VARIANT(WouldExceedMaxBlockCostLimit, "Transaction would exceed max Block Cost Limit"),
    VARIANT(UnsupportedVersion, "Transaction version is unsupported"),
    VARIANT(InvalidWritableAccount, "Transaction loads a writable account that cannot be written"),
    VARIANT(WouldExceedMaxAccountCostLimit, "Transaction would exceed max account limit within the block"),
    VARIANT(WouldExceedAccountDataBlockLimit, "Transaction would exceed account data limit within the block"),
    VARIANT(TooManyAccountLocks, "Transaction locked too many accounts"),
    VARIANT(InvalidRentPayingAccount, "Transaction leaves an account with a lower balance than rent-exempt minimum"),
    VARIANT(WouldExceedMaxVoteCostLimit, "Transaction would exceed max Vote Cost Limit"),
    VARIANT(WouldExceedAccountDataTotalLimit, "Transaction would exceed total account data limit"),
    VARIANT(DuplicateInstruction, "Transaction contains a duplicate instruction ({}) that is not allowed"),
    VARIANT(InsufficientFundsForRent, "Transaction results in an account ({}) with insufficient funds for rent"),
    VARIANT(MaxLoadedAccountsDataSizeExceeded, "Transaction exceeded max loaded accounts data size cap"),
    VARIANT(InvalidLoadedAccountsDataSizeLimit, "LoadedAccountsDataSizeLimit set for transaction must be greater than 0."),
    VARIANT(ResanitizationNeeded, "ResanitizationNeeded"),
    VARIANT(ProgramExecutionTemporarilyRestricted, "Execution of the program referenced by account at index {} is temporarily restricted."),
    VARIANT(UnbalancedTransaction, "Sum of account balances before and after transaction do not match"),
    VARIANT(ProgramCacheHitMaxLimit, "Program cache hit max limit"),
    VARIANT(InvalidOpenIdSignature, "Invalid OpenID signature"),
    VARIANT(InvalidOpenIdZKSignature, "Invalid OpenID ZK signature"),
    VARIANT(SessionKeyExpired, "Signature session expired"),
    VARIANT(UnsupportedProgramUpdateInBatchedTransaction, "Transaction either changed program or allocated more data which is not allowed in batched transaction"),
}};
#undef VARIANT
// A row out of place would give a kind another kind's name and message, since lookups go by
// position alone.
static_assert(detail::rows_in_declaration_order(kRows));

constexpr auto kNames = detail::row_names(kRows);

// A new kind with an index must be added to one of these two predicates. Otherwise the public
// constructor would accept it without data and its accessor would return nothing.
bool carries_instruction_index(TransactionError::Kind kind) {
  return kind == TransactionError::InstructionError || kind == TransactionError::DuplicateInstruction;
}

bool carries_account_index(TransactionError::Kind kind) {
  return kind == TransactionError::InsufficientFundsForRent ||
         kind == TransactionError::ProgramExecutionTemporarilyRestricted;
}

}  // namespace

// The conversion from a kind is implicit, so a kind that needs data could slip in with index 0 as
// if that were real. The factories avoid this check by calling the three-argument constructor.
TransactionError::TransactionError(Kind kind) : kind_(kind) {
  if (carries_instruction_index(kind) || carries_account_index(kind)) {
    detail::abort_unit_without_payload("TransactionError", kind_name(kind));
  }
}

// Inside the class the bare name InstructionError is the enumerator, so the error type has to be
// written with its namespace.
TransactionError TransactionError::instruction_error(std::uint8_t instruction_index, ledger::InstructionError error) {
  return TransactionError(InstructionError, instruction_index, std::move(error));
}

// GenericError is only a filler for the unused inner error. Equality compares that member too, so
// the filler must be the same value wherever a kind has no inner error.
TransactionError TransactionError::duplicate_instruction(std::uint8_t instruction_index) {
  return TransactionError(DuplicateInstruction, instruction_index, ledger::InstructionError::GenericError);
}

TransactionError TransactionError::insufficient_funds_for_rent(std::uint8_t account_index) {
  return TransactionError(InsufficientFundsForRent, account_index, ledger::InstructionError::GenericError);
}

TransactionError TransactionError::program_execution_temporarily_restricted(std::uint8_t account_index) {
  return TransactionError(ProgramExecutionTemporarilyRestricted, account_index, ledger::InstructionError::GenericError);
}

// Both accessors read the same stored byte, and the kind decides what it means: for
// insufficient_funds_for_rent(2) this returns nothing and account_index() returns 2.
std::optional<std::uint8_t> TransactionError::instruction_index() const {
  if (!carries_instruction_index(kind_)) return std::nullopt;
  return index_;
}

std::optional<std::uint8_t> TransactionError::account_index() const {
  if (!carries_account_index(kind_)) return std::nullopt;
  return index_;
}

const ledger::InstructionError* TransactionError::inner() const {
  // The pointer leads into this object, so it must not be used after the object is destroyed.
  return kind_ == InstructionError ? &inner_ : nullptr;
}

void TransactionError::append_display(std::string& out) const {
  const auto text = kRows[static_cast<std::size_t>(kind_)].text;
  if (kind_ == InstructionError) {
    // The order of the values matters: the first placeholder takes the index, the second the inner
    // error's message.
    detail::append_filled(out, text, {fmt::format("{}", index_), inner_.display()});
  } else if (carries_instruction_index(kind_) || carries_account_index(kind_)) {
    // For duplicate_instruction(1) the result is "Transaction contains a duplicate instruction (1)
    // that is not allowed".
    detail::append_filled(out, text, {fmt::format("{}", index_)});
  } else {
    out += text;
  }
}

// Appends the bare name, then a suffix in the shape of the data: parentheses for the instruction
// kinds, a named field in braces for the account kinds, and nothing for the rest.
void TransactionError::append_debug(std::string& out) const {
  out += name();
  if (kind_ == InstructionError) {
    fmt::format_to(std::back_inserter(out), "({}, ", index_);
    // The inner error is written in its debug form, where append_display uses its display form.
    inner_.append_debug(out);
    out += ')';
  } else if (kind_ == DuplicateInstruction) {
    fmt::format_to(std::back_inserter(out), "({})", index_);
  } else if (carries_account_index(kind_)) {
    // Doubled braces are fmt's escape for literal ones, so index 2 gives " { account_index: 2 }".
    fmt::format_to(std::back_inserter(out), " {{ account_index: {} }}", index_);
  }
}

std::string TransactionError::display() const {
  std::string out;
  append_display(out);
  return out;
}

std::string TransactionError::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

platform::Error TransactionError::to_error() const { return platform::Error::typed(*this, display()); }

std::span<const std::string_view> TransactionError::variant_names() { return kNames; }

// The kind must be a declared enumerator; a number of 38 or more cast to Kind would index past the
// table.
std::string_view TransactionError::kind_name(Kind kind) { return kNames[static_cast<std::size_t>(kind)]; }

// The match is exact and case-sensitive, and the position found is the kind: "BlockhashNotFound"
// is at 7, the value of its enumerator.
std::optional<TransactionError::Kind> TransactionError::kind_from_name(std::string_view name) {
  const auto it = std::find(kNames.begin(), kNames.end(), name);
  if (it == kNames.end()) return std::nullopt;
  return static_cast<Kind>(it - kNames.begin());
}

}  // namespace ledger
