// handle_delivery without a broker: deliveries carry an acknowledger of the test's own that records
// how each one was settled.
#include "caldreth/handle_delivery.hpp"

#include "caldreth/tests/log_capture.hpp"
#include "ledger/signature.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace caldreth {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// How the deliveries were settled, in order: "ack 1", "nack 2 requeue", "nack 3 drop".
class RecordingAcknowledger final : public platform::amqp::AmqpAcknowledger {
 public:
  asio::awaitable<std::expected<void, platform::Error>> ack(std::uint64_t tag, bool) override {
    record(fmt::format("ack {}", tag));
    co_return std::expected<void, platform::Error>{};
  }
  asio::awaitable<std::expected<void, platform::Error>> nack(std::uint64_t tag, bool, bool requeue) override {
    record(fmt::format("nack {} {}", tag, requeue ? "requeue" : "drop"));
    co_return std::expected<void, platform::Error>{};
  }
  std::vector<std::string> settled() const {
    const std::lock_guard lock(mutex_);
    return settled_;
  }

 private:
  void record(std::string what) {
    const std::lock_guard lock(mutex_);
    settled_.push_back(std::move(what));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> settled_;
};

// Bodies of the test's own form, "span_id tx_id", stand for program-indexer events; anything else
// is no envelope.
std::optional<std::pair<std::string, common::DataEnvelope>> parse_test_body(std::string_view body) {
  const auto blank = body.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  common::DataEnvelope envelope;
  envelope.quorix_tx_id = std::string(body.substr(blank + 1));
  return std::pair{std::string(body.substr(0, blank)), std::move(envelope)};
}

class HandleDeliveryTest : public ::testing::Test {
 protected:
  HandleDeliveryTest()
      : context_{common::RetryManager(5), std::make_shared<InFlightDeposits>(), DepositServices{},
                 DepositSettings{}, parse_test_body, {}} {
    context_.process_deposit = [this](const common::DataEnvelope& envelope, const DepositServices&,
                                      const DepositSettings&,
                                      bool redelivered) -> asio::awaitable<std::expected<void, platform::Error>> {
      processed_.push_back(envelope.quorix_tx_id);
      redelivered_.push_back(redelivered);
      // The entry is held while the deposit is processed.
      EXPECT_TRUE(context_.in_flight_deposits->contains(envelope.quorix_tx_id));
      co_return co_await outcome_(envelope);
    };
  }

  StreamItem delivery(std::string body, bool redelivered = false) {
    return platform::amqp::AmqpDelivery(std::move(body), ++tag_, redelivered, "deposits", "", acknowledger_);
  }

  // Handles the items one after the other.
  void handle(std::vector<StreamItem> items) {
    asio::io_context io;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (auto& item : items) co_await handle_delivery(std::move(item), context_);
        },
        asio::use_future);
    io.run();
    done.get();
  }

  using Outcome = std::function<asio::awaitable<std::expected<void, platform::Error>>(const common::DataEnvelope&)>;
  static Outcome succeed() {
    return [](const common::DataEnvelope&) -> asio::awaitable<std::expected<void, platform::Error>> {
      co_return std::expected<void, platform::Error>{};
    };
  }
  static Outcome fail() {
    return [](const common::DataEnvelope&) -> asio::awaitable<std::expected<void, platform::Error>> {
      co_return std::unexpected(platform::Error("RPC unreachable").context("Withdraw failed"));
    };
  }

  caldreth_test::LogCapture logs_{"info"};
  std::shared_ptr<RecordingAcknowledger> acknowledger_ = std::make_shared<RecordingAcknowledger>();
  DeliveryContext context_;
  Outcome outcome_ = succeed();
  std::vector<std::string> processed_;
  std::vector<bool> redelivered_;
  std::uint64_t tag_ = 0;
};

// The processing is told which deliveries the broker marks as possibly handled before: only those
// look on the ledger for what an earlier run did not record.
TEST_F(HandleDeliveryTest, TheRedeliveredMarkReachesTheProcessing) {
  std::vector<StreamItem> items;
  items.push_back(delivery("span-1 tx-first"));
  items.push_back(delivery("span-2 tx-again", true));
  handle(std::move(items));
  EXPECT_THAT(processed_, ElementsAre("tx-first", "tx-again"));
  EXPECT_THAT(redelivered_, ElementsAre(false, true));
}

