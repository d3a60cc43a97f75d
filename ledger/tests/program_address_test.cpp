#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "ledger/edwards_point.hpp"
#include "ledger/pubkey.hpp"
#include "ledger/sha256_hasher.hpp"

namespace ledger {
namespace {

Pubkey key(std::string_view text) { return Pubkey::from_str(text).value(); }

const Pubkey kForwarder = key("HvK8TKoqqSKE3PNjpYqkStyc9SeN1oEWgiXWc1poJbKs");
const Pubkey kBridge = key("brhPfKExpnYDHroomHrk7PNJ4UXJx9SYohCCtd6r8N1");

// Derivations computed apart from this code (shared address vectors), here at the level of raw
// seeds: the program interfaces that name these seeds test their own builders.
TEST(ProgramAddress, MatchesIndependentVectors) {
  const Pubkey wallet;  // the all-zero key
  const Pubkey mint = key("5rDEn8TiL7pmw7uD1gnrskHE6FtPKyG1gBk3ucMHXrBx");
  const Pubkey token = key("Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf");
  const Pubkey ata = key("ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL");
  const std::uint8_t chain1[] = {1, 0, 0, 0};
  const std::vector<std::uint8_t> zero_destination(128, 0);
  const Hash destination_digest = hash(zero_destination);
  const std::string request_id(32, '0');

  struct Case {
    const char* what;
    std::pair<Pubkey, std::uint8_t> found;
    const char* address;
    std::uint8_t bump;
  };
  const Case cases[] = {
      {"associated token account", Pubkey::find_program_address({wallet.bytes(), token.bytes(), mint.bytes()}, ata),
       "7HPwm48xJNFWm8oEusKq1KBPUvTBTKyNTFeTJzPsCWCY", 255},
      {"multichain receiver",
       Pubkey::find_program_address({bytes_of("multichain"), destination_digest.bytes(), chain1}, kForwarder),
       "AKe8p3rVfKgythJncpK6UYVwJFQ7E8QLhFApZvD3mwbP", 255},
      {"withdrawal request",
       Pubkey::find_program_address({bytes_of("withdrawal_request"), wallet.bytes(), bytes_of(request_id)}, kBridge),
       "FvTPUux7XHHmzXV9HsX5TrMyyisucGCm7kUDiaPoEnbB", 255},
      {"operator", Pubkey::find_program_address({bytes_of("operator"), chain1}, kBridge),
       "AvMQciTSHcr5PmfJKLe7ufUfnNE2StcUDYGfr4rBdZWZ", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.found.first.to_string(), c.address);
    EXPECT_EQ(c.found.second, c.bump);
  }
}

// The first candidate of these seeds is a curve point outside the prime-order subgroup (found with
// a separate big-integer check of the decompression and of [L]P). A subgroup-checking validity test
// would call it off the curve and return bump 255; the search must step down to 254.
TEST(ProgramAddress, TorsionCandidateIsOnTheCurveSoTheSearchStepsDown) {
  const std::uint8_t n[] = {0};
  const std::uint8_t bump255[] = {255};
  const auto first = Pubkey::create_program_address({bytes_of("torsion"), n, bump255}, kForwarder);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), AddressDerivationError::InvalidSeeds);

  const auto [address, bump] = Pubkey::find_program_address({bytes_of("torsion"), n}, kForwarder);
  EXPECT_EQ(bump, 254);
  EXPECT_EQ(address.to_string(), "EKVgG3UGwWRNiSCVv9cQDX5VqbVSJxUswe253kr8cCaR");
}

TEST(ProgramAddress, SeedLimits) {
  const std::vector<std::uint8_t> seed32(32, 7), seed33(33, 7);
  const std::vector<Bytes> sixteen(16, Bytes(seed32));
  const std::vector<Bytes> seventeen(17, Bytes(seed32));
  const std::vector<Bytes> fifteen(15, Bytes(seed32));

  EXPECT_EQ(Pubkey::create_program_address(seventeen, kBridge).error(), AddressDerivationError::MaxSeedLengthExceeded);
  EXPECT_EQ(Pubkey::create_program_address({Bytes(seed33)}, kBridge).error(),
            AddressDerivationError::MaxSeedLengthExceeded);
  // Sixteen full seeds are hashed: the outcome is an address or InvalidSeeds, never the limit.
  const auto sixteen_result = Pubkey::create_program_address(sixteen, kBridge);
  EXPECT_TRUE(sixteen_result.has_value() || sixteen_result.error() == AddressDerivationError::InvalidSeeds);

  EXPECT_FALSE(Pubkey::try_find_program_address(sixteen, kBridge).has_value());
  EXPECT_FALSE(Pubkey::try_find_program_address({Bytes(seed33)}, kBridge).has_value());
  EXPECT_TRUE(Pubkey::try_find_program_address(fifteen, kBridge).has_value());
  // Empty seeds are seeds.
  EXPECT_TRUE(Pubkey::try_find_program_address({Bytes()}, kBridge).has_value());
}

