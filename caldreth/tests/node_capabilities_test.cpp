// The start-up check of the node methods a rerun relies on, against the ledger node double.
#include "caldreth/node_capabilities.hpp"

#include "caldreth/slack_alerter.hpp"
#include "caldreth/tests/log_capture.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/base58.hpp"
#include "platform/http/engine.hpp"
#include "testing/ledger_node.hpp"
#include "testing/slack_webhook.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace caldreth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string keypair_text(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  std::array<std::uint8_t, 64> secret{};
  std::array<std::uint8_t, 32> public_key{};
  crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  return ledger::encode_base58(secret);
}

class NodeCapabilitiesTest : public ::testing::Test {
 protected:
  void check() {
    auto alerter = SlackAlerter::create(engine_, webhook_.url());
    log_.clear();
    const auto pool = common::quorix_rpc_pool::QuorixRpcPool::new_with_subsidy(
        engine_, {node_.url()}, 1, 10ms, platform::config::SecretString(keypair_text(1)),
        std::optional<platform::config::SecretString>(platform::config::SecretString(keypair_text(2))));
    std::exception_ptr failure;
    asio::co_spawn(io_, check_node_capabilities(pool, *alerter, "devnet"), [&](std::exception_ptr e) { failure = e; });
    io_.restart();
    io_.run();
    if (failure) std::rethrow_exception(failure);
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.starts_with("ERROR")) out.push_back(line);
    }
    return out;
  }

  caldreth_test::LogCapture log_{"info"};
  asio::io_context io_;
  platform::http::Engine engine_{io_.get_executor()};
  testing::LedgerNode node_;
  testing::SlackWebhook webhook_;
};

TEST_F(NodeCapabilitiesTest, ANodeServingEveryMethodIsCheckedSilently) {
  check();
  EXPECT_THAT(errors(), IsEmpty());
  EXPECT_EQ(webhook_.post_count(), 0U);
  EXPECT_EQ(node_.call_count("getBlockHeight"), 1U);
  EXPECT_EQ(node_.call_count("getSignaturesForAddress"), 1U);
  EXPECT_EQ(node_.call_count("getMultipleAccounts"), 1U);
}

// Each method the road cannot do without that the node does not serve: an ERROR line and an alert
// naming it and what needs it; the others are still checked.
TEST_F(NodeCapabilitiesTest, AMethodTheNodeDoesNotServeIsAnErrorAndAnAlert) {
  const struct {
    std::string_view method;
    std::string_view needed_for;
  } cases[] = {
      {"getBlockHeight", "A rerun needs it to see that an earlier subsidy transfer can no longer land"},
      {"getSignaturesForAddress", "A rerun needs it to find the transaction that opened a deposit's withdrawal request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto posts_before = webhook_.post_count();
    node_.fail_next(c.method, 100, testing::LedgerNode::Failure::rpc_error(-32601, "Method not found"));
    check();
    node_.clear_scripts();
    const auto lines = errors();
    ASSERT_EQ(lines.size(), 1U) << ::testing::PrintToString(log_.lines());
    EXPECT_THAT(lines[0], StartsWith(fmt::format("ERROR caldreth: Ledger node method {} is unavailable: ", c.method)));
    EXPECT_THAT(lines[0], HasSubstr(c.needed_for));
    ASSERT_EQ(webhook_.post_count(), posts_before + 1);
    const std::string text(webhook_.posts().back().json.at("text").as_string());
    EXPECT_THAT(text, HasSubstr("*Error Type:* `Ledger Node Method Unavailable`"));
    EXPECT_THAT(text, HasSubstr(fmt::format("method: {}\nneeded for: {}", c.method, c.needed_for)));
  }
}

// The monitor reads one account at a time without getMultipleAccounts: a node that refuses it, or
// refuses a page of the monitor's size, is said at WARN with what it costs, and nothing is posted
// (a post would hold back the next alert of its kind under the shared rate limit).
TEST_F(NodeCapabilitiesTest, AMissingGetMultipleAccountsIsAWarningWithoutAnAlert) {
  const struct {
    std::string_view name;
    std::optional<testing::LedgerNode::Failure> failure;
    std::size_t limit;
  } cases[] = {
      {"refused", testing::LedgerNode::Failure::rpc_error(-32601, "Method not found"), 100},
      {"a page of 100 refused", std::nullopt, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failure) node_.fail_next("getMultipleAccounts", 100, *c.failure);
    node_.set_multiple_accounts_limit(c.limit);
    const auto calls_before = node_.call_count();
    check();
    node_.clear_scripts();
    node_.set_multiple_accounts_limit(100);
    EXPECT_THAT(errors(), IsEmpty());
    EXPECT_EQ(webhook_.post_count(), 0U);
    std::vector<std::string> warnings;
    for (const auto& line : log_.lines()) {
      if (line.starts_with("WARN caldreth:")) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1U) << ::testing::PrintToString(log_.lines());
    EXPECT_THAT(warnings[0], StartsWith("WARN caldreth: Ledger node method getMultipleAccounts is unavailable: "));
    EXPECT_THAT(warnings[0], HasSubstr("The withdrawal monitor reads its requests' accounts with it; without it each "
                                       "is read on its own."));
    EXPECT_EQ(node_.call_count() - calls_before, 3U);
  }
}

}  // namespace
}  // namespace caldreth