TEST_F(HandleDeliveryTest, BodiesThatAreNoEnvelopeAreAcknowledgedWithoutProcessing) {
  std::vector<StreamItem> items;
  items.push_back(std::unexpected(platform::Error("the broker closed the channel").context("AMQP connection")));
  items.push_back(delivery("span \xe2\x28\xa1"));
  items.push_back(delivery("not-an-envelope"));
  items.push_back(delivery(std::string("span tx\xf0\x9f\x98", 10)));
  handle(std::move(items));

  // The stream error has no delivery to settle; tags 1 to 3 are the three bodies.
  EXPECT_THAT(acknowledger_->settled(), ElementsAre("ack 1", "ack 2", "ack 3"));
  EXPECT_THAT(processed_, IsEmpty());
  EXPECT_THAT(logs_.lines(), ElementsAre("ERROR caldreth: Consumer delivery error: AMQP connection: the broker closed the channel",
                                         "WARN caldreth: Invalid UTF-8 payload: invalid utf-8 sequence of 1 bytes from index 5",
                                         "WARN caldreth: Invalid UTF-8 payload: incomplete utf-8 byte sequence from index 7"));
  EXPECT_FALSE(context_.retry_manager.attempts("span").has_value());
}

// A bridge deposit whose transaction id could never be recorded is no usable deposit: it is
// acknowledged with a warning that names the field (its value cut short), and nothing of the
// deposit road runs, so nothing is paid or sent. Its funds sit in the receiver and a replay is
// refused again, so it is reported as dropped: a CRITICAL line naming the field and the deposit
// (cut short too) and saying that nothing was paid. Envelopes the road does not act on, and ids
// that are signatures, go on as before.
TEST_F(HandleDeliveryTest, ADepositWhoseIdIsNoSignatureIsAcknowledgedUnprocessed) {
  std::array<std::uint8_t, ledger::Signature::kBytes> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string signature = ledger::Signature(bytes).to_string();
  const std::string long_id = signature + std::string(3 << 10, 'z');  // still base58
  // Bodies "span kind id": kind d is a bridge deposit with ten accounts, m a mint instruction.
  context_.parse_envelope = [](std::string_view body) -> std::optional<std::pair<std::string, common::DataEnvelope>> {
    const auto first = body.find(' ');
    const auto second = body.find(' ', first + 1);
    common::DataEnvelope envelope;
    envelope.accounts.assign(10, "11111111111111111111111111111111");
    if (body.substr(first + 1, 1) == "d") {
      envelope.instructions.value = common::DataBridgeInstructions{common::DataBridgeInstructions::Kind::Deposit, 0};
    } else {
      envelope.instructions.value = common::DataMinterInstructions::Mint;
    }
    envelope.quorix_tx_id = std::string(body.substr(second + 1));
    return std::pair{std::string(body.substr(0, first)), std::move(envelope)};
  };
  std::vector<StreamItem> items;
  items.push_back(delivery("span-1 d " + long_id));
  items.push_back(delivery("span-2 d " + signature.substr(0, 40)));  // base58, but 30 bytes
  items.push_back(delivery("span-3 d "));
  items.push_back(delivery("span-4 d " + signature));
  items.push_back(delivery("span-5 m not-a-signature"));
  handle(std::move(items));

  EXPECT_THAT(processed_, ElementsAre(signature, "not-a-signature"));
  EXPECT_THAT(acknowledger_->settled(), ElementsAre("ack 1", "ack 2", "ack 3", "ack 4", "ack 5"));
  const std::string warning =
      "WARN caldreth: Unusable deposit envelope, acknowledging without processing: quorix_tx_id is not a transaction "
      "signature value=";
  const auto dropped = [](const std::string& id) {
    return fmt::format(
        "ERROR caldreth::processors::multichain_deposit_processor: CRITICAL: Deposit {0} was dropped without "
        "processing and is NOT forwarded: quorix_tx_id is not a transaction signature. Nothing was paid or sent for "
        "it; its funds stay in the multichain receiver. Manual step: find the deposit's transaction on the ledger and "
        "replay the deposit with its signature as quorix_tx_id, with the service in replay mode (REPLAY_MODE=true). "
        "deposit_tx={0} multichain_receiver_pda=11111111111111111111111111111111 chain_id=unknown",
        id);
  };
  const std::string long_shown = long_id.substr(0, 256) + fmt::format("… ({} more bytes)", long_id.size() - 256);
  EXPECT_THAT(logs_.lines(), ElementsAre(warning + long_shown, dropped(long_shown), warning + signature.substr(0, 40),
                                         dropped(signature.substr(0, 40)), warning, dropped("")));
  EXPECT_FALSE(context_.retry_manager.attempts("span-1").has_value());
}

