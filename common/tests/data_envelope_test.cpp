/*
 * Pins down which JSON values read_data_envelope accepts, what it makes of them and how it words a
 * refusal. Texts go through read(), which parses them strictly before the envelope reader sees
 * them. The instruction and byte list tests use envelope() to put one value into an otherwise
 * valid object, so that this value decides the outcome; the shape tests spell out the whole text.
 * In the tables, an empty error text asks just for a refusal, whatever its message.
 */
#include "common/data_envelope.hpp"

#include "platform/json/parse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

using Kind = DataBridgeInstructions::Kind;

// The attributes as the event reader hands them on: taken from the strictly parsed message.
platform::json::Result<DataEnvelope> read(std::string_view json) {
  // The parse result is unwrapped unchecked, so each text must be well-formed JSON; these tests
  // are about shape, not syntax. The parsed document is a temporary that ends with this statement,
  // so the returned envelope must not refer into it.
  return read_data_envelope(platform::json::parse_strict(json).value().root());
}

// An envelope object with `instructions` and `ix_data` as given.
std::string envelope(std::string_view instructions, std::string_view ix_data = "[4, 17]") {
  // Both arguments are pasted in as raw JSON, so a string value must bring its own quotes, as in
  // R"("Bridge")".
  return std::string(R"({"accounts": ["a", "b"], "quorix_tx_id": "tx", "instructions": )") + std::string(instructions) +
         R"(, "program_id": "p", "ix_data": )" + std::string(ix_data) + "}";
}

TEST(DataEnvelope, InstructionForms) {
  struct Case {
    std::string instructions;
    DataInstructions expected;
  };
  // Variants with a number are written as an object holding it. Variants without one may be a bare
  // name or an object with null, and both spellings must give the same value. 18446744073709551615
  // is the largest number accepted; the rejection table below holds the next one up.
  const Case cases[] = {
      {R"({"Bridge": {"Deposit": 0}})", {DataBridgeInstructions{Kind::Deposit, 0}}},
      {R"({"Bridge": {"Deposit": 18446744073709551615}})", {DataBridgeInstructions{Kind::Deposit, UINT64_MAX}}},
      {R"({"Bridge": {"RequestSwap": 1}})", {DataBridgeInstructions{Kind::RequestSwap, 1}}},
      {R"({"Bridge": {"CompleteSwap": 2}})", {DataBridgeInstructions{Kind::CompleteSwap, 2}}},
      {R"({"Bridge": {"UpdateDepositRequest": 4}})", {DataBridgeInstructions{Kind::UpdateDepositRequest, 4}}},
      {R"({"Bridge": {"RequestWithdrawal": 5}})", {DataBridgeInstructions{Kind::RequestWithdrawal, 5}}},
      {R"({"Bridge": {"CompleteWithdrawal": 6}})", {DataBridgeInstructions{Kind::CompleteWithdrawal, 6}}},
      {R"({"Bridge": "ClaimFailedRequest"})", {DataBridgeInstructions{Kind::ClaimFailedRequest, std::nullopt}}},
      {R"({"Bridge": {"ClaimFailedRequest": null}})", {DataBridgeInstructions{Kind::ClaimFailedRequest, std::nullopt}}},
      {R"({"Bridge": "UpdateChainConfig"})", {DataBridgeInstructions{Kind::UpdateChainConfig, std::nullopt}}},
      {R"({"Bridge": "UpdateChainStatus"})", {DataBridgeInstructions{Kind::UpdateChainStatus, std::nullopt}}},
      {R"({"Bridge": {"ResetChainConfig": null}})", {DataBridgeInstructions{Kind::ResetChainConfig, std::nullopt}}},
      {R"({"Minter": "Mint"})", {DataMinterInstructions::Mint}},
      {R"({"Minter": {"Mint": null}})", {DataMinterInstructions::Mint}},
      {R"({"Minter": "AddChainMetadata"})", {DataMinterInstructions::AddChainMetadata}},
      {R"({"Minter": "AccountBurnedAmount"})", {DataMinterInstructions::AccountBurnedAmount}},
      {R"({"Minter": "UpdateWhitelistedDepositMint"})", {DataMinterInstructions::UpdateWhitelistedDepositMint}},
  };
  for (const auto& c : cases) {
    const auto e = read(envelope(c.instructions));
    ASSERT_TRUE(e) << c.instructions << ": " << e.error().message();
    EXPECT_EQ(e->instructions, c.expected) << c.instructions;
    // The closing quote belongs to the search text: it matches "Deposit" but neither
    // "UpdateDepositRequest" nor "UpdateWhitelistedDepositMint", where other letters follow.
    EXPECT_EQ(e->instructions.is_bridge_deposit(), c.instructions.find("Deposit\"") != std::string::npos)
        << c.instructions;
  }
}

