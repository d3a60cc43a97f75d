#include "caldreth/processors/subsidy_transfer.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <algorithm>
#include <set>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "caldreth/chain_config.hpp"
#include "caldreth/repository.hpp"
#include "caldreth/slack_alerter.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/base58.hpp"
#include "ledger/message.hpp"
#include "ledger/token_instruction.hpp"
#include "ledger/transaction.hpp"
#include "platform/clickhouse/query.hpp"
#include "platform/log/log.hpp"

namespace caldreth {
namespace {

namespace asio = boost::asio;
using common::quorix_rpc_pool::QuorixRpcPool;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "caldreth::processors::multichain_deposit_processor";
constexpr std::uint32_t kTransferAttempts = 3;
constexpr auto kTransferPause = 500ms;
constexpr std::uint32_t kRecordAttempts = 2;
// How long a transfer waits for the chain to pass an open attempt's blockhash (about 150 blocks, a
// minute or so on a live chain) before it gives the subsidy up rather than risk paying twice.
constexpr auto kExpiryWaitLimit = std::chrono::minutes(3);
constexpr auto kRecordPause = 250ms;
// How many of the newest transactions of the receiver's USDC account a redelivered deposit looks
// through for a transfer that an earlier run sent and did not live to record. That transfer was
// sent moments before the run ended, and a receiver's USDC account takes at most a few
// transactions per deposit (its subsidy, and the deposit and its withdraw when the deposit is
// USDC), so it is among the newest unless a burst of a dozen or more of the receiver's deposits
// came in between; the bound keeps the node's answer small and the transactions read few.
constexpr std::size_t kEarlierTransferScan = 50;

asio::awaitable<void> pause_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Failures that another attempt cannot mend, told by the ledger's error text: the subsidy payer
// lacks funds (or its token account).
bool shows_missing_funds(std::string_view text) {
  return text.find("InsufficientFunds") != std::string_view::npos ||
         text.find("insufficient funds") != std::string_view::npos ||
         text.find("Insufficient funds") != std::string_view::npos ||
         (text.find("TokenAccount") != std::string_view::npos && text.find("not found") != std::string_view::npos);
}

// An attempt's transaction whose fate is open: sent, or possibly sent, without a word from the
// ledger. It can land until the chain is past its blockhash's last valid height.
using OpenAttempt = OpenSubsidyAttempts::Attempt;

// What became of the transactions of earlier attempts.
struct EarlierAttempts {
  std::optional<ledger::Signature> landed;
  // The ledger's error text of one that failed for lack of funds.
  std::optional<std::string> missing_funds;
};

// Looks each open signature up once; drops those the ledger reports failed (a failed transaction
// never lands again) and keeps those it does not know.
asio::awaitable<std::expected<EarlierAttempts, platform::Error>> settle_earlier_attempts(
    const QuorixRpcPool& pool, std::vector<OpenAttempt>& open) {
  EarlierAttempts out;
  std::vector<OpenAttempt> still_open;
  for (const auto& attempt : open) {
    auto status = co_await pool.find_transaction(attempt.signature);
    if (!status) co_return std::unexpected(std::move(status.error()));
    if (!*status) {
      still_open.push_back(attempt);
    } else if (!(*status)->err) {
      out.landed = attempt.signature;
      co_return out;
    } else {
      const std::string text = fmt::format("Transaction failed with error: {:?}", *(*status)->err);
      if (shows_missing_funds(text)) out.missing_funds = text;
    }
  }
  open = std::move(still_open);
  co_return out;
}

// Waits until the chain is past the last valid height of every open attempt's blockhash: from
// then on none of them can land. False when that cannot be seen within the limit (the height
// cannot be read, or the chain does not move on).
asio::awaitable<bool> wait_until_unlandable(const QuorixRpcPool& pool, const std::vector<OpenAttempt>& open,
                                            std::string_view deposit_tx) {
  std::uint64_t last_valid = 0;
  for (const auto& attempt : open) last_valid = std::max(last_valid, attempt.last_valid_block_height);
  LOG_INFO(kTarget, "Waiting until the earlier subsidy attempts can no longer land before paying again",
           field("deposit_tx", deposit_tx), field("last_valid_block_height", last_valid));
  const auto until = std::chrono::steady_clock::now() + kExpiryWaitLimit;
  const auto poll = std::max(pool.retry_delay(), std::chrono::milliseconds(1));
  for (;;) {
    auto height = co_await pool.get_block_height();
    if (height && *height > last_valid) co_return true;
    if (std::chrono::steady_clock::now() + poll > until) co_return false;
    co_await pause_for(poll);
  }
}

std::string failure_context(const ledger::Pubkey& receiver, std::uint32_t chain_id, std::string_view deposit_tx,
                            std::uint64_t amount) {
  return fmt::format("multichain_receiver_pda: {}\nchain_id: {}\ndeposit_tx: {}\nsubsidy_amount: {} USDC", receiver,
                     chain_id, deposit_tx, usdc_text(amount));
}

asio::awaitable<void> report_missing_funds(const SlackAlerter& alerter, std::string_view error,
                                           const ledger::Pubkey& receiver, std::uint32_t chain_id,
                                           std::string_view deposit_tx, std::uint64_t amount,
                                           std::string_view network) {
  LOG_ERROR(kTarget,
            "CRITICAL: Subsidy transfer failed! Error: {}. Subsidy payer may have insufficient balance. Proceeding "
            "with withdrawal without subsidy.",
            error);
  const std::string context = failure_context(receiver, chain_id, deposit_tx, amount);
  co_await alerter.alert_subsidy_failure(context, error, network);
}

// The open transactions of earlier attempts looked up: the transfer when one landed; the end of
// the transfer (absent) when one ran out of funds or when their fate cannot be told; none to go on.
// One that the ledger does not know yet may still land: before going on, this waits until the
// chain is past its blockhash's validity and looks once more, so that a transfer is never paid
// twice because its first transaction was slow to show.
asio::awaitable<std::optional<std::optional<SubsidyTransfer>>> check_earlier_attempts(
    const QuorixRpcPool& pool, std::vector<OpenAttempt>& open, const std::string& usdc_mint, std::uint64_t amount, const SlackAlerter& alerter, const ledger::Pubkey& receiver,
    std::uint32_t chain_id, std::string_view deposit_tx, std::string_view network) {
  for (bool expired = false; !open.empty(); expired = true) {
    auto earlier = co_await settle_earlier_attempts(pool, open);
    if (!earlier) {
      // Sending again could pay twice.
      LOG_WARN(kTarget, "Failed to check earlier subsidy attempts, skipping subsidy to avoid potential duplicate",
               field("deposit_tx", deposit_tx), field("error", earlier.error()));
      co_return std::optional<SubsidyTransfer>();
    }
    if (earlier->landed) {
      LOG_INFO(kTarget, "Subsidy transfer confirmed: {}", *earlier->landed, field("earlier_attempt", true));
      co_return std::optional<SubsidyTransfer>(SubsidyTransfer{usdc_mint, *earlier->landed, amount});
    }
    if (earlier->missing_funds) {
      co_await report_missing_funds(alerter, *earlier->missing_funds, receiver, chain_id, deposit_tx, amount, network);
      co_return std::optional<SubsidyTransfer>();
    }
    if (open.empty()) break;
    if (expired) {
      // Past their blockhashes and still unknown: they never landed.
      open.clear();
      break;
    }
    if (!co_await wait_until_unlandable(pool, open, deposit_tx)) {
      LOG_WARN(kTarget, "Failed to check earlier subsidy attempts, skipping subsidy to avoid potential duplicate",
               field("deposit_tx", deposit_tx),
               field("error", "the chain's height did not pass the earlier attempts' last valid block height"));
      co_return std::optional<SubsidyTransfer>();
    }
  }
  co_return std::nullopt;
}

// The USDC amount of our subsidy transfer in a landed transaction: signed by the subsidy payer, a
// checked transfer of USDC from the subsidy payer's USDC account to `destination`, authorised by
// the subsidy payer. None for any other transaction (a failed one too).
std::optional<std::uint64_t> subsidy_amount_in(const rpc::EncodedConfirmedTransactionWithStatusMeta& found,
                                               const ledger::Pubkey& subsidy_payer, const ledger::Pubkey& source,
                                               const ledger::Pubkey& destination) {
  using common::quorix_rpc_pool::kUsdcDecimals;
  using common::quorix_rpc_pool::kUsdcMint;
  if (!found.transaction.meta || found.transaction.meta->err) return std::nullopt;
  const auto* json = std::get_if<rpc::EncodedTransaction::Json>(&found.transaction.transaction.value);
  if (json == nullptr) return std::nullopt;
  const auto* message = std::get_if<rpc::UiRawLegacyMessage>(&json->transaction.message.value);
  if (message == nullptr) return std::nullopt;
  std::vector<ledger::Pubkey> keys;
  keys.reserve(message->account_keys.size());
  for (const auto& text : message->account_keys) {
    auto key = ledger::Pubkey::from_str(text);
    if (!key) return std::nullopt;
    keys.push_back(*key);
  }
  const std::size_t signers = std::min<std::size_t>(message->header.num_required_signatures, keys.size());
  if (std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(signers), subsidy_payer) ==
      keys.begin() + static_cast<std::ptrdiff_t>(signers)) {
    return std::nullopt;
  }
  const auto key_at = [&](std::size_t index) -> const ledger::Pubkey* {
    return index < keys.size() ? &keys[index] : nullptr;
  };
  const auto is = [](const ledger::Pubkey* key, const ledger::Pubkey& expected) {
    return key != nullptr && *key == expected;
  };
  // Tag, a 32-byte little-endian amount, the decimals.
  constexpr std::size_t kTransferCheckedSize = 34;
  for (const auto& instruction : message->instructions) {
    if (!is(key_at(instruction.program_id_index), ledger::kTokenProgramId) || instruction.accounts.size() < 4) continue;
    auto data = ledger::decode_base58(instruction.data);
    if (!data || data->size() != kTransferCheckedSize || (*data)[0] != ledger::TokenInstruction::kTransferChecked ||
        (*data)[kTransferCheckedSize - 1] != kUsdcDecimals) {
      continue;
    }
    if (!is(key_at(instruction.accounts[0]), source) || !is(key_at(instruction.accounts[1]), kUsdcMint) ||
        !is(key_at(instruction.accounts[2]), destination) || !is(key_at(instruction.accounts[3]), subsidy_payer)) {
      continue;
    }
    std::uint64_t amount = 0;
    for (std::size_t i = 0; i < 8; ++i) amount |= static_cast<std::uint64_t>((*data)[1 + i]) << (8 * i);
    if (std::any_of(data->begin() + 9, data->begin() + 33, [](std::uint8_t b) { return b != 0; })) continue;
    return amount;
  }
  return std::nullopt;
}

// A subsidy transfer to the receiver that is on the ledger and that no payment records: what an
// earlier run of the deposit leaves when it ends between the transfer's send and its row (a kill,
// a crash, another instance's death). Among the newest transactions of the receiver's USDC account,
// the landed ones that no other delivery of this process holds as its own, oldest first (the one
// an earlier run left was sent before those that deliveries running since have sent), whose row is
// missing and that are our transfer to this receiver; the first is claimed for the deposit. None
// when there is none; an error when it cannot be told.
asio::awaitable<std::expected<std::optional<SubsidyTransfer>, platform::Error>> find_unrecorded_transfer(
    const DepositServices& services, const ledger::Pubkey& receiver, const std::string& deposit_tx) {
  const QuorixRpcPool& pool = *services.pool;
  const ledger::Keypair* subsidy_payer = pool.get_subsidy_payer();
  if (subsidy_payer == nullptr) co_return std::nullopt;
  const ledger::Pubkey payer = subsidy_payer->pubkey();
  const ledger::Pubkey source = *pool.get_subsidy_payer_usdc_account();
  const ledger::Pubkey destination =
      QuorixRpcPool::get_associated_token_address(receiver, common::quorix_rpc_pool::kUsdcMint);

  auto listed = co_await pool.get_signatures_for_address(destination, kEarlierTransferScan);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<ledger::Signature> landed;
  std::vector<std::string> texts;
  for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
    if (it->err || services.subsidy_attempts->held_by_another(deposit_tx, it->signature)) continue;
    landed.push_back(it->signature);
    texts.push_back(it->signature.to_string());
  }
  if (landed.empty()) co_return std::nullopt;
  auto recorded = co_await services.repository->recorded_subsidy_signatures(texts);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  const std::set<std::string> known(recorded->begin(), recorded->end());

