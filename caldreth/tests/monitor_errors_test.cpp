/*
 * Checks two typed errors of the withdrawal monitor, their message and debug texts, and the
 * backoff sum that goes with a zero balance. Each error is turned into a general platform::Error
 * by into_error, may gain context on the way up, and is then looked for by type. The tests pin
 * that the search sees through context but is not misled by equal text. They need no server or
 * clock.
 */
#include "caldreth/processors/monitor_errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using caldreth::processors::ClaimApiMaxRetriesError;
using caldreth::processors::ZeroBalanceDeferralError;
using caldreth::processors::extract_zero_balance_error;
using caldreth::processors::is_claim_max_retries_error;
using caldreth::processors::zero_balance_elapsed_secs;

constexpr std::string_view kAta = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";

// The wait starts at 30 s, doubles up to 300 s, and the results are running sums: 3 attempts give
// 30 + 60 + 120 = 210, and the fifth adds 300 to 450, giving 750. At 14 the sum is 3450, still
// within 3600; the 15th brings 3750, and later attempts add nothing.
TEST(ZeroBalanceElapsedSecs, FollowsTheCappedDoublingScheduleAndStopsPastAnHour) {
  const struct {
    // Signed, so zero and negative counts must give 0, and INT32_MAX must give the final sum
    // without the doubling overflowing.
    std::int32_t attempts;
    std::uint64_t secs;
  } cases[] = {
      {-3, 0},     {0, 0},      {1, 30},     {2, 90},     {3, 210},    {4, 450},    {5, 750},
      {6, 1050},   {10, 2250},  {14, 3450},  {15, 3750},  {16, 3750},  {20, 3750},  {21, 3750},
      {1000, 3750}, {INT32_MIN, 0}, {INT32_MAX, 3750},
  };
  for (const auto& c : cases) EXPECT_EQ(zero_balance_elapsed_secs(c.attempts), c.secs) << c.attempts;
}

TEST(ZeroBalanceDeferralError, MessageAndDebugForm) {
  const ZeroBalanceDeferralError e{std::string(kAta), "PENDING"};
  EXPECT_EQ(e.message(),
            "Receiver ATA 9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin has zero balance, deferring withdrawal "
            "(on-chain status: PENDING)");
  EXPECT_EQ(fmt::format("{}", e), e.message());
  EXPECT_EQ(fmt::format("{:?}", e),
            R"(ZeroBalanceDeferralError { receiver_ata: "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin", )"
            R"(onchain_status: "PENDING" })");
  // Field texts stand unchanged in the message, quoted and escaped in the debug form.
  const ZeroBalanceDeferralError odd{"a\"b", "{x}"};
  // Braces in a field must pass through as data; used as a format string, {x} would be read as a
  // replacement field.
  EXPECT_EQ(odd.message(), "Receiver ATA a\"b has zero balance, deferring withdrawal (on-chain status: {x})");
  EXPECT_EQ(fmt::format("{:?}", odd), R"(ZeroBalanceDeferralError { receiver_ata: "a\"b", onchain_status: "{x}" })");
}

TEST(ClaimApiMaxRetriesError, MessageAndDebugForm) {
  const ClaimApiMaxRetriesError e{"Pda1", 2, "Claim API error 500 Internal Server Error: boom"};
  EXPECT_EQ(e.message(), "Claim API failed after 2 retries for Pda1: Claim API error 500 Internal Server Error: boom");
  EXPECT_EQ(fmt::format("{}", e), e.message());
  EXPECT_EQ(fmt::format("{:?}", e),
            R"(ClaimApiMaxRetriesError { pda: "Pda1", retries: 2, last_error: "Claim API error 500 Internal )"
            R"(Server Error: boom" })");
}

TEST(ErrorChainSearch, FindsTypedErrorsByTypeThroughAddedContextOnly) {
  const auto deferral = ZeroBalanceDeferralError{std::string(kAta), "CLAIMED"};
  const auto claim = ClaimApiMaxRetriesError{"Pda1", 2, "timeout"};

  // Converts a temporary copy, so that deferral stays intact for the comparisons below.
  auto bare = ZeroBalanceDeferralError(deferral).into_error();
  EXPECT_EQ(bare.message(), deferral.message());
  auto wrapped = ZeroBalanceDeferralError(deferral).into_error().context("reprocessing").context("request Pda1");
  auto claim_wrapped = ClaimApiMaxRetriesError(claim).into_error().context("create_new_withdrawal");
  const platform::Error as_text(deferral.message());
  const platform::Error claim_as_text(claim.message());
  // to_string keeps only the words of the claim failure, so its type is gone and the search must
  // miss it.
  const platform::Error flattened = platform::Error("outer").context(claim_wrapped.to_string());

  const struct {
    std::string_view name;
    // Held by reference: the loop has to run before wrapped is reassigned below.
    const platform::Error& error;
    bool deferral;
    bool claim;
  } cases[] = {
      {"deferral itself", bare, true, false},
      {"deferral under context", wrapped, true, false},
      {"claim failure under context", claim_wrapped, false, true},
      {"deferral message as text", as_text, false, false},
      {"claim message as text", claim_as_text, false, false},
      {"claim failure flattened into a context", flattened, false, false},
  };
  for (const auto& c : cases) {
    const auto* found = extract_zero_balance_error(c.error);
    EXPECT_EQ(found != nullptr, c.deferral) << c.name;
    if (found) {
      EXPECT_EQ(*found, deferral) << c.name;
    }
    EXPECT_EQ(is_claim_max_retries_error(c.error), c.claim) << c.name;
  }
  // The context added last stands first in to_string, while message() gives the outermost layer
  // alone.
  EXPECT_EQ(wrapped.to_string(), "request Pda1: reprocessing: " + deferral.message());
  EXPECT_EQ(claim_wrapped.message(), "create_new_withdrawal");

  // The reference stays valid while the error lives, also after the error is copied away.
  const platform::Error copy = wrapped;
  wrapped = platform::Error("replaced");
  // ASSERT, since the next lines dereference the result.
  ASSERT_NE(extract_zero_balance_error(copy), nullptr);
  EXPECT_EQ(extract_zero_balance_error(copy)->receiver_ata, kAta);
  EXPECT_EQ(extract_zero_balance_error(copy)->onchain_status, "CLAIMED");
}

}  // namespace
