/*
 * Exercises a claim from its first request to its confirmation: the POST that starts it, the event
 * stream that reports its outcome, and the wait that races this stream against polling the request
 * account on the ledger. A test queues replies in the claim API double, sets the account in the
 * ledger node double, and then runs one coroutine of a newly built service to its end. The result
 * and the service's own log lines are compared. Where nothing is queued, the API double answers
 * with a started claim and a confirming trace. Options have to be set before the service is built.
 */
#include "caldreth/processors/claim_service.hpp"
#include "caldreth/processors/monitor_errors.hpp"
#include "caldreth/tests/claims_support.hpp"
#include "testing/claim_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using caldreth::processors::ClaimApiMaxRetriesError;
using caldreth::processors::ClaimApiResponse;
using caldreth::processors::ClaimService;
using caldreth::processors::ClaimServiceOptions;
using caldreth::processors::SseVerdict;
using caldreth::processors::is_claim_max_retries_error;
using caldreth_test::key;
using caldreth_test::request_bytes;
using testing::ClaimApi;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Selects the claim service's own lines from the captured log, so that those of the RPC pool do
// not disturb the comparisons.
constexpr std::string_view kTarget = "caldreth::processors::claim_service";
// Values of the request account's status byte. Of the three, 2 alone confirms a claim; an account
// at 1 is polled further.
constexpr std::uint8_t kPending = 0;
constexpr std::uint8_t kCompleted = 1;
constexpr std::uint8_t kClaimed = 2;

class ClaimServiceTest : public caldreth_test::LedgerTest {
 protected:
  // Short delays keep the retries and polls quick. The account starts as pending, so the ledger
  // side of a wait cannot confirm anything until a test changes it.
  ClaimServiceTest() {
    options.retry_delay = 1ms;
    options.poll_interval = 5ms;
    put_request(request, request_bytes(kPending));
  }

  // Built anew for each call, so a test's changes to the options take effect as long as they come
  // first.
  [[nodiscard]] ClaimService service() { return ClaimService(engine, options); }

  std::vector<std::string> log_lines() const { return caldreth_test::lines_of(log, kTarget); }

  // The claim service's lines without their fields: what happened, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : log_lines()) {
      std::string message = line;
      // Cuts at each field name in turn, which leaves the text before the earliest of them
      // whatever their order. "WARN Claim API failed, retrying pda=... attempt=1" becomes "WARN
      // Claim API failed, retrying".
      for (const auto* name : {" pda=", " attempt=", " sse_url=", " error=", " retries="}) {
        const auto at = message.find(name);
        if (at != std::string::npos) message.resize(at);
      }
      out.push_back(message);
    }
    return out;
  }

  caldreth_test::LogCapture log;
  ClaimApi api;
  ClaimServiceOptions options;
  const ledger::Pubkey request = key(0x21);
  // The same account as `request` in text form: the claim API and the trace go by the text, the
  // ledger by the key.
  const std::string pda = request.to_string();
};

// ---------------------------------------------------------------------------------------------
// The claim request.

using ClaimResult = std::expected<std::optional<ClaimApiResponse>, platform::Error>;

