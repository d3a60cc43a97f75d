/*
 * Converts small ledger enumerations to and from JSON. Writing a commitment looks its word up by
 * the enumerator's value; reading a reward type goes the other way, from the index of the matched
 * name to the enumerator. A transaction version is read by trying one form after the other on the
 * same node.
 */
#include "ledger/commitment.hpp"

#include "platform/json/json.hpp"

#include <array>

namespace ledger {
namespace {

// The order must match CommitmentLevel, whose value is the index, used without a range check.
constexpr std::array<std::string_view, 3> kCommitmentTexts = {"processed", "confirmed", "finalized"};
// The order must match RewardType: "Staking" is index 2, which the reader casts straight to the
// enumerator.
constexpr std::array<std::string_view, 4> kRewardTypeNames = {"Fee", "Rent", "Staking", "Voting"};

}  // namespace

std::string_view commitment_text(CommitmentLevel level) noexcept {
  return kCommitmentTexts[static_cast<std::size_t>(level)];
}

boost::json::value to_json(CommitmentLevel level) { return boost::json::value(commitment_text(level)); }

boost::json::value to_json(const CommitmentConfig& config) { return to_json(config, boost::json::storage_ptr()); }

boost::json::value to_json(const CommitmentConfig& config, boost::json::storage_ptr storage) {
  return boost::json::object({{"commitment", commitment_text(config.commitment)}}, std::move(storage));
}

boost::json::value to_json(const std::optional<CommitmentLevel>& level) {
  return level ? to_json(*level) : boost::json::value(nullptr);
}

void add_flattened(boost::json::object& configuration, const std::optional<CommitmentConfig>& config) {
  // An absent config leaves the object as it is; a present one replaces a "commitment" already
  // there.
  if (config) configuration["commitment"] = commitment_text(config->commitment);
}

}  // namespace ledger

namespace platform::json {

Result<ledger::TransactionVersion> Reader<ledger::TransactionVersion>::read(Node node) {
  // An untagged choice: the tag, then the number, each tried on the buffered copy.
  const Node copy = node.as_buffered();
  if (const auto* text = copy.value().if_string(); text != nullptr && *text == "legacy") {
    return ledger::TransactionVersion::legacy();
  }
  // The number's own error is dropped, so a failure of both forms is reported as one.
  if (auto number = json::read<std::uint8_t>(copy)) return ledger::TransactionVersion::numbered(*number);
  return std::unexpected(no_variant_matched("TransactionVersion"));
}

Result<ledger::RewardType> Reader<ledger::RewardType>::read(Node node) {
  auto index = read_identifier(node, ledger::kRewardTypeNames, false);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ledger::RewardType>(*index);
}

}  // namespace platform::json
