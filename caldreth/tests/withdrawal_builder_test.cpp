/*
 * Checks how caldreth::build_withdraw_params turns a mint's token metadata, a destination chain
 * and a receiver into withdrawal params, and how request ids are derived. The builder takes the
 * origin chain from "derived_from" and the origin's token address from that chain's entry, hashes
 * the destination chain's token address to find the unified mint map, and then reads the
 * receiver's token balance. Tests vary the metadata or the accounts on the node double and compare
 * the params, the errors and the log lines, whose order follows those steps. The request id test
 * needs no node.
 */
#include "caldreth/processors/withdrawal_builder.hpp"

#include "caldreth/tests/withdrawal_fixture.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "testing/ledger_node_accounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using caldreth::WithdrawalBuilderError;
using caldreth_test::kBase;
using caldreth_test::kBaseUsdc;
using caldreth_test::kDestination;
using caldreth_test::kEthereumUsdc;
using caldreth_test::key;
using caldreth_test::lines_of;
using common::quorix_rpc_pool::QuorixRpcPool;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kTarget = "caldreth::processors::withdrawal_builder";
constexpr std::string_view kRequestId = "0123456789abcdef0123456789abcdef";

// SHA-256 of the text kBaseUsdc, computed apart from this code.
std::array<std::uint8_t, 32> base_usdc_digest() {
  constexpr std::string_view hex = "a674ffd2fb85bde6baa7b8bb7fd47d0ecbb20871c3ae3aeddbd7951aa4a8e5d7";
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Two digits make one byte: i = 0 reads "a6" as 166, i = 1 reads "74" as 116, and i = 31 takes
    // the last two of the 64 digits. The substring is copied into a std::string because std::stoi
    // does not take a string_view.
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

class WithdrawalBuilderTest : public caldreth_test::WithdrawalTest {
 protected:
  // Leaves the mint and the destination chain open and fixes the other inputs. The receiver holds
  // kDeposit of the fixture's `mint`; for a mint that a test adds itself it has no token account,
  // and the build still succeeds when the metadata is complete.
  std::expected<common::quorix_rpc_pool::MultichainWithdrawParams, platform::Error> build(
      const ledger::Pubkey& token, std::uint32_t chain_id = kBase) {
    return run(caldreth::build_withdraw_params(signing_pool, receiver, std::string(kDestination), token, chain_id,
                                               std::string(kRequestId), 1.0));
  }
};

TEST_F(WithdrawalBuilderTest, ParamsComeFromTheMintsMetadataAndTheDestinationChain) {
  auto params = build(mint);
  ASSERT_TRUE(params.has_value()) << params.error().to_string();

  // The token originates on chain 1 and goes to chain 8453: the origin travels in the
  // instruction, the destination chain picks the addresses, and its token address only its hash.
  EXPECT_EQ(params->destination, kDestination);
  EXPECT_EQ(params->chain_id, kBase);
  EXPECT_EQ(params->receiver, receiver);
  EXPECT_EQ(params->mint, mint);
  EXPECT_EQ(params->external_token_address, kEthereumUsdc);
  EXPECT_EQ(params->mint_origin_chain_id, 1U);
  EXPECT_EQ(params->unified_mint_map_seed, base_usdc_digest());
  // The destination chain goes into this address along with the digest, so the origin chain 1 in
  // its place would lead to another account.
  EXPECT_EQ(params->unified_mint_map, QuorixRpcPool::get_unified_mint_map_pda(kBase, base_usdc_digest()));
  // The request id's 32 ASCII bytes, not the 16 bytes the hexadecimal digits stand for.
  EXPECT_EQ(params->request_id, std::vector<std::uint8_t>(kRequestId.begin(), kRequestId.end()));
  EXPECT_EQ(params->factor, 1.0);

  // ElementsAre pins the number and the order of the lines as well as their text. The metadata is
  // printed in stored order, "derived_from" first.
  const std::string m = mint.to_string();
  const std::string ata = QuorixRpcPool::get_associated_token_address(receiver, mint).to_string();
  const std::string map = params->unified_mint_map.to_string();
  EXPECT_THAT(
      lines_of(log, kTarget),
      ElementsAre(
          "INFO Resolving mint origin mint=" + m + " chain_id=8453",
          "INFO Loaded mint metadata for withdrawal resolution mint=" + m +
              " target_chain_id=8453 mint_origin_chain_id=1 external_token_address=" + std::string(kEthereumUsdc) +
              R"( metadata_keys=["derived_from", "1", "8453"] metadata_entries=[("derived_from", "1"), ("1", ")" +
              std::string(kEthereumUsdc) + R"("), ("8453", ")" + std::string(kBaseUsdc) + R"(")])",
          "INFO Resolved mint origin mint=" + m + " target_chain_id=8453 mint_origin_chain_id=1 external_token_address=" +
              std::string(kEthereumUsdc) + " unified_mint_map=" + map,
          "INFO Receiver token account balance receiver=" + receiver.to_string() + " receiver_ata=" + ata +
              " balance=2500000",
          "INFO Built withdrawal params receiver=" + receiver.to_string() + " destination=" + std::string(kDestination) +
              " chain_id=8453 mint=" + m + " unified_mint_map=" + map + " request_id=" + std::string(kRequestId)));
}

