#pragma once

// Claiming a bridge withdrawal request through the Claim API, and waiting for the claim to be
// confirmed: by the claim's server-sent-event trace or by the request's account on the ledger,
// whichever tells first, with a bounded on-chain poll when the trace breaks down.
//
//   auto claim = co_await claims.call_claim_api(claim_api_url, record.withdrawal_request_pda);
//   if (!claim) return claim.error();        // ClaimApiMaxRetriesError inside: a claim failure
//   if (*claim) {                             // none: already claimed, no wait
//     auto confirmed = co_await claims.wait_for_claim_confirmation(pool, old_request, (*claim)->sse_trace_url);
//     if (!confirmed) return confirmed.error();
//   }
//
// Nothing is kept between calls: each call makes its own HTTP exchanges on the shared engine.

#include "caldreth/processors/monitor_errors.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/pubkey.hpp"
#include "platform/error.hpp"
#include "platform/http/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace caldreth::processors {

// The body of a successful claim POST: {"sseTraceUrl": "..."} (other keys are ignored).
struct ClaimApiResponse {
  std::string sse_trace_url;

  bool operator==(const ClaimApiResponse&) const = default;
};

// One event of the claim trace: {"is_trace_terminating": bool, "error": string or null}.
struct SseTraceEvent {
  bool is_trace_terminating = false;
  std::optional<std::string> error;
};

// What the trace concluded: confirmed (no error), or the claim failed with the terminating
// event's error text.
struct SseVerdict {
  std::optional<std::string> claim_error;

  bool operator==(const SseVerdict&) const = default;
};
// The verdict, or the text of a trace that broke down ("SSE request failed: ...", "SSE returned
// status ...", "SSE read error: ...", "SSE stream ended without terminal event").
using SseOutcome = std::expected<SseVerdict, std::string>;

inline constexpr std::uint32_t kClaimAttempts = 2;

// Carried by a failed attempt's error: its message with the answer's body in full. The message
// itself holds only the body's first few KiB (it goes into log lines, rows and alerts), while
// "already claimed" is read from the whole answer, wherever in the body the phrase stands.
struct ClaimAttemptText {
  std::string whole;
};

struct ClaimServiceOptions {
  // The whole claim exchange: connecting, sending, the head and the body.
  std::chrono::milliseconds claim_timeout = std::chrono::seconds(10);
  // After a failed first attempt.
  std::chrono::milliseconds retry_delay = std::chrono::seconds(1);
  // The whole trace exchange, the streamed body included.
  std::chrono::milliseconds trace_timeout = std::chrono::seconds(30);
  // The on-chain poll after a trace that broke down.
  std::chrono::milliseconds fallback_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500);
};

// Safe to share between tasks: it only holds the engine and its settings. The engine must outlive
// it.
class ClaimService {
 public:
  explicit ClaimService(platform::http::Engine& engine, ClaimServiceOptions options = {})
      : engine_(&engine), options_(options) {}

  // POSTs {"requestAccountAddress": pda} to the claim URL as configured, up to two attempts 1 s
  // apart. The response; none when an attempt's error text says "already claimed" or
  // "UniqueRequestAlreadyExists" (the claim exists: no further attempt); or, when both attempts
  // failed, an error carrying ClaimApiMaxRetriesError.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<ClaimApiResponse>, platform::Error>>
  call_claim_api(std::string claim_api_url, std::string pda) const;

  // One attempt. Errors: the HTTP client's text when nothing was answered; "Claim API error
  // {status}: {body}" for a status outside 2xx; "Failed to parse claim response: {error} (body:
  // {body})". A body that cannot be read counts as empty. The body in the message is capped; the
  // error carries the uncapped message as ClaimAttemptText.
  [[nodiscard]] boost::asio::awaitable<std::expected<ClaimApiResponse, platform::Error>> try_claim_api(
      const platform::http::Client& client, std::string claim_api_url, std::string pda) const;

  // Races the trace against the on-chain poll; the loser is cancelled (its connection closed).
  // Success when either sees the claim; "Claim failed: {E}" when the trace's terminating event
  // carries the error E; after a trace that broke down with F, success if the ledger shows the
  // claim within the fall-back time, else "Claim timed out (SSE: {F})".
  [[nodiscard]] boost::asio::awaitable<std::expected<void, platform::Error>> wait_for_claim_confirmation(
      const common::quorix_rpc_pool::QuorixRpcPool& pool, ledger::Pubkey pda, std::string sse_trace_url) const;

  // Reads the trace until its first terminating event. An error holding
  // "UniqueRequestAlreadyExists" counts as confirmed.
  [[nodiscard]] boost::asio::awaitable<SseOutcome> wait_for_claim_via_sse(std::string sse_trace_url,
                                                                          std::string pda) const;

  // Returns once the request's account shows the claim (672 bytes, kind 2, status Claimed),
  // reading at once and then after every poll interval; failed reads only cost the interval. No
  // limit of its own: bound it from outside.
  [[nodiscard]] boost::asio::awaitable<void> poll_onchain_for_claim(const common::quorix_rpc_pool::QuorixRpcPool& pool,
                                                                    ledger::Pubkey pda, std::string pda_text) const;

  [[nodiscard]] const ClaimServiceOptions& options() const noexcept { return options_; }

 private:
  platform::http::Engine* engine_;
  ClaimServiceOptions options_;
};

// Whether account data shows a claimed withdrawal request.
[[nodiscard]] bool is_claimed_request_account(std::span<const std::uint8_t> data) noexcept;

}  // namespace caldreth::processors
