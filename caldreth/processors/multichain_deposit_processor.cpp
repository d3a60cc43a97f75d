#include "caldreth/processors/multichain_deposit_processor.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <vector>

#include "caldreth/clickhouse_metrics.hpp"
#include "caldreth/processors/deposit_balance_alerts.hpp"
#include "caldreth/processors/subsidy_transfer.hpp"
#include "caldreth/processors/withdraw_executor.hpp"
#include "caldreth/processors/withdrawal_builder.hpp"
#include "caldreth/processors/withdrawal_intent.hpp"
#include "caldreth/repository.hpp"
#include "caldreth/slack_alerter.hpp"
#include "common/bridge_withdrawal_request_pda.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/bridge.hpp"
#include "ledger/program_error.hpp"
#include "platform/log/log.hpp"
#include "platform/peer_text.hpp"

// The envelope parser, declared in the header too, lives in envelope_parser.cpp.

namespace caldreth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Result = std::expected<void, platform::Error>;

constexpr std::string_view kTarget = "caldreth::processors::multichain_deposit_processor";
constexpr std::size_t kReceiverIndex = 3;
constexpr std::size_t kMintIndex = 9;
constexpr std::uint32_t kWithdrawAttempts = 3;
constexpr std::uint32_t kReplayWithdrawAttempts = 1;
constexpr std::uint32_t kInsertAttempts = 2;
constexpr auto kInsertPause = 250ms;
// The new request account is read back after a confirmed withdraw, this often before the delivery
// is handed back.
constexpr std::uint32_t kReadBackAttempts = 3;
constexpr auto kReadBackPause = 500ms;
// What a report shows of an envelope's or a mapping's text: enough to find the message.
constexpr std::size_t kShownFieldBytes = 256;

// What a refused deposit's report says of each field: why it was refused, and what a person can do
// (the same envelope is refused again).
struct RefusedFieldText {
  std::string_view name;
  std::string_view reason;
  std::string_view manual_step;
};
constexpr RefusedFieldText kRefusedFields[] = {
    {"quorix_tx_id", "is not a transaction signature",
     "find the deposit's transaction on the ledger and replay the deposit with its signature as quorix_tx_id, with "
     "the service in replay mode (REPLAY_MODE=true)."},
    {"destination_address", "is longer than 128 bytes",
     "correct the receiver's destination_address in its mapping, then replay the deposit with the service in replay "
     "mode (REPLAY_MODE=true)."},
};

const RefusedFieldText& text_of(RefusedField field) { return kRefusedFields[static_cast<std::size_t>(field)]; }

asio::awaitable<void> pause_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string join_lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The withdrawal-request account's bytes: exactly its size, its kind byte first.
std::expected<std::vector<std::uint8_t>, platform::Error> checked_request_account(std::vector<std::uint8_t> data) {
  namespace layout = common::withdrawal_request_layout;
  if (data.size() != layout::kSize || data[layout::kKind] != layout::kAccountKind) {
    return std::unexpected(
        platform::Error(fmt::format("Failed to deserialize withdrawal request: {}",
                                    ledger::ProgramError(ledger::ProgramError::InvalidAccountData).debug())));
  }
  return data;
}

std::int64_t valid_till_of(const std::vector<std::uint8_t>& account) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    bits |= static_cast<std::uint64_t>(account[common::withdrawal_request_layout::kValidTill + i]) << (8 * i);
  }
  return static_cast<std::int64_t>(bits);
}

// Everything one deposit's road carries from step to step.
struct Deposit {
  const common::DataEnvelope& envelope;
  const DepositServices& services;
  const DepositSettings& settings;
  std::string receiver_text;
  ledger::Pubkey receiver;
  std::string mint_text;
  ledger::Pubkey mint;
  std::string destination_address;
  std::uint32_t chain_id = 0;
  std::chrono::steady_clock::time_point start;
};

