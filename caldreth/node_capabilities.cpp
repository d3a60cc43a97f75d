#include "caldreth/node_capabilities.hpp"

#include "caldreth/slack_alerter.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <expected>
#include <string>

namespace caldreth {
namespace {

namespace asio = boost::asio;
using common::quorix_rpc_pool::QuorixRpcPool;

constexpr std::string_view kTarget = "caldreth";

using Probe = asio::awaitable<std::expected<void, platform::Error>> (*)(const QuorixRpcPool&);

asio::awaitable<std::expected<void, platform::Error>> probe_block_height(const QuorixRpcPool& pool) {
  auto height = co_await pool.get_block_height();
  if (!height) co_return std::unexpected(std::move(height.error()));
  co_return std::expected<void, platform::Error>{};
}

asio::awaitable<std::expected<void, platform::Error>> probe_signatures(const QuorixRpcPool& pool) {
  auto listed = co_await pool.get_signatures_for_address(pool.get_payer().pubkey(), 1);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return std::expected<void, platform::Error>{};
}

// A full page, as the monitor asks: a node or gateway may serve the method with a smaller limit.
asio::awaitable<std::expected<void, platform::Error>> probe_multiple_accounts(const QuorixRpcPool& pool) {
  std::vector<ledger::Pubkey> page(QuorixRpcPool::kMaxMultipleAccounts, pool.get_payer().pubkey());
  auto read = co_await pool.get_multiple_accounts_data(std::move(page));
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::expected<void, platform::Error>{};
}

struct NodeMethod {
  std::string_view method;
  std::string_view needed_for;
  Probe probe;
  // Without it part of the road cannot work: ERROR and an alert. Otherwise the service has a
  // slower way round it: WARN alone, since an alert posted now would also hold back the first
  // alert of its kind that follows (the alerter's rate limit is shared).
  bool critical;
};

// One line per method: what to call, and what goes wrong without it.
constexpr NodeMethod kNodeMethods[] = {
    {"getBlockHeight",
     "A rerun needs it to see that an earlier subsidy transfer can no longer land before it pays again; without it "
     "such a subsidy is skipped.",
     probe_block_height, true},
    {"getSignaturesForAddress",
     "A rerun needs it to find the transaction that opened a deposit's withdrawal request and an earlier run's "
     "unrecorded subsidy transfer; without it such a deposit stays unforwarded and such a subsidy unrecorded.",
     probe_signatures, true},
    {"getMultipleAccounts",
     "The withdrawal monitor reads its requests' accounts with it; without it each is read on its own.",
     probe_multiple_accounts, false},
};

}  // namespace

asio::awaitable<void> check_node_capabilities(const QuorixRpcPool& pool, const SlackAlerter& alerter,
                                              std::string_view network) {
  for (const NodeMethod& m : kNodeMethods) {
    auto answered = co_await m.probe(pool);
    if (answered) continue;
    const std::string error = answered.error().to_string();
    if (!m.critical) {
      LOG_WARN(kTarget, "Ledger node method {} is unavailable: {}. {}", m.method, error, m.needed_for);
      continue;
    }
    LOG_ERROR(kTarget, "Ledger node method {} is unavailable: {}. {}", m.method, error, m.needed_for);
    const std::string context = fmt::format("method: {}\nneeded for: {}", m.method, m.needed_for);
    co_await alerter.alert_critical_error("Ledger Node Method Unavailable", context, error, network);
  }
}

}  // namespace caldreth
