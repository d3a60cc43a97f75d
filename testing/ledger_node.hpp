#pragma once

// A ledger node double: the node's JSON-RPC 2.0 over HTTP on a loopback port, with accounts held
// in memory, for integration and end-to-end tests and the local run.
//
// Methods answered: getAccountInfo (encodings base58, base64, base64+zstd, binary; dataSlice),
// getBalance, getBlockHeight, getLatestBlockhash, getMultipleAccounts (up to 100 addresses, or the
// limit a test sets, more refused with -32602 "Too many inputs provided; max {limit}"; the
// encodings and dataSlice of getAccountInfo; null for an account it does not have),
// getProgramAccounts (filters memcmp in the bytes, base58 and base64 forms and dataSize;
// withContext), getSignaturesForAddress (limit; newest first), getTransaction (encodings base64,
// base58, binary, json) and sendTransaction (base64 or base58). Any other method is answered with
// error -32601.
//
// sendTransaction decodes the wire bytes and refuses, with the node's JSON-RPC errors, a
// transaction that does not decode or whose account positions are out of range (-32602), whose
// signatures do not all verify (-32003 "Transaction signature verification failure") or whose
// blockhash the node does not know or has expired (-32002 with a simulation result whose err is
// "BlockhashNotFound"). A transaction sent again is not run again: its signature is answered.
// Otherwise the transaction runs at once, all or nothing: the fee (lamports_per_signature per
// signature, from the first key), then the token program's checked transfer, the associated token
// account create (both kinds) and the deposit forwarder's withdraw. The withdraw moves the
// receiver's whole token balance to the request's token account and opens the 672-byte
// withdrawal-request account at its derived address: status Pending, user the receiver, payer the
// fee payer, the destination and chain the test registered for the receiver
// (add_multichain_receiver), created_at now, valid_till now plus the withdrawal validity, fee 0,
// nett amount the amount. A failing instruction leaves only the fee paid; the transaction is
// recorded with its error, which getTransaction reports in "err" and "status". With preflight on
// (skipPreflight false or left out) a failing transaction is refused instead with -32002 and its
// simulation result, and nothing is kept. No rent is charged.
//
// Scripting (from any thread while the server answers): fail the next calls of a method, delay
// answers, fail, hold or hide the next transactions, refuse connections for a while, change any
// account. Every request is recorded.
//
// Accounts file of the standalone program (load_accounts_file); every member is optional, keys are
// base58, amounts are JSON integers or decimal texts:
//   {
//     "lamports_per_signature": 5000,
//     "withdrawal_validity_seconds": 86400,
//     "native": [{"address": "...", "lamports": 5000000000}],
//     "mints": [{"address": "...", "decimals": 6, "supply": "1000000", "mint_authority": "...",
//                "freeze_authority": null,
//                "metadata": {"update_authority": "...", "name": "USD Coin", "symbol": "USDC",
//                             "uri": "", "entries": [["derived_from", "1"], ["1", "0xa0b8..."]]}}],
//     "token_accounts": [{"owner": "...", "mint": "...", "amount": "1500000",
//                         "address": "... (left out: the owner's associated token account)"}],
//     "chain_configs": [{"chain_id": 1, "withdrawal_fee_cents": 250, "kind": 0,
//                        "address": "... (left out: chain_config_address)"}],
//     "multichain_receivers": [{"destination": "0xabc...", "chain_id": 1,
//                               "tokens": [{"mint": "...", "amount": "2500000"}]}],
//     "withdrawal_requests": [{"address": "...", "status": 0, "user": "...", "external_chain_id": 1,
//                              "ext_chain_withdraw_or_claim_tx_hash": "", "valid_till": 0,
//                              "created_at": 0, "request_id": "...", "payer": "...",
//                              "unified_mint_map": "...", "mint": "...",
//                              "external_token_address": "...", "destination_address": "...",
//                              "amount": "0", "fee": "0", "nett_amount": "0"}],
//     "accounts": [{"address": "...", "lamports": 0, "owner": "...", "data": "<base64>",
//                   "executable": false}]
//   }
// A receiver's "tokens" are its associated token accounts, created with it.

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/hash.hpp"
#include "ledger/pubkey.hpp"
#include "ledger/signature.hpp"
#include "ledger/transaction.hpp"
#include "ledger/u256.hpp"
#include "platform/http/message.hpp"
#include "testing/ledger_node_accounts.hpp"
#include "testing/withdrawal_request_account.hpp"

namespace testing {

class HttpServer;

class LedgerNode {
 public:
  // Matches every method in the scripting calls.
  static constexpr std::string_view kAnyMethod = "*";