// Each case breaks one step of the resolution: reading the account, unpacking the mint, finding
// its metadata, finding "derived_from", parsing it, and finding the entry of the chain it names. A
// case therefore has to supply what the steps before its fault need.
TEST_F(WithdrawalBuilderTest, EveryMetadataFaultNamesTheMintAndItsReason) {
  struct Case {
    std::string_view name;
    std::function<void(const ledger::Pubkey&)> put;
    std::string reason;
  };
  using Entries = std::vector<std::pair<std::string, std::string>>;
  const Case cases[] = {
      {"no account", [](const ledger::Pubkey&) {},
       "could not fetch mint account data: All RPC endpoints failed to get the account data for account address: "},
      {"not a mint", [&](const ledger::Pubkey& at) { node.set_account(at, testing::program_account(key(0x41), {1, 2, 3})); },
       "could not decode token metadata: Failed to unpack mint data"},
      {"no metadata",
       [&](const ledger::Pubkey& at) {
         testing::MintSpec spec;
         node.add_mint(at, spec);
       },
       "could not decode token metadata: Invalid metadata extension data"},
      {"no derived_from", [&](const ledger::Pubkey& at) { add_mint(at, Entries{{"1", "0xabc"}}); },
       "could not decode token metadata: Missing 'derived_from' in metadata"},
      {"derived_from not a chain id", [&](const ledger::Pubkey& at) { add_mint(at, Entries{{"derived_from", "one"}}); },
       "could not decode token metadata: Invalid 'derived_from' value in metadata"},
      {"origin chain without its address", [&](const ledger::Pubkey& at) { add_mint(at, Entries{{"derived_from", "5"}}); },
       "could not decode token metadata: Missing '5' in metadata"},
  };
  std::uint8_t fill = 0x60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh address for each case, 0x60 to 0x65 for the six, so an account put by one case is
    // not found by the next.
    const ledger::Pubkey token = key(fill++);
    c.put(token);
    log.clear();
    auto params = build(token);
    ASSERT_FALSE(params.has_value());
    std::string reason = c.reason;
    if (c.name == "no account") reason += token.to_string();
    EXPECT_EQ(params.error().to_string(), "Mint origin resolution failed for " + token.to_string() + ": " + reason);
    const auto* typed = params.error().find<WithdrawalBuilderError>();
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(*typed, (WithdrawalBuilderError{WithdrawalBuilderError::Kind::MintResolutionFailed, token.to_string(),
                                              reason}));
    // Nothing but the first line: the failure is the caller's to log.
    EXPECT_THAT(lines_of(log, kTarget),
                ElementsAre("INFO Resolving mint origin mint=" + token.to_string() + " chain_id=8453"));
  }
  // The kind decides the name of the first field: `mint` for MintResolutionFailed, `ata` for
  // BalanceFetchFailed. Quotes inside a reason are escaped in this form.
  EXPECT_EQ((WithdrawalBuilderError{WithdrawalBuilderError::Kind::MintResolutionFailed, "M", "r \"q\""}).debug(),
            R"(MintResolutionFailed { mint: "M", reason: "r \"q\"" })");
  EXPECT_EQ((WithdrawalBuilderError{WithdrawalBuilderError::Kind::BalanceFetchFailed, "A", "r"}).debug(),
            R"(BalanceFetchFailed { ata: "A", reason: "r" })");
}