// Reads the request account that the withdraw opened, retrying a failed or malformed read a few
// times.
asio::awaitable<std::expected<std::vector<std::uint8_t>, platform::Error>> read_back_request(
    const common::quorix_rpc_pool::QuorixRpcPool& pool, ledger::Pubkey request_address) {
  std::optional<platform::Error> last;
  for (std::uint32_t n = 1; n <= kReadBackAttempts; ++n) {
    auto data = co_await pool.get_account_data(request_address);
    auto account =
        data ? checked_request_account(std::move(*data))
             : std::expected<std::vector<std::uint8_t>, platform::Error>(std::unexpected(std::move(data.error())));
    if (account) co_return std::move(*account);
    LOG_WARN(kTarget, "Failed to read withdrawal request account {} (attempt {}/{}): {}", request_address, n,
             kReadBackAttempts, account.error());
    last = std::move(account.error());
    if (n < kReadBackAttempts) co_await pause_for(kReadBackPause);
  }
  co_return std::unexpected(std::move(*last));
}

bool pending_on_chain(const std::vector<std::uint8_t>& account) {
  return account[common::withdrawal_request_layout::kStatus] == static_cast<std::uint8_t>(ledger::RequestStatus::Pending);
}

// Publishes the intent of a request whose row is written (marked as waiting for it), then clears
// the mark; a publish that fails after its retries is raised to a person and the delivery is
// settled all the same (the row stays marked, so a later delivery of the deposit announces it).
asio::awaitable<void> announce(const DepositServices& services, const DepositSettings& settings,
                               std::vector<std::uint8_t> account, const std::string& request_address,
                               const std::string& signature, const std::string& receiver_text, std::uint32_t chain_id) {
  LOG_INFO(kTarget, "Publishing withdrawal intent for PDA {} for chain {}", request_address, chain_id);
  auto published =
      co_await publish_withdrawal_intent(std::move(account), *services.publisher, request_address, signature, chain_id);
  if (!published) {
    LOG_ERROR(kTarget, "CRITICAL: Failed to publish withdrawal intent for PDA {}: {}", receiver_text,
              published.error());
    const std::string context = join_lines({
        fmt::format("withdrawal_request_pda: {}", request_address),
        fmt::format("multichain_receiver_pda: {}", receiver_text),
        fmt::format("quorix_tx_signature: {}", signature),
        fmt::format("chain_id: {}", chain_id),
    });
    co_await services.slack_alerter->alert_critical_error(
        "Intent Publish Failed", context,
        "On-chain withdrawal exists and is tracked in DB, but intent was not published. Withdrawal will remain idle "
        "until it expires and is reprocessed.",
        settings.network);
    co_return;
  }
  auto cleared = co_await services.repository->clear_error_message(request_address, std::string(kIntentNotPublished));
  if (!cleared) {
    LOG_WARN(kTarget, "Failed to clear the mark of the published intent", field("withdrawal_request_pda", request_address),
             field("error", cleared.error()));
  }
}

