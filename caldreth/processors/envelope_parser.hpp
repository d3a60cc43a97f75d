#pragma once

// The reader of consumed message bodies: only the ledger program indexer's events carry deposits.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/data_envelope.hpp"

namespace caldreth {

// The span id and the envelope of a program-indexer event; nothing for any other text: a body that
// is not exactly one event (whitespace around it allowed), another publishing source, absent or
// null attributes, or attributes that are no envelope. Logs nothing and keeps no state. (Also
// declared with the deposit road, whose caller uses both.)
std::optional<std::pair<std::string, common::DataEnvelope>> parse_quorix_program_indexer_envelope(
    std::string_view body);

}  // namespace caldreth