TEST_F(WithdrawalBuilderTest, DestinationChainKeysAreExactTextAndTheFirstEntryWins) {
  // Chain 1 must be keyed "1": "01" is another key. The origin is chain 1 itself here, so only
  // the destination lookup can miss.
  const ledger::Pubkey padded = key(0x70);
  // The origin is chain 7 and its entry is present, so that step passes. The destination is looked
  // up as the text "1"; "01" is the same number but does not match.
  add_mint(padded, {{"derived_from", "7"}, {"7", "0xorigin"}, {"01", "0xpadded"}});
  auto missing = build(padded, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Chain's USDC token address not found in metadata for chain id: 1");
  // A missing destination entry carries no WithdrawalBuilderError, unlike the faults of the
  // origin's resolution, so code that looks for the typed error must also handle a null result.
  EXPECT_EQ(missing.error().find<WithdrawalBuilderError>(), nullptr);
  const auto lines = lines_of(log, kTarget);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_THAT(lines[2], ::testing::StartsWith("WARN Target chain token address missing from mint metadata mint=" +
                                              padded.to_string() + " target_chain_id=1 mint_origin_chain_id=7"));
  EXPECT_THAT(lines[2], HasSubstr(R"(metadata_keys=["derived_from", "7", "01"])"));

  // Two entries for the destination: the first in stored order is hashed.
  const ledger::Pubkey twice = key(0x71);
  // Entries are a list, not a map, so a repeated key survives. Taking the last one would hash
  // "0xsecond" and give another seed, and with it another unified mint map.
  add_mint(twice, {{"derived_from", "1"}, {"1", "0xorigin"}, {"8453", std::string(kBaseUsdc)}, {"8453", "0xsecond"}});
  auto params = build(twice);
  ASSERT_TRUE(params.has_value()) << params.error().to_string();
  EXPECT_EQ(params->unified_mint_map_seed, base_usdc_digest());
}

TEST_F(WithdrawalBuilderTest, OriginAddressIsCutTo64BytesAndACutCharacterBecomesOneReplacement) {
  // 63 ASCII bytes, then a three-byte character split by the cut, then more.
  const std::string long_address = std::string(63, 'a') + "\xE2\x82\xAC" + std::string(34, 'b');
  ASSERT_EQ(long_address.size(), 100U);
  const ledger::Pubkey cut = key(0x72);
  add_mint(cut, {{"derived_from", "1"}, {"1", long_address}, {"8453", "0xdest"}});
  auto params = build(cut);
  ASSERT_TRUE(params.has_value()) << params.error().to_string();
  // The cut leaves 63 letters and the lone byte E2. That incomplete sequence turns into U+FFFD,
  // written EF BF BD, so the result has 66 bytes: the limit of 64 holds for the bytes taken, not
  // for the length of the string.
  EXPECT_EQ(params->external_token_address, std::string(63, 'a') + "\xEF\xBF\xBD");

  const ledger::Pubkey exact = key(0x73);
  const std::string sixty_four(64, 'c');
  // 65 bytes with no character across the cut: the final 'd' is dropped and nothing is replaced.
  add_mint(exact, {{"derived_from", "1"}, {"1", sixty_four + "d"}, {"8453", "0xdest"}});
  params = build(exact);
  ASSERT_TRUE(params.has_value()) << params.error().to_string();
  EXPECT_EQ(params->external_token_address, sixty_four);
}

TEST_F(WithdrawalBuilderTest, EmptyReceiverOnlyWarnsAndAnUnreadableOneFails) {
  const ledger::Pubkey ata = QuorixRpcPool::get_associated_token_address(receiver, mint);
  // A missing token account is read as a balance of 0. That is a warning and not an error, so the
  // params are still built and the log gains a sixth line before the closing one.
  ASSERT_TRUE(node.remove_account(ata));
  auto params = build(mint);
  ASSERT_TRUE(params.has_value()) << params.error().to_string();
  const auto lines = lines_of(log, kTarget);
  ASSERT_EQ(lines.size(), 6U);
  EXPECT_EQ(lines[3], "INFO Receiver token account balance receiver=" + receiver.to_string() +
                          " receiver_ata=" + ata.to_string() + " balance=0");
  EXPECT_EQ(lines[4], "WARN Zero balance — funds may not have arrived yet or were already withdrawn receiver=" +
                          receiver.to_string() + " receiver_ata=" + ata.to_string());

  // Now the account exists but does not unpack as a token account. That must not pass for an empty
  // one, so the build fails, and the error names the token account, not the receiver.
  node.set_account(ata, testing::program_account(key(0x41), {1, 2, 3}));
  params = build(mint);
  ASSERT_FALSE(params.has_value());
  const std::string reason = "Failed to unpack token account: InvalidAccountData";
  EXPECT_EQ(params.error().to_string(), "Failed to fetch token balance for " + ata.to_string() + ": " + reason);
  const auto* typed = params.error().find<WithdrawalBuilderError>();
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(*typed, (WithdrawalBuilderError{WithdrawalBuilderError::Kind::BalanceFetchFailed, ata.to_string(), reason}));
}

// A request id is what it forwards, hashed: the same inputs give the same id on every run, other
// inputs another; always 32 lowercase hexadecimal digits with a version-4 UUID's version and
// variant. The two fixed values were computed apart (SHA-256 with Python).
TEST(RequestIds, DerivedFromWhatTheyForwardInTheFormOfAVersionFourUuid) {
  const auto receiver = ledger::Pubkey::from_str("AKe8p3rVfKgythJncpK6UYVwJFQ7E8QLhFApZvD3mwbP").value();
  const auto old_request = ledger::Pubkey::from_str("FvTPUux7XHHmzXV9HsX5TrMyyisucGCm7kUDiaPoEnbB").value();
  const std::string deposit =
      "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UqKBeSjEe5b";
  // Pinned values hold the derivation in place. The request account's address depends on this id,
  // so a changed id for the same deposit would lead to another account, and an earlier withdrawal
  // could no longer be recognised there.
  EXPECT_EQ(caldreth::deposit_request_id(deposit, receiver), "bd50b2cd9fe241bc92a4b1fd64225e8d");
  EXPECT_EQ(caldreth::reprocessing_request_id(old_request), "dc257912b2844a1a85b2d4289133b688");

  std::set<std::string> seen;
  for (std::uint8_t i = 0; i < 100; ++i) {
    const auto other = key(i);
    for (const std::string& id : {caldreth::deposit_request_id(deposit, other),
                                  caldreth::deposit_request_id(fmt::format("deposit-{}", i), receiver),
                                  caldreth::reprocessing_request_id(other)}) {
      ASSERT_EQ(id.size(), 32U) << id;
      EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
          << id;
      // Counting from 0, the first fixed id above has '4' at position 12 and '9' at position 16.
      // The variant sets that digit's two top bits to 10, which leaves 8, 9, a or b.
      EXPECT_EQ(id[12], '4') << id;
      EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
      // A set keeps equal ids once, so a collision would show as a size below 100 * 3 = 300.
      seen.insert(id);
    }
  }
  // No two inputs met: not the receivers, not the deposits, not a deposit's id and a replacement's.
  EXPECT_EQ(seen.size(), 300U);
  // A text and an address are told apart by the text's length, not by where one ends.
  EXPECT_NE(caldreth::deposit_request_id("a", receiver), caldreth::deposit_request_id("", receiver));
}

}  // namespace
