#pragma once

// Reading an InstructionError from the node's JSON: externally tagged, "InvalidAccountData",
// {"Custom": 6001} or {"BorshIoError": "text"}. A variant without data may also be
// {"Name": null}, and read from the buffered copy (a transaction's status meta) {"Name": {}}.

#include "ledger/instruction_error.hpp"
#include "platform/json/fwd.hpp"

template <>
struct platform::json::Reader<ledger::InstructionError> {
  static Result<ledger::InstructionError> read(Node node);
};
