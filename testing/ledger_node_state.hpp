#pragma once

// The ledger node double's state, shared by its API, its JSON-RPC answers and its accounts-file
// loader. Everything is guarded by `mutex`: the test thread scripts while the server thread answers.

#include <boost/json/value.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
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

struct LedgerNode::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;

  ledger_node_detail::AccountStore accounts;
  std::unordered_map<ledger::Pubkey, ledger_node_detail::Receiver> receivers;
  std::vector<ledger::Hash> blockhashes;  // the valid ones; the latest last
  std::uint64_t blockhash_count = 0;
  std::uint64_t slot = 1000;
  std::uint64_t lamports_per_signature = 5000;
  std::int64_t withdrawal_validity = 86400;
  std::optional<std::int64_t> unix_time;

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
  struct TransactionScript {
    std::optional<ledger::Pubkey> program;
    std::size_t remaining = 0;
    std::optional<boost::json::value> error;  // fail scripts
    std::optional<std::size_t> polls;         // hold scripts
  };
  std::deque<TransactionScript> fail_scripts;
  std::deque<TransactionScript> hold_scripts;

  std::vector<Call> calls;

  struct Record {
    SentTransaction sent;
    std::vector<std::uint8_t> wire;
    std::optional<boost::json::value> scripted_error;
    bool held_forever = false;
    std::size_t polls_left = 0;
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
  ledger_node_detail::ExecutionContext execution_context() const;
  // Runs a held or new transaction and commits what it did.
  void land(Record& record);

  // The server's answer to one request; takes the lock itself.
  HttpServer::Reply handle(const HttpServer::Request& request);
};

}  // namespace testing
