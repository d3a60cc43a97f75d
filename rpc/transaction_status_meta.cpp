/*
 * Appends the debug text of inner instructions, return data and its encoding to the caller's
 * string.
 */
#include "rpc/transaction_status_meta.hpp"

#include "rpc/debug_form.hpp"

namespace rpc {

void UiInnerInstructions::append_debug(std::string& out) const {
  debug::Struct(out, "UiInnerInstructions").field("index", index).field("instructions", instructions).finish();
}

// The enum has one value, so the argument goes unread.
void append_debug(std::string& out, UiReturnDataEncoding) { out += "Base64"; }

void UiTransactionReturnData::append_debug(std::string& out) const {
  debug::Struct(out, "UiTransactionReturnData").field("program_id", program_id).field("data", data).finish();
}

}  // namespace rpc
