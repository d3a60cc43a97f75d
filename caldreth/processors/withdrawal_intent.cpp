/*
 * Turns the raw bytes of a withdrawal-request account into one JSON execution request and
 * publishes it over AMQP. The bytes are checked and decoded before the request is filled, so a
 * malformed account ends the call with nothing sent. The message carries both the decoded form and
 * the raw bytes.
 */
#include "caldreth/processors/withdrawal_intent.hpp"

#include "common/bridge_withdrawal_request_pda.hpp"
#include "common/clients/amqp_publisher.hpp"
#include "common/transaction_execution_request.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

namespace caldreth {
namespace {

constexpr std::string_view kTarget = "caldreth::processors::multichain_deposit_processor";
// The AMQP delivery mode of a message the broker writes to disk.
constexpr std::uint8_t kPersistentDelivery = 2;

// UTC milliseconds since the Unix epoch, rounded down.
std::int64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
}

}  // namespace

boost::asio::awaitable<std::expected<void, platform::Error>> publish_withdrawal_intent(
    std::vector<std::uint8_t> account_data, const common::AmqpPublisher& publisher, std::string request_address,
    std::string tx_signature, std::uint32_t chain_id) {
  namespace layout = common::withdrawal_request_layout;
  // The view below is built from a pointer and kSize, whatever length the vector has, so a shorter
  // one must be turned away here or it would be read past its end.
  if (account_data.size() != layout::kSize) {
    co_return std::unexpected(platform::Error("Failed to deserialize withdrawal request: InvalidAccountData"));
  }
  auto decoded = common::BridgeWithdrawalRequestPda::from_program_account(
      common::WithdrawalRequestAccountBytes(account_data.data(), layout::kSize));
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));

  common::TransactionExecutionRequest request;
  request.type = common::TransactionExecutionType::Withdrawal;
  request.absolute_start_time_ms = now_ms();
  // Taken before account_data is moved from, so it does not matter whether decoded still refers to
  // those bytes.
  request.deserialized_execution_data = decoded->to_value();
  request.request_account_data = std::move(account_data);
  // Copied, not moved: the log line after the publish still reads it.
  request.request_account_address = request_address;
  request.quorix_tx_hash = std::move(tx_signature);

  // Chain id 10 gives the key "10".
  std::string routing_key = fmt::format("{}", chain_id);
  std::string body;
  body.reserve(128);
  request.write_json(body);

  // Persistent: a durable queue keeps the intent across a broker restart.
  platform::amqp::AmqpProperties properties;
  properties.delivery_mode = kPersistentDelivery;
  auto published = co_await publisher.publish_message(std::move(body), std::move(routing_key), std::move(properties));
  if (!published) co_return std::unexpected(std::move(published.error()));
  LOG_INFO(kTarget, "Published withdrawal intent execution request for PDA {} to chain {}", request_address, chain_id);
  co_return std::expected<void, platform::Error>();
}

}  // namespace caldreth