// Each case queues one reply per expected attempt. There are two attempts at most, the first
// included, and an answer that settles the claim ends them early. A refusal that shows the claim
// was made before is a success without a trace, not an error.
TEST_F(ClaimServiceTest, ClaimPostAndItsAnswers) {
  const std::string trace = api.trace_url(pda);
  struct Case {
    std::string_view name;
    std::vector<ClaimApi::Reply> replies;
    // "url:<trace>", "already claimed" or the error text of the last attempt.
    std::string outcome;
    // POSTs the API must have seen: a reply left in the queue would be served to the next case.
    std::size_t posts;
    std::vector<std::string> messages;
    std::string warned = {};  // the first attempt's error text in the WARN line, when checked
  };
  // 0xE9 is é in ISO-8859-1. The body is decoded by the charset of its Content-Type, so the error
  // text carries the UTF-8 bytes C3 A9.
  ClaimApi::Reply latin1 = ClaimApi::claim_error(400, "caf\xE9");
  latin1.headers.set("Content-Type", "text/plain; charset=ISO-8859-1");
  ClaimApi::Reply cut_500 = ClaimApi::claim_error(500, "");
  // The head and one chunk arrive before the connection breaks, so the status is known but the
  // body is incomplete. The text received so far is discarded, as "(body: )" in the expected error
  // shows.
  cut_500.chunks.emplace();
  cut_500.chunks->push_back({0ms, "partial"});
  cut_500.break_off = true;
  // Copied after the chunk and the break are set, so it differs in the status alone: with 200 the
  // empty body becomes a parse failure.
  ClaimApi::Reply cut_200 = cut_500;
  cut_200.status = 200;

  const std::string initiated = "INFO Claim initiated";
  const std::string retrying = "WARN Claim API failed, retrying";
  const std::string gave_up = "ERROR CRITICAL: Claim API failed after max retries";
  const std::string skipped = "INFO Already claimed or duplicate request, skipping";
  // Two cases need a closer look. A key given twice is refused even though both values are
  // strings, and the following 5 fails by its type. For the megabyte, 1 << 20 is 1048576 bytes;
  // 4096 are shown, and the remaining 1044480 are counted in the text.
  const Case cases[] = {
      {"started, a further key ignored", {ClaimApi::claim_started(trace, R"(,"claimId":7)")}, "url:" + trace, 1,
       {initiated}},
      {"409 unique request: already claimed at once", {ClaimApi::already_claimed()}, "already claimed", 1, {skipped}},
      {"unparsable 2xx naming the claim: already claimed", {ClaimApi::claim_error(200, "oops, already claimed")},
       "already claimed", 1, {skipped}},
      {"two 500s", {ClaimApi::claim_error(500, "boom1"), ClaimApi::claim_error(500, "boom2")},
       "Claim API error 500 Internal Server Error: boom2", 2, {retrying, gave_up}},
      {"500 then started", {ClaimApi::claim_error(500, "boom"), ClaimApi::claim_started(trace)}, "url:" + trace, 2,
       {retrying, initiated}},
      {"empty object, then started",
       {ClaimApi::Reply::json(200, "{}"), ClaimApi::claim_started(trace)}, "url:" + trace, 2, {retrying, initiated}},
      {"empty object twice", {ClaimApi::Reply::json(200, "{}"), ClaimApi::Reply::json(200, "{}")},
       "Failed to parse claim response: missing field `sseTraceUrl` (body: {})", 2, {retrying, gave_up}},
      {"key given twice",
       {ClaimApi::Reply::json(200, R"({"sseTraceUrl":"a","sseTraceUrl":"b"})"),
        ClaimApi::Reply::json(200, R"({"sseTraceUrl":5})")},
       R"(Failed to parse claim response: invalid type: integer `5`, expected a string (body: {"sseTraceUrl":5}))", 2,
       {retrying, gave_up}},
      {"status without a reason phrase, latin-1 body",
       {ClaimApi::claim_error(599, "x"), latin1}, "Claim API error 400 Bad Request: caf\xC3\xA9", 2,
       {retrying, gave_up}, "Claim API error 599 <unknown status code>: x"},
      // A peer's text goes into log lines, rows and alerts only as its first few KiB.
      {"a megabyte of error body", {ClaimApi::claim_error(500, std::string(1 << 20, 'e')),
                                    ClaimApi::claim_error(500, std::string(1 << 20, 'f'))},
       "Claim API error 500 Internal Server Error: " + std::string(4096, 'f') + "… (1044480 more bytes)", 2,
       {retrying, gave_up}},
      // The cap is for what is shown: the phrase counts wherever in the body it stands.
      {"409 naming the unique request past the first KiB",
       {ClaimApi::claim_error(409, std::string(5000, 'x') + " UniqueRequestAlreadyExists")}, "already claimed", 1,
       {skipped}},
      {"unparsable 2xx naming the claim past the first KiB",
       {ClaimApi::claim_error(200, std::string(5000, 'x') + " already claimed")}, "already claimed", 1, {skipped}},
      {"bodies cut short count as empty", {cut_500, cut_200},
       "Failed to parse claim response: EOF while parsing a value at line 1 column 1 (body: )", 2,
       {retrying, gave_up}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // The double counts over its whole life, so each case compares the difference.
    const auto before = api.claim_count();
    for (const auto& reply : c.replies) api.push_claim_reply(reply);
    const auto result = run(service().call_claim_api(api.claim_url(), pda));
    EXPECT_EQ(api.claim_count() - before, c.posts);
    EXPECT_EQ(messages(), c.messages);
    if (!c.warned.empty()) {
      // The front line is the first attempt's warning. The final error holds the last attempt's
      // text, so the first one can be seen only here.
      EXPECT_THAT(log_lines().front(), ::testing::EndsWith(" error=" + c.warned));
    }
    // The result has three forms: a value with a trace URL to wait on, a value that is empty
    // because the claim was already made, and an error once the attempts are used up.
    if (c.outcome.starts_with("url:")) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->sse_trace_url, c.outcome.substr(4));
    } else if (c.outcome == "already claimed") {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_FALSE(result->has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      const auto* typed = result.error().find<ClaimApiMaxRetriesError>();
      ASSERT_NE(typed, nullptr);
      // Comparing the debug texts checks the address, the number of attempts and the last error
      // together.
      EXPECT_EQ(fmt::format("{:?}", *typed), fmt::format("{:?}", ClaimApiMaxRetriesError{pda, 2, c.outcome}));
      EXPECT_EQ(result.error().to_string(), fmt::format("Claim API failed after 2 retries for {}: {}", pda, c.outcome));
      // The type must still be found after a caller has wrapped the error in context, since
      // callers tell this failure apart by it.
      EXPECT_TRUE(is_claim_max_retries_error(result.error().context("reprocessing")));
    }
  }
}