// An envelope with a huge account list is processed with the accounts the road reads (up to the
// mint's, index 9), not the whole list held for as long as the deposit is in progress.
TEST_F(HandleDeliveryTest, TheProcessingKeepsTheAccountsUpToTheMint) {
  std::vector<std::size_t> seen;
  context_.parse_envelope = [](std::string_view body) -> std::optional<std::pair<std::string, common::DataEnvelope>> {
    common::DataEnvelope envelope;
    for (std::size_t i = 0; i < std::stoul(std::string(body)); ++i) envelope.accounts.push_back(fmt::format("a{}", i));
    return std::pair{std::string("span"), std::move(envelope)};
  };
  context_.process_deposit = [&](const common::DataEnvelope& envelope, const DepositServices&, const DepositSettings&,
                                 bool) -> asio::awaitable<std::expected<void, platform::Error>> {
    seen.push_back(envelope.accounts.size());
    if (envelope.accounts.size() == 10) {
      EXPECT_EQ(envelope.accounts[3], "a3");
      EXPECT_EQ(envelope.accounts[9], "a9");
      EXPECT_LE(envelope.accounts.capacity(), 10u);
    }
    co_return std::expected<void, platform::Error>{};
  };
  std::vector<StreamItem> items;
  items.push_back(delivery("100000"));
  items.push_back(delivery("4"));
  handle(std::move(items));
  EXPECT_THAT(seen, ElementsAre(10u, 4u));
}

TEST_F(HandleDeliveryTest, SuccessAcknowledgesAndForgetsTheCount) {
  outcome_ = fail();
  handle([&] {
    std::vector<StreamItem> v;
    v.push_back(delivery("span-1 tx-1"));
    return v;
  }());
  EXPECT_EQ(context_.retry_manager.attempts("span-1"), 1U);

  outcome_ = succeed();
  handle([&] {
    std::vector<StreamItem> v;
    v.push_back(delivery("span-1 tx-1"));
    return v;
  }());
  EXPECT_THAT(acknowledger_->settled(), ElementsAre("nack 1 requeue", "ack 2"));
  EXPECT_FALSE(context_.retry_manager.attempts("span-1").has_value());
  EXPECT_EQ(context_.in_flight_deposits->size(), 0U);
  // Only the outermost message of the processing error.
  EXPECT_THAT(logs_.lines(), ElementsAre("ERROR caldreth: Failed to process envelope: Withdraw failed"));
}

// The drop names the deposit, where it was going (when the processing got that far) and the last
// error, as a line for a person.
TEST_F(HandleDeliveryTest, AFailingDepositIsRequeuedFiveTimesThenDropped) {
  outcome_ = [](const common::DataEnvelope&) -> asio::awaitable<std::expected<void, platform::Error>> {
    co_return std::unexpected(
        platform::Error("RPC unreachable").context("Withdraw failed").with_value(DepositRoute{"Receiver1", 8453}));
  };
  std::vector<StreamItem> items;
  for (int i = 0; i < 6; ++i) items.push_back(delivery("span-9 tx-9"));
  handle(std::move(items));

  EXPECT_THAT(acknowledger_->settled(), ElementsAre("nack 1 requeue", "nack 2 requeue", "nack 3 requeue",
                                                    "nack 4 requeue", "nack 5 requeue", "ack 6"));
  EXPECT_EQ(processed_.size(), 6U);
  const auto lines = logs_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR caldreth: Failed to process envelope: Withdraw failed"), 6);
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[lines.size() - 2], "ERROR common::amqp: Exceeded max NACK retries (5). ACKing message to drop.");
  EXPECT_EQ(lines.back(),
            "ERROR caldreth: CRITICAL: Deposit tx-9 was dropped after 6 failed deliveries and is NOT forwarded: "
            "Withdraw failed. Replay it in replay mode once the cause is fixed. deposit_tx=tx-9 "
            "multichain_receiver_pda=Receiver1 chain_id=8453");
  EXPECT_FALSE(context_.retry_manager.attempts("span-9").has_value());
}

