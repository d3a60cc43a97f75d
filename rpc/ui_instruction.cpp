/*
 * Writes the debug text of the instruction forms. The records print their fields under the C++
 * member names, not the JSON keys, while the two variant wrappers add the name of the alternative
 * they hold around that record's text.
 */
#include "rpc/ui_instruction.hpp"

#include "rpc/debug_form.hpp"

namespace rpc {

void UiCompiledInstruction::append_debug(std::string& out) const {
  debug::Struct(out, "UiCompiledInstruction")
      .field("program_id_index", program_id_index)
      .field("accounts", accounts)
      .field("data", data)
      .field("stack_height", stack_height)
      .finish();
}

void ParsedInstruction::append_debug(std::string& out) const {
  debug::Struct(out, "ParsedInstruction")
      .field("program", program)
      .field("program_id", program_id)
      .field("parsed", parsed)
      .field("stack_height", stack_height)
      .finish();
}

void UiPartiallyDecodedInstruction::append_debug(std::string& out) const {
  debug::Struct(out, "UiPartiallyDecodedInstruction")
      .field("program_id", program_id)
      .field("accounts", accounts)
      .field("data", data)
      .field("stack_height", stack_height)
      .finish();
}

void UiParsedInstruction::append_debug(std::string& out) const {
  if (const auto* parsed = std::get_if<ParsedInstruction>(&value)) {
    debug::append_tuple(out, "Parsed", *parsed);
  } else {
    debug::append_tuple(out, "PartiallyDecoded", std::get<UiPartiallyDecodedInstruction>(value));
  }
}

// The wrappers nest, so a partially decoded instruction reads
// `Parsed(PartiallyDecoded(UiPartiallyDecodedInstruction { ... }))`: the outer name comes from
// here, the inner one from `UiParsedInstruction::append_debug`.
void UiInstruction::append_debug(std::string& out) const {
  if (const auto* compiled = std::get_if<UiCompiledInstruction>(&value)) {
    debug::append_tuple(out, "Compiled", *compiled);
  } else {
    debug::append_tuple(out, "Parsed", std::get<UiParsedInstruction>(value));
  }
}

}  // namespace rpc
