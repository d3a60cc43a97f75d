#pragma once

// The one object through which the service talks to the ledger: one RPC client per endpoint, the
// fee payer's and the subsidy payer's keypairs, and the settings of transaction confirmation.
//
// Every call goes to all endpoints at once:
// - reads (account data, native balance) race: the first usable answer wins, the other requests
//   are cancelled;
// - sending a transaction and fetching a blockhash wait for every endpoint and take the first
//   success in endpoint order;
// - confirmation repeats wait-all passes of getTransaction, with a pause after each pass that
//   found nothing, at most max_retries * 10 passes.
//
// The pool is built once; the one thing it learns afterwards is which endpoints refuse
// getMultipleAccounts (one atomic flag per endpoint). Any number of tasks may call it at once, and
// every call completes on the caller's executor. Its requests go through the HTTP engine it was built
// over: the service builds one pool per side of its runtime.

#include "common/quorix_rpc_pool/multichain_withdraw_params.hpp"
#include "common/quorix_rpc_pool/token_metadata_info.hpp"
#include "ledger/commitment.hpp"
#include "ledger/hash.hpp"
#include "ledger/instruction.hpp"
#include "ledger/keypair.hpp"
#include "ledger/program_ids.hpp"
#include "ledger/pubkey.hpp"
#include "ledger/signature.hpp"
#include "ledger/transaction.hpp"
#include "ledger/u256.hpp"
#include "platform/error.hpp"
#include "platform/http/engine.hpp"
#include "platform/config/secret.hpp"
#include "rpc/rpc_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace common::quorix_rpc_pool {

// The USDC mint of the subsidy payments (6 decimals).
inline constexpr ledger::Pubkey kUsdcMint = ledger::key_from_base58("5rDEn8TiL7pmw7uD1gnrskHE6FtPKyG1gBk3ucMHXrBx");
inline constexpr std::string_view kUsdcMintText = "5rDEn8TiL7pmw7uD1gnrskHE6FtPKyG1gBk3ucMHXrBx";
inline constexpr std::uint8_t kUsdcDecimals = 6;

// Carried by the error of `get_account_data` when every endpoint answered and none has the
// account (find it with `error.find<AccountNotFound>()`). Its text is the same as that of a pool
// with no endpoint, which tells nothing about the account.
struct AccountNotFound {
  ledger::Pubkey address;
};

// Carried by the error of `get_multiple_accounts_data` when every endpoint refuses the method
// (JSON-RPC -32601, now or earlier in the process): the caller may read the accounts one at a time
// instead.
struct MethodNotServed {
  std::string method;
};

// Carried by the error of `get_multiple_accounts_data` when no endpoint gave a usable answer and
// each endpoint that serves the method answered with a list that does not match the request.
struct MismatchedAnswer {};

// Carried by the error of `get_multiple_accounts_data` when no endpoint gave a usable answer and
// every endpoint of the pool was asked and answered HTTP 429 after its client's own retries: a read
// of each account alone would go to the same endpoints and meet the same limit. An endpoint that
// refuses the method, or that failed otherwise, may still serve reads one at a time: then the error
// does not carry it.
struct RateLimited {};

// What the ledger reports of a transaction it has: none for a success, else the ledger's error.
struct TransactionStatus {
  std::optional<ledger::TransactionError> err;
};

// A blockhash with the last block height at which a transaction naming it can still land.
struct BlockhashWithHeight {
  ledger::Hash blockhash;
  std::uint64_t last_valid_block_height = 0;
};

// A transaction the ledger records against an address: its signature, the slot it landed in and
// its error, if it failed.
struct AddressSignature {
  ledger::Signature signature;
  std::uint64_t slot = 0;
  std::optional<ledger::TransactionError> err;
};

class QuorixRpcPool {
 public:
  // The keypair texts are decoded here, once, and wiped; a text that does not decode is reported
  // by the accessor (`get_payer`, `get_subsidy_payer`), which start-up calls before it serves.
  QuorixRpcPool(std::vector<std::shared_ptr<const rpc::RpcClient>> clients, std::vector<std::string> urls,
                std::uint32_t max_retries, std::chrono::milliseconds retry_delay, platform::config::SecretString&& payer_keypair,
                std::optional<platform::config::SecretString>&& subsidy_payer_keypair);

  // One client per URL, in order, each with a 30-second limit per request and the commitment
  // confirmed. Contacts no endpoint and cannot fail. The engine must outlive the pool.
  static QuorixRpcPool new_with_subsidy(platform::http::Engine& engine, std::vector<std::string> urls,
                                        std::uint32_t max_retries, std::chrono::milliseconds retry_delay,
                                        platform::config::SecretString&& payer_keypair,
                                        std::optional<platform::config::SecretString>&& subsidy_payer_keypair);