  for (std::size_t i = 0; i < landed.size(); ++i) {
    if (known.contains(texts[i])) continue;
    auto found = co_await pool.get_transaction(landed[i]);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) {
      co_return std::unexpected(platform::Error(
          fmt::format("Transaction {} is listed for {} but no endpoint returns it", landed[i], destination)));
    }
    const auto amount = subsidy_amount_in(**found, payer, source, destination);
    if (!amount) continue;
    // Another delivery of this process may have taken it meanwhile.
    if (!services.subsidy_attempts->claim(deposit_tx, OpenAttempt{landed[i], 0})) continue;
    co_return SubsidyTransfer{std::string(common::quorix_rpc_pool::kUsdcMintText), landed[i], *amount};
  }
  co_return std::nullopt;
}

// True once the payment's row is written.
asio::awaitable<bool> record_subsidy(const MultichainReceiverRepository& repository, const SlackAlerter& alerter,
                                     const SubsidyTransfer& transfer, std::string_view receiver_text,
                                     std::uint32_t chain_id, const std::string& deposit_tx, std::string_view network) {
  SubsidyPaymentRecord record;
  record.multichain_receiver_pda = std::string(receiver_text);
  record.quorix_mint = transfer.usdc_mint;
  record.subsidy_amount = static_cast<std::int64_t>(transfer.amount);
  record.quorix_tx_signature = transfer.signature.to_string();
  record.chain_id = static_cast<std::int32_t>(chain_id);
  record.deposit_tx_signature = deposit_tx;
  for (std::uint32_t n = 1; n <= kRecordAttempts; ++n) {
    auto inserted = co_await repository.insert_subsidy_payment(record);
    if (inserted) {
      LOG_INFO(kTarget, "Tracked subsidy payment of {} USDC for deposit {}", usdc_text(transfer.amount), deposit_tx);
      co_return true;
    }
    LOG_WARN(kTarget, "Failed to record subsidy payment for deposit {} (attempt {}/{}): {}", deposit_tx, n,
             kRecordAttempts, inserted.error());
    if (n < kRecordAttempts) co_await pause_for(kRecordPause);
  }
  LOG_ERROR(kTarget,
            "CRITICAL: Failed to record subsidy payment after {} retries for deposit {}. Subsidy already sent on-chain "
            "(tx: {}). Proceeding with withdrawal.",
            kRecordAttempts, deposit_tx, transfer.signature);
  const std::string context = fmt::format(
      "deposit_tx_signature: {}\nsubsidy_tx_signature: {}\nmultichain_receiver_pda: {}\nchain_id: {}\nsubsidy_amount: "
      "{} USDC",
      deposit_tx, transfer.signature, receiver_text, chain_id, usdc_text(transfer.amount));
  co_await alerter.alert_critical_error(
      "Subsidy DB Insert Failed", context,
      "Subsidy sent on-chain but DB record failed. If withdrawal also fails, requeue will send a duplicate subsidy. "
      "Reconcile from on-chain data.",
      network);
  co_return false;
}

}  // namespace

