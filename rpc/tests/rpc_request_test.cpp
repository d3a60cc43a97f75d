/*
 * Pins the text that RPC requests and the client version are turned into. Method names are checked
 * against a fixed list through their position, and single requests through their plain and debug
 * text. The envelope test then compares two ways of producing the same JSON, building a value and
 * writing the text directly, with golden strings. The version test checks the current version and
 * its formatting. The tests share no state apart from the constant name list.
 */
#include "rpc/rpc_request.hpp"

#include "rpc/version.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace rpc {
namespace {

// Every method name in declaration order; the order is the wire contract's, not alphabetical.
const std::vector<std::string_view> kExpectedNames = {
    "deregisterNode", "getAccountInfo", "getBalance", "getBlock", "getBlockHeight", "getBlockProduction",
    "getBlocks", "getBlocksWithLimit", "getBlockTime", "getClusterNodes", "getEpochInfo", "getEpochSchedule",
    "getFeeForMessage", "getFirstAvailableBlock", "getGenesisHash", "getHealth", "getIdentity",
    "getInflationGovernor", "getInflationRate", "getInflationReward", "getLargestAccounts", "getLatestBlockhash",
    "getLeaderSchedule", "getMaxRetransmitSlot", "getMaxShredInsertSlot", "getMinimumBalanceForRentExemption",
    "getMultipleAccounts", "getProgramAccounts", "getRecentPerformanceSamples", "getRecentPrioritizationFees",
    "getHighestSnapshotSlot", "getSignaturesForAddress", "getSignatureStatuses", "getSlot", "getSlotLeader",
    "getSlotLeaders", "getStorageTurn", "getStorageTurnRate", "getSlotsPerSegment", "getStakeMinimumDelegation",
    "getStoragePubkeysForSlot", "getSupply", "getTokenAccountBalance", "getTokenAccountsByDelegate",
    "getTokenAccountsByOwner", "getTokenLargestAccounts", "getTokenSupply", "getTransaction", "getTransactionCount",
    "getVersion", "getVoteAccounts", "isBlockhashValid", "minimumLedgerSlot", "registerNode", "requestAirdrop",
    "sendTransaction", "simulateTransaction", "signVote", "submitCrossChainDeposit", "submitCrossChainCompleteSwap",
    "submitCrossChainCompleteWithdrawal", "submitCrossChainClaim", "submitCrossChainMessage", "SignCrossChainSwap",
    "SignCrossChainWithdrawal", "getCrossChainMessageSignatures", "signCrossChainInvalidation",
    "getCrossChainSwapSignatures", "getCrossChainWithdrawalSignatures", "getInvalidateSignatures",
    "getBlsMerkleRootSignatures", "getBlsMerkleRoot", "getBlsMerkleProof", "getCrossChainInfo", "getEpochValidators",
};

TEST(RpcRequest, MethodNamesInDeclarationOrder) {
  const auto names = RpcRequest::method_names();
  // ASSERT stops the test here, because the loop indexes kExpectedNames up to names.size() and
  // would read past its end if that list were shorter.
  ASSERT_EQ(names.size(), kExpectedNames.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Methods are numbered from 1 while the list starts at 0. Index 1, "getAccountInfo", is
    // therefore method 2, the same number the next test expects for it.
    const RpcRequest request(static_cast<RpcRequest::Method>(i + 1));
    EXPECT_EQ(names[i], kExpectedNames[i]) << i + 1;
    EXPECT_EQ(request.method_name(), kExpectedNames[i]) << i + 1;
    EXPECT_EQ(fmt::format("{}", request), kExpectedNames[i]);
  }
}

// Checks that the plain form is the name sent to the node, while the debug form is the
// enumerator's name. A custom method has no enumerator, so its debug form shows the text it holds.
// There a quote and a line feed come out escaped, whereas the plain form leaves them as they are.
TEST(RpcRequest, TextAndDebugForms) {
  struct Case {
    RpcRequest request;
    std::string_view text;
    std::string_view debug;
  };
  const Case cases[] = {
      {RpcRequest::GetAccountInfo, "getAccountInfo", "GetAccountInfo"},
      {RpcRequest::GetBalance, "getBalance", "GetBalance"},
      {RpcRequest::GetLatestBlockhash, "getLatestBlockhash", "GetLatestBlockhash"},
      {RpcRequest::GetProgramAccounts, "getProgramAccounts", "GetProgramAccounts"},
      {RpcRequest::GetTransaction, "getTransaction", "GetTransaction"},
      {RpcRequest::SendTransaction, "sendTransaction", "SendTransaction"},
      {RpcRequest::DeregisterNode, "deregisterNode", "DeregisterNode"},
      {RpcRequest::IsBlockhashValid, "isBlockhashValid", "IsBlockhashValid"},
      // These two keep their upper-case first letter on the wire; signVote does not.
      {RpcRequest::SignCrossChainSwap, "SignCrossChainSwap", "SignCrossChainSwap"},
      {RpcRequest::SignCrossChainWithdrawal, "SignCrossChainWithdrawal", "SignCrossChainWithdrawal"},
      {RpcRequest::SignVote, "signVote", "SignVote"},
      {RpcRequest::SignCrossChainInvalidation, "signCrossChainInvalidation", "SignCrossChainInvalidation"},
      {RpcRequest::GetEpochValidators, "getEpochValidators", "GetEpochValidators"},
      {RpcRequest::custom("anyMethod"), "anyMethod", R"(Custom { method: "anyMethod" })"},
      {RpcRequest::custom("a\"b\n"), "a\"b\n", R"(Custom { method: "a\"b\n" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.request), c.text);
    EXPECT_EQ(fmt::format("{:?}", c.request), c.debug);
    EXPECT_EQ(c.request.debug(), c.debug);
  }
  // Fixed numbers at several points of the enum. A method inserted in the middle moves the later
  // ones, and these lines then fail even if the name list was updated along with it.
  EXPECT_EQ(static_cast<int>(RpcRequest::GetAccountInfo), 2);
  EXPECT_EQ(static_cast<int>(RpcRequest::GetLatestBlockhash), 22);
  EXPECT_EQ(static_cast<int>(RpcRequest::GetProgramAccounts), 28);
  EXPECT_EQ(static_cast<int>(RpcRequest::GetTransaction), 48);
  EXPECT_EQ(static_cast<int>(RpcRequest::SendTransaction), 56);
  EXPECT_EQ(static_cast<int>(RpcRequest::GetEpochValidators), 75);
}