  QuorixRpcPool(QuorixRpcPool&&) noexcept = default;
  QuorixRpcPool& operator=(QuorixRpcPool&&) noexcept = default;

  // The fee payer. A payer text that did not decode stops the process with the decoding error
  // (which never shows the text).
  [[nodiscard]] const ledger::Keypair& get_payer() const;
  // The subsidy payer, or null when none was configured; a bad text stops the process as above.
  [[nodiscard]] const ledger::Keypair* get_subsidy_payer() const;
  // The subsidy payer's USDC account (its associated token account), derived once; null as above.
  [[nodiscard]] const ledger::Pubkey* get_subsidy_payer_usdc_account() const;

  [[nodiscard]] const std::vector<std::string>& urls() const noexcept { return urls_; }
  [[nodiscard]] std::uint32_t max_retries() const noexcept { return max_retries_; }
  [[nodiscard]] std::chrono::milliseconds retry_delay() const noexcept { return retry_delay_; }

  // The account's data bytes (possibly empty). Errors: "RPC request failed: {:?}" of the endpoint
  // failure that completed last (each failure also logged at warn level), or, when no endpoint
  // failed, "All RPC endpoints failed to get the account data for account address: {:?}". An absent
  // commitment means confirmed.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, platform::Error>> get_account_data(
      ledger::Pubkey address, std::optional<ledger::CommitmentConfig> commitment = std::nullopt) const;

  // The most addresses one getMultipleAccounts call asks for (the node's own limit).
  static constexpr std::size_t kMaxMultipleAccounts = 100;
  // The data of up to kMaxMultipleAccounts accounts read together, one getMultipleAccounts call per
  // endpoint (base64+zstd, the commitment, confirmed when absent), racing as get_account_data does:
  // it ends at the first answer that has every account. For each address, in the order asked, its
  // data or the error that get_account_data would give for it (no endpoint has it: the same text,
  // carrying AccountNotFound; an endpoint failed: "RPC request failed: {:?}" of the failure that
  // completed last). An endpoint's answer whose list does not match the request (another length,
  // an entry that is neither an account nor null, an account whose data is not of the size the
  // node gives it) is that endpoint's failure; each failure is logged at warn level. An endpoint
  // that refuses the method (-32601) is remembered for the life of the pool: it is logged that
  // once and never asked for the method again. When no endpoint gave a usable answer, the error of
  // the failure that completed last ("RPC request failed: {:?}", or "getMultipleAccounts answer
  // does not match the request: ..." when each endpoint that serves the method answered so, then
  // carrying MismatchedAnswer; carrying RateLimited when every endpoint answered HTTP 429 after its
  // client's retries), carrying MethodNotServed when every endpoint refuses the method
  // ("No RPC endpoint serves getMultipleAccounts", without a call or a line, once each is known
  // to); "All RPC endpoints failed getMultipleAccounts" without endpoints. More than
  // kMaxMultipleAccounts addresses are a broken caller contract and stop the process.
  boost::asio::awaitable<std::expected<std::vector<std::expected<std::vector<std::uint8_t>, platform::Error>>,
                                       platform::Error>>
  get_multiple_accounts_data(std::vector<ledger::Pubkey> addresses,
                             std::optional<ledger::CommitmentConfig> commitment = std::nullopt) const;
  // The amount of a token account: 0 for an account that no endpoint has or that has no data; the
  // error of `get_account_data` for a failed read (an endpoint failure, no endpoint, data that did
  // not decode); "Failed to unpack token account: {:?}" for data that is not a token account.
  boost::asio::awaitable<std::expected<ledger::U256, platform::Error>> get_token_account_balance(
      ledger::Pubkey address) const;

  // The native balance; the client error of the failure that completed last, or "All RPC endpoints
  // failed get_balance".
  boost::asio::awaitable<std::expected<std::uint64_t, platform::Error>> get_balance(ledger::Pubkey address) const;

  // The signature of the sent transaction, sent with preflight skipped; "All RPC endpoints failed to
  // send transaction".
  boost::asio::awaitable<std::expected<ledger::Signature, platform::Error>> send_transaction_simple(
      const ledger::Transaction& transaction) const;

  // "All RPC endpoints failed to get latest blockhash".
  boost::asio::awaitable<std::expected<ledger::Hash, platform::Error>> get_latest_blockhash_simple() const;

  // As get_latest_blockhash_simple, with the blockhash's last valid block height.
  boost::asio::awaitable<std::expected<BlockhashWithHeight, platform::Error>> get_latest_blockhash_with_height() const;

  // The highest block height that an endpoint reports (a blockhash past its last valid height on
  // the most advanced node can no longer land anywhere); "All RPC endpoints failed to get the block
  // height".
  boost::asio::awaitable<std::expected<std::uint64_t, platform::Error>> get_block_height() const;

  // The transactions that name `address`, newest first, as the first endpoint in endpoint order
  // that answers reports them (at most `limit`, or the node's own limit of 1000). When none
  // answers, "Failed to look up the transactions of {}: {}" with the failure that completed last.
  boost::asio::awaitable<std::expected<std::vector<AddressSignature>, platform::Error>> get_signatures_for_address(
      ledger::Pubkey address, std::optional<std::size_t> limit = std::nullopt) const;

  // Success once an endpoint reports the transaction without an error; "Transaction failed with
  // error: {:?}" when the first one found reports one; "Transaction confirmation timed out for
  // signature: {}" after max_retries * 10 passes that found nothing.
  boost::asio::awaitable<std::expected<void, platform::Error>> confirm_transaction_simple(
      const ledger::Signature& signature) const;

  // One wait-all pass of getTransaction (confirmed), with no pause and no repetition: whether a
  // transaction sent earlier has landed. The status the first endpoint in endpoint order reports;
  // none when every endpoint answered without it; when no endpoint has it and one failed,
  // "Failed to look up transaction {}: {}" with the failure that completed last, since the
  // transaction may be on that endpoint.
  boost::asio::awaitable<std::expected<std::optional<TransactionStatus>, platform::Error>> find_transaction(
      const ledger::Signature& signature) const;

  // As find_transaction, with the whole transaction (its message in JSON form) and its status.
  boost::asio::awaitable<std::expected<std::optional<rpc::EncodedConfirmedTransactionWithStatusMeta>, platform::Error>>
  get_transaction(const ledger::Signature& signature) const;

  // Derivations and instruction crafting; none touches the network.

  // Under the unified mint map program: seeds "unified", the chain id little-endian, `seed`.
  [[nodiscard]] static ledger::Pubkey get_unified_mint_map_pda(std::uint32_t chain_id,
                                                               const std::array<std::uint8_t, 32>& seed);
  // The wallet's associated token account for the mint under the token program.
  [[nodiscard]] static ledger::Pubkey get_associated_token_address(const ledger::Pubkey& wallet,
                                                                   const ledger::Pubkey& mint);
  // Under the bridge program: seeds "operator", the chain id little-endian.
  [[nodiscard]] static ledger::Pubkey get_operator_pda(std::uint32_t chain_id);
  // Under the bridge program: seeds "withdrawal_request", the receiver, the request id.
  [[nodiscard]] static ledger::Pubkey get_withdrawal_request_pda(const ledger::Pubkey& receiver,
                                                                 std::span<const std::uint8_t> request_id);

  // The wallet's token account and its idempotent create instruction, funded by the payer.
  [[nodiscard]] std::pair<ledger::Pubkey, ledger::Instruction> craft_ata_with_address(const ledger::Pubkey& wallet,
                                                                                     const ledger::Pubkey& mint) const;

  // Reads a mint with its token-metadata extension and finds the token's origin chain and its
  // address there. Errors: "Failed to unpack mint data", "Invalid metadata extension data", "Failed
  // to get metadata", "Missing 'derived_from' in metadata", "Invalid 'derived_from' value in
  // metadata", "Missing '{}' in metadata".
  [[nodiscard]] static std::expected<TokenMetadataInfo, platform::Error> try_deserialize_token_metadata(
      std::span<const std::uint8_t> data, std::string_view mint_address);

  // Without a subsidy payer: nothing. Otherwise ([create the recipient's USDC account (funded by the
  // payer), transfer_checked of `amount` with 6 decimals from the subsidy payer's USDC account],
  // the USDC mint text, amount). Needs the signatures of the payer and the subsidy payer.
  [[nodiscard]] std::optional<std::tuple<std::vector<ledger::Instruction>, std::string, std::uint64_t>>
  craft_usdc_subsidy_instructions(const ledger::Pubkey& recipient, std::uint64_t amount) const;

  // ([create the withdrawal request's token account, withdraw], the withdrawal-request address).
  // Only the payer signs. A request id of other than 32 bytes is a broken caller contract and
  // stops the process with "request_id must be 32 bytes".
  [[nodiscard]] std::pair<std::vector<ledger::Instruction>, ledger::Pubkey> craft_multichain_withdraw_instructions(
      const MultichainWithdrawParams& params) const;

 private:
  std::vector<std::shared_ptr<const rpc::RpcClient>> clients_;
  std::vector<std::string> urls_;
  std::expected<ledger::Keypair, ledger::Ed25519KeyError> payer_keypair_;
  std::optional<std::expected<ledger::Keypair, ledger::Ed25519KeyError>> subsidy_payer_keypair_;
  std::optional<ledger::Pubkey> subsidy_payer_usdc_account_;
  std::chrono::milliseconds retry_delay_;
  std::uint32_t max_retries_;
  // Per client, in client order: it answered getMultipleAccounts with -32601.
  std::unique_ptr<std::atomic<bool>[]> refuses_multiple_accounts_;
};

}  // namespace common::quorix_rpc_pool