// The request's row and its intent, once its withdraw has landed (this run's, or an earlier run's
// found on the ledger). The row is written before the intent is published, marked as waiting for
// it, so that no crash leaves an intent without a row nor a row whose intent is never published.
// Before the row is written every failure is returned (the delivery comes back later and finds the
// account again); a request no longer pending on the ledger is recorded and not announced again.
asio::awaitable<Result> record_and_announce(const Deposit& d, ledger::Pubkey request, std::optional<ledger::Signature> tx,
                                            std::optional<std::vector<std::uint8_t>> known_account) {
  const auto& services = d.services;
  const std::string request_address = request.to_string();

  if (!tx) {
    // Without the opening transaction the row cannot be written nor the intent published: the
    // deposit waits (requeued) for a node that can list it, and says which look-up stands.
    auto opening = co_await find_opening_transaction(*services.pool, request);
    if (!opening) {
      co_return std::unexpected(std::move(opening.error())
                                    .context(fmt::format("Withdrawal request {} is open on the ledger, but the look-up "
                                                         "of the transaction that opened it (getSignaturesForAddress) "
                                                         "failed; the deposit stays unforwarded until the node can "
                                                         "list it",
                                                         request_address)));
    }
    if (!*opening) {
      co_return std::unexpected(platform::Error(fmt::format(
          "Withdrawal request {} is open on the ledger, but no endpoint lists the transaction that opened it yet "
          "(getSignaturesForAddress lists none); the deposit stays unforwarded until the node can list it",
          request_address)));
    }
    tx = **opening;
  }
  const std::string signature = tx->to_string();
  const UntrackedWithdrawal untracked{UntrackedWithdrawal::Step::read_back, request_address, signature, d.receiver_text,
                                      d.chain_id, d.envelope.quorix_tx_id, std::string()};

  std::vector<std::uint8_t> account;
  if (known_account) {
    account = std::move(*known_account);
  } else {
    auto read = co_await read_back_request(*services.pool, request);
    if (!read) co_return std::unexpected(std::move(read.error()).with_value(untracked));
    account = std::move(*read);
  }
  const bool pending = pending_on_chain(account);

  WithdrawalRequestRecord record;
  record.withdrawal_request_pda = request_address;
  record.multichain_receiver_pda = d.receiver_text;
  record.quorix_tx_signature = signature;
  record.chain_id = static_cast<std::int32_t>(d.chain_id);
  record.status = "PENDING";
  record.valid_till = valid_till_of(account);
  if (pending) record.error_message = std::string(kIntentNotPublished);
  record.retry_count = 0;
  record.deposit_tx_signature = d.envelope.quorix_tx_id;
  std::optional<platform::Error> failure;
  for (std::uint32_t n = 1; n <= kInsertAttempts; ++n) {
    auto done = co_await services.repository->insert_withdrawal_request(record);
    if (done) {
      failure.reset();
      LOG_INFO(kTarget, "Successfully processed deposit for PDA {}, tx signature: {}", d.receiver_text, signature);
      break;
    }
    LOG_WARN(kTarget, "Failed to insert withdrawal request record for PDA {} (attempt {}/{}): {}", request_address, n,
             kInsertAttempts, done.error());
    failure = std::move(done.error());
    if (n < kInsertAttempts) co_await pause_for(kInsertPause);
  }
  if (failure) {
    // Requeued: the withdraw cannot be made twice, and the next delivery records what it finds.
    UntrackedWithdrawal insert = untracked;
    insert.step = UntrackedWithdrawal::Step::insert;
    co_return std::unexpected(std::move(*failure)
                                  .context(fmt::format("Failed to insert withdrawal request record for PDA {}",
                                                       request_address))
                                  .with_value(std::move(insert)));
  }

  if (services.clickhouse_metrics) {
    const auto elapsed = std::chrono::steady_clock::now() - d.start;
    const auto duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    record_deposit_event(services.clickhouse_metrics, d.envelope, d.chain_id, d.mint_text, d.receiver_text,
                         d.destination_address, d.settings.network, duration_ms);
  }

  if (!pending) {
    LOG_INFO(kTarget, "Withdrawal request {} is no longer pending on the ledger: recorded, not announced again",
             request_address);
    co_return Result();
  }
  co_await announce(services, d.settings, std::move(account), request_address, signature, d.receiver_text, d.chain_id);
  co_return Result();
}

// The deposit's landed, unrecorded subsidy, recorded before the withdrawal's row (see
// record_unrecorded_subsidy). While the subsidy's row cannot be written the withdrawal's row is
// left to the next delivery, and the error names the landed withdraw (and the subsidy), so that a
// deposit given up on it is reported as a withdrawal on the ledger without its row, not as one
// left unforwarded. `tx` is the withdraw's transaction when this run sent it.
asio::awaitable<Result> record_subsidy_before_row(const Deposit& d, ledger::Pubkey request,
                                                  std::optional<ledger::Signature> tx) {
  auto subsidy = co_await record_unrecorded_subsidy(d.services, d.settings, d.receiver, d.receiver_text, d.chain_id,
                                                    d.envelope.quorix_tx_id);
  if (subsidy) co_return Result();
  UntrackedWithdrawal held{UntrackedWithdrawal::Step::subsidy, request.to_string(), std::string(), d.receiver_text,
                           d.chain_id, d.envelope.quorix_tx_id, std::string()};
  if (const auto* transfer = subsidy.error().find<SubsidyTransfer>()) {
    held.subsidy_tx_signature = transfer->signature.to_string();
  }
  if (!tx) {
    // Only to name it: the next delivery looks it up again before it writes the row.
    auto opening = co_await find_opening_transaction(*d.services.pool, request);
    if (opening && *opening) tx = **opening;
  }
  if (tx) held.quorix_tx_signature = tx->to_string();
  co_return std::unexpected(std::move(subsidy.error()).with_value(std::move(held)));
}

