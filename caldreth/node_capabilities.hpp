#pragma once

// The start-up check of the ledger node methods that the service's crash-only road relies on
// beyond the everyday reads and sends: each is called once, and a method the node does not answer
// is reported (ERROR and an alert naming the method and what needs it; WARN alone for
// getMultipleAccounts, which the withdrawal monitor can do without). Like the balance checks it
// only reports: start-up goes on. Log target "caldreth".

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace common::quorix_rpc_pool {
class QuorixRpcPool;
}

namespace caldreth {

class SlackAlerter;

// ERROR "Ledger node method {method} is unavailable: {error}. {what needs it}" and a critical
// alert ("Ledger Node Method Unavailable") per method the node did not answer (the same line at
// WARN, without an alert, for getMultipleAccounts); nothing when every method answered.
boost::asio::awaitable<void> check_node_capabilities(const common::quorix_rpc_pool::QuorixRpcPool& pool,
                                                     const SlackAlerter& alerter, std::string_view network);

}  // namespace caldreth