TEST_F(ClaimServiceTest, ClaimPostCarriesOnlyTheAddressAsJson) {
  // A quote and a backslash in the address show that the body is built with JSON escaping: pasted
  // in as they are, they would break the string.
  const std::string odd = "addr\"with\\quotes";
  const auto result = run(service().call_claim_api(api.url("/claim"), odd));
  ASSERT_TRUE(result.has_value());
  const auto claims = api.claims();
  ASSERT_EQ(claims.size(), 1u);
  // Comparing the whole body also rules out any further key.
  EXPECT_EQ(claims[0].body, R"({"requestAccountAddress":"addr\"with\\quotes"})");
  EXPECT_EQ(claims[0].request_account_address, odd);
  EXPECT_EQ(claims[0].headers.find("Content-Type"), "application/json");
  // The trace URL is the one the API gave, and the log names both.
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->sse_trace_url, api.trace_url(odd));
  EXPECT_THAT(log_lines(), ElementsAre(fmt::format("INFO Claim initiated pda={} sse_url={}", odd, api.trace_url(odd))));
}

TEST_F(ClaimServiceTest, ClaimLogLinesCarryTheirFields) {
  // Two different errors show which attempt each line reports: the warning has the 503 with
  // attempt=1, the final line the 502 with retries=2.
  api.push_claim_reply(ClaimApi::claim_error(503, "busy"));
  api.push_claim_reply(ClaimApi::claim_error(502, "down"));
  const auto result = run(service().call_claim_api(api.claim_url(), pda));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(log_lines(),
              ElementsAre(fmt::format("WARN Claim API failed, retrying pda={} attempt=1 max_retries=2 error=Claim API "
                                      "error 503 Service Unavailable: busy",
                                      pda),
                          fmt::format("ERROR CRITICAL: Claim API failed after max retries pda={} retries=2 "
                                      "error=Claim API error 502 Bad Gateway: down",
                                      pda)));
}