TEST(RpcRequest, EnvelopeGoldenTexts) {
  struct Case {
    RpcRequest request;
    std::uint64_t id;
    std::string_view params;
    std::string_view expected;
  };
  const Case cases[] = {
      {RpcRequest::GetBalance, 7, R"(["4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T"])",
       R"({"jsonrpc":"2.0","id":7,"method":"getBalance","params":["4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T"]})"},
      {RpcRequest::GetLatestBlockhash, 0, "null", R"({"jsonrpc":"2.0","id":0,"method":"getLatestBlockhash","params":null})"},
      {RpcRequest::GetTransaction, std::numeric_limits<std::uint64_t>::max(), "[]",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"getTransaction","params":[]})"},
      {RpcRequest::SignCrossChainSwap, 1, R"([{"a":1,"b":[true,null]}])",
       R"({"jsonrpc":"2.0","id":1,"method":"SignCrossChainSwap","params":[{"a":1,"b":[true,null]}]})"},
      {RpcRequest::custom("anyMethod"), 3, "[1]", R"({"jsonrpc":"2.0","id":3,"method":"anyMethod","params":[1]})"},
      {RpcRequest::custom("a \"quoted\"\nname"), 4, R"({"s":"\u00e9\t","n":-1.5})",
       R"({"jsonrpc":"2.0","id":4,"method":"a \"quoted\"\nname","params":{"s":"é\t","n":-1.5E0}})"},
  };
  for (const auto& c : cases) {
    // The params are parsed again for each of the two calls, so neither result can depend on what
    // the other did with its argument.
    const auto envelope = c.request.build_request_json(c.id, boost::json::parse(c.params));
    EXPECT_EQ(boost::json::serialize(envelope), c.expected);
    // The text written directly is the same, byte for byte.
    EXPECT_EQ(c.request.request_text(c.id, boost::json::parse(c.params)), c.expected);
    // The id stays an unsigned integer, never a float or a text.
    EXPECT_TRUE(envelope.as_object().at("id").is_uint64());
  }
  // Params longer than the pieces the text is written in.
  boost::json::array many;
  // The texts value-0 to value-299 serialize to 3491 bytes: 790 digits, 1800 for the prefixes, 600
  // quotes, 299 commas and 2 brackets.
  for (int i = 0; i < 300; ++i) many.emplace_back(fmt::format("value-{}", i));
  const RpcRequest request = RpcRequest::GetBalance;
  const boost::json::value params = many;
  // No golden text here: the envelope built as a value serves as the reference, and the cases
  // above have already checked it against fixed strings.
  EXPECT_EQ(request.request_text(9, params), boost::json::serialize(request.build_request_json(9, params)));
}

// The plain form shows three numbers; commit, feature set and client appear in the debug form
// alone.
TEST(Version, TextForms) {
  const auto v = Version::current();
  EXPECT_EQ(v.to_string(), "2.1.6");
  EXPECT_EQ(fmt::format("{}", v), "2.1.6");
  EXPECT_EQ(v.commit, 0U);
  EXPECT_EQ(v.client, 3U);
  // Parts are written without padding, so 10, 0 and 12 give "10.0.12".
  EXPECT_EQ(fmt::format("{}", Version{.major = 10, .minor = 0, .patch = 12}), "10.0.12");
  // commit and client are not set here, so the expected 0 and 3 are the struct's own defaults.
  EXPECT_EQ(fmt::format("{:?}", Version{.major = 1, .minor = 2, .patch = 3, .feature_set = 9}),
            "Version { major: 1, minor: 2, patch: 3, commit: 0, feature_set: 9, client: 3 }");
  // Computed once: every reader sees the same digest.
  EXPECT_EQ(&feature_set_id(), &feature_set_id());
  // Built a second time, the version must equal the first one, so nothing in it may change between
  // calls.
  EXPECT_EQ(Version::current(), v);
}

}  // namespace
}  // namespace rpc