// A row written by an earlier run whose intent was not published yet (it ended between the two):
// published now, while the request is pending on the ledger.
asio::awaitable<Result> announce_recorded(const DepositServices& services, const DepositSettings& settings,
                                          const WithdrawalRequestRecord& row) {
  auto address = ledger::Pubkey::from_str(row.withdrawal_request_pda);
  if (!address) {
    co_return std::unexpected(platform::Error(fmt::format("Invalid withdrawal_request_pda '{}': {}",
                                                          row.withdrawal_request_pda,
                                                          ledger::display_text(address.error()))));
  }
  auto data = co_await services.pool->get_account_data(*address);
  if (!data) co_return std::unexpected(std::move(data.error()));
  auto account = checked_request_account(std::move(*data));
  if (!account) co_return std::unexpected(std::move(account.error()));
  if (!pending_on_chain(*account)) {
    auto cleared =
        co_await services.repository->clear_error_message(row.withdrawal_request_pda, std::string(kIntentNotPublished));
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    co_return Result();
  }
  co_await announce(services, settings, std::move(*account), row.withdrawal_request_pda, row.quorix_tx_signature,
                    row.multichain_receiver_pda, static_cast<std::uint32_t>(row.chain_id));
  co_return Result();
}

// The road; `route` is filled once the receiver's mapping is known.
asio::awaitable<Result> forward_deposit(const common::DataEnvelope& envelope, const DepositServices& services,
                                        const DepositSettings& settings, bool redelivered,
                                        std::optional<DepositRoute>& route) {
  if (!envelope.instructions.is_bridge_deposit() || envelope.accounts.size() <= kReceiverIndex) co_return Result();
  const auto start = std::chrono::steady_clock::now();
  const std::string& deposit_tx = envelope.quorix_tx_id;

  co_await check_and_alert_payer_native_balance(*services.pool, *services.slack_alerter, settings.network,
                                                settings.native_balance_alert_threshold);
  co_await check_and_alert_subsidy_balance(*services.pool, *services.slack_alerter, settings.network,
                                           settings.subsidy_balance_alert_threshold);

  // A deposit whose row cannot be looked up goes on: its request id is derived from the deposit
  // and the road reads the request account before it pays or sends, so a deposit forwarded
  // already is not forwarded twice.
  auto existing = co_await services.repository->get_withdrawal_request_by_deposit(deposit_tx);
  if (!existing) {
    LOG_WARN(kTarget, "Failed to check for existing withdrawal request, proceeding with processing",
             field("deposit_tx", deposit_tx), field("error", existing.error()));
  } else if (*existing) {
    const WithdrawalRequestRecord& row = **existing;
    if (row.status == "PENDING" && row.error_message == kIntentNotPublished) {
      LOG_INFO(kTarget, "Deposit already processed, its intent not yet published: publishing it",
               field("deposit_tx", deposit_tx), field("existing_pda", row.withdrawal_request_pda));
      co_return co_await announce_recorded(services, settings, row);
    }
    LOG_INFO(kTarget, "Deposit already processed (withdrawal request exists), skipping to avoid duplicate subsidy",
             field("deposit_tx", deposit_tx), field("existing_pda", row.withdrawal_request_pda),
             field("status", row.status));
    co_return Result();
  }

  const std::string& receiver_text = envelope.accounts[kReceiverIndex];
  auto mapping = co_await services.repository->get_mapping(receiver_text);
  if (!mapping) {
    LOG_ERROR(kTarget, "Failed to fetch mapping for PDA {}: {}", receiver_text, mapping.error());
    co_return std::unexpected(std::move(mapping.error()));
  }
  if (!*mapping) {
    LOG_DEBUG(kTarget, "No mapping found for multichain receiver PDA {}, skipping", receiver_text);
    co_return Result();
  }
  // The request account holds the destination in 128 bytes, and the other side pays out to what it
  // holds: a longer one would be cut there, after the subsidy and the withdraw.
  if ((*mapping)->destination_address.size() > common::withdrawal_request_layout::kLongTextWidth) {
    LOG_WARN(kTarget, "Unusable mapping, acknowledging without processing: destination_address is longer than 128 bytes",
             field("deposit_tx", deposit_tx), field("multichain_receiver_pda", receiver_text),
             field("destination_address", platform::cap_peer_text((*mapping)->destination_address, kShownFieldBytes)));
    const RefusedDeposit refused{RefusedField::destination_address, (*mapping)->destination_address, deposit_tx,
                                 receiver_text, static_cast<std::uint32_t>((*mapping)->chain_id)};
    co_await report_refused_deposit(refused, services, settings);
    co_return Result();
  }
  LOG_INFO(kTarget, "Processing withdraw for multichain receiver {}", receiver_text);
  route = DepositRoute{receiver_text, static_cast<std::uint32_t>((*mapping)->chain_id)};

  auto receiver = ledger::Pubkey::from_str(receiver_text);
  if (!receiver) {
    co_return std::unexpected(platform::Error(fmt::format("Invalid multichain_receiver_pda '{}': {}", receiver_text,
                                                          ledger::display_text(receiver.error()))));
  }
  if (envelope.accounts.size() <= kMintIndex) {
    co_return std::unexpected(platform::Error("Envelope missing mint account at index 9"));
  }
  const std::string& mint_text = envelope.accounts[kMintIndex];
  auto mint = ledger::Pubkey::from_str(mint_text);
  if (!mint) {
    co_return std::unexpected(
        platform::Error(fmt::format("Invalid mint '{}': {}", mint_text, ledger::display_text(mint.error()))));
  }

  Deposit d{envelope,
            services,
            settings,
            receiver_text,
            *receiver,
            mint_text,
            *mint,
            (*mapping)->destination_address,
            static_cast<std::uint32_t>((*mapping)->chain_id),
            start};

  // The same on every run of this deposit: see deposit_request_id.
  const std::string request_id = deposit_request_id(deposit_tx, d.receiver);
  LOG_INFO(kTarget, "Preparing multichain withdrawal from deposit", field("deposit_tx", deposit_tx),
           field("multichain_receiver_pda", receiver_text), field("destination_chain_id", d.chain_id),
           field("destination_address", d.destination_address), field("mint", mint_text),
           field("request_id", request_id));

  // Look before paying or sending: an earlier run of this deposit (before a requeue, a crash, on
  // another instance) may have withdrawn it already; then nothing is paid or sent, and what is
  // missing is recorded.
  const std::vector<std::uint8_t> request_id_bytes(request_id.begin(), request_id.end());
  const ledger::Pubkey request_address =
      common::quorix_rpc_pool::QuorixRpcPool::get_withdrawal_request_pda(d.receiver, request_id_bytes);
  auto earlier = co_await look_up_withdrawal_request(*services.pool, request_address, d.receiver, request_id_bytes);
  if (!earlier) {
    co_return std::unexpected(std::move(earlier.error()).context("Failed to look for an earlier withdrawal of this deposit"));
  }
  if (*earlier) {
    LOG_INFO(kTarget, "Withdrawal request of this deposit is already open on the ledger: paying and sending nothing",
             field("deposit_tx", deposit_tx), field("withdrawal_request_pda", request_address));
    // The run that opened it may have paid the subsidy and lost its row: recorded before the
    // withdrawal's row, after which no run of the deposit comes this far.
    auto subsidy = co_await record_subsidy_before_row(d, request_address, std::nullopt);
    if (!subsidy) co_return std::unexpected(std::move(subsidy.error()));
    co_return co_await record_and_announce(d, request_address, std::nullopt, std::move(**earlier));
  }

  if (settings.replay_mode) {
    const ledger::Pubkey receiver_ata =
        common::quorix_rpc_pool::QuorixRpcPool::get_associated_token_address(d.receiver, d.mint);
    // Only a balance that was read counts as empty: a failed read is retried.
    auto balance = co_await services.pool->get_token_account_balance(receiver_ata);
    if (!balance) co_return std::unexpected(std::move(balance.error()));
    if (balance->is_zero()) {
      LOG_INFO(kTarget, "Replay mode: receiver ATA has zero balance, skipping historical deposit replay",
               field("deposit_tx", deposit_tx), field("multichain_receiver_pda", receiver_text),
               field("receiver_ata", receiver_ata), field("destination_chain_id", d.chain_id),
               field("destination_address", d.destination_address), field("mint", mint_text));
      co_return Result();
    }
  }

  auto params = co_await build_withdraw_params(*services.pool, d.receiver, d.destination_address, d.mint, d.chain_id,
                                               request_id, 1.0);
  if (!params) co_return std::unexpected(std::move(params.error()));

  co_await pay_deposit_subsidy(services, settings, d.receiver, receiver_text, d.chain_id, deposit_tx, redelivered);

  // In replay mode one attempt and no alerts: a failure there is settled, not retried.
  const std::uint32_t attempts = settings.replay_mode ? kReplayWithdrawAttempts : kWithdrawAttempts;
  const SlackAlerter* withdraw_alerter = settings.replay_mode ? nullptr : services.slack_alerter.get();
  std::optional<std::string> withdraw_network;
  if (!settings.replay_mode) withdraw_network = settings.network;
  auto withdraw = co_await execute_multichain_withdraw(*services.pool, *params, attempts, withdraw_alerter,
                                                       std::move(withdraw_network));
  if (!withdraw) {
    if (settings.replay_mode) {
      LOG_WARN(kTarget, "Replay mode: withdrawal attempt failed, acknowledging without retry",
               field("deposit_tx", deposit_tx), field("multichain_receiver_pda", receiver_text),
               field("destination_chain_id", d.chain_id), field("destination_address", d.destination_address),
               field("mint", mint_text), field("error", withdraw.error()));
      co_return Result();
    }
    co_return std::unexpected(platform::Error(fmt::format("Withdrawal failed: {}", withdraw.error())));
  }

  // A subsidy paid in this run (or an earlier one) whose row could not be written: tried once more
  // before the withdrawal's row closes the deposit.
  if (!services.subsidy_attempts->of(deposit_tx).empty()) {
    auto subsidy = co_await record_subsidy_before_row(d, withdraw->request_address, withdraw->signature);
    if (!subsidy) co_return std::unexpected(std::move(subsidy.error()));
  }
  co_return co_await record_and_announce(d, withdraw->request_address, withdraw->signature, std::nullopt);
}

}  // namespace

