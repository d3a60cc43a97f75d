/*
 * Turns typed ledger queries into JSON parameters, has the sender deliver them and reads the
 * answers back into typed values. Each query goes through `RpcClient::send`, which puts the
 * request on a failure; `read_result` then converts the JSON, except for a sent transaction, whose
 * plain string answer is checked by hand. The decoded account lookup is layered on the undecoded
 * one, and the keyed account list has its own decoding loop. Errors travel as values: a step that
 * fails ends the call and hands its error up. Parameters built in a `RequestArena` borrow its
 * memory, so the arena must outlive them.
 */
#include "rpc/rpc_client.hpp"

#include "ledger/base58.hpp"
#include "ledger/fatal.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "rpc/base64.hpp"
#include "rpc/simulate_transaction_result.hpp"

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <cstddef>

#include <fmt/format.h>

namespace rpc {
namespace {

constexpr std::string_view kTarget = "quorix_rpc_client::nonblocking::rpc_client";

using client_error::Error;
using client_error::ErrorKind;
using client_error::RpcError;

// Reads a "result" value as T and turns a read failure into a client error. `request` is what that
// error will name; with nullopt it names no request, as the account lookup wants.
template <class T>
ClientResult<T> read_result(const boost::json::value& result, std::optional<RpcRequest> request) {
  auto read = platform::json::read<T>(result);
  if (!read) return std::unexpected(Error(request, ErrorKind(std::move(read.error()))));
  return std::move(*read);
}

// A request's parameters are built in an arena on the calling frame: the sender writes them out
// before its first wait and keeps nothing of them. A sendTransaction of the service fits the buffer.
class RequestArena {
 public:
  // The resource takes memory from the buffer first and turns to the heap when that runs out, so
  // larger parameters still work and only cost an allocation.
  RequestArena() : resource_(buffer_, sizeof buffer_) {}
  // Not copyable, because the resource points into this object's own buffer and a copy would still
  // point into the original.
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;

  // The pointer does not own the resource. Whatever is built with it must be gone before the arena
  // is, which is why callers declare the arena ahead of their parameters.
  [[nodiscard]] boost::json::storage_ptr storage() { return boost::json::storage_ptr(&resource_); }

 private:
  // Declared before the resource so that it exists when the resource's constructor receives it and
  // is still there when the resource is destroyed.
  alignas(std::max_align_t) unsigned char buffer_[2048];
  boost::json::monotonic_resource resource_;
};

// [first, second] in `storage`.
boost::json::value params_of(const boost::json::storage_ptr& storage, std::string_view first,
                             boost::json::value second) {
  boost::json::array params(storage);
  params.reserve(2);
  // The text is copied into the array's storage, so a caller may pass a temporary string.
  params.emplace_back(first);
  // When `second` was built in the same storage the move only hands over its contents; with a
  // different storage Boost.JSON would copy them.
  params.push_back(std::move(second));
  return params;
}

// The parameters of a method that takes no address or other leading text: an array holding just
// the commitment object.
boost::json::value commitment_params(ledger::CommitmentConfig commitment, const boost::json::storage_ptr& storage) {
  boost::json::array params(storage);
  params.push_back(ledger::to_json(commitment, storage));
  return params;
}

std::string debug_of(const std::optional<UiAccount>& account) {
  if (!account) return "None";
  std::string out = "Some(";
  account->append_debug(out);
  out += ')';
  return out;
}

}  // namespace

RpcClient::RpcClient(platform::http::Engine& engine, std::string url)
    : RpcClient(new_with_timeout_and_commitment(engine, std::move(url), kDefaultTimeout,
                                                ledger::CommitmentConfig{ledger::CommitmentLevel::Finalized})) {}

RpcClient RpcClient::new_with_timeout_and_commitment(platform::http::Engine& engine, std::string url,
                                                     std::chrono::milliseconds timeout,
                                                     ledger::CommitmentConfig commitment) {
  // The sender holds an atomic and a mutex and cannot be moved, so it is built on the heap and the
  // client owns a pointer to it. The engine is only referenced and has to outlive the client's
  // calls.
  return RpcClient(std::make_unique<HttpSender>(engine, std::move(url), timeout), commitment);
}

// The single way out to the sender for the calls below. The sender's errors carry no request, so
// it is attached here, once, for every caller.
boost::asio::awaitable<ClientResult<boost::json::value>> RpcClient::send(RpcRequest request,
                                                                        boost::json::value params) const {
  // Anything but an array or null is a mistake in the calling code, not a node failure, so it goes
  // to `fatal` instead of coming back as an error.
  if (!params.is_array() && !params.is_null()) ledger::fatal("RPC parameters must be an array or null");
  auto result = co_await sender_->send(request, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()).with_request(request));
  co_return std::move(*result);
}

