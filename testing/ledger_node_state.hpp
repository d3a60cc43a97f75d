#pragma once

// The ledger node double's state, shared by its API, its JSON-RPC answers and its accounts-file
// loader. Everything is guarded by `mutex`: the test thread scripts while the server thread answers.

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ledger/hash.hpp"
#include "ledger/signature.hpp"
#include "testing/http_server.hpp"
#include "testing/ledger_node.hpp"
#include "testing/ledger_node_programs.hpp"

namespace testing {

// How many blocks after its own a blockhash stays usable.
inline constexpr std::uint64_t kBlockhashLifetime = 150;

struct LedgerNode::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;

  ledger_node_detail::AccountStore accounts;
  std::unordered_map<ledger::Pubkey, ledger_node_detail::Receiver> receivers;
  // A blockhash and the last block height (slot) at which a transaction naming it can land.
  struct IssuedBlockhash {
    ledger::Hash hash;
    std::uint64_t last_valid = 0;
  };
  std::vector<IssuedBlockhash> blockhashes;  // the valid ones; the latest last
  std::uint64_t blockhash_count = 0;
  // Block height and slot are one number here.
  std::uint64_t slot = 1000;
  // The chain's own clock (set_block_interval): a block every interval, each with a blockhash.
  std::optional<std::chrono::milliseconds> block_interval;
  std::chrono::steady_clock::time_point clock_origin{};
  std::uint64_t clock_origin_slot = 0;
  std::uint64_t lamports_per_signature = 5000;
  std::int64_t withdrawal_validity = 86400;
  std::optional<std::int64_t> unix_time;
  // The most addresses one getMultipleAccounts call may name.
  std::size_t max_multiple_accounts = 100;

  struct MethodFailure {
    std::string method;
    std::size_t remaining = 0;
    Failure failure;
  };
  std::deque<MethodFailure> failures;
  struct Delay {
    std::string method;
    std::chrono::milliseconds delay{0};
    std::optional<std::size_t> remaining;
  };
  std::vector<Delay> delays;
  struct AnswerHold {
    std::string method;
    std::size_t remaining = 0;
  };
  std::vector<AnswerHold> answer_holds;
  // Opened by release_held_answers; the answers held since the last release wait on it.
  std::shared_ptr<std::atomic<bool>> answer_gate = std::make_shared<std::atomic<bool>>(false);
  struct TransactionScript {
    std::optional<ledger::Pubkey> program;
    std::size_t remaining = 0;
    std::optional<boost::json::value> error;  // fail scripts
    std::optional<std::size_t> polls;         // hold scripts
  };
  std::deque<TransactionScript> fail_scripts;
  std::deque<TransactionScript> hold_scripts;
  struct HideScript {
    std::optional<ledger::Pubkey> program;
    std::size_t remaining = 0;
    std::chrono::milliseconds duration{0};
  };
  std::deque<HideScript> hide_scripts;

  std::vector<Call> calls;

  struct Record {
    SentTransaction sent;
    std::vector<std::uint8_t> wire;
    std::optional<boost::json::value> scripted_error;
    bool held_forever = false;
    std::size_t polls_left = 0;
    // Landed, but the node answers as if it did not know it until then (hide_next_transactions).
    std::optional<std::chrono::steady_clock::time_point> hidden_until;
    // Its blockhash expired before it could land: it never will.
    bool expired = false;
    std::int64_t block_time = 0;
    std::vector<std::uint64_t> pre_balances;
    std::vector<std::uint64_t> post_balances;
    std::uint64_t compute_units = 0;
  };
  std::vector<Record> transactions;
  std::unordered_map<ledger::Signature, std::size_t> by_signature;
  std::size_t landed = 0;

  State();

  // Under the lock.
  std::int64_t now() const;
  ledger::Hash next_blockhash();
  // A new latest blockhash, valid for kBlockhashLifetime blocks after the current one.
  void issue_blockhash();
  // Runs the chain's clock up to now (new blocks, their blockhashes) and drops the blockhashes that
  // have expired; a chain without a clock renews an expired latest blockhash.
  void tick();
  [[nodiscard]] const IssuedBlockhash* valid_blockhash(const ledger::Hash& hash) const;
  // Whether the node answers with this landed transaction now.
  [[nodiscard]] bool visible(const Record& record) const;
  ledger_node_detail::ExecutionContext execution_context() const;
  // Runs a held or new transaction and commits what it did.
  void land(Record& record);

  // The server's answer to one request; takes the lock itself.
  HttpServer::Reply handle(const HttpServer::Request& request);
};

}  // namespace testing
