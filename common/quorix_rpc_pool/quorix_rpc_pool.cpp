/*
 * Puts each ledger RPC request to several endpoints at once and folds their answers into one
 * result. The free coroutines each speak to one client and turn its reply into a value or an
 * error; the pool's methods start one per client through a shared race helper and then choose
 * among the ends. Account and balance reads stop at the first sufficient answer, while sends,
 * blockhash, height, signature and transaction lookups wait for all endpoints. The pool also holds
 * the payer keys, decoded at construction but checked only when asked for, and one flag per
 * endpoint that remembers a refusal of the multi-account read.
 */
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"

#include "ledger/fatal.hpp"
#include "ledger/token_state.hpp"
#include "platform/json/json.hpp"
#include "platform/async/race.hpp"
#include "platform/log/log.hpp"
#include "platform/url.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include <fmt/format.h>

#include <exception>

namespace common::quorix_rpc_pool {
namespace {

namespace asio = boost::asio;
using rpc::client_error::Error;

constexpr std::string_view kTarget = "common::quorix_rpc_pool";

// What one endpoint said of an account.
struct AccountRead {
  // Unset both when the node has no such account and when decoding failed; `undecodable` tells the
  // two apart. An account that holds zero bytes is a set but empty vector, so it counts as found.
  std::optional<std::vector<std::uint8_t>> data;
  // The node has the account, but its data or owner did not decode.
  bool undecodable = false;
};

// Every endpoint's end, in the order they ended. `stop(result)` says whether a result ends the
// wait: the requests still running are then cancelled, and awaited, before this returns.
template <class R>
using Ends = platform::async::RaceResult<R>;

// Requests are built in the order of `clients`, so an end's `index` is a position in that vector
// even though the ends arrive in completion order. A `stop` that always returns false turns the
// race into a wait for all.
template <class R, class Make, class Stop>
asio::awaitable<Ends<R>> run_on_all(const std::vector<std::shared_ptr<const rpc::RpcClient>>& clients, Make make,
                                    Stop stop) {
  std::vector<asio::awaitable<R>> requests;
  requests.reserve(clients.size());
  for (const auto& client : clients) requests.push_back(make(client));
  co_return co_await platform::async::race(std::move(requests), std::move(stop));
}

// Three outcomes are kept apart: an error when the request failed, an empty read when the node has
// no account, and a read with data or the undecodable mark when it has one. The client is taken by
// value so that the coroutine shares its ownership while it runs.
asio::awaitable<std::expected<AccountRead, Error>> read_account(std::shared_ptr<const rpc::RpcClient> client,
                                                               ledger::Pubkey address,
                                                               ledger::CommitmentConfig commitment) {
  rpc::RpcAccountInfoConfig config;
  config.encoding = rpc::UiAccountEncoding::Base64Zstd;
  config.commitment = commitment;
  auto answer = co_await client->get_ui_account_with_config(address, std::move(config));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  AccountRead read;
  if (answer->value) {
    rpc::DecodeBudget budget;
    if (auto account = answer->value->decode(rpc::UiAccountEncoding::Base64Zstd, budget)) {
      read.data = std::move(account->data);
    } else {
      // Not an error of the request, yet not "no account" either: get_account_data must not report
      // the account as missing on the strength of this answer.
      read.undecodable = true;
    }
  }
  co_return read;
}

// What one endpoint said of several accounts, in the order asked, or why its answer is of no use.
using MultipleRead = std::expected<std::vector<AccountRead>, platform::Error>;

// The JSON-RPC code of a method the node does not serve.
constexpr std::int64_t kMethodNotFound = -32601;

// An endpoint's failure is HTTP 429, which its client gives only once its own retries are spent.
bool is_rate_limited(const platform::Error& error) {
  // Relies on read_multiple_accounts attaching the client's own error to its failure. A
  // MethodNotServed or MismatchedAnswer failure carries no client error and so gives false here.
  const auto* client_error = error.find<Error>();
  if (client_error == nullptr) return false;
  const auto* http = client_error->kind().http();
  return http != nullptr && http->status() == 429;
}

// The addresses are borrowed, not copied, so the vector must outlive the request.
// get_multiple_accounts_data keeps it in its own coroutine frame and awaits the race, which
// returns only after cancelled requests have ended too.
asio::awaitable<MultipleRead> read_multiple_accounts(std::shared_ptr<const rpc::RpcClient> client,
                                                     const std::vector<ledger::Pubkey>* addresses,
                                                     ledger::CommitmentConfig commitment) {
  rpc::RpcAccountInfoConfig config;
  config.encoding = rpc::UiAccountEncoding::Base64Zstd;
  config.commitment = commitment;
  auto answer = co_await client->get_multiple_ui_accounts_with_config(*addresses, std::move(config));
  if (!answer) {
    const auto* rpc_error = answer.error().kind().rpc_error();
    std::string text = fmt::format("RPC request failed: {:?}", answer.error());
    // Both conditions are needed: the code means "method not found" only in an error the node
    // itself sent back. The typed result makes the pool stop asking this endpoint for the method,
    // so a passing failure must not end up here; it keeps its client error below instead.
    if (rpc_error != nullptr && rpc_error->kind() == rpc::client_error::RpcError::Kind::RpcResponseError &&
        rpc_error->code() == kMethodNotFound) {
      co_return std::unexpected(platform::Error::typed(MethodNotServed{"getMultipleAccounts"}, std::move(text)));
    }
    co_return std::unexpected(platform::Error::typed(answer.error(), std::move(text)));
  }
  // The URL is redacted because this text is both logged and handed to the caller.
  const auto mismatch = [&](std::string what) {
    return platform::Error::typed(
        MismatchedAnswer{},
        fmt::format("getMultipleAccounts answer does not match the request: {} ({})", what,
                    platform::redact_url(client->url())));
  };
  auto& entries = answer->value;
  // Entries carry no address and are matched by position alone, so with 99 entries for 100
  // addresses nobody could tell which one is missing. The whole answer is refused rather than risk
  // giving one account's data to another.
  if (entries.size() != addresses->size()) {
    co_return std::unexpected(mismatch(fmt::format("{} entries for {} addresses", entries.size(), addresses->size())));
  }
  std::vector<AccountRead> reads(entries.size());
  // One budget is shared by all entries of the answer, not renewed for each.
  rpc::DecodeBudget budget;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A null entry leaves the default read, with no data and no undecodable mark, which means that
    // this node does not have the account.
    if (!entries[i]) continue;
    auto account = entries[i]->decode(rpc::UiAccountEncoding::Base64Zstd, budget);
    if (!account) {
      reads[i].undecodable = true;
      continue;
    }
    // The size is compared only when the node states it. If it says 165 bytes and 100 were
    // decoded, the whole answer is dropped, including the entries that looked right, since the
    // node contradicts itself.
    if (entries[i]->space && *entries[i]->space != account->data.size()) {
      co_return std::unexpected(mismatch(fmt::format("the entry of {} holds {} bytes where the node says {}",
                                                     (*addresses)[i], account->data.size(), *entries[i]->space)));
    }
    reads[i].data = std::move(account->data);
  }
  co_return reads;
}

asio::awaitable<std::expected<std::uint64_t, Error>> read_balance(std::shared_ptr<const rpc::RpcClient> client,
                                                                 ledger::Pubkey address) {
  co_return co_await client->get_balance(address);
}

asio::awaitable<std::expected<ledger::Hash, Error>> read_blockhash(std::shared_ptr<const rpc::RpcClient> client) {
  co_return co_await client->get_latest_blockhash();
}

// The transaction is borrowed through a pointer and must stay alive until the race over all
// endpoints has ended.
asio::awaitable<std::expected<ledger::Signature, Error>> send_to(std::shared_ptr<const rpc::RpcClient> client,
                                                                const ledger::Transaction* transaction) {
  rpc::RpcSendTransactionConfig config;
  // Without preflight the node does not simulate the transaction first, so a returned signature
  // says that the node took it, not that it will succeed. The outcome has to be looked up
  // afterwards, as confirm_transaction_simple does.
  config.skip_preflight = true;
  config.preflight_commitment = ledger::CommitmentLevel::Processed;
  co_return co_await client->send_transaction_with_config(*transaction, config);
}

// The transaction error of the found transaction, if it has one.
asio::awaitable<std::expected<std::optional<ledger::TransactionError>, Error>> read_transaction(
    std::shared_ptr<const rpc::RpcClient> client, ledger::Signature signature) {
  // An unset value from this coroutine means "found, without an error". In look_up_transaction an
  // unset value means that the node does not know the transaction, so the two results must not be
  // exchanged.
  rpc::RpcTransactionConfig config;
  config.encoding = rpc::UiTransactionEncoding::Base64;
  config.commitment = ledger::CommitmentConfig{ledger::CommitmentLevel::Confirmed};
  // Lets the node return version 0 transactions as well as legacy ones; a node refuses to return a
  // versioned transaction to a request that names no supported version.
  config.max_supported_transaction_version = 0;
  auto answer = co_await client->get_transaction_with_config(signature, config);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // An answer without metadata counts as found with no transaction error.
  if (!answer->transaction.meta) co_return std::optional<ledger::TransactionError>();
  co_return std::move(answer->transaction.meta->err);
}

// The transaction's status, or none for a node that does not know it (a null result).
asio::awaitable<std::expected<std::optional<TransactionStatus>, Error>> look_up_transaction(
    std::shared_ptr<const rpc::RpcClient> client, ledger::Signature signature) {
  rpc::RpcTransactionConfig config;
  config.encoding = rpc::UiTransactionEncoding::Base64;
  config.commitment = ledger::CommitmentConfig{ledger::CommitmentLevel::Confirmed};
  config.max_supported_transaction_version = 0;
  boost::json::array params{boost::json::string(signature.to_string()), rpc::to_json(config)};
  // Sent as a raw request so that a null result can be seen before parsing. That keeps "this node
  // does not know it" apart from a failed or unreadable answer, a difference first_holder depends
  // on.
  auto result = co_await client->send(rpc::RpcRequest::GetTransaction, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (result->is_null()) co_return std::optional<TransactionStatus>();
  auto read = platform::json::read<rpc::EncodedConfirmedTransactionWithStatusMeta>(*result);
  if (!read) {
    co_return std::unexpected(
        Error(rpc::RpcRequest::GetTransaction, rpc::client_error::ErrorKind(std::move(read.error()))));
  }
  TransactionStatus status;
  // `err` stays unset both for a transaction that succeeded and for an answer without metadata.
  if (read->transaction.meta) status.err = std::move(read->transaction.meta->err);
  co_return std::optional<TransactionStatus>(std::move(status));
}

// The transaction with its message in JSON form, or none for a node that does not know it.
asio::awaitable<std::expected<std::optional<rpc::EncodedConfirmedTransactionWithStatusMeta>, Error>> fetch_transaction(
    std::shared_ptr<const rpc::RpcClient> client, ledger::Signature signature) {
  rpc::RpcTransactionConfig config;
  config.encoding = rpc::UiTransactionEncoding::Json;
  config.commitment = ledger::CommitmentConfig{ledger::CommitmentLevel::Confirmed};
  config.max_supported_transaction_version = 0;
  boost::json::array params{boost::json::string(signature.to_string()), rpc::to_json(config)};
  auto result = co_await client->send(rpc::RpcRequest::GetTransaction, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  // As in look_up_transaction, null is a proper answer and not a failure, and must be tested
  // before the parse below.
  if (result->is_null()) co_return std::optional<rpc::EncodedConfirmedTransactionWithStatusMeta>();
  auto read = platform::json::read<rpc::EncodedConfirmedTransactionWithStatusMeta>(*result);
  if (!read) {
    co_return std::unexpected(
        Error(rpc::RpcRequest::GetTransaction, rpc::client_error::ErrorKind(std::move(read.error()))));
  }
  co_return std::optional<rpc::EncodedConfirmedTransactionWithStatusMeta>(std::move(*read));
}

asio::awaitable<std::expected<BlockhashWithHeight, Error>> read_blockhash_with_height(
    std::shared_ptr<const rpc::RpcClient> client) {
  // Uses the client's own commitment, which new_with_subsidy sets to Confirmed for every client it
  // makes.
  boost::json::array params{ledger::to_json(client->commitment())};
  auto result = co_await client->send(rpc::RpcRequest::GetLatestBlockhash, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto read = platform::json::read<rpc::Response<rpc::RpcBlockhash>>(*result);
  if (!read) {
    co_return std::unexpected(
        Error(rpc::RpcRequest::GetLatestBlockhash, rpc::client_error::ErrorKind(std::move(read.error()))));
  }
  // The hash arrives as text inside a well-formed answer and is checked separately. Text that is
  // no hash fails this endpoint's request, so the pool can take another endpoint's answer.
  auto hash = ledger::Hash::from_str(read->value.blockhash);
  if (!hash) {
    co_return std::unexpected(
        Error(rpc::RpcRequest::GetLatestBlockhash, rpc::client_error::ErrorKind(rpc::client_error::RpcError::parse_error("Hash"))));
  }
  // The hash and its last valid height come from the same answer; pairing values from two
  // endpoints could give a hash the wrong expiry.
  co_return BlockhashWithHeight{*hash, read->value.last_valid_block_height};
}

asio::awaitable<std::expected<std::uint64_t, Error>> read_block_height(std::shared_ptr<const rpc::RpcClient> client) {
  boost::json::array params{ledger::to_json(client->commitment())};
  auto result = co_await client->send(rpc::RpcRequest::GetBlockHeight, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  // Read as an unsigned 64-bit number; a result that does not fit that type becomes an error of
  // this endpoint rather than a height.
  auto height = platform::json::read<std::uint64_t>(*result);
  if (!height) {
    co_return std::unexpected(
        Error(rpc::RpcRequest::GetBlockHeight, rpc::client_error::ErrorKind(std::move(height.error()))));
  }
  co_return *height;
}

// One entry of getSignaturesForAddress: {"signature": .., "slot": .., "err": null | <error>, ...}.
std::optional<AddressSignature> address_signature(const boost::json::value& entry) {
  // Gives nothing unless the entry is an object with a readable signature and slot. The caller
  // then refuses the whole list, so one bad entry is not silently skipped.
  const auto* object = entry.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* signature = object->if_contains("signature");
  const auto* slot = object->if_contains("slot");
  if (signature == nullptr || !signature->is_string() || slot == nullptr || !slot->is_number()) return std::nullopt;
  auto parsed = ledger::Signature::from_str(signature->as_string());
  auto slot_number = platform::json::read<std::uint64_t>(*slot);
  if (!parsed || !slot_number) return std::nullopt;
  AddressSignature out{*parsed, *slot_number, std::nullopt};
  // A missing `err` and a null one both mean that the transaction succeeded. One that is present
  // but unreadable refuses the entry, because leaving `err` unset would present a failed
  // transaction as a good one.
  if (const auto* err = object->if_contains("err"); err != nullptr && !err->is_null()) {
    auto error = platform::json::read<ledger::TransactionError>(*err);
    if (!error) return std::nullopt;
    out.err = std::move(*error);
  }
  return out;
}

asio::awaitable<std::expected<std::vector<AddressSignature>, Error>> read_signatures(
    std::shared_ptr<const rpc::RpcClient> client, ledger::Pubkey address, std::optional<std::size_t> limit) {
  boost::json::object config{{"commitment", "confirmed"}};
  // With no limit given the key is left out, and the node applies its own default.
  if (limit) config["limit"] = static_cast<std::uint64_t>(*limit);
  boost::json::array params{boost::json::string(address.to_string()), std::move(config)};
  auto result = co_await client->send(rpc::RpcRequest::GetSignaturesForAddress, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  const auto* list = result->if_array();
  const auto malformed = [] {
    return Error(rpc::RpcRequest::GetSignaturesForAddress,
                 rpc::client_error::ErrorKind(rpc::client_error::RpcError::parse_error("RpcConfirmedTransactionStatusWithSignature")));
  };
  // A result that is not an array is an error, while an empty array is a success with no entries.
  if (list == nullptr) co_return std::unexpected(malformed());
  // Grown as entries are read: an answer of megabytes of non-entries costs no more than itself.
  std::vector<AddressSignature> out;
  for (const auto& entry : *list) {
    auto read = address_signature(entry);
    if (!read) co_return std::unexpected(malformed());
    out.push_back(std::move(*read));
  }
  co_return out;
}

// A failure that is no error value of the request (a cancellation of the caller, a bug) goes on
// up unchanged.
template <class R>
R& value_or_rethrow(platform::async::Outcome<R>& outcome) {
  // There are two layers of failure: the outcome may hold an exception, and `R` itself may hold an
  // error value. Only the exception is thrown on; callers still have to test the result they get
  // back.
  if (!outcome) std::rethrow_exception(outcome.error());
  return *outcome;
}

// The first success in client order of a wait-all pass.
template <class R>
R* first_success(Ends<R>& ends) {
  // The ends come in completion order, so the lowest index has to be searched for. If clients 2, 0
  // and 1 finish in that order and 0 failed, the result is that of client 1. The pointer leads
  // into `ends` and is valid only as long as that object; it is null when nobody succeeded.
  R* first = nullptr;
  std::size_t first_index = 0;
  for (auto& end : ends.completions) {
    R& result = value_or_rethrow(end.outcome);
    if (result && (first == nullptr || end.index < first_index)) {
      first = &result;
      first_index = end.index;
    }
  }
  return first;
}

// What the first endpoint in client order that has the transaction answered; else the last
// failure, or nothing when every endpoint answered that it has none. With no endpoint nobody
// answered: an error, never "not there".
template <class T>
std::expected<std::optional<T>, platform::Error> first_holder(Ends<std::expected<std::optional<T>, Error>>& ends,
                                                              const ledger::Signature& signature) {
  using R = std::expected<std::optional<T>, Error>;
  // A found transaction outranks failures, and failures outrank "not there". If A has none, B
  // fails and C has it, the answer is C's. If A has none and B fails, the answer is B's error,
  // because B might have had it.
  R* found = nullptr;
  std::size_t found_index = 0;
  std::optional<platform::Error> failure;
  for (auto& end : ends.completions) {
    R& result = value_or_rethrow(end.outcome);
    if (!result) {
      failure = result.error().to_error();
    } else if (*result && (found == nullptr || end.index < found_index)) {
      found = &result;
      found_index = end.index;
    }
  }
  // The first dereference opens the expected and the second the optional. The value is moved out,
  // so `ends` must not be read for it again.
  if (found != nullptr) return std::move(**found);
  if (ends.completions.empty()) failure = platform::Error("no endpoint");
  if (failure) {
    return std::unexpected(std::move(*failure).context(fmt::format("Failed to look up transaction {}", signature)));
  }
  return std::optional<T>();
}

// Takes the secret text into a local whose life ends with this call; only the keypair or the
// decoding error goes on.
std::expected<ledger::Keypair, ledger::Ed25519KeyError> decode_keypair(platform::config::SecretString&& text) {
  platform::config::SecretString owned = std::move(text);
  return ledger::Keypair::try_from_base58_string(owned.reveal());
}

// The dereference below is valid only because a key that did not decode ends in ledger::fatal
// first.
const ledger::Keypair& keypair_or_stop(const std::expected<ledger::Keypair, ledger::Ed25519KeyError>& keypair) {
  if (!keypair) ledger::fatal(keypair.error().display());
  return *keypair;
}

}  // namespace

// A key that does not decode does not fail the construction: the error is stored, and get_payer or
// get_subsidy_payer stops on it at first use. The flag array is sized from the member `clients_`,
// as the parameter has been moved from by then, so `clients_` must be declared before it in the
// class. The flags start out false.
QuorixRpcPool::QuorixRpcPool(std::vector<std::shared_ptr<const rpc::RpcClient>> clients,
                             std::vector<std::string> urls, std::uint32_t max_retries,
                             std::chrono::milliseconds retry_delay, platform::config::SecretString&& payer_keypair,
                             std::optional<platform::config::SecretString>&& subsidy_payer_keypair)
    : clients_(std::move(clients)),
      urls_(std::move(urls)),
      payer_keypair_(decode_keypair(std::move(payer_keypair))),
      retry_delay_(retry_delay),
      max_retries_(max_retries),
      refuses_multiple_accounts_(std::make_unique<std::atomic<bool>[]>(clients_.size())) {
  if (subsidy_payer_keypair) {
    subsidy_payer_keypair_.emplace(decode_keypair(std::move(*subsidy_payer_keypair)));
    // Clears the caller's optional, so no moved-from secret object is left behind there.
    subsidy_payer_keypair.reset();
    // Derived here once: every deposit reads this account's balance and pays from it.
    if (*subsidy_payer_keypair_) {
      subsidy_payer_usdc_account_ = get_associated_token_address((*subsidy_payer_keypair_)->pubkey(), kUsdcMint);
    }
  }
}

// Makes one client per URL in the order given, so `clients_` and `urls_` share their indexes. The
// order matters: where a method waits for all endpoints and takes the first success, an earlier
// URL is preferred. The clients are built before `urls` is moved away.
QuorixRpcPool QuorixRpcPool::new_with_subsidy(platform::http::Engine& engine, std::vector<std::string> urls,
                                              std::uint32_t max_retries, std::chrono::milliseconds retry_delay,
                                              platform::config::SecretString&& payer_keypair,
                                              std::optional<platform::config::SecretString>&& subsidy_payer_keypair) {
  std::vector<std::shared_ptr<const rpc::RpcClient>> clients;
  clients.reserve(urls.size());
  for (const auto& url : urls) {
    clients.push_back(std::make_shared<const rpc::RpcClient>(rpc::RpcClient::new_with_timeout_and_commitment(
        engine, url, rpc::RpcClient::kDefaultTimeout, ledger::CommitmentConfig{ledger::CommitmentLevel::Confirmed})));
  }
  return QuorixRpcPool(std::move(clients), std::move(urls), max_retries, retry_delay, std::move(payer_keypair),
                       std::move(subsidy_payer_keypair));
}

const ledger::Keypair& QuorixRpcPool::get_payer() const { return keypair_or_stop(payer_keypair_); }

// Null means only that no subsidy payer was configured. A configured key that does not decode is
// fatal instead, so it cannot pass for "no subsidy".
const ledger::Keypair* QuorixRpcPool::get_subsidy_payer() const {
  if (!subsidy_payer_keypair_) return nullptr;
  return &keypair_or_stop(*subsidy_payer_keypair_);
}

// The getter call is also the guard for the dereference: past it a subsidy key exists and has
// decoded, which is exactly when the constructor set the account. The pointer leads into the pool
// and must not outlive it.
const ledger::Pubkey* QuorixRpcPool::get_subsidy_payer_usdc_account() const {
  if (get_subsidy_payer() == nullptr) return nullptr;
  return &*subsidy_payer_usdc_account_;
}

// Only data ends the race early; a node that answers "no account" does not, since another may be
// ahead of it. Without data the last failure is returned, and AccountNotFound only if no endpoint
// failed or held undecodable data. With one failure and two "no account" answers the caller gets
// the failure.
asio::awaitable<std::expected<std::vector<std::uint8_t>, platform::Error>> QuorixRpcPool::get_account_data(
    ledger::Pubkey address, std::optional<ledger::CommitmentConfig> commitment) const {
  using R = std::expected<AccountRead, Error>;
  const ledger::CommitmentConfig level = commitment.value_or(ledger::CommitmentConfig{ledger::CommitmentLevel::Confirmed});
  auto ends = co_await run_on_all<R>(
      clients_, [&](const std::shared_ptr<const rpc::RpcClient>& client) { return read_account(client, address, level); },
      [](const R& result) { return result && result->data.has_value(); });

  std::optional<platform::Error> slot;
  bool undecodable = false;
  for (auto& end : ends.completions) {
    auto& result = value_or_rethrow(end.outcome);
    if (!result) {
      LOG_WARN(kTarget, "RPC request failed: {:?}", result.error());
      slot = platform::Error::typed(result.error(), fmt::format("RPC request failed: {:?}", result.error()));
    } else if (result->data) {
      // Returns the data whatever failed before it; those failures have only been logged.
      co_return std::move(*result->data);
    } else if (result->undecodable) {
      undecodable = true;
    }
  }
  if (slot) co_return std::unexpected(std::move(*slot));
  std::string text = fmt::format("All RPC endpoints failed to get the account data for account address: {}", address);
  // Only an answer from every endpoint, none of them with the account, says the account is not there.
  if (!clients_.empty() && !undecodable) {
    co_return std::unexpected(platform::Error::typed(AccountNotFound{address}, std::move(text)));
  }
  // Left untyped on purpose: get_token_account_balance reads AccountNotFound as a balance of zero,
  // which an empty pool or an undecodable account must not become.
  co_return std::unexpected(platform::Error(std::move(text)));
}

// The outer error means that no endpoint gave a usable answer. Otherwise there is one inner result
// per address, in the order asked, merged from all endpoints that answered.
asio::awaitable<std::expected<std::vector<std::expected<std::vector<std::uint8_t>, platform::Error>>, platform::Error>>
QuorixRpcPool::get_multiple_accounts_data(std::vector<ledger::Pubkey> addresses,
                                          std::optional<ledger::CommitmentConfig> commitment) const {
  // More addresses than the limit stop the process instead of giving an error, so callers must
  // split longer lists beforehand.
  if (addresses.size() > kMaxMultipleAccounts) ledger::fatal("getMultipleAccounts asks for at most 100 accounts");
  const ledger::CommitmentConfig level = commitment.value_or(ledger::CommitmentConfig{ledger::CommitmentLevel::Confirmed});
  // The race ends early only when one endpoint has data for all addresses. A single account that
  // does not exist therefore makes the call wait for every endpoint asked. An empty address list
  // is complete at the first successful answer.
  const auto complete = [](const MultipleRead& result) {
    if (!result) return false;
    for (const auto& read : *result) {
      if (!read.data) return false;
    }
    return true;
  };
  // Tested before the refusal flags, so that an empty pool is not reported as one whose endpoints
  // refuse the method.
  if (clients_.empty()) co_return std::unexpected(platform::Error("All RPC endpoints failed getMultipleAccounts"));
  // Only the endpoints not known to refuse the method are asked.
  std::vector<std::size_t> asked;
  std::vector<std::shared_ptr<const rpc::RpcClient>> clients;
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    // Relaxed order is enough because the flag publishes no other data; a stale read costs one
    // more refused request.
    if (refuses_multiple_accounts_[i].load(std::memory_order_relaxed)) continue;
    // Maps a position in the shortened list back to the pool. With three endpoints of which 0
    // refuses, `asked` is {1, 2}, and an end with index 0 belongs to endpoint 1.
    asked.push_back(i);
    clients.push_back(clients_[i]);
  }
  if (clients.empty()) {
    co_return std::unexpected(
        platform::Error::typed(MethodNotServed{"getMultipleAccounts"}, "No RPC endpoint serves getMultipleAccounts"));
  }
  auto ends = co_await run_on_all<MultipleRead>(
      clients,
      [&](const std::shared_ptr<const rpc::RpcClient>& client) {
        return read_multiple_accounts(client, &addresses, level);
      },
      complete);

  // Per address, as a read of it alone would end: the first data found, else the last failure,
  // else "not found" when every endpoint answered and none could decode... as get_account_data.
  std::vector<std::optional<std::vector<std::uint8_t>>> data(addresses.size());
  std::vector<bool> undecodable(addresses.size(), false);
  std::optional<platform::Error> failure;
  std::optional<platform::Error> last_mismatch;
  bool answered = false;
  // Over the endpoints that were asked: every failure a refusal of the method; every failure of an
  // endpoint that serves it a mismatched answer; every failure HTTP 429, with every endpoint of the
  // pool asked (one known to refuse the method may still serve reads one at a time). Whichever
  // completes last, the outcome is the same.
  bool all_refused = true;
  bool all_mismatched = true;
  bool all_rate_limited = asked.size() == clients_.size();
  for (auto& end : ends.completions) {
    auto& result = value_or_rethrow(end.outcome);
    // A success clears the mark, and so does any failure other than HTTP 429, a refusal of the
    // method included.
    if (result.has_value() || !is_rate_limited(result.error())) all_rate_limited = false;
    if (!result) {
      if (result.error().find<MethodNotServed>() != nullptr) {
        // Said once per endpoint: it is not asked for the method again.
        if (!refuses_multiple_accounts_[asked[end.index]].exchange(true)) {
          LOG_WARN(kTarget, "{}", result.error().message());
        }
      } else {
        LOG_WARN(kTarget, "{}", result.error().message());
        all_refused = false;
        if (result.error().find<MismatchedAnswer>() != nullptr) {
          // Copied, not moved, because the same error is moved into `failure` below. All tests of
          // the error's type must stay ahead of that move.
          last_mismatch = result.error();
        } else {
          all_mismatched = false;
        }
      }
      failure = std::move(result.error());
      continue;
    }
    answered = true;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      auto& read = (*result)[i];
      // The first endpoint to finish with data for an address wins, and later ones do not replace
      // it. One reply may thus combine accounts from different endpoints, which need not have read
      // them at the same slot.
      if (read.data && !data[i]) data[i] = std::move(read.data);
      if (read.undecodable) undecodable[i] = true;
    }
  }
  if (!answered) {
    if (!failure) co_return std::unexpected(platform::Error("All RPC endpoints failed getMultipleAccounts"));
    // Must come before the mismatch test. When every failure is a refusal, `all_mismatched` is
    // still true but `last_mismatch` is unset, and the dereference there would be invalid.
    if (all_refused) {
      co_return std::unexpected(
          platform::Error::typed(MethodNotServed{"getMultipleAccounts"}, std::string(failure->message())));
    }
    // Reached with at least one failure that is no refusal, so a mark that is still true means
    // that a mismatch was stored. Refusals from other endpoints do not change this outcome.
    if (all_mismatched) co_return std::unexpected(std::move(*last_mismatch));
    if (all_rate_limited) {
      co_return std::unexpected(platform::Error::typed(RateLimited{}, std::string(failure->message())));
    }
    // Some endpoint failed otherwise: the last failure's text, without the marks of a refusal or a
    // mismatch that it may carry.
    if (failure->find<MethodNotServed>() != nullptr || failure->find<MismatchedAnswer>() != nullptr) {
      co_return std::unexpected(platform::Error(std::string(failure->message())));
    }
    co_return std::unexpected(std::move(*failure));
  }
  std::vector<std::expected<std::vector<std::uint8_t>, platform::Error>> out;
  out.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (data[i]) {
      out.emplace_back(std::move(*data[i]));
    } else if (failure) {
      // An endpoint that failed might have had this account, so it is not reported as
      // AccountNotFound. If one endpoint answers data for the first address and nothing for the
      // second while another fails, the first entry is data and the second carries the failure's
      // text. The text is copied because several entries may need it.
      out.emplace_back(std::unexpected(platform::Error(std::string(failure->message()))));
    } else {
      std::string text =
          fmt::format("All RPC endpoints failed to get the account data for account address: {}", addresses[i]);
      // The same distinction as in get_account_data: only an account that no endpoint holds in any
      // form is typed as not found.
      if (undecodable[i]) {
        out.emplace_back(std::unexpected(platform::Error(std::move(text))));
      } else {
        out.emplace_back(std::unexpected(platform::Error::typed(AccountNotFound{addresses[i]}, std::move(text))));
      }
    }
  }
  co_return out;
}

// A token account that does not exist holds nothing, so AccountNotFound becomes zero. Every other
// failure goes up to the caller, which keeps an outage from being read as an empty balance.
asio::awaitable<std::expected<ledger::U256, platform::Error>> QuorixRpcPool::get_token_account_balance(
    ledger::Pubkey address) const {
  auto data = co_await get_account_data(address);
  if (!data) {
    if (data.error().find<AccountNotFound>() != nullptr) co_return ledger::U256{};
    co_return std::unexpected(std::move(data.error()));
  }
  // An existing account without data cannot be unpacked as a token account and counts as zero as
  // well.
  if (data->empty()) co_return ledger::U256{};
  auto account = ledger::StateWithExtensions<ledger::Account>::unpack(*data);
  if (!account) {
    co_return std::unexpected(
        platform::Error::typed(account.error(), fmt::format("Failed to unpack token account: {}", account.error().debug())));
  }
  co_return account->base.amount;
}

// The quickest success wins and ends the race, so the client order plays no part here. If all
// fail, the error that arrived last is returned.
asio::awaitable<std::expected<std::uint64_t, platform::Error>> QuorixRpcPool::get_balance(ledger::Pubkey address) const {
  using R = std::expected<std::uint64_t, Error>;
  auto ends = co_await run_on_all<R>(
      clients_, [&](const std::shared_ptr<const rpc::RpcClient>& client) { return read_balance(client, address); },
      [](const R& result) { return result.has_value(); });
  std::optional<platform::Error> slot;
  for (auto& end : ends.completions) {
    const auto& result = value_or_rethrow(end.outcome);
    if (result) co_return *result;
    slot = result.error().to_error();
  }
  if (slot) co_return std::unexpected(std::move(*slot));
  co_return std::unexpected(platform::Error("All RPC endpoints failed get_balance"));
}

// Waits for every endpoint instead of stopping at the first success, because stopping would cancel
// sends still under way to the others. All endpoints get the same signed transaction, so it has
// one signature and the ledger executes it at most once. The error text is general and the single
// failures are not passed on.
asio::awaitable<std::expected<ledger::Signature, platform::Error>> QuorixRpcPool::send_transaction_simple(
    const ledger::Transaction& transaction) const {
  using R = std::expected<ledger::Signature, Error>;
  auto ends = co_await run_on_all<R>(
      clients_, [&](const std::shared_ptr<const rpc::RpcClient>& client) { return send_to(client, &transaction); },
      [](const R&) { return false; });
  if (const R* success = first_success(ends)) co_return **success;
  co_return std::unexpected(platform::Error("All RPC endpoints failed to send transaction"));
}

// Waits for all and takes the first success in client order, so a working endpoint early in the
// list is used even when a later one is quicker.
asio::awaitable<std::expected<ledger::Hash, platform::Error>> QuorixRpcPool::get_latest_blockhash_simple() const {
  using R = std::expected<ledger::Hash, Error>;
  auto ends = co_await run_on_all<R>(
      clients_, [](const std::shared_ptr<const rpc::RpcClient>& client) { return read_blockhash(client); },
      [](const R&) { return false; });
  if (const R* success = first_success(ends)) co_return **success;
  co_return std::unexpected(platform::Error("All RPC endpoints failed to get latest blockhash"));
}

asio::awaitable<std::expected<BlockhashWithHeight, platform::Error>> QuorixRpcPool::get_latest_blockhash_with_height()
    const {
  using R = std::expected<BlockhashWithHeight, Error>;
  auto ends = co_await run_on_all<R>(
      clients_, [](const std::shared_ptr<const rpc::RpcClient>& client) { return read_blockhash_with_height(client); },
      [](const R&) { return false; });
  if (const R* success = first_success(ends)) co_return **success;
  co_return std::unexpected(platform::Error("All RPC endpoints failed to get latest blockhash"));
}

// Takes the highest height, not the first in client order, so a node that lags behind cannot hold
// the result back. Answers of 100, 103 and a failure give 103.
asio::awaitable<std::expected<std::uint64_t, platform::Error>> QuorixRpcPool::get_block_height() const {
  using R = std::expected<std::uint64_t, Error>;
  auto ends = co_await run_on_all<R>(
      clients_, [](const std::shared_ptr<const rpc::RpcClient>& client) { return read_block_height(client); },
      [](const R&) { return false; });
  std::optional<std::uint64_t> highest;
  for (auto& end : ends.completions) {
    const R& result = value_or_rethrow(end.outcome);
    if (result && (!highest || *result > *highest)) highest = *result;
  }
  if (highest) co_return *highest;
  co_return std::unexpected(platform::Error("All RPC endpoints failed to get the block height"));
}

// Returns one endpoint's list whole, the first success in client order; lists are not merged, and
// an empty one is a success too.
asio::awaitable<std::expected<std::vector<AddressSignature>, platform::Error>> QuorixRpcPool::get_signatures_for_address(
    ledger::Pubkey address, std::optional<std::size_t> limit) const {
  using R = std::expected<std::vector<AddressSignature>, Error>;
  auto ends = co_await run_on_all<R>(
      clients_,
      [&](const std::shared_ptr<const rpc::RpcClient>& client) { return read_signatures(client, address, limit); },
      [](const R&) { return false; });
  if (R* success = first_success(ends)) co_return std::move(**success);
  std::optional<platform::Error> failure;
  // Reading `error()` without a test is valid because first_success has just found that no end
  // holds a value. The last failure to arrive is the one kept.
  for (auto& end : ends.completions) failure = value_or_rethrow(end.outcome).error().to_error();
  if (!failure) failure = platform::Error("no endpoint");
  co_return std::unexpected(
      std::move(*failure).context(fmt::format("Failed to look up the transactions of {}", address)));
}

// Polls until some endpoint returns the transaction, treating a pass in which all fail as "not
// yet". The signature is held by reference, so it must outlive the awaited call.
asio::awaitable<std::expected<void, platform::Error>> QuorixRpcPool::confirm_transaction_simple(
    const ledger::Signature& signature) const {
  using R = std::expected<std::optional<ledger::TransactionError>, Error>;
  // With 3 retries and a delay of 500 ms this gives 30 passes and at least 15 seconds of pauses,
  // plus the time of the requests. With 0 retries nothing is asked and the call goes straight to
  // the timeout error.
  const std::uint32_t passes = max_retries_ * 10u;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::uint32_t pass = 0; pass < passes;) {
    auto ends = co_await run_on_all<R>(
        clients_,
        [&](const std::shared_ptr<const rpc::RpcClient>& client) { return read_transaction(client, signature); },
        [](const R&) { return false; });
    if (const R* found = first_success(ends)) {
      // Being found is not the same as having succeeded. A transaction error is final, so it ends
      // the polling at once and travels typed, which lets the caller tell it from the untyped
      // timeout.
      if (const auto& failure = **found) {
        co_return std::unexpected(
            platform::Error::typed(*failure, fmt::format("Transaction failed with error: {:?}", *failure)));
      }
      co_return std::expected<void, platform::Error>();
    }
    ++pass;
    // The pause also follows the last pass, so the timeout error comes one delay after the final
    // lookup.
    pause.expires_after(retry_delay_);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return std::unexpected(
      platform::Error(fmt::format("Transaction confirmation timed out for signature: {}", signature)));
}

// One pass without retries. An unset result means that at least one endpoint was asked and all
// answered that they do not know the transaction; if any failed and none had it, the result is an
// error. A transaction that failed on the ledger is still found, with its error in the status.
asio::awaitable<std::expected<std::optional<TransactionStatus>, platform::Error>> QuorixRpcPool::find_transaction(
    const ledger::Signature& signature) const {
  using R = std::expected<std::optional<TransactionStatus>, Error>;
  auto ends = co_await run_on_all<R>(
      clients_,
      [&](const std::shared_ptr<const rpc::RpcClient>& client) { return look_up_transaction(client, signature); },
      [](const R&) { return false; });
  co_return first_holder(ends, signature);
}

// Follows the same rules as find_transaction but returns the whole transaction, for callers that
// need its message and not only its outcome.
asio::awaitable<std::expected<std::optional<rpc::EncodedConfirmedTransactionWithStatusMeta>, platform::Error>>
QuorixRpcPool::get_transaction(const ledger::Signature& signature) const {
  using R = std::expected<std::optional<rpc::EncodedConfirmedTransactionWithStatusMeta>, Error>;
  auto ends = co_await run_on_all<R>(
      clients_,
      [&](const std::shared_ptr<const rpc::RpcClient>& client) { return fetch_transaction(client, signature); },
      [](const R&) { return false; });
  co_return first_holder(ends, signature);
}

}  // namespace common::quorix_rpc_pool