  // What a scripted call answers instead of its result.
  struct Failure {
    enum class Kind : std::uint8_t { http_status, rpc_error, drop };
    Kind kind = Kind::http_status;
    unsigned status = 500;                  // http_status
    std::string body;                       // http_status
    std::optional<std::string> retry_after;  // http_status: the Retry-After header
    std::int64_t code = 0;                  // rpc_error
    std::string message;                    // rpc_error
    std::optional<boost::json::value> data;  // rpc_error: the error object's "data"

    // An answer with this status and body (text/plain).
    static Failure http(unsigned status, std::string body = {});
    // 429 Too Many Requests, with a Retry-After header when given (any text, sent as it is).
    static Failure too_many_requests(std::optional<std::string> retry_after = std::nullopt);
    // HTTP 200 with {"jsonrpc":"2.0","error":{"code":..,"message":..,"data":..},"id":..}.
    static Failure rpc_error(std::int64_t code, std::string message,
                             std::optional<boost::json::value> data = std::nullopt);
    // The connection is closed without an answer.
    static Failure drop();
  };

  // One HTTP request as received. `method` is empty when the body was no JSON-RPC request.
  struct Call {
    std::string method;
    boost::json::value id;
    boost::json::value params;
    std::string body;
    platform::http::Headers headers;
  };

  // A transaction that sendTransaction accepted.
  struct SentTransaction {
    ledger::Signature signature;
    ledger::Transaction transaction;
    bool landed = false;                   // false while held
    std::optional<boost::json::value> err;  // the TransactionError of a failed transaction
    std::uint64_t slot = 0;                // where it landed
    std::uint64_t fee = 0;
    std::vector<std::string> logs;
  };

