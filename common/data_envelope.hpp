#pragma once

#include "platform/json/fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace common {

// The bridge program's instruction kinds. Six carry a number that the indexer attaches and this
// service never interprets.
struct DataBridgeInstructions {
  enum class Kind : std::uint8_t {
    RequestSwap = 0,
    CompleteSwap = 1,
    ClaimFailedRequest = 2,
    Deposit = 3,
    UpdateDepositRequest = 4,
    RequestWithdrawal = 5,
    CompleteWithdrawal = 6,
    UpdateChainConfig = 7,
    UpdateChainStatus = 8,
    ResetChainConfig = 9,
  };

  Kind kind = Kind::RequestSwap;
  // Present exactly for the kinds that carry a number.
  std::optional<std::uint64_t> number;

  bool operator==(const DataBridgeInstructions&) const = default;
};

// Whether the kind carries a number.
bool carries_number(DataBridgeInstructions::Kind kind) noexcept;

// The mint program's instruction kinds; none carries anything.
enum class DataMinterInstructions : std::uint8_t {
  AddChainMetadata = 0,
  InitMint = 1,
  Mint = 2,
  UpdateWhitelistedDepositMint = 3,
  WhitelistDepositMint = 4,
  CreateUnifiedMintMap = 5,
  AccountBurnedAmount = 6,
};

// Which program, and which of its instructions.
struct DataInstructions {
  std::variant<DataBridgeInstructions, DataMinterInstructions> value;

  // The bridge's Deposit, whatever its number: the only instruction the deposit road acts on.
  bool is_bridge_deposit() const noexcept;

  bool operator==(const DataInstructions&) const = default;
};

// The variant names, exactly as the JSON writes them ("Deposit", "Mint", ...).
std::string_view variant_name(DataBridgeInstructions::Kind kind) noexcept;
std::string_view variant_name(DataMinterInstructions kind) noexcept;

// One instruction of a ledger transaction as the program indexer decoded it. The texts are carried
// unchanged (not checked as base58).
struct DataEnvelope {
  std::vector<std::string> accounts;  // in instruction order
  std::string quorix_tx_id;           // signature of the transaction
  DataInstructions instructions;
  std::string program_id;
  std::vector<std::uint8_t> ix_data;

  bool operator==(const DataEnvelope&) const = default;
};

// Reads an event's `attributes` value: an object by key (all five required, other keys ignored)
// or an array of the five values in order. Instruction enumerations are externally tagged:
// {"Bridge": {"Deposit": 0}}, {"Minter": "Mint"}.
platform::json::Result<DataEnvelope> read_data_envelope(const boost::json::value& attributes);

}  // namespace common
