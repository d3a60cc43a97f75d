#pragma once

// The asynchronous client of one ledger node: the JSON-RPC methods the service uses, each building
// its parameter array from typed arguments and a configuration, and reading the node's "result"
// into a typed value. No method retries; the sender below backs off on 429 by itself.

#include "ledger/commitment.hpp"
#include "ledger/hash.hpp"
#include "ledger/pubkey.hpp"
#include "ledger/signature.hpp"
#include "ledger/transaction.hpp"
#include "platform/http/engine.hpp"
#include "rpc/account.hpp"
#include "rpc/client_error.hpp"
#include "rpc/encoded_transaction.hpp"
#include "rpc/http_sender.hpp"
#include "rpc/response.hpp"
#include "rpc/rpc_config.hpp"
#include "rpc/rpc_request.hpp"
#include "rpc/ui_account.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace rpc {

template <class T>
using ClientResult = std::expected<T, client_error::Error>;

class RpcClient {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{30};

  // Over any sender (tests use their own).
  RpcClient(std::unique_ptr<RpcSender> sender, ledger::CommitmentConfig commitment)
      : sender_(std::move(sender)), commitment_(commitment) {}
  // Over an HTTP sender with a 30-second limit per request and the default commitment finalized.
  // Touches no network. The engine must outlive the client.
  RpcClient(platform::http::Engine& engine, std::string url);
  static RpcClient new_with_timeout_and_commitment(platform::http::Engine& engine, std::string url,
                                                   std::chrono::milliseconds timeout,
                                                   ledger::CommitmentConfig commitment);

  [[nodiscard]] ledger::CommitmentConfig commitment() const noexcept { return commitment_; }
  [[nodiscard]] std::string url() const { return sender_->url(); }
  [[nodiscard]] RpcTransportStats get_transport_stats() const { return sender_->get_transport_stats(); }

  // getAccountInfo with "base64+zstd", no data slice, the commitment and no minimum slot.
  boost::asio::awaitable<ClientResult<Response<std::optional<Account>>>> get_account_with_commitment(
      const ledger::Pubkey& address, ledger::CommitmentConfig commitment) const;
  // getAccountInfo. Every failed exchange becomes ForUser "AccountNotFound: pubkey={}: {}", a null
  // result ForUser "AccountNotFound: pubkey={}" (no method attached to either); an account whose data
  // or owner does not decode, or whose data is not in the encoding asked for, is absent.
  boost::asio::awaitable<ClientResult<Response<std::optional<Account>>>> get_account_with_config(
      const ledger::Pubkey& address, RpcAccountInfoConfig config) const;
  // As get_account_with_config, with the account as the node sent it (not decoded), so that a caller
  // can tell an account the node does not have from one that does not decode.
  boost::asio::awaitable<ClientResult<Response<std::optional<UiAccount>>>> get_ui_account_with_config(
      const ledger::Pubkey& address, RpcAccountInfoConfig config) const;

  // getMultipleAccounts: one entry per address asked, in the order asked, as the node sent them (not
  // decoded); null for an account the node does not have. The list is read as the node sent it:
  // the caller checks that it answers the request.
  boost::asio::awaitable<ClientResult<Response<std::vector<std::optional<UiAccount>>>>>
  get_multiple_ui_accounts_with_config(std::span<const ledger::Pubkey> addresses, RpcAccountInfoConfig config) const;

  // getBalance at the client's commitment / at `commitment`.
  boost::asio::awaitable<ClientResult<std::uint64_t>> get_balance(const ledger::Pubkey& address) const;
  boost::asio::awaitable<ClientResult<std::uint64_t>> get_balance_with_commitment(
      const ledger::Pubkey& address, ledger::CommitmentConfig commitment) const;

  // getLatestBlockhash at the client's commitment / at `commitment`; a blockhash text that is no hash
  // fails with ParseError "Hash".
  boost::asio::awaitable<ClientResult<ledger::Hash>> get_latest_blockhash() const;
  boost::asio::awaitable<ClientResult<ledger::Hash>> get_latest_blockhash_with_commitment(
      ledger::CommitmentConfig commitment) const;

  // getProgramAccounts; a configuration without commitment gets the client's. The result may come
  // with or without a context.
  boost::asio::awaitable<ClientResult<std::vector<std::pair<ledger::Pubkey, Account>>>>
  get_program_accounts_with_config(const ledger::Pubkey& program_id, RpcProgramAccountsConfig config) const;

  // getTransaction; a null result (a transaction the node does not know) fails with kind Json.
  boost::asio::awaitable<ClientResult<EncodedConfirmedTransactionWithStatusMeta>> get_transaction_with_config(
      const ledger::Signature& signature, RpcTransactionConfig config) const;

  // sendTransaction. The encoding defaults to base64 and the preflight commitment to finalized; the
  // node's signature must be the transaction's own.
  boost::asio::awaitable<ClientResult<ledger::Signature>> send_transaction_with_config(
      const ledger::Transaction& transaction, RpcSendTransactionConfig config) const;

  // One exchange: the node's "result" or the sender's error with the method attached. `params` must
  // be an array or null.
  boost::asio::awaitable<ClientResult<boost::json::value>> send(RpcRequest request, boost::json::value params) const;

  // The wire bytes as base58 or base64 text; Custom "Serialization failed: {}" or "unsupported
  // encoding: {}. Supported encodings: base58, base64".
  static ClientResult<std::string> serialize_and_encode(const ledger::Transaction& transaction,
                                                        UiTransactionEncoding encoding);
  // (address, account) pairs in the answer's order; the first bad entry fails the call with
  // ParseError "Pubkey" or "Account from rpc", `request` attached. An entry is bad when its data is
  // not in the `requested` encoding or does not decode, or when the accounts together decode to
  // more than one answer's budget (kMaxDecodedAnswerBytes).
  static ClientResult<std::vector<std::pair<ledger::Pubkey, Account>>> parse_keyed_accounts(
      const std::vector<RpcKeyedAccount>& accounts, RpcRequest request,
      std::optional<UiAccountEncoding> requested = std::nullopt);

 private:
  std::unique_ptr<RpcSender> sender_;
  ledger::CommitmentConfig commitment_;
};

}  // namespace rpc
