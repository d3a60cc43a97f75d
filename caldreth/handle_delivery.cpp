#include "caldreth/handle_delivery.hpp"

#include <cstdint>
#include <cstring>

#include "caldreth/processors/multichain_deposit_processor.hpp"
#include "caldreth/slack_alerter.hpp"
#include "common/amqp/finalize_delivery.hpp"
#include "ledger/signature.hpp"
#include "platform/log/log.hpp"
#include "platform/peer_text.hpp"

#include <fmt/format.h>

#include <exception>

namespace caldreth {
namespace {

constexpr std::string_view kTarget = "caldreth";
// Where a deposit envelope names its multichain receiver.
constexpr std::size_t kReceiverAccount = 3;
// Accounts up to the mint (index 9): all the deposit road and the drop report read.
constexpr std::size_t kKeptAccounts = 10;
// What a line shows of a field that makes an envelope unusable: enough to find the message.
constexpr std::size_t kShownFieldBytes = 256;

// The length of the UTF-8 sequence that `lead` begins, 0 for a byte that begins none.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The range the second byte of a sequence must lie in; it is narrower than 80..BF after E0, ED, F0
// and F4 (overlong forms, surrogates, code points above U+10FFFF).
std::pair<unsigned char, unsigned char> second_byte_range(unsigned char lead) {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

// A deposit given up after its last redelivery was not forwarded: someone must replay it.
boost::asio::awaitable<void> report_dropped_deposit(const common::DataEnvelope& envelope, const platform::Error& error,
                                                    const DeliveryContext& context) {
  const std::uint32_t deliveries = context.retry_manager.max_retries() + 1;
  // Its withdraw landed but no row could be written: that is what a person must see to.
  if (const auto* untracked = error.find<UntrackedWithdrawal>()) {
    co_await report_untracked_withdrawal(*untracked, deliveries, context.services, context.settings);
    co_return;
  }
  const DepositRoute* route = error.find<DepositRoute>();
  const std::string receiver = route != nullptr                      ? route->multichain_receiver_pda
                               : envelope.accounts.size() > kReceiverAccount ? envelope.accounts[kReceiverAccount]
                                                                       : std::string("unknown");
  const std::string chain_id = route != nullptr ? std::to_string(route->chain_id) : std::string("unknown");
  LOG_ERROR(kTarget,
            "CRITICAL: Deposit {} was dropped after {} failed deliveries and is NOT forwarded: {}. Replay it in replay "
            "mode once the cause is fixed.",
            envelope.quorix_tx_id, deliveries, error.message(), field("deposit_tx", envelope.quorix_tx_id),
            field("multichain_receiver_pda", receiver), field("chain_id", chain_id));
  if (!context.services.slack_alerter) co_return;
  const std::string alert_context = fmt::format("deposit_tx_signature: {}\nmultichain_receiver_pda: {}\nchain_id: {}",
                                                envelope.quorix_tx_id, receiver, chain_id);
  const std::string text = fmt::format(
      "Deposit processing failed {} times and the deposit was dropped; it is not forwarded. Last error: {}. Manual "
      "step: once the cause is fixed, replay the deposit with the service in replay mode (REPLAY_MODE=true).",
      deliveries, error.message());
  co_await context.services.slack_alerter->alert_critical_error("Deposit Dropped", alert_context, text,
                                                                context.settings.network);
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, the bulk of an envelope, eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    const unsigned char lead = at(i);
    const std::size_t length = sequence_length(lead);
    if (length == 1) {
      ++i;
      continue;
    }
    if (length == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    // How many bytes after the lead continue the sequence correctly.
    std::size_t good = 0;
    for (std::size_t k = 1; k < length && i + k < bytes.size(); ++k) {
      const auto [low, high] = k == 1 ? second_byte_range(lead) : std::pair<unsigned char, unsigned char>{0x80, 0xBF};
      if (at(i + k) < low || at(i + k) > high) break;
      ++good;
    }
    if (good + 1 == length) {
      i += length;
      continue;
    }
    if (i + good + 1 >= bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good + 1, i);
  }
  return std::nullopt;
}

std::optional<std::string_view> unusable_deposit_field(const common::DataEnvelope& envelope) {
  if (!envelope.instructions.is_bridge_deposit() || envelope.accounts.size() <= kReceiverAccount) return std::nullopt;
  // Stored as deposit_tx_signature under a unique index, which takes no entry above 2704 bytes:
  // a longer text is refused after the subsidy and the withdraw have landed.
  if (!ledger::Signature::from_str(envelope.quorix_tx_id)) return "quorix_tx_id";
  return std::nullopt;
}

DeliveryContext DeliveryContext::make(common::RetryManager retry_manager, std::shared_ptr<InFlightDeposits> in_flight,
                                      DepositServices services, DepositSettings settings) {
  return DeliveryContext{std::move(retry_manager),
                         std::move(in_flight),
                         std::move(services),
                         std::move(settings),
                         parse_quorix_program_indexer_envelope,
                         process_multichain_deposit};
}

boost::asio::awaitable<void> handle_delivery(StreamItem item, const DeliveryContext& context) {
  if (!item) {
    LOG_ERROR(kTarget, "Consumer delivery error: {}", item.error().to_string());
    co_return;
  }
  const platform::amqp::AmqpDelivery& delivery = *item;

  if (auto invalid = utf8_error(delivery.body())) {
    LOG_WARN(kTarget, "Invalid UTF-8 payload: {}", *invalid);
    co_await common::finalize_delivery(delivery, false, context.retry_manager, std::nullopt);
    co_return;
  }

  auto parsed = context.parse_envelope(delivery.body());
  if (!parsed) {
    co_await common::finalize_delivery(delivery, false, context.retry_manager, std::nullopt);
    co_return;
  }
  std::string span_id = std::move(parsed->first);
  common::DataEnvelope& envelope = parsed->second;
  // The road reads the accounts up to the mint's; a list of a million short texts kept for the
  // whole processing of each of the deliveries at once cost about eight times the bodies.
  if (envelope.accounts.size() > kKeptAccounts) {
    envelope.accounts.resize(kKeptAccounts);
    envelope.accounts.shrink_to_fit();
  }

  if (const auto unusable = unusable_deposit_field(envelope)) {
    LOG_WARN(kTarget, "Unusable deposit envelope, acknowledging without processing: {} is not a transaction signature",
             *unusable, field("value", platform::cap_peer_text(envelope.quorix_tx_id, kShownFieldBytes)));
    co_await common::finalize_delivery(delivery, false, context.retry_manager, std::move(span_id));
    // Its funds sit in the receiver and a replay is refused again: a person must see to it.
    const RefusedDeposit refused{RefusedField::quorix_tx_id, envelope.quorix_tx_id, envelope.quorix_tx_id,
                                 envelope.accounts[kReceiverAccount], std::nullopt};
    co_await report_refused_deposit(refused, context.services, context.settings);
    co_return;
  }

  auto claim = context.in_flight_deposits->try_claim(envelope.quorix_tx_id);
  if (!claim) {
    LOG_INFO(kTarget, "Deposit already in-flight, skipping duplicate", field("deposit_tx", envelope.quorix_tx_id));
    co_await common::finalize_delivery(delivery, false, context.retry_manager, std::move(span_id));
    co_return;
  }

  std::optional<platform::Error> failure;
  {
    // The entry goes when this scope ends, however the processing ends, and before the delivery
    // is settled.
    const InFlightDeposits::Guard in_flight = std::move(*claim);
    claim.reset();
    try {
      auto result =
          co_await context.process_deposit(envelope, context.services, context.settings, delivery.redelivered());
      if (!result) failure = std::move(result.error());
    } catch (const std::exception& e) {
      failure = platform::Error(fmt::format("deposit processing raised an exception: {}", e.what()));
    } catch (...) {
      failure = platform::Error("deposit processing raised an unknown exception");
    }
  }

  if (failure) LOG_ERROR(kTarget, "Failed to process envelope: {}", failure->message());
  const common::Settlement settled =
      co_await common::finalize_delivery(delivery, failure.has_value(), context.retry_manager, std::move(span_id));
  if (settled == common::Settlement::dropped) co_await report_dropped_deposit(envelope, *failure, context);
}

}  // namespace caldreth