TEST(ProgramAddress, ReturnsTheHighestOffCurveBump) {
  for (std::uint8_t i = 0; i < 24; ++i) {
    const std::uint8_t seed[] = {i};
    const auto [address, bump] = Pubkey::find_program_address({bytes_of("bump"), seed}, kForwarder);
    for (unsigned higher = 255; higher > bump; --higher) {
      const std::uint8_t b[] = {static_cast<std::uint8_t>(higher)};
      EXPECT_EQ(Pubkey::create_program_address({bytes_of("bump"), seed, b}, kForwarder).error(),
                AddressDerivationError::InvalidSeeds);
    }
    const std::uint8_t b[] = {bump};
    const auto again = Pubkey::create_program_address({bytes_of("bump"), seed, b}, kForwarder);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, address);
    EXPECT_FALSE(is_on_curve(address.bytes()));
  }
}

// A search made again is answered from the thread's recent searches: every answer must be the one
// for its own seeds and program, whatever was searched in between and however many searches
// pushed older ones out. The reference is the bump-by-bump check through create_program_address,
// which keeps nothing.
TEST(ProgramAddress, ASearchMadeAgainGivesTheSameAnswerAsTheFirst) {
  auto reference = [](std::span<const Bytes> seeds, const Pubkey& program) {
    std::vector<Bytes> with_bump(seeds.begin(), seeds.end());
    for (unsigned b = 255; b >= 1; --b) {
      const std::uint8_t bump[] = {static_cast<std::uint8_t>(b)};
      with_bump.push_back(bump);
      const auto address = Pubkey::create_program_address(with_bump, program);
      with_bump.pop_back();
      if (address) return ProgramAddress{*address, static_cast<std::uint8_t>(b)};
    }
    ADD_FAILURE() << "no bump";
    return ProgramAddress{};
  };
  // Seeds that differ only in where one ends and the next begins, in the program, or in a byte;
  // seeds too long to be kept; then more searches than are kept, so that the first ones are
  // searched again from scratch.
  const std::vector<std::uint8_t> full(32, 9);
  std::vector<std::vector<std::uint8_t>> numbers;
  for (unsigned i = 0; i < 300; ++i) numbers.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
  struct Search {
    std::vector<Bytes> seeds;
    Pubkey program;
  };
  std::vector<Search> searches = {
      {{bytes_of("ab"), bytes_of("c")}, kForwarder},
      {{bytes_of("a"), bytes_of("bc")}, kForwarder},
      {{bytes_of("abc")}, kForwarder},
      {{bytes_of("abc")}, kBridge},
      {{bytes_of("abd")}, kBridge},
      {{Bytes(full), Bytes(full), Bytes(full)}, kBridge},
      {{Bytes(full), Bytes(full), Bytes(full), Bytes(full)}, kBridge},
      {{Bytes(), bytes_of("abc")}, kBridge},
  };
  for (const auto& n : numbers) searches.push_back({{bytes_of("n"), Bytes(n)}, kForwarder});

  std::vector<ProgramAddress> expected;
  for (const auto& s : searches) expected.push_back(reference(s.seeds, s.program));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < searches.size(); ++i) {
      // Forwards, backwards, then each one twice in a row.
      const std::size_t k = round == 1 ? searches.size() - 1 - i : i;
      SCOPED_TRACE(fmt::format("round {} search {}", round, k));
      for (int times = 0; times < (round == 2 ? 2 : 1); ++times) {
        const auto found = Pubkey::find_program_address(searches[k].seeds, searches[k].program);
        EXPECT_EQ(found.first, expected[k].first);
        EXPECT_EQ(found.second, expected[k].second);
      }
    }
  }
}

TEST(ProgramAddressDeathTest, NoViableBumpStopsTheProcess) {
  const std::vector<std::uint8_t> seed32(32, 1);
  const std::vector<Bytes> sixteen(16, Bytes(seed32));
  EXPECT_DEATH(Pubkey::find_program_address(sixteen, kBridge), "Unable to find a viable program address bump seed");
}

}  // namespace
}  // namespace ledger