std::string usdc_text(std::uint64_t base_units) {
  return platform::clickhouse::float_literal(static_cast<double>(base_units) / 1'000'000.0);
}

asio::awaitable<std::optional<SubsidyTransfer>> try_send_subsidy(const QuorixRpcPool& pool,
                                                                 OpenSubsidyAttempts& attempts, std::uint64_t amount,
                                                                 std::uint32_t chain_id, std::string deposit_tx,
                                                                 ledger::Pubkey receiver, const SlackAlerter& alerter,
                                                                 std::string network) {
  const ledger::Keypair& payer = pool.get_payer();
  const ledger::Keypair* subsidy_payer = pool.get_subsidy_payer();
  if (subsidy_payer == nullptr) co_return std::nullopt;
  auto crafted = pool.craft_usdc_subsidy_instructions(receiver, amount);
  if (!crafted) co_return std::nullopt;
  const std::vector<ledger::Instruction>& instructions = std::get<0>(*crafted);
  const std::string& usdc_mint = std::get<1>(*crafted);
  const std::uint64_t crafted_amount = std::get<2>(*crafted);

  LOG_INFO(kTarget, "Attempting {} USDC subsidy transfer to multichain receiver {}", usdc_text(crafted_amount),
           receiver);
  // Transactions that may still land: sent, or possibly sent, without a word from the ledger, by
  // this call or by an earlier delivery of the deposit. Each is written through to `attempts`
  // before it is sent, so that no way out of this call loses it.
  std::vector<OpenAttempt> open = attempts.of(deposit_tx);
  const auto settle = [&]() -> asio::awaitable<std::optional<std::optional<SubsidyTransfer>>> {
    auto settled = co_await check_earlier_attempts(pool, open, usdc_mint, crafted_amount, alerter, receiver,
                                                   chain_id, deposit_tx, network);
    attempts.keep(deposit_tx, open);
    co_return settled;
  };
  const auto forget = [&](const ledger::Signature& failed) {
    std::erase_if(open, [&](const OpenAttempt& a) { return a.signature == failed; });
    attempts.keep(deposit_tx, open);
  };
  for (std::uint32_t n = 1; n <= kTransferAttempts; ++n) {
    auto settled = co_await settle();
    if (settled) co_return std::move(*settled);

    auto latest = co_await pool.get_latest_blockhash_with_height();
    if (!latest) {
      LOG_WARN(kTarget, "Failed to get blockhash for subsidy tx (attempt {}): {}", n, latest.error());
      co_await pause_for(kTransferPause);
      continue;
    }
    const ledger::Hash& blockhash = latest->blockhash;
    const std::optional<ledger::Pubkey> fee_payer = payer.pubkey();
    auto transaction =
        ledger::Transaction::new_unsigned(ledger::Message::new_with_blockhash(instructions, fee_payer, blockhash));
    const ledger::Signers signers{payer, *subsidy_payer};
    if (auto signed_ = transaction.try_sign(signers, blockhash); !signed_) {
      LOG_WARN(kTarget, "Failed to sign subsidy tx: {}", signed_.error().display());
      co_return std::nullopt;
    }
    const ledger::Signature signature = transaction.get_signature();
    const OpenAttempt attempt{signature, latest->last_valid_block_height};
    open.push_back(attempt);
    attempts.add(deposit_tx, attempt);

    auto sent = co_await pool.send_transaction_simple(transaction);
    if (!sent) {
      // An endpoint may have taken it all the same: it stays open.
      LOG_WARN(kTarget, "Failed to send subsidy tx (attempt {}): {}. Retrying...", n, sent.error());
      co_await pause_for(kTransferPause);
      continue;
    }
    auto confirmed = co_await pool.confirm_transaction_simple(*sent);
    if (confirmed) {
      // It stays known until the payment is recorded: a delivery after a failed insert finds it.
      LOG_INFO(kTarget, "Subsidy transfer confirmed: {}", *sent);
      co_return SubsidyTransfer{usdc_mint, *sent, crafted_amount};
    }
    const std::string error = confirmed.error().to_string();
    // A transaction the ledger reports failed is settled; one it never found may land later.
    if (confirmed.error().find<ledger::TransactionError>() != nullptr) forget(signature);
    if (shows_missing_funds(error)) {
      co_await report_missing_funds(alerter, error, receiver, chain_id, deposit_tx, crafted_amount, network);
      co_return std::nullopt;
    }
    LOG_WARN(kTarget, "Subsidy confirmation failed (attempt {}): {}. Retrying...", n, error);
    co_await pause_for(kTransferPause);
  }
  auto settled = co_await settle();
  if (settled) co_return std::move(*settled);
  LOG_WARN(kTarget, "Subsidy transfer failed after {} retries. Proceeding with withdrawal without subsidy.",
           kTransferAttempts);
  co_return std::nullopt;
}

