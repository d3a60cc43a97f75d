/*
 * Turns one JSON node into an InstructionError: the tag is matched against the variant names
 * first, then the payload is read in the form that variant calls for, and the first error met is
 * passed on to the caller.
 */
#include "ledger/instruction_error_json.hpp"

#include "platform/json/json.hpp"

namespace platform::json {

Result<ledger::InstructionError> Reader<ledger::InstructionError>::read(Node node) {
  using ledger::InstructionError;
  auto tag = read_tag(node, InstructionError::variant_names());
  if (!tag) return std::unexpected(std::move(tag.error()));
  // The cast relies on variant_names() listing the names in the order of the Kind values.
  const auto kind = static_cast<InstructionError::Kind>(tag->index);
  switch (kind) {
    case InstructionError::Custom: {
      auto code = read_newtype_payload<std::uint32_t>(*tag);
      if (!code) return std::unexpected(std::move(code.error()));
      return InstructionError::custom(*code);
    }
    case InstructionError::BorshIoError: {
      auto text = read_newtype_payload<std::string>(*tag);
      if (!text) return std::unexpected(std::move(text.error()));
      return InstructionError::borsh_io_error(std::move(*text));
    }
    default:
      if (auto unit = read_unit_payload(*tag); !unit) return std::unexpected(std::move(unit.error()));
      return InstructionError(kind);
  }
}

}  // namespace platform::json
