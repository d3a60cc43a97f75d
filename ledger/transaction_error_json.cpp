/*
 * Reads a transaction error from a JSON node in two steps: the tag is matched against the variant
 * names, then the payload is read in the shape that variant needs. A failure in either step is
 * returned as the reader's error, and no transaction error is built.
 */
#include "ledger/transaction_error_json.hpp"

#include "platform/json/json.hpp"

namespace {

// The payload of the two record variants.
struct AccountIndex {
  std::uint8_t account_index = 0;
};

constexpr std::string_view kEnumName = "TransactionError";

}  // namespace

// This specialization must stand before the reader below, whose struct payload reads use it.
template <>
struct platform::json::Record<AccountIndex> {
  static constexpr std::string_view name = "AccountIndex";
  static constexpr auto fields = std::tuple{field("account_index", &AccountIndex::account_index)};
};

namespace platform::json {

Result<ledger::TransactionError> Reader<ledger::TransactionError>::read(Node node) {
  using ledger::TransactionError;
  auto tag = read_tag(node, TransactionError::variant_names());
  if (!tag) return std::unexpected(std::move(tag.error()));
  // The cast holds because variant_names() is in declaration order and the enumerators count up
  // from 0: index 8 is InstructionError.
  const auto kind = static_cast<TransactionError::Kind>(tag->index);
  switch (kind) {
    case TransactionError::InstructionError: {
      auto payload = read_tuple_payload<std::uint8_t, ledger::InstructionError>(*tag, kEnumName);
      if (!payload) return std::unexpected(std::move(payload.error()));
      return TransactionError::instruction_error(std::get<0>(*payload), std::move(std::get<1>(*payload)));
    }
    case TransactionError::DuplicateInstruction: {
      auto index = read_newtype_payload<std::uint8_t>(*tag);
      if (!index) return std::unexpected(std::move(index.error()));
      return TransactionError::duplicate_instruction(*index);
    }
    case TransactionError::InsufficientFundsForRent: {
      auto payload = read_struct_payload<AccountIndex>(*tag, kEnumName);
      if (!payload) return std::unexpected(std::move(payload.error()));
      return TransactionError::insufficient_funds_for_rent(payload->account_index);
    }
    case TransactionError::ProgramExecutionTemporarilyRestricted: {
      auto payload = read_struct_payload<AccountIndex>(*tag, kEnumName);
      if (!payload) return std::unexpected(std::move(payload.error()));
      return TransactionError::program_execution_temporarily_restricted(payload->account_index);
    }
    // Each kind the public constructor rejects needs its own case above; if one fell through to
    // here with a valid unit payload, building it would stop the process.
    default:
      if (auto unit = read_unit_payload(*tag); !unit) return std::unexpected(std::move(unit.error()));
      return TransactionError(kind);
  }
}

}  // namespace platform::json