boost::asio::awaitable<ClientResult<Response<std::optional<Account>>>> RpcClient::get_account_with_commitment(
    const ledger::Pubkey& address, ledger::CommitmentConfig commitment) const {
  RpcAccountInfoConfig config;
  config.encoding = UiAccountEncoding::Base64Zstd;
  config.commitment = commitment;
  co_return co_await get_account_with_config(address, std::move(config));
}

// Three outcomes need telling apart. A failed call and a wholly null result both become an
// "AccountNotFound" user error, the first with the cause appended. An envelope whose "value" is
// null is a success with an empty value. An answer of the wrong shape is a read error without a
// request.
boost::asio::awaitable<ClientResult<Response<std::optional<UiAccount>>>> RpcClient::get_ui_account_with_config(
    const ledger::Pubkey& address, RpcAccountInfoConfig config) const {
  // Kept in a local because the text is needed again after the wait, for the error messages and
  // the trace line.
  const std::string text = address.to_string();
  RequestArena arena;
  auto params = params_of(arena.storage(), text, to_json(config, arena.storage()));
  auto result = co_await send(RpcRequest::GetAccountInfo, std::move(params));
  if (!result) {
    co_return std::unexpected(Error(RpcError::for_user(fmt::format("AccountNotFound: pubkey={}: {}", text,
                                                                   result.error().display()))));
  }
  if (result->is_null()) {
    co_return std::unexpected(Error(RpcError::for_user(fmt::format("AccountNotFound: pubkey={}", text))));
  }
  auto response = read_result<Response<std::optional<UiAccount>>>(*result, std::nullopt);
  if (!response) co_return std::unexpected(std::move(response.error()));
  LOG_TRACE(kTarget, "Response account {} {}", text, debug_of(response->value));
  co_return std::move(*response);
}

// Fetches the encoded account, then decodes it under the encoding that was asked for. An account
// that `decode` yields nothing for leaves the value empty, just like a null one, while the context
// is still returned.
boost::asio::awaitable<ClientResult<Response<std::optional<Account>>>> RpcClient::get_account_with_config(
    const ledger::Pubkey& address, RpcAccountInfoConfig config) const {
  // Taken before `config` is moved into the call below, since it is needed for decoding
  // afterwards.
  const auto requested = config.encoding;
  auto ui = co_await get_ui_account_with_config(address, std::move(config));
  if (!ui) co_return std::unexpected(std::move(ui.error()));
  Response<std::optional<Account>> out;
  out.context = std::move(ui->context);
  DecodeBudget budget;
  if (ui->value) out.value = ui->value->decode(requested, budget);
  co_return out;
}

