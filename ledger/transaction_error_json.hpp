#pragma once

// Reading a TransactionError from the node's JSON: externally tagged, "BlockhashNotFound",
// {"InstructionError": [0, {"Custom": 6001}]}, {"DuplicateInstruction": 1},
// {"InsufficientFundsForRent": {"account_index": 2}}. The node's way of reading decides what is
// tolerated: a transaction's status meta is read from the buffered copy (`Mode::buffered`), which
// also takes {"Name": {}} for a variant without data and [2] for a record variant's payload; a
// simulation result is read directly (`Mode::direct`) and takes neither. The inner
// InstructionError is read the same way.

#include "ledger/instruction_error_json.hpp"
#include "ledger/transaction_error.hpp"
#include "platform/json/fwd.hpp"

template <>
struct platform::json::Reader<ledger::TransactionError> {
  static Result<ledger::TransactionError> read(Node node);
};
