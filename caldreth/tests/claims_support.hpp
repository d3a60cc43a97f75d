#pragma once

// What the tests of the withdrawal monitor's pieces share: an io_context run on the test's thread,
// the HTTP engine, a ledger node double and an endpoint pool over it, and reading log lines.

#include "caldreth/tests/log_capture.hpp"
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"
#include "ledger/pubkey.hpp"
#include "platform/http/engine.hpp"
#include "platform/config/secret.hpp"
#include "testing/ledger_node.hpp"
#include "testing/withdrawal_request_account.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace caldreth_test {

// A key made of one repeated byte.
inline ledger::Pubkey key(std::uint8_t fill) {
  std::array<std::uint8_t, ledger::Pubkey::kBytes> bytes;
  bytes.fill(fill);
  return ledger::Pubkey(bytes);
}

// The 672 bytes of a withdrawal-request account of this status.
inline std::vector<std::uint8_t> request_bytes(std::uint8_t status, std::uint8_t kind = 2) {
  testing::WithdrawalRequestAccount account;
  account.kind = kind;
  account.status = status;
  const auto bytes = account.encode();
  return {bytes.begin(), bytes.end()};
}

class LedgerTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::exception_ptr failure;
    std::optional<T> result;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
    });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  void run(boost::asio::awaitable<void> task) {
    std::exception_ptr failure;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { failure = e; });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
  }

  // Puts a withdrawal-request account of the bridge at `address`.
  void put_request(const ledger::Pubkey& address, std::vector<std::uint8_t> data) {
    node.set_account(address, testing::program_account(key(0xB1), std::move(data), 1));
  }

  boost::asio::io_context context;
  platform::http::Engine engine{context.get_executor()};
  testing::LedgerNode node;
  // Reads only: the payer text is never decoded into a key that signs.
  common::quorix_rpc_pool::QuorixRpcPool pool = common::quorix_rpc_pool::QuorixRpcPool::new_with_subsidy(
      engine, {node.url()}, 3, std::chrono::milliseconds(500), platform::config::SecretString(std::string("unused")),
      std::nullopt);
};

}  // namespace caldreth_test

namespace caldreth_test {

// The captured lines of one target, without the target: "INFO Claim initiated pda=...".
inline std::vector<std::string> lines_of(const LogCapture& log, std::string_view target) {
  std::vector<std::string> out;
  const std::string marker = std::string(target) + ": ";
  for (const auto& line : log.lines()) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    out.push_back(line.substr(0, at) + line.substr(at + marker.size()));
  }
  return out;
}

}  // namespace caldreth_test