TEST_F(HandleDeliveryTest, AnExceptionFromTheProcessingIsAFailedDeliveryAndFreesTheDeposit) {
  outcome_ = [](const common::DataEnvelope&) -> asio::awaitable<std::expected<void, platform::Error>> {
    throw std::runtime_error("index out of range");
    co_return std::expected<void, platform::Error>{};
  };
  std::vector<StreamItem> items;
  items.push_back(delivery("span-3 tx-3"));
  handle(std::move(items));

  EXPECT_THAT(acknowledger_->settled(), ElementsAre("nack 1 requeue"));
  EXPECT_EQ(context_.retry_manager.attempts("span-3"), 1U);
  EXPECT_FALSE(context_.in_flight_deposits->contains("tx-3"));
  EXPECT_THAT(logs_.lines(), ElementsAre("ERROR caldreth: Failed to process envelope: deposit processing raised an "
                                         "exception: index out of range"));
}

TEST_F(HandleDeliveryTest, ADuplicateOfADepositInProgressIsAcknowledgedAndSkipped) {
  asio::io_context io;
  const auto strand = asio::make_strand(io);
  // The first processing waits until the test lets it go.
  asio::experimental::channel<void(boost::system::error_code)> release(strand, 1);
  outcome_ = [&](const common::DataEnvelope&) -> asio::awaitable<std::expected<void, platform::Error>> {
    co_await release.async_receive(asio::use_awaitable);
    co_return std::expected<void, platform::Error>{};
  };

  auto first = asio::co_spawn(strand, handle_delivery(delivery("span-a tx-same"), context_), asio::use_future);
  auto second = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        // Another message (its own span id) of the same deposit, while the first is processed.
        co_await handle_delivery(delivery("span-b tx-same"), context_);
        EXPECT_THAT(acknowledger_->settled(), ElementsAre("ack 2"));
        EXPECT_TRUE(context_.in_flight_deposits->contains("tx-same"));
        release.try_send(boost::system::error_code());
      },
      asio::use_future);
  io.run();
  first.get();
  second.get();

  EXPECT_THAT(processed_, ElementsAre("tx-same"));
  EXPECT_THAT(acknowledger_->settled(), ElementsAre("ack 2", "ack 1"));
  EXPECT_FALSE(context_.in_flight_deposits->contains("tx-same"));
  EXPECT_THAT(logs_.lines(), ElementsAre("INFO caldreth: Deposit already in-flight, skipping duplicate deposit_tx=tx-same"));

  // Once the first has returned, the same deposit is processed again.
  outcome_ = succeed();
  handle([&] {
    std::vector<StreamItem> v;
    v.push_back(delivery("span-c tx-same"));
    return v;
  }());
  EXPECT_THAT(processed_, ElementsAre("tx-same", "tx-same"));
}

TEST(Utf8Error, NamesTheFirstBadSequenceAndWhereItStarts) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"plain {\"json\": 1}", std::nullopt},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", std::nullopt},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"x\xf0\x9f\x98\x28", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
      {std::string("a\0b", 3), std::nullopt},
      // Long ASCII runs around the bad byte: it is found wherever it falls in a word.
      {"0123456789abcdef\xff", "invalid utf-8 sequence of 1 bytes from index 16"},
      {"012345678\x80tail of ascii", "invalid utf-8 sequence of 1 bytes from index 9"},
      {"0123456\xe2\x82", "incomplete utf-8 byte sequence from index 7"},
      {"01234567\xc3\xa9" "89abcdefghijklmnop\xe2\x82\xac", std::nullopt},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(utf8_error(bytes), expected) << ::testing::PrintToString(bytes);
}

TEST(InFlightDeposits, OneClaimPerIdUntilItsGuardEnds) {
  InFlightDeposits set;
  {
    auto first = set.try_claim("tx");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(set.try_claim("tx").has_value());
    EXPECT_TRUE(set.try_claim("other").has_value());  // and gone again at once
    auto moved = std::move(*first);
    first.reset();  // a moved-from guard owns nothing
    EXPECT_TRUE(set.contains("tx"));
  }
  EXPECT_FALSE(set.contains("tx"));
  EXPECT_EQ(set.size(), 0U);
}

TEST(InFlightDeposits, ConcurrentClaimsOfOneIdHaveOneWinner) {
  InFlightDeposits set;
  std::atomic<int> winners = 0;
  std::vector<std::optional<InFlightDeposits::Guard>> kept(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto claim = set.try_claim("tx");
      if (!claim) return;
      ++winners;
      kept[static_cast<std::size_t>(t)].emplace(std::move(*claim));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
}

}  // namespace
}  // namespace caldreth