TEST(DataEnvelope, RejectedInstructions) {
  struct Case {
    std::string instructions;
    std::string error;  // empty: any message
  };
  // The single-key rule holds at both levels, so an empty object or a second key is refused
  // outside and inside "Bridge". Names are case-sensitive and belong to their own group: "Mint" is
  // unknown under "Bridge". A number must be written as a plain unsigned integer, so 1.0 fails
  // although it is whole, and -0 fails because it is read as the floating point -0.0. A variant
  // without a number takes null and nothing else, not even 0, false or an empty object.
  const Case cases[] = {
      {R"({"Bridge": "Deposit"})", "invalid type: unit variant, expected newtype variant"},
      {R"("Bridge")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Bridge": {"Deposit": null}})", "invalid type: null, expected u64"},
      {R"({"Bridge": {"Deposit": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"Bridge": {"Deposit": -0}})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"Bridge": {"Deposit": 1.0}})", ""},
      {R"({"Bridge": {"Deposit": "0"}})", ""},
      {R"({"Bridge": {"Deposit": 18446744073709551616}})", ""},
      {R"({"Bridge": {"Deposit": 7}, "Minter": "Mint"})", "invalid value: map, expected map with a single key"},
      {R"({"Bridge": {"Deposit": 7, "RequestSwap": 1}})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Bridge": {}})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(["Bridge"])", "invalid type: sequence, expected string or map"},
      {R"({"Bridge": 3})", "invalid type: integer `3`, expected string or map"},
      {R"({"bridge": {"Deposit": 0}})", ""},
      {R"({"Bridge": {"deposit": 0}})", ""},
      {R"({"Bridge": {"Mint": null}})", ""},
      {R"({"Minter": {"Deposit": 0}})", ""},
      {R"({"Bridge": {"ClaimFailedRequest": 0}})", ""},
      {R"({"Minter": {"Mint": {}}})", ""},
      {R"({"Minter": {"Mint": false}})", ""},
  };
  for (const auto& c : cases) {
    const auto e = read(envelope(c.instructions));
    ASSERT_FALSE(e) << c.instructions;
    if (!c.error.empty()) {
      EXPECT_EQ(e.error().message(), c.error) << c.instructions;
    }
  }
}

TEST(DataEnvelope, InstructionData) {
  // An empty list is valid instruction data, unlike null or a missing member.
  EXPECT_EQ(read(envelope(R"({"Minter": "Mint"})", "[]"))->ix_data, std::vector<std::uint8_t>{});
  // 0 and 255 are the two ends of the byte range.
  EXPECT_EQ(read(envelope(R"({"Minter": "Mint"})", "[0, 255, 1]"))->ix_data, (std::vector<std::uint8_t>{0, 255, 1}));
  // 256 and -1 lie just outside the byte range, and the message names the offending integer.
  // Elements are not converted from other kinds, and the data as a whole must be a list: text such
  // as "0401" is not read as hex.
  const std::pair<std::string, std::string> rejected[] = {
      {"[256]", "invalid value: integer `256`, expected u8"},
      {"[-1]", "invalid value: integer `-1`, expected u8"},
      {"[-0]", "invalid type: floating point `-0.0`, expected u8"},
      {"[2.0]", "invalid type: floating point `2.0`, expected u8"},
      {R"(["1"])", ""},
      {"[null]", ""},
      {"[true]", ""},
      {"[[1]]", ""},
      {R"("0401")", ""},
      {"null", ""},
      {"{}", ""},
  };
  for (const auto& [data, error] : rejected) {
    const auto e = read(envelope(R"({"Minter": "Mint"})", data));
    ASSERT_FALSE(e) << data;
    if (!error.empty()) {
      EXPECT_EQ(e.error().message(), error) << data;
    }
  }
}

