#pragma once

// Readers of the message headers inside the node's transaction JSON. Each takes an object with its
// three keys (others skipped; missing keys reported in field order) or an array of the three counts:
//   "missing field `numReadonlySignedAccounts`"
//   "invalid length 2, expected struct MessageHeader with 3 elements"
//   "invalid value: integer `256`, expected u8"
//   "invalid type: null, expected struct MessageHeader"
// `MessageHeader` has the keys "numRequiredSignatures", "numReadonlySignedAccounts",
// "numReadonlyUnsignedAccounts" and 8-bit counts; `MessageHeaderLarge` has "numSignedAccounts"
// in place of the first and 16-bit counts.

#include "ledger/message.hpp"
#include "platform/json/fwd.hpp"

template <>
struct platform::json::Reader<ledger::MessageHeader> {
  static Result<ledger::MessageHeader> read(Node node);
};
template <>
struct platform::json::Reader<ledger::MessageHeaderLarge> {
  static Result<ledger::MessageHeaderLarge> read(Node node);
};
