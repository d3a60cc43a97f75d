/*
 * Renders the simulation outcome as struct-style debug text through one builder chain, so the
 * members appear in declaration order, under their C++ names and not the wire keys.
 */
#include "rpc/simulate_transaction_result.hpp"

#include "rpc/debug_form.hpp"

namespace rpc {

void RpcSimulateTransactionResult::append_debug(std::string& out) const {
  debug::Struct(out, "RpcSimulateTransactionResult")
      .field("err", err)
      .field("logs", logs)
      .field("accounts", accounts)
      .field("units_consumed", units_consumed)
      .field("return_data", return_data)
      .field("inner_instructions", inner_instructions)
      .field("replacement_blockhash", replacement_blockhash)
      .finish();
}

}  // namespace rpc
