/*
 * Checks the JSON forms of commitment levels, transaction versions and reward types. Commitments
 * are tested in the writing direction, alone, as an optional and merged into a request object.
 * Versions and reward types are tested in the reading direction through one helper that parses a
 * text and reads it in a chosen mode. Error messages are compared in full, so their wording is
 * part of what is fixed here.
 */
#include "ledger/commitment.hpp"

#include "platform/json/parse.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace ledger {
namespace {

namespace pj = platform::json;

// Reads in direct mode unless told otherwise; the calls that pass buffered mode check that a valid
// value gives the same result there.
template <class T>
pj::Result<T> read_text(std::string_view text, pj::Mode mode = pj::Mode::direct) {
  const auto v = pj::parse(text);
  EXPECT_TRUE(v) << text;
  return pj::read<T>(*v, mode);
}

TEST(Commitment, WrittenAsLowerCaseWords) {
  EXPECT_EQ(boost::json::serialize(to_json(CommitmentConfig{CommitmentLevel::Confirmed})), R"({"commitment":"confirmed"})");
  EXPECT_EQ(boost::json::serialize(to_json(CommitmentLevel::Processed)), R"("processed")");
  EXPECT_EQ(boost::json::serialize(to_json(CommitmentLevel::Finalized)), R"("finalized")");
  // An empty optional written as a value becomes null. Merged into an object by add_flattened, as
  // below, it adds no member at all.
  EXPECT_EQ(boost::json::serialize(to_json(std::optional<CommitmentLevel>())), "null");
  EXPECT_EQ(boost::json::serialize(to_json(std::optional(CommitmentLevel::Processed))), R"("processed")");

  boost::json::object with{{"encoding", "base64"}};
  add_flattened(with, CommitmentConfig{CommitmentLevel::Finalized});
  // Added after the merge to show that the commitment takes its place in insertion order, between
  // its neighbours.
  with["minContextSlot"] = nullptr;
  EXPECT_EQ(boost::json::serialize(with), R"({"encoding":"base64","commitment":"finalized","minContextSlot":null})");
  boost::json::object without{{"encoding", "base64"}};
  add_flattened(without, std::nullopt);
  EXPECT_EQ(boost::json::serialize(without), R"({"encoding":"base64"})");
}

TEST(TransactionVersionJson, TagOrNumber) {
  EXPECT_EQ(read_text<TransactionVersion>(R"("legacy")"), TransactionVersion::legacy());
  EXPECT_EQ(read_text<TransactionVersion>("0"), TransactionVersion::numbered(0));
  EXPECT_EQ(read_text<TransactionVersion>("255"), TransactionVersion::numbered(255));
  EXPECT_EQ(read_text<TransactionVersion>("255", pj::Mode::buffered), TransactionVersion::numbered(255));
  // 256 and -1 lie just outside the one-byte range. The tag is case-sensitive, and a number in
  // quotes is not a number. All of them give the same message, which does not say which form came
  // closest.
  for (const auto* text : {"256", "-1", "1.5", R"("Legacy")", R"("0")", "null", R"({"legacy":null})", "[0]"}) {
    const auto r = read_text<TransactionVersion>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "data did not match any variant of untagged enum TransactionVersion") << text;
  }
}

TEST(RewardTypeJson, NamesExactly) {
  EXPECT_EQ(read_text<RewardType>(R"("Fee")"), RewardType::Fee);
  EXPECT_EQ(read_text<RewardType>(R"("Rent")"), RewardType::Rent);
  EXPECT_EQ(read_text<RewardType>(R"("Staking")"), RewardType::Staking);
  EXPECT_EQ(read_text<RewardType>(R"("Voting")", pj::Mode::buffered), RewardType::Voting);
  struct Case {
    const char* text;
    const char* message;
  };
  // Names match exactly, without case folding or trimming. A value of the wrong JSON type gets a
  // different message from an unknown name.
  const Case cases[] = {
      {R"("staking")", "unknown variant `staking`, expected one of `Fee`, `Rent`, `Staking`, `Voting`"},
      {R"(" Fee")", "unknown variant ` Fee`, expected one of `Fee`, `Rent`, `Staking`, `Voting`"},
      {"1", "invalid type: integer `1`, expected variant identifier"},
      {"null", "invalid type: null, expected variant identifier"},
      {R"({"Fee":null})", "invalid type: map, expected variant identifier"},
  };
  for (const auto& c : cases) {
    const auto r = read_text<RewardType>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace ledger