  // On a free loopback port, or on `port` (the standalone program).
  LedgerNode();
  explicit LedgerNode(std::uint16_t port);
  ~LedgerNode();
  LedgerNode(const LedgerNode&) = delete;
  LedgerNode& operator=(const LedgerNode&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port>/"
  [[nodiscard]] std::string url() const;

  // Accounts. Each change is seen by the next request.
  void set_account(const ledger::Pubkey& address, LedgerAccount account);
  [[nodiscard]] std::optional<LedgerAccount> account(const ledger::Pubkey& address) const;
  bool remove_account(const ledger::Pubkey& address);
  // Changes an account in place under the node's lock; std::out_of_range when there is none.
  void update_account(const ledger::Pubkey& address, const std::function<void(LedgerAccount&)>& change);
  // The native balance; a missing account is created as a system account.
  void set_lamports(const ledger::Pubkey& address, std::uint64_t lamports);
  [[nodiscard]] std::uint64_t lamports(const ledger::Pubkey& address) const;

  // A mint of the token program (with its metadata when the `MintSpec` carries some; the
  // metadata's `mint` member is set to `address`).
  void add_mint(const ledger::Pubkey& address, MintSpec spec);
  // A token account of `owner` for `mint` at the owner's associated token account; its address.
  ledger::Pubkey add_token_account(const ledger::Pubkey& owner, const ledger::Pubkey& mint, const ledger::U256& amount);
  void set_token_account(const ledger::Pubkey& address, const ledger::Pubkey& owner, const ledger::Pubkey& mint,
                         const ledger::U256& amount);
  // Changes the amount of an existing token account; std::out_of_range when it is none.
  void set_token_balance(const ledger::Pubkey& address, const ledger::U256& amount);
  // The amount of a token account; nothing when the address holds none.
  [[nodiscard]] std::optional<ledger::U256> token_balance(const ledger::Pubkey& address) const;
  // A chain-configuration account owned by the bridge at chain_config_address(chain_id); its
  // address.
  ledger::Pubkey add_chain_config(std::uint32_t chain_id, std::uint16_t withdrawal_fee_cents, std::uint8_t kind = 0);
  // A withdrawal-request account owned by the bridge.
  void set_withdrawal_request(const ledger::Pubkey& address, const WithdrawalRequestAccount& request);
  // Byte 8 and bytes 176 to 183 of a withdrawal-request account; std::out_of_range when the address
  // holds no 672-byte account.
  void set_withdrawal_request_status(const ledger::Pubkey& address, std::uint8_t status);
  void set_withdrawal_request_valid_till(const ledger::Pubkey& address, std::int64_t valid_till);
  // Tells the node the destination a multichain receiver stands for; returns the receiver's
  // address (the forwarder's derivation of destination and chain).
  ledger::Pubkey add_multichain_receiver(const std::string& destination, std::uint32_t chain_id);

  // Chain state. Block height and slot are one number; it moves on by one with each landed
  // transaction, or with the chain's clock when one is set. A blockhash can be used by transactions
  // that land up to 150 blocks after the block it was issued at (its lastValidBlockHeight); a held
  // transaction whose blockhash has expired by then never lands.
  [[nodiscard]] ledger::Hash latest_blockhash() const;
  // A new latest blockhash; the earlier ones stay valid for their 150 blocks (a latest blockhash
  // that expires without a clock is renewed).
  ledger::Hash advance_blockhash();
  // The chain moves past every earlier blockhash: only the latest stays valid, for 150 more blocks.
  void expire_blockhashes();
  [[nodiscard]] std::uint64_t slot() const;
  // The chain's own clock: a new block (and blockhash) every `interval`, as a real chain moves on
  // whether or not anything lands; a transaction lands in the current block. Unset (at first), the
  // height moves only with landed transactions.
  void set_block_interval(std::optional<std::chrono::milliseconds> interval);
  void set_lamports_per_signature(std::uint64_t lamports);  // 5000 at first
  void set_withdrawal_validity(std::chrono::seconds validity);  // a day at first
  // The most addresses one getMultipleAccounts call may name (100 at first), as a node or gateway
  // with a smaller limit than the pool's pages.
  void set_multiple_accounts_limit(std::size_t limit);
  // The Unix time new withdrawal requests are created at; the system clock when unset.
  void set_unix_time(std::optional<std::int64_t> seconds);

  // Scripting. Scripts of one method apply in the order they were given.
  // The next `count` calls of `method` (or of any method: kAnyMethod) answer `failure`.
  void fail_next(std::string_view method, std::size_t count, Failure failure);
  // Answers of `method` wait `delay` first: the next `count` of them, or all while unset.
  void set_delay(std::string_view method, std::chrono::milliseconds delay,
                 std::optional<std::size_t> count = std::nullopt);
  // The answers of the next `count` calls of `method` wait (after any delay of theirs) until
  // release_held_answers: a step stalled at the node for as long as the test needs.
  void hold_answers(std::string_view method, std::size_t count);
  // Sends every answer held so far.
  void release_held_answers();
  // The next `count` transactions accepted (of those calling `program`, when given) fail with
  // `error`, the TransactionError as the status meta writes it ("AccountInUse",
  // {"InstructionError": [1, {"Custom": 6001}]}): they pay their fee, change nothing else and are
  // reported failed.
  void fail_next_transactions(boost::json::value error, std::size_t count = 1,
                              std::optional<ledger::Pubkey> program = std::nullopt);
  // The next `count` transactions accepted (of those calling `program`, when given) stay
  // unconfirmed: getTransaction answers null for them `polls` times and then finds them landed
  // (they run when they land), or never while `polls` is unset, until release_held_transactions.
  void hold_next_transactions(std::size_t count = 1, std::optional<std::size_t> polls = std::nullopt,
                              std::optional<ledger::Pubkey> program = std::nullopt);
  // The next `count` transactions accepted (of those calling `program`, when given) land at once
  // (they run and change accounts), but getTransaction and getSignaturesForAddress answer as if
  // the node did not know them until `duration` has passed: a node lagging behind the chain.
  void hide_next_transactions(std::size_t count, std::chrono::milliseconds duration,
                              std::optional<ledger::Pubkey> program = std::nullopt);
  // Lands every held transaction now, in the order they were sent (those whose blockhash has
  // expired never land).
  void release_held_transactions();
  // The node goes away: its connections, and every new one until accept_connections, are reset
  // before a request is read, so that every request fails.
  void refuse_connections();
  void accept_connections();
  // Drops every script: failures, delays, answer holds, transaction scripts (held answers and
  // transactions stay held).
  void clear_scripts();

  // Read-back.
  [[nodiscard]] std::vector<Call> calls() const;
  [[nodiscard]] std::vector<Call> calls(std::string_view method) const;
  [[nodiscard]] std::size_t call_count(std::string_view method = kAnyMethod) const;
  // Blocks until `count` calls of `method` have been received (false when the time-out ends first).
  bool wait_for_calls(std::string_view method, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  [[nodiscard]] std::vector<SentTransaction> transactions() const;
  [[nodiscard]] std::optional<SentTransaction> transaction(const ledger::Signature& signature) const;
  // Blocks until `count` transactions have landed.
  bool wait_for_landed_transactions(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Loads the accounts file format above: the text, or the file at `path`. The error names the
  // entry that is wrong.
  std::expected<void, std::string> load_accounts_json(std::string_view text);
  std::expected<void, std::string> load_accounts_file(const std::string& path);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace testing