TEST_F(ClaimServiceTest, ClaimTransportFailuresAreRetriedThenGivenUp) {
  // Far below the reply's delay of 10 s, so both attempts run out of time before the response head
  // comes.
  options.claim_timeout = 200ms;
  ClaimApi::Reply slow = ClaimApi::claim_started(api.trace_url(pda));
  slow.delay = 10s;
  ClaimApi::Reply dropped;
  dropped.drop = true;
  struct Case {
    std::string_view name;
    ClaimApi::Reply first;
    ClaimApi::Reply second;
    std::string url;
    std::string_view in_error;
  };
  const Case cases[] = {
      {"time-out before the head", slow, slow, api.claim_url(), "timed out"},
      {"connection dropped", dropped, dropped, api.claim_url(), "http://127.0.0.1"},
      {"not a URL", {}, {}, "not a url", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // A request to another URL does not reach the double. Replies queued for it would stay behind
    // and answer a later request.
    if (c.url == api.claim_url()) {
      api.push_claim_reply(c.first);
      api.push_claim_reply(c.second);
    }
    const auto result = run(service().call_claim_api(c.url, pda));
    ASSERT_FALSE(result.has_value());
    const auto* typed = result.error().find<ClaimApiMaxRetriesError>();
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->retries, 2u);
    EXPECT_THAT(typed->last_error, HasSubstr(std::string(c.in_error)));
    EXPECT_FALSE(typed->last_error.empty());
    // One warning and one final error: a text that is no URL goes through the same two attempts as
    // a lost connection.
    EXPECT_EQ(messages().size(), 2u);
  }
}

// ---------------------------------------------------------------------------------------------
// The trace alone.