asio::awaitable<void> report_untracked_withdrawal(const UntrackedWithdrawal& untracked, std::uint32_t deliveries,
                                                  const DepositServices& services, const DepositSettings& settings) {
  const std::string context = join_lines({
      fmt::format("withdrawal_request_pda: {}", untracked.withdrawal_request_pda),
      fmt::format("quorix_tx_signature: {}", untracked.quorix_tx_signature),
      fmt::format("multichain_receiver_pda: {}", untracked.multichain_receiver_pda),
      fmt::format("chain_id: {}", untracked.chain_id),
      fmt::format("deposit_tx_signature: {}", untracked.deposit_tx_signature),
  });
  if (untracked.step == UntrackedWithdrawal::Step::subsidy) {
    const std::string withdraw_tx = untracked.quorix_tx_signature.empty() ? "unknown" : untracked.quorix_tx_signature;
    const std::string subsidy_tx = untracked.subsidy_tx_signature.empty() ? "unknown" : untracked.subsidy_tx_signature;
    const std::string subsidy =
        untracked.subsidy_tx_signature.empty()
            ? std::string("whether its subsidy was recorded could not be read")
            : fmt::format("subsidy sent on-chain (tx: {}) is not recorded", untracked.subsidy_tx_signature);
    LOG_ERROR(kTarget,
              "CRITICAL: Failed to record subsidy payment after {} deliveries for deposit {}, so its withdrawal "
              "request {} is not recorded either. On-chain withdrawal exists (tx: {}) but will NOT be tracked by "
              "withdrawal_monitor and its intent is not published; {}. Replay the deposit once subsidy payments can "
              "be recorded: the replay records both and publishes the intent, paying nothing again.",
              deliveries, untracked.deposit_tx_signature, untracked.withdrawal_request_pda, withdraw_tx, subsidy);
    const std::string subsidy_context = join_lines({context, fmt::format("subsidy_tx_signature: {}", subsidy_tx)});
    const std::string error = fmt::format(
        "Failed to record the subsidy payment after {} deliveries, so the withdrawal request record was held back. "
        "On-chain withdrawal exists but is not tracked and no intent was published. Once subsidy payments can be "
        "recorded, replay the deposit: it records the subsidy and the withdrawal request and publishes the intent, "
        "paying and sending nothing again.",
        deliveries);
    if (services.slack_alerter) {
      co_await services.slack_alerter->alert_critical_error("DB Insert Failed", subsidy_context, error,
                                                            settings.network);
    }
    co_return;
  }
  if (untracked.step == UntrackedWithdrawal::Step::insert) {
    const std::uint32_t tries = deliveries * kInsertAttempts;
    LOG_ERROR(kTarget,
              "CRITICAL: Failed to insert withdrawal request after {} retries for PDA {}. On-chain withdrawal exists "
              "(tx: {}) but will NOT be tracked by withdrawal_monitor. Manual intervention required.",
              tries, untracked.withdrawal_request_pda, untracked.quorix_tx_signature);
    const std::string error = fmt::format(
        "Failed to insert withdrawal request record after {} retries. On-chain withdrawal exists but is not tracked. "
        "Manual DB insertion required.",
        tries);
    if (services.slack_alerter) {
      co_await services.slack_alerter->alert_critical_error("DB Insert Failed", context, error, settings.network);
    }
    co_return;
  }
  const std::uint32_t tries = deliveries * kReadBackAttempts;
  LOG_ERROR(kTarget,
            "CRITICAL: Failed to read withdrawal request account {} after {} attempts. On-chain withdrawal exists (tx: "
            "{}) but is neither recorded nor announced. Manual intervention required.",
            untracked.withdrawal_request_pda, tries, untracked.quorix_tx_signature);
  const std::string error = fmt::format(
      "On-chain withdrawal exists but its request account could not be read after {} attempts. It is not tracked and "
      "no intent was published. Manual DB insertion and intent publishing required.",
      tries);
  if (services.slack_alerter) {
    co_await services.slack_alerter->alert_critical_error("Withdrawal Request Read Failed", context, error,
                                                          settings.network);
  }
}

