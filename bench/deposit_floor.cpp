/*
 * Replays a recorded list of peer calls on one thread and measures the CPU time that takes. `run`
 * opens small blocking wrappers around libcurl, libpq and rabbitmq-c, fills a queue with the
 * deposit bodies, then handles one delivery per deposit: its share of each call list, then the
 * acknowledgement. The wrappers own their handles and turn failures into exceptions, so a failed
 * call ends the measurement instead of making it look cheaper. Setup has to finish before the
 * first clock reading, because everything after that reading is charged to a kind of call.
 */
#include "bench/deposit_floor.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <sodium.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace deposit_floor {
namespace {

// Counts only the calling thread's CPU time, so time spent blocked on a peer's answer adds next to
// nothing.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// libcurl takes any return value other than the full byte count as a write error and aborts the
// transfer, so the whole size is reported as consumed.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One kept-alive easy handle that posts to one URL with fixed header fields.
class Poster {
 public:
  Poster(const std::string& url, const std::vector<std::string>& headers) : easy_(curl_easy_init()) {
    if (easy_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    for (const auto& h : headers) headers_ = curl_slist_append(headers_, h.c_str());
    // A header name with nothing after the colon removes that header: libcurl then never sends
    // `Expect: 100-continue` and never pauses before a large body.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // libcurl keeps a pointer to this list instead of copying it, so the list has to live as long
    // as posts are made; the destructor frees it. The URL string, by contrast, is copied.
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &discard);
  }
  ~Poster() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  void post(const std::string& body) {
    // The explicit size lets a body contain zero bytes. The body itself is not copied, so it must
    // stay alive until the perform call returns, which the reference parameter ensures.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    if (const CURLcode rc = curl_easy_perform(easy_); rc != CURLE_OK) {
      throw std::runtime_error(fmt::format("floor: POST failed: {}", curl_easy_strerror(rc)));
    }
    // An HTTP error status still counts as a successful transfer for libcurl, so the status needs
    // its own check.
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) throw std::runtime_error(fmt::format("floor: POST answered {}", status));
  }

 private:
  CURL* easy_;
  curl_slist* headers_ = nullptr;
};

// Owns one libpq connection; a constructed object has passed the connection check.
class Database {
 public:
  explicit Database(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      // The message belongs to the connection, so it is copied before `PQfinish` frees it.
      const std::string why = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error("floor: PostgreSQL connection failed: " + why);
    }
  }
  ~Database() { PQfinish(conn_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void run(const Statement& s) {
    std::vector<const char*> values;
    values.reserve(s.params.size());
    // An empty optional becomes a null pointer, which libpq sends as SQL NULL. The pointers refer
    // to the strings in `s.params` and are used only during this call.
    for (const auto& p : s.params) values.push_back(p ? p->c_str() : nullptr);
    // With no types given the server infers them from the statement; with no lengths or formats
    // each value goes as zero-terminated text.
    PGresult* result = PQexecParams(conn_, s.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, 0);
    // The status is read before the result is freed. The error text below comes from the
    // connection, so it outlives the result.
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      throw std::runtime_error(fmt::format("floor: statement failed: {}\n{}", PQerrorMessage(conn_), s.sql));
    }
  }

 private:
  PGconn* conn_;
};

