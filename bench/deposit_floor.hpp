#pragma once

// The floor under the service's CPU per deposit: a lean client that makes the same peer calls the
// service made for a run of deposits, and nothing else. It is blocking and single-threaded: one
// kept-alive libcurl easy handle per HTTP peer (the ledger node, ClickHouse, Slack), one libpq
// connection over the same TLS, one rabbitmq-c channel to consume and one in confirm mode to publish
// (the service's publishes are confirmed), and libsodium for the signatures. It sends the JSON-RPC
// bodies the node received from the service as they were, runs the service's SQL statements with
// the values of the rows the service wrote, consumes and acknowledges the same deposit bodies,
// publishes the same intents and awaits each one's confirmation, posts the same ClickHouse rows
// and Slack texts and signs the same messages with the same keys. It reads answers only as far as
// the protocol needs (no JSON is parsed).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace deposit_floor {

struct Statement {
  std::string sql;
  std::vector<std::optional<std::string>> params;
};

struct Signing {
  std::vector<std::uint8_t> message;
  // libsodium's 64-byte secret keys of the signers, in signature order.
  std::vector<std::vector<std::uint8_t>> secret_keys;
};

// What the service did for `deposits` deposits, as the peers saw it.
struct Work {
  std::size_t deposits = 0;
  std::vector<std::string> rpc_bodies;
  std::vector<Statement> statements;
  std::vector<std::string> clickhouse_bodies;  // complete POST bodies
  std::vector<std::string> slack_bodies;
  std::vector<std::string> deposit_bodies;  // consumed and acknowledged
  std::vector<std::string> intent_bodies;   // published with `intent_routing_key`
  std::vector<Signing> signings;
};

struct Peers {
  std::string rpc_url;
  std::vector<std::string> rpc_headers;  // "name: value"
  std::string pg_conninfo;
  std::string clickhouse_url;
  std::string clickhouse_authorization;
  std::string slack_url;
  std::string amqp_url;
  std::string intent_exchange;
  std::string intent_routing_key;
  // A queue of the floor's own, filled with the deposit bodies before the clock starts.
  std::string deposit_queue;
};

struct Outcome {
  double cpu_seconds = 0;  // of the floor's thread while it did the work
  double wall_seconds = 0;
  // The CPU seconds by kind of call: "JSON-RPC", "SQL", "signing", "ClickHouse", "Slack",
  // "AMQP" (consuming, publishing and acknowledging).
  std::vector<std::pair<std::string, double>> by_kind;
};

// Connects to every peer, fills the deposit queue, then does the work deposit by deposit (each
// deposit takes its share of every kind of call). Throws std::runtime_error when a peer fails.
Outcome run(const Work& work, const Peers& peers);

}  // namespace deposit_floor
