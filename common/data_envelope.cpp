/*
 * Maps the JSON form of a decoded ledger instruction onto DataEnvelope and gives the names of its
 * instruction kinds. The specialisations of the platform's JSON templates nest: read_data_envelope
 * starts at the envelope's record, whose instructions field goes through the Bridge or Minter
 * choice to the enumeration below it. The name arrays are indexed by enum value, so the enums in
 * the header, these arrays and the variant table have to change together.
 */
#include "common/data_envelope.hpp"

#include "platform/json/json.hpp"

#include <array>
#include <tuple>

namespace common {
namespace {

using Kind = DataBridgeInstructions::Kind;

// For a variant written with a value, such as {"Deposit": 7}: the lambda keeps the kind and puts
// the 7 in number.
constexpr auto number_variant(std::string_view name, Kind kind) {
  return platform::json::newtype_variant<std::uint64_t>(
      name, [kind](std::uint64_t number) { return DataBridgeInstructions{kind, number}; });
}
// For a variant without a value; number stays empty, which keeps it in step with carries_number.
constexpr auto plain_variant(std::string_view name, Kind kind) {
  return platform::json::unit_variant(name, DataBridgeInstructions{kind, std::nullopt});
}

// Position is the enum value: index 3 is "Deposit" because Kind::Deposit is 3. A name out of place
// would make variant_name report the wrong instruction.
constexpr std::array<std::string_view, 10> bridge_names = {
    "RequestSwap",        "CompleteSwap",      "ClaimFailedRequest", "Deposit",           "UpdateDepositRequest",
    "RequestWithdrawal",  "CompleteWithdrawal", "UpdateChainConfig", "UpdateChainStatus", "ResetChainConfig",
};
// Serves both directions, reading in the Reader below and naming in variant_name, so its order
// must follow DataMinterInstructions.
constexpr std::array<std::string_view, 7> minter_names = {
    "AddChainMetadata",     "InitMint", "Mint", "UpdateWhitelistedDepositMint", "WhitelistDepositMint",
    "CreateUnifiedMintMap", "AccountBurnedAmount",
};

}  // namespace
}  // namespace common

template <>
struct platform::json::Enum<common::DataBridgeInstructions> {
  // Whether a kind is built with number_variant or plain_variant decides if its JSON needs a
  // value. The same split is written out again in carries_number, and a new kind has to be added
  // to both.
  static constexpr std::string_view name = "DataBridgeInstructions";
  static constexpr auto variants = std::tuple{
      common::number_variant("RequestSwap", common::Kind::RequestSwap),
      common::number_variant("CompleteSwap", common::Kind::CompleteSwap),
      common::plain_variant("ClaimFailedRequest", common::Kind::ClaimFailedRequest),
      common::number_variant("Deposit", common::Kind::Deposit),
      common::number_variant("UpdateDepositRequest", common::Kind::UpdateDepositRequest),
      common::number_variant("RequestWithdrawal", common::Kind::RequestWithdrawal),
      common::number_variant("CompleteWithdrawal", common::Kind::CompleteWithdrawal),
      common::plain_variant("UpdateChainConfig", common::Kind::UpdateChainConfig),
      common::plain_variant("UpdateChainStatus", common::Kind::UpdateChainStatus),
      common::plain_variant("ResetChainConfig", common::Kind::ResetChainConfig),
  };
};

// All minter kinds are bare names, so a list of names is enough here and no table of variants is
// needed.
template <>
struct platform::json::Reader<common::DataMinterInstructions> {
  static Result<common::DataMinterInstructions> read(Node node) {
    return read_unit_enum<common::DataMinterInstructions>(node, common::minter_names);
  }
};

template <>
struct platform::json::Enum<common::DataInstructions> {
  static constexpr std::string_view name = "DataInstructions";
  static constexpr auto variants = std::tuple{
      newtype_variant<common::DataBridgeInstructions>(
          "Bridge", [](common::DataBridgeInstructions b) { return common::DataInstructions{b}; }),
      newtype_variant<common::DataMinterInstructions>(
          "Minter", [](common::DataMinterInstructions m) { return common::DataInstructions{m}; }),
  };
};

template <>
struct platform::json::Record<common::DataEnvelope> {
  static constexpr std::string_view name = "DataEnvelope";
  // The order matters as well as the keys, since an envelope written as an array is matched to
  // these fields by position.
  static constexpr auto fields = std::tuple{
      field("accounts", &common::DataEnvelope::accounts),
      field("quorix_tx_id", &common::DataEnvelope::quorix_tx_id),
      field("instructions", &common::DataEnvelope::instructions),
      field("program_id", &common::DataEnvelope::program_id),
      field("ix_data", &common::DataEnvelope::ix_data),
  };
};

namespace common {

bool carries_number(DataBridgeInstructions::Kind kind) noexcept {
  switch (kind) {
    case Kind::ClaimFailedRequest:
    case Kind::UpdateChainConfig:
    case Kind::UpdateChainStatus:
    case Kind::ResetChainConfig:
      return false;
    // Kinds not listed above count as carrying a number, so a new kind without one needs its own
    // case here.
    default:
      return true;
  }
}

bool DataInstructions::is_bridge_deposit() const noexcept {
  // get_if yields null when the variant holds a minter instruction, which makes the answer false
  // instead of throwing.
  const auto* bridge = std::get_if<DataBridgeInstructions>(&value);
  return bridge != nullptr && bridge->kind == Kind::Deposit;
}

std::string_view variant_name(DataBridgeInstructions::Kind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  // A value cast from outside the enum's range gives an empty name instead of reading past the
  // array.
  return i < bridge_names.size() ? bridge_names[i] : std::string_view();
}

std::string_view variant_name(DataMinterInstructions kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < minter_names.size() ? minter_names[i] : std::string_view();
}

platform::json::Result<DataEnvelope> read_data_envelope(const boost::json::value& attributes) {
  // Read as a value already: a key written twice has kept its last value and is no error here.
  return platform::json::read<DataEnvelope>(platform::json::Node(attributes));
}

}  // namespace common
