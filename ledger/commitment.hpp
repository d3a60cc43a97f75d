#pragma once

// The small enumerations that the ledger's JSON-RPC interface spells as fixed words: the commitment
// a request reads at, the version tag of a confirmed transaction and the kind of a reward.

#include "platform/json/fwd.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace ledger {

// How final the data a node answers with must be.
enum class CommitmentLevel : std::uint8_t { Processed, Confirmed, Finalized };

// "processed", "confirmed", "finalized".
[[nodiscard]] std::string_view commitment_text(CommitmentLevel level) noexcept;

struct CommitmentConfig {
  CommitmentLevel commitment = CommitmentLevel::Finalized;

  friend bool operator==(const CommitmentConfig&, const CommitmentConfig&) = default;
};

// Writers. A level is its text; a config is {"commitment":"confirmed"} (in `storage` when given);
// an optional level of a request configuration (the preflight commitment) is null when absent.
[[nodiscard]] boost::json::value to_json(CommitmentLevel level);
[[nodiscard]] boost::json::value to_json(const CommitmentConfig& config);
[[nodiscard]] boost::json::value to_json(const CommitmentConfig& config, boost::json::storage_ptr storage);
[[nodiscard]] boost::json::value to_json(const std::optional<CommitmentLevel>& level);
// A configuration that holds an optional config flattened into itself gains the member
// "commitment" when one is present and nothing otherwise.
void add_flattened(boost::json::object& configuration, const std::optional<CommitmentConfig>& config);

// The `version` of a confirmed transaction: the tag "legacy" or a number 0 to 255.
struct TransactionVersion {
  enum class Kind : std::uint8_t { Legacy, Number };

  Kind kind = Kind::Legacy;
  std::uint8_t number = 0;  // the version of a `Number`

  static constexpr TransactionVersion legacy() noexcept { return {}; }
  static constexpr TransactionVersion numbered(std::uint8_t n) noexcept { return {Kind::Number, n}; }
  [[nodiscard]] constexpr bool is_legacy() const noexcept { return kind == Kind::Legacy; }

  friend bool operator==(const TransactionVersion&, const TransactionVersion&) = default;
};

// The `rewardType` of a reward; the JSON texts are the names exactly.
enum class RewardType : std::uint8_t { Fee, Rent, Staking, Voting };

}  // namespace ledger

// Readers, in the node's forms. `TransactionVersion` tries the text "legacy", then a u8, and fails
// with "data did not match any variant of untagged enum TransactionVersion". `RewardType` takes one
// of its four names ("unknown variant `staking`, expected one of `Fee`, `Rent`, `Staking`,
// `Voting`"); any other JSON type fails as "invalid type: {found}, expected variant identifier".
template <>
struct platform::json::Reader<ledger::TransactionVersion> {
  static Result<ledger::TransactionVersion> read(Node node);
};
template <>
struct platform::json::Reader<ledger::RewardType> {
  static Result<ledger::RewardType> read(Node node);
};