// A view without ownership: the string must outlive the call that uses it. The cast only satisfies
// the non-const pointer in `amqp_bytes_t`.
amqp_bytes_t bytes_of(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

void check(amqp_rpc_reply_t reply, std::string_view what) {
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error(fmt::format("floor: AMQP {} failed", what));
}

// One connection with one channel.
class Broker {
 public:
  explicit Broker(const std::string& url) : conn_(amqp_new_connection()) {
    // `amqp_parse_url` writes into its input and leaves `info` pointing into it, so this mutable
    // copy must live until the login is done.
    std::string text = url;
    amqp_connection_info info{};
    if (amqp_parse_url(text.data(), &info) != AMQP_STATUS_OK) throw std::runtime_error("floor: bad AMQP URL");
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (socket == nullptr || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
      throw std::runtime_error("floor: AMQP connect failed");
    }
    check(amqp_login(conn_, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password), "login");
    amqp_channel_open(conn_, 1);
    check(amqp_get_rpc_reply(conn_), "channel open");
  }
  ~Broker() {
    amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  void declare(const std::string& queue) {
    // The last flag is auto-delete: the queue survives until it has had a consumer and the last
    // one is gone, so it can be filled before `consume`.
    amqp_queue_declare(conn_, 1, bytes_of(queue), 0, 0, 0, 1, amqp_empty_table);
    check(amqp_get_rpc_reply(conn_), "queue declare");
  }
  void publish(const std::string& exchange, const std::string& routing_key, const std::string& body,
               bool mandatory = false) {
    if (amqp_basic_publish(conn_, 1, bytes_of(exchange), bytes_of(routing_key), mandatory ? 1 : 0, 0, nullptr,
                           bytes_of(body)) != AMQP_STATUS_OK) {
      throw std::runtime_error("floor: AMQP publish failed");
    }
  }
  // Publisher confirms on the channel, as the service's publishing channel has them.
  void confirm_publishes() {
    amqp_confirm_select(conn_, 1);
    check(amqp_get_rpc_reply(conn_), "confirm select");
  }
  // The broker's confirmation of the last publish, on a connection that only publishes (a return
  // would come first, had the message no queue to go to).
  void await_confirm() {
    // Lets rabbitmq-c reuse the memory of frames already handled; otherwise it would grow over a
    // long run.
    amqp_maybe_release_buffers(conn_);
    for (;;) {
      amqp_frame_t frame;
      if (amqp_simple_wait_frame(conn_, &frame) != AMQP_STATUS_OK) {
        throw std::runtime_error("floor: AMQP confirmation not read");
      }
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      // The tag is not compared, so callers must await each publish before making the next one.
      if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) return;
      if (frame.payload.method.id == AMQP_BASIC_RETURN_METHOD || frame.payload.method.id == AMQP_BASIC_NACK_METHOD) {
        throw std::runtime_error("floor: AMQP publish not confirmed");
      }
    }
  }
  void consume(const std::string& queue, std::uint16_t prefetch) {
    // The prefetch limit is set before the consumer starts so that it applies to it. Deliveries
    // need an explicit `ack`, and at most `prefetch` may be outstanding.
    amqp_basic_qos(conn_, 1, 0, prefetch, 0);
    check(amqp_get_rpc_reply(conn_), "qos");
    amqp_basic_consume(conn_, 1, bytes_of(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    check(amqp_get_rpc_reply(conn_), "consume");
  }
  // The next delivery's tag (its body is read and dropped).
  std::uint64_t next() {
    amqp_maybe_release_buffers(conn_);
    amqp_envelope_t envelope;
    // The null timeout makes this block until a delivery arrives.
    check(amqp_consume_message(conn_, &envelope, nullptr, 0), "consume message");
    const std::uint64_t tag = envelope.delivery_tag;
    amqp_destroy_envelope(&envelope);
    return tag;
  }
  void ack(std::uint64_t tag) {
    if (amqp_basic_ack(conn_, 1, tag, 0) != AMQP_STATUS_OK) throw std::runtime_error("floor: AMQP ack failed");
  }

 private:
  amqp_connection_state_t conn_;
};

// The share of deposit `i` of n in a list of `size` calls: [begin, end).
std::pair<std::size_t, std::size_t> share(std::size_t i, std::size_t n, std::size_t size) {
  // Integer division makes neighbouring shares meet exactly, so each call is made once even when
  // the counts don't divide. With n = 4 and size = 10 the shares are [0,2), [2,5), [5,7) and
  // [7,10); with size = 3 the first deposit gets none and the others one each. `n` must not be
  // zero.
  return {i * size / n, (i + 1) * size / n};
}

}  // namespace

Outcome run(const Work& work, const Peers& peers) {
  // The loop waits for one delivery per deposit, so with too few bodies it would block forever.
  if (work.deposits == 0 || work.deposit_bodies.size() != work.deposits) {
    throw std::runtime_error("floor: one deposit body per deposit is needed");
  }
  Poster node(peers.rpc_url, peers.rpc_headers);
  std::optional<Poster> clickhouse;
  // The optional posters exist only when their list has entries; an empty list yields only empty
  // shares, so the loop never dereferences a missing one.
  if (!work.clickhouse_bodies.empty()) {
    clickhouse.emplace(peers.clickhouse_url, std::vector<std::string>{"Content-Type: text/plain; charset=utf-8",
                                                                      "Authorization: " + peers.clickhouse_authorization});
  }
  std::optional<Poster> slack;
  if (!work.slack_bodies.empty()) slack.emplace(peers.slack_url, std::vector<std::string>{"Content-Type: application/json"});
  Database database(peers.pg_conninfo);
  Broker broker(peers.amqp_url);
  // Intents go out on a connection of their own in confirm mode, mandatory, each awaited: the
  // service's confirmed publish is that exchange with the broker, its confirmation included.
  Broker publisher(peers.amqp_url);
  publisher.confirm_publishes();
  broker.declare(peers.deposit_queue);
  for (const auto& body : work.deposit_bodies) broker.publish("", peers.deposit_queue, body);
  // Every connection is open and warm before the clock starts, as the service's are.
  if (!work.rpc_bodies.empty()) node.post(work.rpc_bodies.front());
  // This statement and the request before it run again in the loop, so they reach the peers once
  // more than the lists say.
  if (!work.statements.empty()) database.run(work.statements.front());
  broker.consume(peers.deposit_queue, 32);

  // One clock reading after each kind of call of a deposit (a handful of system calls per
  // deposit, counted in the floor).
  enum Kind : std::size_t { kRpc, kSql, kSigning, kClickHouse, kSlack, kAmqp, kKinds };
  double spent[kKinds] = {};
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  double mark = cpu_start;
  // Charges the CPU time since the previous reading to `kind` and moves the mark. If the mark is
  // 1.000 s and the clock reads 1.003 s, `kind` gains 0.003 s. No interval is skipped, so the
  // kinds add up to the total.
  const auto charge = [&](Kind kind) {
    const double now = thread_cpu_seconds();
    spent[kind] += now - mark;
    mark = now;
  };
  const std::size_t n = work.deposits;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t tag = broker.next();
    charge(kAmqp);
    for (auto [k, end] = share(i, n, work.rpc_bodies.size()); k < end; ++k) node.post(work.rpc_bodies[k]);
    charge(kRpc);
    for (auto [k, end] = share(i, n, work.statements.size()); k < end; ++k) database.run(work.statements[k]);
    charge(kSql);
    for (auto [k, end] = share(i, n, work.signings.size()); k < end; ++k) {
      const Signing& s = work.signings[k];
      for (const auto& key : s.secret_keys) {
        unsigned char signature[crypto_sign_BYTES];
        // The signature is overwritten and dropped, as only the cost of signing matters. The key's
        // length isn't passed, so each key must hold `crypto_sign_SECRETKEYBYTES` bytes.
        crypto_sign_detached(signature, nullptr, s.message.data(), s.message.size(), key.data());
      }
    }
    charge(kSigning);
    for (auto [k, end] = share(i, n, work.clickhouse_bodies.size()); k < end; ++k) {
      clickhouse->post(work.clickhouse_bodies[k]);
    }
    charge(kClickHouse);
    for (auto [k, end] = share(i, n, work.slack_bodies.size()); k < end; ++k) slack->post(work.slack_bodies[k]);
    charge(kSlack);
    for (auto [k, end] = share(i, n, work.intent_bodies.size()); k < end; ++k) {
      publisher.publish(peers.intent_exchange, peers.intent_routing_key, work.intent_bodies[k], true);
      publisher.await_confirm();
    }
    // Acknowledged last, so a deposit whose calls throw stays unacknowledged.
    broker.ack(tag);
    charge(kAmqp);
  }
  Outcome out;
  // `mark` is the last charged reading, so this equals the sum of `spent` apart from rounding.
  out.cpu_seconds = mark - cpu_start;
  out.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  // The names are matched to `Kind` by position, so both must keep the same order.
  constexpr const char* kNames[kKinds] = {"JSON-RPC", "SQL", "signing", "ClickHouse", "Slack", "AMQP"};
  for (std::size_t k = 0; k < kKinds; ++k) out.by_kind.emplace_back(kNames[k], spent[k]);
  return out;
}

}  // namespace deposit_floor