asio::awaitable<void> pay_deposit_subsidy(const DepositServices& services, const DepositSettings& settings,
                                          ledger::Pubkey receiver, std::string receiver_text, std::uint32_t chain_id,
                                          std::string deposit_tx, bool redelivered) {
  if (settings.replay_mode) {
    LOG_INFO(kTarget, "Replay mode: skipping subsidy for historical deposit replay", field("deposit_tx", deposit_tx));
    co_return;
  }
  const auto amount = services.chain_config_cache->calculate_subsidy_amount(chain_id, settings.subsidy_percentage);
  if (!amount) {
    LOG_WARN(kTarget, "No chain config found for chain_id {}, skipping subsidy", chain_id);
    co_return;
  }
  LOG_INFO(kTarget, "Calculated subsidy for chain {}: {} USDC ({}% of withdrawal fee)", chain_id, usdc_text(*amount),
           settings.subsidy_percentage);

  auto recorded = co_await services.repository->has_subsidy_for_deposit(deposit_tx);
  if (!recorded) {
    LOG_WARN(kTarget, "Failed to check existing subsidy, skipping subsidy to avoid potential duplicate",
             field("deposit_tx", deposit_tx), field("error", recorded.error()));
    co_return;
  }
  if (*recorded) {
    LOG_INFO(kTarget, "Subsidy already recorded for this deposit, skipping to avoid duplicate",
             field("deposit_tx", deposit_tx));
    services.subsidy_attempts->drop(deposit_tx);
    co_return;
  }

  // A redelivery may follow a run that ended between its transfer and the transfer's row, leaving
  // nothing here to show it (the transfers this process sent are kept, and settled by the
  // transfer itself): the ledger is asked before paying.
  if (redelivered && services.subsidy_attempts->of(deposit_tx).empty()) {
    auto earlier = co_await find_unrecorded_transfer(services, receiver, deposit_tx);
    if (!earlier) {
      LOG_WARN(kTarget, "Failed to check existing subsidy, skipping subsidy to avoid potential duplicate",
               field("deposit_tx", deposit_tx), field("error", earlier.error()));
      co_return;
    }
    if (*earlier) {
      LOG_INFO(kTarget,
               "Unrecorded subsidy transfer to this receiver found on-chain, recording it for this deposit and "
               "skipping to avoid duplicate",
               field("deposit_tx", deposit_tx), field("quorix_tx_signature", (*earlier)->signature));
      if (co_await record_subsidy(*services.repository, *services.slack_alerter, **earlier, receiver_text, chain_id,
                                  deposit_tx, settings.network)) {
        services.subsidy_attempts->drop(deposit_tx);
      }
      co_return;
    }
  }

  auto transfer = co_await try_send_subsidy(*services.pool, *services.subsidy_attempts, *amount, chain_id, deposit_tx,
                                            receiver, *services.slack_alerter, settings.network);
  if (!transfer) co_return;
  if (co_await record_subsidy(*services.repository, *services.slack_alerter, *transfer, receiver_text, chain_id,
                              deposit_tx, settings.network)) {
    services.subsidy_attempts->drop(deposit_tx);
  }
}

}  // namespace caldreth