asio::awaitable<void> report_refused_deposit(const RefusedDeposit& refused, const DepositServices& services,
                                             const DepositSettings& settings) {
  const RefusedFieldText& text = text_of(refused.field);
  const std::string deposit = platform::cap_peer_text(refused.deposit_tx, kShownFieldBytes);
  const std::string receiver = platform::cap_peer_text(refused.multichain_receiver_pda, kShownFieldBytes);
  const std::string chain_id = refused.chain_id ? std::to_string(*refused.chain_id) : std::string("unknown");
  LOG_ERROR(kTarget,
            "CRITICAL: Deposit {} was dropped without processing and is NOT forwarded: {} {}. Nothing was paid or "
            "sent for it; its funds stay in the multichain receiver. Manual step: {}",
            deposit, text.name, text.reason, text.manual_step, field("deposit_tx", deposit),
            field("multichain_receiver_pda", receiver), field("chain_id", chain_id));
  if (!services.slack_alerter) co_return;
  std::string context = fmt::format("deposit_tx_signature: {}\nmultichain_receiver_pda: {}\nchain_id: {}\n"
                                    "refused_field: {}",
                                    deposit, receiver, chain_id, text.name);
  // The id is the deposit's name, shown above already.
  if (refused.field != RefusedField::quorix_tx_id) {
    context += fmt::format("\n{}: {}", text.name, platform::cap_peer_text(refused.value, kShownFieldBytes));
  }
  const std::string error = fmt::format(
      "Nothing was paid or sent for this deposit: it was refused before processing because its {} {}, and it is not "
      "forwarded. Its funds stay in the multichain receiver, and the same envelope is refused again if replayed. "
      "Manual step: {}",
      text.name, text.reason, text.manual_step);
  co_await services.slack_alerter->alert_critical_error("Deposit Dropped", context, error, settings.network);
}

asio::awaitable<Result> process_multichain_deposit(const common::DataEnvelope& envelope,
                                                   const DepositServices& services, const DepositSettings& settings,
                                                   bool redelivered) {
  std::optional<DepositRoute> route;
  auto result = co_await forward_deposit(envelope, services, settings, redelivered, route);
  // Settled for good: a later delivery of the deposit finds its row (or is skipped as before) and
  // stops before the subsidy, so its open subsidy transfers need no keeping.
  if (result) services.subsidy_attempts->drop(envelope.quorix_tx_id);
  // An untracked withdrawal names its deposit itself; the route would take its place.
  if (!result && route && result.error().find<UntrackedWithdrawal>() == nullptr) {
    co_return std::unexpected(std::move(result.error()).with_value(std::move(*route)));
  }
  co_return result;
}

}  // namespace caldreth