TEST(DataEnvelope, ObjectAndArrayForms) {
  // The one result that all three texts below must give.
  const DataEnvelope expected{
      .accounts = {},
      .quorix_tx_id = "tx",
      .instructions = {DataBridgeInstructions{Kind::Deposit, 9}},
      .program_id = "later",
      .ix_data = {1},
  };
  // In the first text program_id appears twice and the later value wins, so "p" is lost. The
  // second shows that key order is free and unknown members are skipped. The third gives the
  // values without keys, which works by position: accounts, transaction id, instructions, program
  // id, data.
  const std::string accepted[] = {
      R"({"accounts": [], "quorix_tx_id": "tx", "instructions": {"Bridge": {"Deposit": 9}}, "program_id": "p",
          "ix_data": [1], "program_id": "later"})",
      R"({"other": {"nested": [1, 2]}, "ix_data": [1], "program_id": "later", "quorix_tx_id": "tx",
          "instructions": {"Bridge": {"Deposit": 9}}, "accounts": []})",
      R"([[], "tx", {"Bridge": {"Deposit": 9}}, "later", [1]])",
  };
  for (const auto& text : accepted) {
    const auto e = read(text);
    ASSERT_TRUE(e) << text << ": " << e.error().message();
    EXPECT_EQ(*e, expected) << text;
  }
}

TEST(DataEnvelope, RejectedShapes) {
  // An array must have exactly five elements, and too few and too many are worded differently.
  // Each "missing field" case leaves out one member, showing that none is optional. A null does
  // not stand for an empty list or an empty text.
  const std::pair<std::string, std::string> cases[] = {
      {R"("envelope")", "invalid type: string \"envelope\", expected struct DataEnvelope"},
      {"7", "invalid type: integer `7`, expected struct DataEnvelope"},
      {"true", "invalid type: boolean `true`, expected struct DataEnvelope"},
      {"null", "invalid type: null, expected struct DataEnvelope"},
      {R"([[], "tx", {"Minter": "Mint"}, "p"])", "invalid length 4, expected struct DataEnvelope with 5 elements"},
      {"[]", "invalid length 0, expected struct DataEnvelope with 5 elements"},
      {R"([[], "tx", {"Minter": "Mint"}, "p", [], null])", "invalid length 6, expected fewer elements in array"},
      {R"({"quorix_tx_id": "tx", "instructions": {"Minter": "Mint"}, "program_id": "p", "ix_data": []})",
       "missing field `accounts`"},
      {R"({"accounts": [], "instructions": {"Minter": "Mint"}, "program_id": "p", "ix_data": []})",
       "missing field `quorix_tx_id`"},
      {R"({"accounts": [], "quorix_tx_id": "tx", "program_id": "p", "ix_data": []})", "missing field `instructions`"},
      {R"({"accounts": [], "quorix_tx_id": "tx", "instructions": {"Minter": "Mint"}, "ix_data": []})",
       "missing field `program_id`"},
      {R"({"accounts": [], "quorix_tx_id": "tx", "instructions": {"Minter": "Mint"}, "program_id": "p"})",
       "missing field `ix_data`"},
      {R"({"accounts": null, "quorix_tx_id": "tx", "instructions": {"Minter": "Mint"}, "program_id": "p",
           "ix_data": []})",
       "invalid type: null, expected a sequence"},
      {R"({"accounts": ["a", 1], "quorix_tx_id": "tx", "instructions": {"Minter": "Mint"}, "program_id": "p",
           "ix_data": []})",
       "invalid type: integer `1`, expected a string"},
      {R"({"accounts": [], "quorix_tx_id": null, "instructions": {"Minter": "Mint"}, "program_id": "p",
           "ix_data": []})",
       "invalid type: null, expected a string"},
      {R"({"accounts": [], "quorix_tx_id": "tx", "instructions": {"Minter": "Mint"}, "program_id": 5,
           "ix_data": []})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [text, error] : cases) {
    const auto e = read(text);
    ASSERT_FALSE(e) << text;
    // Every case in this table has a fixed message, so there is no branch for an empty one.
    EXPECT_EQ(e.error().message(), error) << text;
  }
}

TEST(DataEnvelope, VariantNames) {
  EXPECT_EQ(variant_name(Kind::RequestSwap), "RequestSwap");
  EXPECT_EQ(variant_name(Kind::Deposit), "Deposit");
  EXPECT_EQ(variant_name(Kind::ResetChainConfig), "ResetChainConfig");
  EXPECT_EQ(variant_name(DataMinterInstructions::AddChainMetadata), "AddChainMetadata");
  EXPECT_EQ(variant_name(DataMinterInstructions::AccountBurnedAmount), "AccountBurnedAmount");
  // The number goes with the variant: true for one written as {"Deposit": 0}, false for those
  // written as a bare name or with null.
  EXPECT_TRUE(carries_number(Kind::Deposit));
  EXPECT_FALSE(carries_number(Kind::ClaimFailedRequest));
  EXPECT_FALSE(carries_number(Kind::UpdateChainStatus));
}

}  // namespace
}  // namespace common