namespace caldreth {

asio::awaitable<std::expected<void, platform::Error>> record_unrecorded_subsidy(
    const DepositServices& services, const DepositSettings& settings, ledger::Pubkey receiver,
    std::string receiver_text, std::uint32_t chain_id, std::string deposit_tx) {
  using Done = std::expected<void, platform::Error>;
  auto recorded = co_await services.repository->has_subsidy_for_deposit(deposit_tx);
  if (!recorded) {
    LOG_WARN(kTarget, "Failed to check for an unrecorded subsidy of this deposit, requeueing",
             field("deposit_tx", deposit_tx), field("error", recorded.error()));
    co_return std::unexpected(std::move(recorded.error()).context("Failed to check for an unrecorded subsidy"));
  }
  if (*recorded) {
    services.subsidy_attempts->drop(deposit_tx);
    co_return Done{};
  }
  auto earlier = co_await find_unrecorded_transfer(services, receiver, deposit_tx);
  if (!earlier) {
    LOG_WARN(kTarget, "Failed to look for an unrecorded subsidy of this deposit on-chain, recording the withdrawal "
             "without it", field("deposit_tx", deposit_tx), field("error", earlier.error()));
    co_return Done{};
  }
  if (!*earlier) co_return Done{};
  LOG_INFO(kTarget, "Unrecorded subsidy transfer to this receiver found on-chain, recording it for this deposit",
           field("deposit_tx", deposit_tx), field("quorix_tx_signature", (*earlier)->signature));
  if (!co_await record_subsidy(*services.repository, *services.slack_alerter, **earlier, receiver_text, chain_id,
                               deposit_tx, settings.network)) {
    co_return std::unexpected(platform::Error(fmt::format("Subsidy {} of deposit {} is on-chain but its row could not "
                                                          "be written; requeued to record it before the withdrawal's "
                                                          "row",
                                                          (*earlier)->signature, deposit_tx))
                                  .with_value(**earlier));
  }
  services.subsidy_attempts->drop(deposit_tx);
  co_return Done{};
}

}  // namespace caldreth