TEST_F(ClaimServiceTest, TraceVerdicts) {
  const std::string confirmed = ClaimApi::event(true);
  // Bare JSON, without the prefix and the line end, so that each case can choose its own framing.
  const std::string terminating_json = R"({"is_trace_terminating":true,"error":null})";
  struct Case {
    std::string_view name;
    // The list some cases pass with the trace holds the byte offsets at which the body is cut into
    // chunks.
    ClaimApi::Reply trace;
    // nullopt: confirmed; otherwise the claim's error text.
    std::optional<std::string> claim_error;
  };
  // Each line that begins with "data: " is one event by itself and is judged as soon as it ends,
  // by LF, CR or CRLF, without waiting for a blank line. The first terminating event decides. For
  // the cut between CR and LF, the prefix is 6 bytes and the JSON N, so the first CR is at N+6 and
  // offset N+7 falls just behind it; N+9 does the same for the second pair.
  const Case cases[] = {
      {"terminating, error null", ClaimApi::trace(confirmed), std::nullopt},
      {"terminating, no error key", ClaimApi::trace(ClaimApi::event(true, std::nullopt, false)), std::nullopt},
      {"unique request error counts as success",
       ClaimApi::trace(ClaimApi::event(true, "UniqueRequestAlreadyExists: claimed before")), std::nullopt},
      {"claim failed", ClaimApi::trace(ClaimApi::event(true, "insufficient funds")), "insufficient funds"},
      {"non-terminating events with errors are ignored",
       ClaimApi::trace(ClaimApi::event(false, "transient") + ClaimApi::event(false) + ClaimApi::event(true, "final")),
       "final"},
      {"blank, unparsable and other-field lines are skipped",
       ClaimApi::trace("data: \n\ndata: not json\n\n: comment\nevent: x\nid: 1\nretry: 5\n\ndata: [true]\n\n" +
                       confirmed),
       std::nullopt},
      {"data without the blank is skipped",
       ClaimApi::trace("data:" + terminating_json + "\n" + ClaimApi::event(true, "with the blank")), "with the blank"},
      {"no line is joined with the next",
       ClaimApi::trace("data: {\"is_trace_terminating\":true,\ndata: \"error\":\"two\"}\n\n" +
                       ClaimApi::event(true, "whole")),
       "whole"},
      {"one event per line without blank lines, the trace kept open",
       ClaimApi::trace_held_open("data: {\"is_trace_terminating\":false}\ndata: " + terminating_json + "\n"),
       std::nullopt},
      {"one line, no blank line, its error decides",
       ClaimApi::trace_held_open("data: {\"is_trace_terminating\":true,\"error\":\"no funds\"}\r"), "no funds"},
      {"a complete line before the break is read",
       ClaimApi::trace_broken("data: {\"is_trace_terminating\":true}\n"), std::nullopt},
      {"several events in one chunk, the first terminating decides",
       ClaimApi::trace(ClaimApi::event(false) + ClaimApi::event(true, "first") + ClaimApi::event(true)), "first"},
      {"CRLF line ends", ClaimApi::trace("data: " + terminating_json + "\r\n\r\n"), std::nullopt},
      {"a line cut inside the JSON", ClaimApi::trace(confirmed, {17}), std::nullopt},
      {"cut inside the prefix and between the line ends", ClaimApi::trace(confirmed, {3, 5, confirmed.size() - 1}),
       std::nullopt},
      {"cut between CR and LF",
       ClaimApi::trace("data: " + terminating_json + "\r\n\r\n", {terminating_json.size() + 7, terminating_json.size() + 9}),
       std::nullopt},
      {"cut inside a UTF-8 character of the error",
       ClaimApi::trace(ClaimApi::event(true, "caf\xC3\xA9"), {std::string("data: {\"is_trace_terminating\":true,\"error\":\"caf\xC3").size()}),
       "caf\xC3\xA9"},
      {"every byte its own chunk", ClaimApi::trace(ClaimApi::event(true, "x"), [] {
         std::vector<std::size_t> cuts;
         // Offsets 1 to 59 leave one byte per chunk that far into the body, so prefix, keys and
         // values must all be put together from many reads.
         for (std::size_t i = 1; i < 60; ++i) cuts.push_back(i);
         return cuts;
       }(), 1ms),
       "x"},
      {"closing blank line missing at the end of the stream", ClaimApi::trace("data: " + terminating_json + "\n"),
       std::nullopt},
      {"bad bytes replaced in the error", ClaimApi::trace(std::string("data: {\"is_trace_terminating\":true,\"error\":\"a\xFF\"}\n\n")),
       "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.push_trace_reply(c.trace);
    // The outer result tells whether the trace gave a verdict, and claim_error tells which. A
    // failed claim is therefore still a value here; an error means that the trace itself was of no
    // use.
    const auto outcome = run(service().wait_for_claim_via_sse(api.trace_url(pda), pda));
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    if (outcome) {
      EXPECT_EQ(outcome->claim_error, c.claim_error);
    }
  }
}

TEST_F(ClaimServiceTest, TraceFailures) {
  // Long enough for the trace's first bytes to arrive on a loaded machine under ThreadSanitizer
  // (only the held-open cases wait it out).
  options.trace_timeout = 1000ms;
  ClaimApi::Reply missing = ClaimApi::claim_error(404, "no such trace");
  struct Case {
    std::string_view name;
    // Absent where the URL never reaches the double: a reply queued for it would be served to a
    // later case.
    std::optional<ClaimApi::Reply> trace;
    std::string url;
    // A prefix, because transport failures add details of their own after it.
    std::string failure_prefix;
  };
  // The text names the stage that failed: the request before any response, the status, the reading
  // of an open stream, or a clean end without a verdict. An unfinished line is dropped when the
  // stream breaks off, even if its JSON is whole, since more of it might have followed.
  const Case cases[] = {
      {"404", missing, api.trace_url(pda), "SSE returned status 404 Not Found"},
      {"ended without a terminating event", ClaimApi::trace(ClaimApi::event(false)), api.trace_url(pda),
       "SSE stream ended without terminal event"},
      {"an event split off by the end is no event", ClaimApi::trace("data: {\"is_trace_terminating\":tr"),
       api.trace_url(pda), "SSE stream ended without terminal event"},
      {"broken off mid-body", ClaimApi::trace_broken(ClaimApi::event(false)), api.trace_url(pda), "SSE read error: "},
      {"a terminating line cut by the break is not read",
       ClaimApi::trace_broken("data: {\"is_trace_terminating\":true}"), api.trace_url(pda), "SSE read error: "},
      {"data without the blank is no event", ClaimApi::trace("data:{\"is_trace_terminating\":true}\n"),
       api.trace_url(pda), "SSE stream ended without terminal event"},
      {"time-out while the stream is open", ClaimApi::trace_held_open(ClaimApi::event(false)), api.trace_url(pda),
       "SSE read error: request timed out"},
      {"not a URL", std::nullopt, "::nope", "SSE request failed: "},
      {"nobody listening", std::nullopt, "http://127.0.0.1:1/trace", "SSE request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trace) api.push_trace_reply(*c.trace);
    const auto outcome = run(service().wait_for_claim_via_sse(c.url, pda));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_THAT(outcome.error(), StartsWith(c.failure_prefix));
  }
}

// ---------------------------------------------------------------------------------------------
// The confirmation wait: the race and the fall-back.

using WaitResult = std::expected<void, platform::Error>;

// The account stays pending and no trace is queued, so the double's own confirming trace is the
// one source that can end the wait.
TEST_F(ClaimServiceTest, TraceWinsWhileTheLedgerShowsNothing) {
  const auto result = run(service().wait_for_claim_confirmation(pool, request, api.trace_url(pda)));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_THAT(log_lines(), ElementsAre("INFO Claim confirmed (SSE) pda=" + pda));
}

TEST_F(ClaimServiceTest, ClaimFailedOnTheTraceEndsWithoutPolling) {
  // A verdict that the claim failed is final. It must not be treated like a broken trace, which
  // would lead to the fall-back poll; the single log line shows that none was started.
  api.push_trace_reply(ClaimApi::trace(ClaimApi::event(true, "relayer rejected")));
  const auto result = run(service().wait_for_claim_confirmation(pool, request, api.trace_url(pda)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Claim failed: relayer rejected");
  // Kept apart from the error of a claim request that ran out of attempts, so that a caller can
  // tell the two.
  EXPECT_FALSE(is_claim_max_retries_error(result.error()));
  EXPECT_THAT(log_lines(), ElementsAre("ERROR Claim failed (SSE) pda=" + pda + " error=relayer rejected"));
}

TEST_F(ClaimServiceTest, LedgerWinsWhileTheTraceIsOpenAndTheTraceIsClosed) {
  // The open trace carries just a non-terminating event, so it can neither confirm the claim nor
  // fail before its time-out.
  api.push_trace_reply(ClaimApi::trace_held_open(ClaimApi::event(false)));
  // The account turns claimed when the trace is requested, not before: otherwise the first poll
  // could win with no trace open, and there would be nothing to close.
  api.on_trace([&](const std::string&) { node.set_withdrawal_request_status(request, kClaimed); });
  const auto result = run(service().wait_for_claim_confirmation(pool, request, api.trace_url(pda)));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_THAT(log_lines(), ElementsAre("INFO Claim confirmed (on-chain) pda=" + pda));
  // The losing side has to be cancelled: its connection is closed, not left open until the trace
  // time-out.
  EXPECT_TRUE(api.wait_for_client_closes(1));
}

TEST_F(ClaimServiceTest, ABrokenTraceFallsBackToTheLedger) {
  api.push_trace_reply(ClaimApi::trace(ClaimApi::event(false)));
  // The claim lands on the ledger only once the trace has failed: the fall-back poll sees it.
  log.on_line([&](std::string_view line) {
    if (line.find("SSE failed, polling on-chain") != std::string_view::npos) {
      node.set_withdrawal_request_status(request, kClaimed);
    }
  });
  const auto result = run(service().wait_for_claim_confirmation(pool, request, api.trace_url(pda)));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // The exact list shows that the trace's failure alone does not fail the wait: it is logged as a
  // warning, and the ledger then decides.
  EXPECT_THAT(log_lines(), ElementsAre("WARN SSE failed, polling on-chain pda=" + pda +
                                           " error=SSE stream ended without terminal event",
                                       "INFO Claim confirmed (on-chain) pda=" + pda));
}

TEST_F(ClaimServiceTest, ABrokenTraceAndNoClaimOnTheLedgerTimesOut) {
  // With a poll every 5 ms this leaves room for up to about 30 polls, each of which must reject
  // the account.
  options.fallback_timeout = 150ms;
  options.trace_timeout = 1000ms;  // as in TraceFailures
  ClaimApi::Reply missing = ClaimApi::claim_error(404, "gone");
  struct Case {
    std::string_view name;
    ClaimApi::Reply trace;
    std::vector<std::uint8_t> account;  // never claimed
    std::string error_prefix;
  };
  // The status byte says claimed, but the account is one byte short, so the length has to be
  // checked as well.
  std::vector<std::uint8_t> claimed_but_short = request_bytes(kClaimed);
  claimed_but_short.pop_back();
  // Each case pairs one way for the trace to fail with one reason to reject the account: its
  // status, its length or its kind. The trace's failure must appear in the final error, because
  // the ledger side has no more to tell than that the claim did not show.
  const Case cases[] = {
      {"ended, pending", ClaimApi::trace(ClaimApi::event(false)), request_bytes(kPending),
       "Claim timed out (SSE: SSE stream ended without terminal event)"},
      {"404, completed does not count", missing, request_bytes(kCompleted),
       "Claim timed out (SSE: SSE returned status 404 Not Found)"},
      {"time-out, empty data", ClaimApi::trace_held_open(""), {}, "Claim timed out (SSE: SSE read error: request timed out"},
      {"broken, claimed status in a short account", ClaimApi::trace_broken(ClaimApi::event(false)), claimed_but_short,
       "Claim timed out (SSE: SSE read error: "},
      {"claimed status, other kind", ClaimApi::trace(""), request_bytes(kClaimed, 1),
       "Claim timed out (SSE: SSE stream ended without terminal event)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // Replaces the account of the case before, so no state carries over.
    put_request(request, c.account);
    api.push_trace_reply(c.trace);
    const auto result = run(service().wait_for_claim_confirmation(pool, request, api.trace_url(pda)));
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().to_string(), StartsWith(c.error_prefix));
    // The closing bracket shows that the trace's failure is enclosed whole, with the details that
    // the prefix leaves open.
    EXPECT_EQ(result.error().to_string().back(), ')');
    const auto lines = log_lines();
    // The warning about the trace is the one line logged. The time-out itself is returned and left
    // to the caller to report.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("WARN SSE failed, polling on-chain pda=" + pda + " error=SSE"));
  }
}

TEST_F(ClaimServiceTest, RacesOnFourThreadsEachEndWithOneVerdict) {
  // The trace and the ledger both tell at once, from the bare executor of a context with four
  // threads: whichever wins, the other side is cancelled on the race's strand.
  node.set_withdrawal_request_status(request, kClaimed);
  boost::asio::io_context threaded(4);
  // The fixture's engine is bound to the fixture's own context, which is not running here, so this
  // test needs an engine and a pool on the threaded one.
  platform::http::Engine threaded_engine(threaded.get_executor());
  const auto threaded_pool = common::quorix_rpc_pool::QuorixRpcPool::new_with_subsidy(
      threaded_engine, {node.url()}, 3, 500ms, platform::config::SecretString(std::string("unused")), std::nullopt);
  // The coroutines are members of this object, which has to outlive them all; joining the threads
  // below sees to that.
  const ClaimService claims(threaded_engine, options);
  constexpr int kWaits = 100;
  // The completion handlers run on any of the four threads, so the counter is atomic.
  std::atomic<int> confirmed{0};
  for (int i = 0; i < kWaits; ++i) {
    boost::asio::co_spawn(threaded, claims.wait_for_claim_confirmation(threaded_pool, request, api.trace_url(pda)),
                          [&](const std::exception_ptr& failure, const WaitResult& result) {
                            // Counts a wait that neither threw nor returned an error. The final
                            // 100 thus means that no wait was lost and none ended with a failure
                            // because its two sides finished together.
                            if (!failure && result) ++confirmed;
                          });
  }
  std::vector<std::thread> threads;
  // The threads start after all waits have been spawned: run() on a context without work would
  // return at once.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&threaded] { threaded.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(confirmed.load(), kWaits);
}

TEST_F(ClaimServiceTest, FailedLedgerReadsOnlyCostThePollInterval) {
  // No trace at all: the fall-back poll alone must find the claim through failing reads.
  node.fail_next("getAccountInfo", 3, testing::LedgerNode::Failure::http(503, "busy"));
  node.set_withdrawal_request_status(request, kClaimed);
  // Nobody listens on this port, so the trace fails at its request and cannot confirm the claim.
  const auto result = run(service().wait_for_claim_confirmation(pool, request, "http://127.0.0.1:1/trace"));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // The three failed reads and at least one that saw the claim.
  EXPECT_GE(node.call_count("getAccountInfo"), 4u);
  // Just the last line is compared, since the trace's failure may be logged before it.
  EXPECT_EQ(log_lines().back(), "INFO Claim confirmed (on-chain) pda=" + pda);
}

TEST_F(ClaimServiceTest, AnAccountThatIsMissingIsPolledUntilItShowsTheClaim) {
  // A missing account is neither a claim nor an error: the poll goes on until it appears.
  node.remove_account(request);
  std::atomic<std::size_t> traces_seen = 0;
  api.push_trace_reply(ClaimApi::trace_held_open(ClaimApi::event(false)));
  // The account is created when the trace is requested, already claimed. The trace is held open
  // without a verdict, so the confirmation has to come from the ledger.
  api.on_trace([&](const std::string&) {
    ++traces_seen;
    put_request(request, request_bytes(kClaimed));
  });
  const auto result = run(service().wait_for_claim_confirmation(pool, request, api.trace_url(pda)));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // One request for the whole wait: the repeated polls do not open the trace again.
  EXPECT_EQ(traces_seen, 1u);
  EXPECT_THAT(api.traces(), ElementsAre(pda));
}

TEST(ClaimedRequestAccount, OnlyAClaimedWithdrawalRequestOfFullLength) {
  // Takes the data by value and returns the changed copy, so each expectation starts from a
  // correct account and alters one byte. at() throws if the offset is outside the data.
  auto with = [](std::vector<std::uint8_t> data, std::size_t at, std::uint8_t value) {
    data.at(at) = value;
    return data;
  };
  std::vector<std::uint8_t> long_one = request_bytes(kClaimed);
  // One byte too many. The length must match exactly; a longer account is rejected like a shorter
  // one.
  long_one.push_back(0);
  EXPECT_TRUE(caldreth::processors::is_claimed_request_account(request_bytes(kClaimed)));
  EXPECT_FALSE(caldreth::processors::is_claimed_request_account(request_bytes(kCompleted)));
  // A status above claimed does not count: the test is for equality, not for having reached a
  // level.
  EXPECT_FALSE(caldreth::processors::is_claimed_request_account(request_bytes(3)));
  // Byte 0 is the account's tag. With another value there the claimed status counts for nothing.
  EXPECT_FALSE(caldreth::processors::is_claimed_request_account(with(request_bytes(kClaimed), 0, 3)));
  EXPECT_FALSE(caldreth::processors::is_claimed_request_account(long_one));
  // Empty data has to be rejected by its length before any byte is read.
  EXPECT_FALSE(caldreth::processors::is_claimed_request_account({}));
}

}  // namespace