// The client's default commitment is not filled in here: `config` is sent as given. `addresses` is
// only a view, so the caller's array must stay alive until the awaited call has read it.
boost::asio::awaitable<ClientResult<Response<std::vector<std::optional<UiAccount>>>>>
RpcClient::get_multiple_ui_accounts_with_config(std::span<const ledger::Pubkey> addresses,
                                                RpcAccountInfoConfig config) const {
  // A hundred addresses do not fit the arena's buffer: the parameters take the default storage.
  boost::json::array keys;
  keys.reserve(addresses.size());
  for (const auto& address : addresses) keys.emplace_back(address.to_string());
  boost::json::array params;
  params.reserve(2);
  // The keys stay one nested array: two addresses A and B give [["A","B"],{...}], not three
  // separate parameters.
  params.emplace_back(std::move(keys));
  params.push_back(to_json(config));
  auto result = co_await send(RpcRequest::GetMultipleAccounts, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return read_result<Response<std::vector<std::optional<UiAccount>>>>(*result, RpcRequest::GetMultipleAccounts);
}

boost::asio::awaitable<ClientResult<std::uint64_t>> RpcClient::get_balance(const ledger::Pubkey& address) const {
  co_return co_await get_balance_with_commitment(address, commitment_);
}

boost::asio::awaitable<ClientResult<std::uint64_t>> RpcClient::get_balance_with_commitment(
    const ledger::Pubkey& address, ledger::CommitmentConfig commitment) const {
  RequestArena arena;
  auto params = params_of(arena.storage(), address.to_string(), ledger::to_json(commitment, arena.storage()));
  auto result = co_await send(RpcRequest::GetBalance, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto response = read_result<Response<std::uint64_t>>(*result, RpcRequest::GetBalance);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Only the number is returned; the slot and version in the context are dropped.
  co_return response->value;
}

boost::asio::awaitable<ClientResult<ledger::Hash>> RpcClient::get_latest_blockhash() const {
  co_return co_await get_latest_blockhash_with_commitment(commitment_);
}

boost::asio::awaitable<ClientResult<ledger::Hash>> RpcClient::get_latest_blockhash_with_commitment(
    ledger::CommitmentConfig commitment) const {
  RequestArena arena;
  auto params = commitment_params(commitment, arena.storage());
  auto result = co_await send(RpcRequest::GetLatestBlockhash, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto response = read_result<Response<RpcBlockhash>>(*result, RpcRequest::GetLatestBlockhash);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The record holds the hash as plain text, so a well-formed answer can still fail here, with a
  // parse error that names the request.
  auto hash = ledger::Hash::from_str(response->value.blockhash);
  if (!hash) co_return std::unexpected(Error(RpcRequest::GetLatestBlockhash, ErrorKind(RpcError::parse_error("Hash"))));
  co_return *hash;
}

boost::asio::awaitable<ClientResult<std::vector<std::pair<ledger::Pubkey, Account>>>>
RpcClient::get_program_accounts_with_config(const ledger::Pubkey& program_id, RpcProgramAccountsConfig config) const {
  // Only a missing commitment is replaced by the client's default; one set by the caller stands.
  // It must happen before the configuration is turned into JSON below.
  if (!config.account_config.commitment) config.account_config.commitment = commitment_;
  RequestArena arena;
  auto params = params_of(arena.storage(), program_id.to_string(), to_json(config, arena.storage()));
  auto result = co_await send(RpcRequest::GetProgramAccounts, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The answer may be the bare list or the list inside a context envelope, depending on the
  // request; both are accepted and `value()` hides the difference.
  auto accounts =
      read_result<OptionalContext<std::vector<RpcKeyedAccount>>>(*result, RpcRequest::GetProgramAccounts);
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  co_return parse_keyed_accounts(accounts->value(), RpcRequest::GetProgramAccounts, config.account_config.encoding);
}

// All or nothing: the first address or account that cannot be read fails the whole list, whereas
// the single account lookup reports such an account as an empty value. The order of the answer is
// kept.
ClientResult<std::vector<std::pair<ledger::Pubkey, Account>>> RpcClient::parse_keyed_accounts(
    const std::vector<RpcKeyedAccount>& accounts, RpcRequest request, std::optional<UiAccountEncoding> requested) {
  std::vector<std::pair<ledger::Pubkey, Account>> out;
  out.reserve(accounts.size());
  // One budget for the whole list, handed to each decode in turn, instead of a fresh one per
  // account.
  DecodeBudget budget;
  for (const auto& keyed : accounts) {
    auto address = ledger::Pubkey::from_str(keyed.pubkey);
    if (!address) return std::unexpected(Error(request, ErrorKind(RpcError::parse_error("Pubkey"))));
    auto account = keyed.account.decode(requested, budget);
    if (!account) return std::unexpected(Error(request, ErrorKind(RpcError::parse_error("Account from rpc"))));
    out.emplace_back(*address, std::move(*account));
  }
  return out;
}

boost::asio::awaitable<ClientResult<EncodedConfirmedTransactionWithStatusMeta>> RpcClient::get_transaction_with_config(
    const ledger::Signature& signature, RpcTransactionConfig config) const {
  RequestArena arena;
  auto params = params_of(arena.storage(), signature.to_string(), to_json(config, arena.storage()));
  auto result = co_await send(RpcRequest::GetTransaction, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return read_result<EncodedConfirmedTransactionWithStatusMeta>(*result, RpcRequest::GetTransaction);
}

// Gives the wire text of a transaction in base58 or base64. Any other encoding is an error that
// names it, and a failed serialization is reported before the encoding is looked at.
ClientResult<std::string> RpcClient::serialize_and_encode(const ledger::Transaction& transaction,
                                                          UiTransactionEncoding encoding) {
  auto bytes = transaction.serialize();
  if (!bytes) {
    return std::unexpected(Error(ErrorKind::custom(fmt::format("Serialization failed: {}", bytes.error().display()))));
  }
  switch (encoding) {
    case UiTransactionEncoding::Base58:
      return ledger::encode_base58(*bytes);
    case UiTransactionEncoding::Base64:
      return encode_base64(*bytes);
    default:
      return std::unexpected(Error(ErrorKind::custom(fmt::format(
          "unsupported encoding: {}. Supported encodings: base58, base64", wire_name(encoding)))));
  }
}

// Sends a transaction and returns its signature once the node has answered with the same one.
// `transaction` is read again after the wait, so the caller must keep it alive and unchanged until
// the call ends.
boost::asio::awaitable<ClientResult<ledger::Signature>> RpcClient::send_transaction_with_config(
    const ledger::Transaction& transaction, RpcSendTransactionConfig config) const {
  // Settled before encoding, so that the text and the configuration sent beside it state the same
  // encoding.
  config.encoding = config.encoding.value_or(UiTransactionEncoding::Base64);
  // The default is Finalized, not the client's own commitment.
  config.preflight_commitment = config.preflight_commitment.value_or(ledger::CommitmentLevel::Finalized);
  auto encoded = serialize_and_encode(transaction, *config.encoding);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  RequestArena arena;
  auto params = params_of(arena.storage(), *encoded, to_json(config, arena.storage()));
  auto result = co_await send(RpcRequest::SendTransaction, std::move(params));
  if (!result) {
    // These pointers look into the error held by `result`, so the logging has to be finished
    // before that error is moved out below.
    if (const auto* rpc = result.error().kind().rpc_error(); rpc != nullptr && rpc->kind() == RpcError::RpcResponseError) {
      LOG_DEBUG(kTarget, "{} {}", rpc->code(), rpc->message());
      // A rejected preflight: the node's simulation log, one numbered line per message.
      if (const auto* simulation = rpc->data().simulation(); simulation != nullptr && simulation->logs) {
        for (std::size_t i = 0; i < simulation->logs->size(); ++i) {
          // Counted from 1 and padded to three places: the first message is logged as "  1: ...",
          // the twelfth as " 12: ...".
          LOG_DEBUG(kTarget, "{:>3}: {}", i + 1, (*simulation->logs)[i]);
        }
        LOG_DEBUG(kTarget, "");
      }
    }
    co_return std::unexpected(std::move(result.error()));
  }
  if (!result->is_string()) {
    co_return std::unexpected(
        Error(RpcRequest::SendTransaction, ErrorKind(platform::json::wrong_type(*result, "a string"))));
  }
  auto signature = ledger::Signature::from_str(std::string_view(result->as_string()));
  if (!signature) co_return std::unexpected(Error(RpcError::parse_error(signature.error().display())));
  const ledger::Signature expected = transaction.get_typed_signature().get_signature();
  // The signature is already known from the transaction itself. A different one means the answer
  // does not belong to what was sent, so it is an error even though the node reported success.
  if (*signature != expected) {
    co_return std::unexpected(Error(RpcError::rpc_request_error(fmt::format(
        "RPC node returned mismatched signature {}, expected {}", signature->to_string(), expected.to_string()))));
  }
  co_return expected;
}

}  // namespace rpc
