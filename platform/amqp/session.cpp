/*
 * Drives one rabbitmq-c connection and turns its frames into deliveries, publish verdicts and
 * errors. pump() reads what has arrived and dispatch() assembles content per channel: deliveries
 * go to the channel's DeliverySink, returns and acks to its table of waiting confirms. Publishes
 * that cannot be written yet wait in `held_` for flush_held(). connect() comes first. A failure
 * that ends the connection goes through mark_broken(), which tells everyone waiting and frees
 * `state_`, so after a call that can fail, `alive()` must be asked again and Channel pointers
 * looked up anew.
 */
#include "platform/amqp/session.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/experimental/channel_error.hpp>

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <vector>

namespace platform::amqp::detail {
namespace {

constexpr std::string_view kLogTarget = "platform::amqp";

using Clock = std::chrono::steady_clock;

// Points into `s` without copying, so the string must outlive the library call that uses the
// result.
amqp_bytes_t bytes_of(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// Copies the bytes, so the result stays valid after release() has recycled the library's buffers.
// An empty field gives an empty string without a look at its pointer.
std::string to_string(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

// rabbitmq-c's view of a field table; points into `source`, which must outlive it.
class TableView {
 public:
  // Builds one library entry per field from the type the variant holds: an `std::int32_t` of 7
  // becomes kind I32 with `i32` set to 7. Keys and strings stay where they are in `source`; only
  // the entries are owned here.
  explicit TableView(const AmqpFieldTable& source) {
    entries_.reserve(source.size());
    for (const auto& [key, value] : source) {
      amqp_table_entry_t e{};
      e.key = bytes_of(key);
      std::visit(
          [&e](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              e.value.kind = AMQP_FIELD_KIND_VOID;
            } else if constexpr (std::is_same_v<V, bool>) {
              e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
              e.value.value.boolean = v ? 1 : 0;
            } else if constexpr (std::is_same_v<V, std::int8_t>) {
              e.value.kind = AMQP_FIELD_KIND_I8;
              e.value.value.i8 = v;
            } else if constexpr (std::is_same_v<V, std::uint8_t>) {
              e.value.kind = AMQP_FIELD_KIND_U8;
              e.value.value.u8 = v;
            } else if constexpr (std::is_same_v<V, std::int16_t>) {
              e.value.kind = AMQP_FIELD_KIND_I16;
              e.value.value.i16 = v;
            } else if constexpr (std::is_same_v<V, std::uint16_t>) {
              e.value.kind = AMQP_FIELD_KIND_U16;
              e.value.value.u16 = v;
            } else if constexpr (std::is_same_v<V, std::int32_t>) {
              e.value.kind = AMQP_FIELD_KIND_I32;
              e.value.value.i32 = v;
            } else if constexpr (std::is_same_v<V, std::uint32_t>) {
              e.value.kind = AMQP_FIELD_KIND_U32;
              e.value.value.u32 = v;
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              e.value.kind = AMQP_FIELD_KIND_I64;
              e.value.value.i64 = v;
            } else if constexpr (std::is_same_v<V, float>) {
              e.value.kind = AMQP_FIELD_KIND_F32;
              e.value.value.f32 = v;
            } else if constexpr (std::is_same_v<V, double>) {
              e.value.kind = AMQP_FIELD_KIND_F64;
              e.value.value.f64 = v;
            } else {
              e.value.kind = AMQP_FIELD_KIND_UTF8;
              e.value.value.bytes = bytes_of(v);
            }
          },
          value);
      entries_.push_back(e);
    }
  }
  // The result points into `entries_`, so this view has to live until the library call is over.
  [[nodiscard]] amqp_table_t table() {
    return amqp_table_t{static_cast<int>(entries_.size()), entries_.empty() ? nullptr : entries_.data()};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

// rabbitmq-c's view of the content properties; points into `source` and its own header table.
class PropertiesView {
 public:
  // Sets a property's flag together with its value: the library sends only properties whose flag
  // is set, so an absent optional differs from an empty string. Without headers `headers_` is
  // built from the shared empty table and its flag stays clear.
  explicit PropertiesView(const AmqpProperties& p) : headers_(p.headers ? *p.headers : empty_) {
    auto text = [this](const std::optional<std::string>& v, amqp_bytes_t& out, amqp_flags_t flag) {
      if (v) {
        out = bytes_of(*v);
        props_._flags |= flag;
      }
    };
    text(p.content_type, props_.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG);
    text(p.content_encoding, props_.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG);
    if (p.headers) {
      props_.headers = headers_.table();
      props_._flags |= AMQP_BASIC_HEADERS_FLAG;
    }
    if (p.delivery_mode) {
      props_.delivery_mode = *p.delivery_mode;
      props_._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    }
    if (p.priority) {
      props_.priority = *p.priority;
      props_._flags |= AMQP_BASIC_PRIORITY_FLAG;
    }
    text(p.correlation_id, props_.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG);
    text(p.reply_to, props_.reply_to, AMQP_BASIC_REPLY_TO_FLAG);
    text(p.expiration, props_.expiration, AMQP_BASIC_EXPIRATION_FLAG);
    text(p.message_id, props_.message_id, AMQP_BASIC_MESSAGE_ID_FLAG);
    if (p.timestamp) {
      props_.timestamp = *p.timestamp;
      props_._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
    }
    text(p.type, props_.type, AMQP_BASIC_TYPE_FLAG);
    text(p.user_id, props_.user_id, AMQP_BASIC_USER_ID_FLAG);
    text(p.app_id, props_.app_id, AMQP_BASIC_APP_ID_FLAG);
    text(p.cluster_id, props_.cluster_id, AMQP_BASIC_CLUSTER_ID_FLAG);
  }
  [[nodiscard]] const amqp_basic_properties_t* get() const { return &props_; }

 private:
  static inline const AmqpFieldTable empty_{};
  TableView headers_;
  amqp_basic_properties_t props_{};
};

// Splits milliseconds into the two fields: 1500 ms gives `tv_sec` 1 and `tv_usec` 500 * 1000 =
// 500000.
timeval timeval_of(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms.count() % 1000) * 1000);
  return tv;
}

// "60 s", or "1500 ms" where seconds would round.
std::string duration_text(std::chrono::milliseconds ms) {
  return ms.count() % 1000 == 0 ? fmt::format("{} s", ms.count() / 1000) : fmt::format("{} ms", ms.count());
}

// A message body's digest (64-bit FNV-1a), continued over each piece of it: what tells a returned
// message from others on the same route.
constexpr std::uint64_t kDigestStart = 0xcbf29ce484222325ULL;

// Hashing a body in pieces gives the same digest as hashing it whole: "ab" and then "c" ends where
// "abc" does. So the body frames of a return can be compared with a body that was hashed in one
// go.
std::uint64_t digest_of(std::uint64_t digest, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) digest = (digest ^ bytes[i]) * 0x100000001b3ULL;
  return digest;
}

// Failures of the library that leave the connection usable: the request itself was unsendable.
bool leaves_connection_usable(int status) {
  return status == AMQP_STATUS_TABLE_TOO_BIG || status == AMQP_STATUS_INVALID_PARAMETER ||
         status == AMQP_STATUS_BAD_URL;
}

}  // namespace

// Never waits for the reader: an item the channel has no room for goes to `overflow`. Once
// something is there, later items join behind it even if the channel has room again, or they would
// overtake it. The last line counts on a failed try_send leaving `slot` untouched.
void DeliverySink::push(boost::system::error_code ec, StreamItem item) {
  if (ended) return;
  std::optional<StreamItem> slot(std::move(item));
  if (overflow.empty() && channel.try_send(ec, std::move(slot))) return;
  overflow.emplace_back(ec, std::move(slot));
}

// Moves the overflow into the channel in order. Returns true once none is left, false when the
// reader has to make room first; the front item is popped only after the channel took it.
bool DeliverySink::flush() {
  while (!overflow.empty()) {
    // Without this test a closed channel would refuse each item and flush() would report a backlog
    // for ever.
    if (!channel.is_open()) {
      // The stream is gone; its channel is being closed and nobody will read these.
      overflow.clear();
      break;
    }
    auto& [ec, item] = overflow.front();
    if (!channel.try_send(ec, std::move(item))) return false;
    overflow.pop_front();
  }
  return true;
}

// Queues the end behind earlier items, so the reader first gets the remaining deliveries, then the
// error if there is one, then the closing item. The acknowledger is marked first, so whoever reads
// the end already sees closed() as true. A second call does nothing.
void DeliverySink::end(std::optional<Error> error) {
  if (ended) return;
  if (acker) acker->mark_closed();
  if (error) push({}, std::unexpected(std::move(*error)));
  push(boost::asio::experimental::error::channel_closed, std::unexpected(Error("end of stream")));
  // Set last, because push() drops whatever comes once this is true.
  ended = true;
}

Session::~Session() {
  if (state_ != nullptr) amqp_destroy_connection(state_);
}

int Session::socket_fd() const { return alive() ? amqp_get_sockfd(state_) : -1; }

// Input the library has already taken from the socket does not make the socket readable again. It
// can pile up while a call waits for its reply, so an owner that polls the socket must ask here
// before it sleeps.
bool Session::holds_unread_input() const {
  return alive() && (amqp_frames_enqueued(state_) != 0 || amqp_data_in_buffer(state_) != 0);
}

std::chrono::milliseconds Session::idle_wait() const {
  // Wake often enough to send our heartbeats on time and to notice the broker's silence.
  if (!alive() || heartbeat_ == 0) return std::chrono::milliseconds(1000);
  // A quarter of the heartbeat interval, at most a second: a heartbeat of 2 s gives 500 ms, one of
  // 60 s gives 15000 ms, cut down to 1000 ms.
  return std::clamp(std::chrono::milliseconds(heartbeat_ * 1000 / 4), std::chrono::milliseconds(100),
                    std::chrono::milliseconds(1000));
}

// Finds the earliest moment at which expire_held_and_late() has something to do: a message's
// deadline, or the point where the late warning falls due. With a socket time-out of 30 s and a
// message time-out of 60 s, a message published at 0 s is due at 30 s, and at 60 s once the
// warning is out. With nothing waiting there is no value.
std::optional<Clock::time_point> Session::next_due() const {
  std::optional<Clock::time_point> due;
  const bool say_late = !late_reported_ && !blocked_;
  auto consider = [&](Clock::time_point since, Clock::time_point deadline) {
    if (!due || deadline < *due) due = deadline;
    if (say_late && since + socket_timeout_ < *due) due = since + socket_timeout_;
  };
  for (const auto& message : held_) consider(message.since, message.deadline);
  if (publishing_) {
    const auto it = channels_.find(publishing_->number);
    if (it != channels_.end() && it->second.generation == publishing_->generation) {
      for (const auto& [seq, pending] : it->second.confirms) {
        if (!pending.given_up()) consider(pending.since, pending.deadline);
      }
    }
  }
  return due;
}

std::expected<void, Error> Session::connect(const AmqpUri& uri) {
  // A session that was once connected cannot connect again, since shutdown() and mark_broken() set
  // `broken_`. A failed attempt frees `state_` and leaves `broken_` alone, so another may follow.
  if (state_ != nullptr || broken_) return std::unexpected(Error("the AMQP connection is closed"));
  where_ = uri.display();
  auto fail = [this](std::string why) {
    if (state_ != nullptr) {
      amqp_destroy_connection(state_);
      state_ = nullptr;
    }
    return std::unexpected(Error(std::move(why)).context(fmt::format("cannot connect to the broker at {}", where_)));
  };

  state_ = amqp_new_connection();
  if (state_ == nullptr) return fail("out of memory");
  amqp_socket_t* socket = uri.tls ? amqp_ssl_socket_new(state_) : amqp_tcp_socket_new(state_);
  if (socket == nullptr) return fail(uri.tls ? "cannot set up TLS" : "cannot create a socket");
  if (uri.tls) {
    // rabbitmq-c trusts no roots by itself; use the system's (SSL_CERT_FILE / SSL_CERT_DIR honoured).
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return fail("cannot load the system's trusted certificates");
    }
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
  }

  // A broker that accepts the TCP connection and then says nothing must not hold the caller: the
  // connect and the login each get the connection time-out.
  timeval connect_timeout = timeval_of(uri.connection_timeout);
  if (int status = amqp_socket_open_noblock(socket, uri.host.c_str(), uri.port, &connect_timeout);
      status != AMQP_STATUS_OK) {
    // rabbitmq-c keeps no errno for a failed connect; say what that status means here.
    if (status == AMQP_STATUS_SOCKET_ERROR) return fail("the TCP connection was refused or not answered");
    if (status == AMQP_STATUS_TIMEOUT) {
      return fail(fmt::format("no TCP connection within {}", duration_text(uri.connection_timeout)));
    }
    return fail(amqp_error_string2(status));
  }
  amqp_set_handshake_timeout(state_, &connect_timeout);

  // The capabilities a current client declares. Without consumer_cancel_notify the broker never
  // says that it cancelled a consumer (its queue deleted or moved), and the stream would wait for
  // ever; with publisher_confirms and basic.nack it settles every publish on a confirming channel.
  amqp_table_entry_t capability_entries[] = {
      {amqp_cstring_bytes("publisher_confirms"), {AMQP_FIELD_KIND_BOOLEAN, {.boolean = 1}}},
      {amqp_cstring_bytes("exchange_exchange_bindings"), {AMQP_FIELD_KIND_BOOLEAN, {.boolean = 1}}},
      {amqp_cstring_bytes("basic.nack"), {AMQP_FIELD_KIND_BOOLEAN, {.boolean = 1}}},
      {amqp_cstring_bytes("consumer_cancel_notify"), {AMQP_FIELD_KIND_BOOLEAN, {.boolean = 1}}},
      {amqp_cstring_bytes("connection.blocked"), {AMQP_FIELD_KIND_BOOLEAN, {.boolean = 1}}},
      {amqp_cstring_bytes("authentication_failure_close"), {AMQP_FIELD_KIND_BOOLEAN, {.boolean = 1}}},
  };
  // The capabilities go in as a table nested under one key. Both arrays are only pointed to, so
  // they must stay in scope until the login has returned.
  amqp_table_entry_t property_entries[1] = {};
  property_entries[0].key = amqp_cstring_bytes("capabilities");
  property_entries[0].value.kind = AMQP_FIELD_KIND_TABLE;
  property_entries[0].value.value.table = {static_cast<int>(std::size(capability_entries)), capability_entries};
  const amqp_table_t client_properties{1, property_entries};
  amqp_rpc_reply_t reply = amqp_login_with_properties(
      state_, uri.vhost.c_str(), uri.channel_max, static_cast<int>(uri.frame_max), uri.heartbeat_seconds,
      &client_properties, AMQP_SASL_METHOD_PLAIN, uri.user.c_str(), uri.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    std::string why;
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
      why = fmt::format("the broker closed the connection: {}", to_string(m->reply_text));
    } else if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) {
      why = fmt::format("no answer to the login within {}", duration_text(uri.connection_timeout));
    } else if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      why = amqp_error_string2(reply.library_error);
      // RabbitMQ drops the socket on a failed login to a client that cannot say why.
      if (reply.library_error == AMQP_STATUS_CONNECTION_CLOSED || reply.library_error == AMQP_STATUS_SOCKET_ERROR) {
        why += " (during the login: wrong user, password or vhost?)";
      }
    } else {
      why = "unexpected reply to the login";
    }
    return fail(std::move(why));
  }
  int channel_max = amqp_get_channel_max(state_);
  // Zero in the negotiation means no limit, so it becomes the largest number 16 bits hold, and
  // open_channel() can use `channel_max_` as a plain upper bound.
  channel_max_ = static_cast<std::uint16_t>(channel_max <= 0 || channel_max > 65535 ? 65535 : channel_max);
  heartbeat_ = static_cast<std::uint16_t>(std::max(0, amqp_get_heartbeat(state_)));
  // Every method the owner thread waits on (channel open and close, declarations, qos, consume,
  // confirm mode) is answered within the socket time-out or the connection is given up: a broker
  // that hangs never holds this thread, and with it the heartbeats and every other user.
  socket_timeout_ = uri.socket_timeout;
  const timeval rpc_timeout = timeval_of(socket_timeout_);
  amqp_set_rpc_timeout(state_, &rpc_timeout);
  last_received_ = Clock::now();
  amqp_maybe_release_buffers(state_);
  // Comes last, so that others see the connection as up only when the limits and time-outs above
  // are in place.
  publish_connected(true);
  return {};
}

// Ends a live session on purpose. Consumers and waiting publishers get their error before the
// closing exchange, so none of them waits for the broker's answer. After mark_broken() `state_` is
// null and the call stops early, which keeps the original reason.
void Session::shutdown() {
  publish_connected(false);
  if (state_ == nullptr) return;
  Error why("the AMQP connection was closed");
  for (auto& [number, channel] : channels_) {
    if (channel.sink) channel.sink->end(why);
    fail_confirms(channel, why);
  }
  fail_held(why);
  if (!broken_) {
    // Bounded: the broker normally answers at once; a silent one must not hold the owner's drop.
    timeval tv{2, 0};
    amqp_set_rpc_timeout(state_, &tv);
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(state_);
  state_ = nullptr;
  channels_.clear();
  publishing_.reset();
  broken_ = true;
  if (!broken_reason_) broken_reason_ = why.context(fmt::format("AMQP connection to {}", where_));
}

// Records the loss of the connection; the first reason wins and later calls return at once. It
// tells the consumers and waiting publishers, then clears `channels_` and frees `state_`, so a
// caller must not use a Channel reference, an iterator or a decoded method after it.
void Session::mark_broken(Error why) {
  if (broken_) return;
  broken_ = true;
  publish_connected(false);
  broken_reason_ = why;
  for (auto& [number, channel] : channels_) {
    if (channel.sink) channel.sink->end(why);
    fail_confirms(channel, why);
  }
  fail_held(why);
  channels_.clear();
  publishing_.reset();
  if (state_ != nullptr) {
    amqp_destroy_connection(state_);
    state_ = nullptr;
  }
}

// Turns a library status into an error and decides whether the connection survives: a table too
// big just returns its text, while a status outside leaves_connection_usable() breaks the session
// before the error is returned.
Error Session::library_failure(int status) {
  // rabbitmq-c gives up a method the broker did not answer in time and the connection with it.
  Error e = status == AMQP_STATUS_TIMEOUT
                ? Error(fmt::format("no answer from the broker within {}", duration_text(socket_timeout_)))
                : Error(amqp_error_string2(status));
  if (leaves_connection_usable(status)) return e;
  e = std::move(e).context(fmt::format("AMQP connection to {} failed", where_));
  mark_broken(e);
  return e;
}

// Forgets one channel and tells its waiters, leaving the connection up. A number not in
// `channels_` is normal here: open_channel() adds it only after the broker agreed, and
// close_channel() removes it before asking.
void Session::channel_closed_by_broker(std::uint16_t number, Error why) {
  auto it = channels_.find(number);
  if (it == channels_.end()) return;
  fail_confirms(it->second, why);
  if (it->second.sink) it->second.sink->end(std::move(why));
  if (publishing_ && publishing_->number == number) publishing_.reset();
  channels_.erase(it);
}

// Sorts out a failed reply: a closed channel costs only that channel, while a closed connection or
// an unexpected reply costs the session. The broker's text is copied into the error first, because
// the memory behind `decoded` goes with the connection.
Error Session::rpc_failure(std::uint16_t channel, const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return library_failure(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        Error e(fmt::format("the broker closed the channel: {}", to_string(m->reply_text)));
        amqp_channel_close_ok_t ok{};
        int status = amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channel_closed_by_broker(channel, e);
        // Done after the channel's own waiters were told, so they hear why the broker closed it
        // and not merely that a write failed.
        if (status != AMQP_STATUS_OK) library_failure(status);
        return e;
      }
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        Error e = Error(fmt::format("the broker closed the connection: {}", to_string(m->reply_text)))
                      .context(fmt::format("AMQP connection to {}", where_));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        mark_broken(e);
        return e;
      }
      return library_failure(AMQP_STATUS_UNEXPECTED_STATE);
    case AMQP_RESPONSE_NONE:
    case AMQP_RESPONSE_NORMAL:
    default:
      // A normal reply gets here when a caller found its result pointer null; the state of the
      // exchange is then unknown and the connection is given up.
      return library_failure(AMQP_STATUS_UNEXPECTED_STATE);
  }
}

// Lets the library recycle the memory of handled frames. Pointers from a decoded method or reply
// on this channel must not be used afterwards, so callers copy what they need first.
void Session::release(std::uint16_t channel) {
  if (state_ != nullptr) amqp_maybe_release_buffers_on_channel(state_, channel);
}

// Channel numbers are used again, so the generation must match too: an id of number 5, generation
// 8 finds nothing once number 5 was reopened as generation 12.
Session::Channel* Session::find(ChannelId id) {
  auto it = channels_.find(id.number);
  return it == channels_.end() || it->second.generation != id.generation ? nullptr : &it->second;
}

// Checks an id before an operation and tells a dead connection, reported with its first reason,
// from a channel that alone is closed. The pointer holds until something erases the channel or
// breaks the session.
std::expected<Session::Channel*, Error> Session::usable(ChannelId id) {
  if (!alive()) return std::unexpected(broken_reason_ ? *broken_reason_ : Error("the AMQP connection is closed"));
  Channel* c = find(id);
  if (c == nullptr) return std::unexpected(Error("the AMQP channel is closed"));
  return c;
}

// Handles the frames that are there without waiting for more, then checks for silence and for
// publishes that ran out of time. `readable` counts as a sign of life even when the bytes do not
// yet make up a whole frame.
void Session::pump(bool readable) {
  if (!alive()) return;
  auto now = Clock::now();
  if (readable) last_received_ = now;
  for (;;) {
    amqp_frame_t frame{};
    // With a zero time-out the call is a mere look: AMQP_STATUS_TIMEOUT then means that no frame
    // is ready, so it must not reach library_failure(), which would break the session.
    timeval zero{0, 0};
    int status = amqp_simple_wait_frame_noblock(state_, &frame, &zero);
    if (status == AMQP_STATUS_TIMEOUT) break;
    if (status != AMQP_STATUS_OK) {
      library_failure(status);
      return;
    }
    last_received_ = Clock::now();
    dispatch(frame);
    if (!alive()) return;
    release(frame.channel);
  }
  // rabbitmq-c notices a silent broker only inside a blocking wait; we never block in it, so check
  // here: two heartbeat intervals without a byte means the broker or the network is gone.
  if (heartbeat_ > 0 && Clock::now() - last_received_ > std::chrono::seconds(2 * heartbeat_)) {
    mark_broken(Error(fmt::format("no heartbeat from the broker for {} s", 2 * heartbeat_))
                    .context(fmt::format("AMQP connection to {} failed", where_)));
    return;
  }
  expire_held_and_late();
}

// Visits all channels even after one is behind, so a slow reader does not keep other consumers
// from their items.
bool Session::flush_sinks() {
  bool all = true;
  for (auto& [number, channel] : channels_) {
    if (channel.sink && !channel.sink->flush()) all = false;
  }
  return all;
}

// Routes one frame. Methods on channel 0 concern the connection, others their channel. A deliver
// or return method starts a Pending, which the header and body frames after it fill until
// finish_content() takes it. Handlers that may drop the channel return right after, as `channel`
// then refers to nothing.
void Session::dispatch(const amqp_frame_t& frame) {
  if (frame.frame_type == AMQP_FRAME_METHOD) {
    const amqp_method_t& method = frame.payload.method;
    if (frame.channel == 0) {
      if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(method.decoded);
        Error e = Error(fmt::format("the broker closed the connection: {}", to_string(m->reply_text)))
                      .context(fmt::format("AMQP connection to {}", where_));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        mark_broken(std::move(e));
      } else if (method.id == AMQP_CONNECTION_BLOCKED_METHOD) {
        // The broker takes no more publishes (a resource alarm) until it says unblocked: what is
        // published meanwhile is held back here, and waits, within its time-out.
        // Every connection hears it, those that only consume too: a warning only where publishes
        // are held back (this one publishes, or a publish comes while it lasts).
        auto* m = static_cast<amqp_connection_blocked_t*>(method.decoded);
        if (!blocked_) {
          blocked_warned_ = publishing_.has_value() || !held_.empty();
          if (blocked_warned_) {
            LOG_WARN(kLogTarget, "broker blocked publishing: {}", to_string(m->reason), field("broker", where_));
          } else {
            LOG_INFO(kLogTarget, "broker blocked publishing: {}", to_string(m->reason), field("broker", where_));
          }
        }
        blocked_ = to_string(m->reason);
      } else if (method.id == AMQP_CONNECTION_UNBLOCKED_METHOD) {
        if (blocked_) LOG_INFO(kLogTarget, "broker unblocked publishing", field("broker", where_));
        // Held messages are not written here; they go out at the next flush_held(), which tests
        // `blocked_`.
        blocked_.reset();
        blocked_warned_ = false;
      }
      return;
    }
    auto it = channels_.find(frame.channel);
    if (it == channels_.end()) return;  // a frame of a channel we have already closed
    Channel& channel = it->second;
    switch (method.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        auto* d = static_cast<amqp_basic_deliver_t*>(method.decoded);
        Pending pending;
        pending.delivery_tag = d->delivery_tag;
        pending.redelivered = d->redelivered != 0;
        pending.exchange = to_string(d->exchange);
        pending.routing_key = to_string(d->routing_key);
        channel.pending = std::move(pending);
        return;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        // An unroutable message sent back (mandatory flag): its content is read to the end and
        // dropped; on a confirming channel it marks the publish it carries, and the ack that
        // follows settles that one as returned.
        auto* m = static_cast<amqp_basic_return_t*>(method.decoded);
        Pending pending;
        pending.returned = Returned{m->reply_code, to_string(m->reply_text), to_string(m->exchange),
                                    to_string(m->routing_key)};
        pending.digest = kDigestStart;
        channel.pending = std::move(pending);
        return;
      }
      case AMQP_BASIC_ACK_METHOD: {
        auto* m = static_cast<amqp_basic_ack_t*>(method.decoded);
        settle_confirms(channel, m->delivery_tag, m->multiple != 0, true);
        return;
      }
      case AMQP_BASIC_NACK_METHOD: {
        auto* m = static_cast<amqp_basic_nack_t*>(method.decoded);
        settle_confirms(channel, m->delivery_tag, m->multiple != 0, false);
        return;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(method.decoded);
        Error e(fmt::format("the broker closed the channel: {}", to_string(m->reply_text)));
        amqp_channel_close_ok_t ok{};
        int status = amqp_send_method(state_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channel_closed_by_broker(frame.channel, std::move(e));
        if (status != AMQP_STATUS_OK) library_failure(status);
        return;
      }
      case AMQP_BASIC_CANCEL_METHOD: {
        auto* m = static_cast<amqp_basic_cancel_t*>(method.decoded);
        // The broker expects an answer unless it said nowait. The reply borrows the tag from the
        // frame, so it must be sent before the frame is released.
        if (m->nowait == 0) {
          amqp_basic_cancel_ok_t ok{m->consumer_tag};
          if (int status = amqp_send_method(state_, frame.channel, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
              status != AMQP_STATUS_OK) {
            library_failure(status);
            return;
          }
        }
        if (channel.sink) {
          channel.sink->end(Error("the broker cancelled the consumer"));
          // The channel itself stays open: with the sink gone basic_consume() accepts a new
          // consumer, and deliveries still under way are dropped in finish_content().
          channel.sink.reset();
        }
        return;
      }
      case AMQP_CHANNEL_FLOW_METHOD: {
        auto* m = static_cast<amqp_channel_flow_t*>(method.decoded);
        amqp_channel_flow_ok_t ok{m->active};
        if (int status = amqp_send_method(state_, frame.channel, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
            status != AMQP_STATUS_OK) {
          library_failure(status);
        }
        return;
      }
      default:
        // Stray replies of a closed exchange are ignored.
        return;
    }
  }
  auto it = channels_.find(frame.channel);
  if (it == channels_.end() || !it->second.pending) return;
  Channel& channel = it->second;
  Pending& pending = *channel.pending;
  if (frame.frame_type == AMQP_FRAME_HEADER) {
    // `body_size` doubles as the mark that the header was seen: a second header is ignored, and so
    // are body frames before the first.
    if (pending.body_size) return;
    pending.body_size = frame.payload.properties.body_size;
    if (!pending.returned && *pending.body_size > kMaxDeliveryBodyBytes) pending.oversized = *pending.body_size;
    // Memory is reserved only after the limit was checked, so an announced size beyond
    // kMaxDeliveryBodyBytes leads to no allocation.
    if (!pending.returned && !pending.oversized) pending.body.reserve(static_cast<std::size_t>(*pending.body_size));
    // An empty body brings no body frames, so the message is complete with its header.
    if (*pending.body_size == 0) finish_content(frame.channel, channel);
  } else if (frame.frame_type == AMQP_FRAME_BODY) {
    if (!pending.body_size) return;
    const amqp_bytes_t& fragment = frame.payload.body_fragment;
    if (pending.returned) {
      // Only its digest is kept.
      pending.digest = digest_of(pending.digest, fragment.bytes, fragment.len);
      pending.received += fragment.len;
      if (pending.received >= *pending.body_size) finish_content(frame.channel, channel);
    } else if (!pending.oversized) {
      pending.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
      if (pending.body.size() >= *pending.body_size) finish_content(frame.channel, channel);
    } else {
      // Count what an oversized message still owes without keeping it.
      *pending.body_size -= std::min<std::uint64_t>(*pending.body_size, fragment.len);
      if (*pending.body_size == 0) finish_content(frame.channel, channel);
    }
  }
}

// Takes the finished message out of the channel first, so the next one can start. A return then
// goes to match_return(), an oversized delivery is logged and dropped, and any other goes to the
// sink. Without a sink a delivery is dropped unacknowledged.
void Session::finish_content(std::uint16_t number, Channel& channel) {
  Pending pending = std::move(*channel.pending);
  channel.pending.reset();
  if (pending.returned) {
    if (channel.confirming) match_return(channel, *pending.returned, *pending.body_size, pending.digest);
    return;
  }
  if (!channel.sink) return;
  if (pending.oversized) {
    LOG_WARN(kLogTarget, "Dropping a delivery of {} bytes: a message body may have at most {} bytes",
             *pending.oversized, kMaxDeliveryBodyBytes, field("delivery_tag", pending.delivery_tag),
             field("exchange", pending.exchange), field("routing_key", pending.routing_key));
    // Acknowledged although dropped, so that the broker does not deliver it again or count it
    // against the prefetch limit. A consumer with no_ack owes no acknowledgement.
    if (!channel.no_ack) {
      if (int status = amqp_basic_ack(state_, number, pending.delivery_tag, 0); status != AMQP_STATUS_OK) {
        library_failure(status);
      }
    }
    return;
  }
  channel.sink->push({}, AmqpDelivery(std::move(pending.body), pending.delivery_tag, pending.redelivered,
                                      std::move(pending.exchange), std::move(pending.routing_key),
                                      channel.sink->acker));
}

// Finds a free number, opens it at the broker and records it only on success. The fresh generation
// in the id makes ids of earlier users of that number invalid.
std::expected<ChannelId, Error> Session::open_channel() {
  if (!alive()) return std::unexpected(broken_reason_ ? *broken_reason_ : Error("the AMQP connection is closed"));
  std::uint16_t number = 0;
  // Looks at each number at most once: with `channel_max_` 3 and `next_channel_` 2 the candidates
  // are 2, 3, 1. The wrap to 1 avoids 0, which is the connection's own channel and serves below as
  // the sign that none was free.
  for (std::uint32_t tries = 0; tries < channel_max_; ++tries) {
    std::uint16_t candidate = next_channel_;
    // Numbers are handed out in rotation so that frames still in flight for a channel just closed
    // cannot be taken for a new channel's.
    next_channel_ = candidate >= channel_max_ ? 1 : static_cast<std::uint16_t>(candidate + 1);
    if (!channels_.contains(candidate)) {
      number = candidate;
      break;
    }
  }
  if (number == 0) return std::unexpected(Error("no free AMQP channel on the connection"));
  amqp_channel_open(state_, number);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return std::unexpected(rpc_failure(number, reply));
  release(number);
  last_received_ = Clock::now();
  ChannelId id{number, next_generation_++};
  Channel fresh;
  fresh.generation = id.generation;
  channels_[number] = std::move(fresh);
  return id;
}

// Ignores an id that is already closed. The sink ends without an error, as the close was asked
// for, while open confirms fail. The entry goes before the exchange with the broker, so frames for
// this number read later find no channel; `c` is dangling from then on.
void Session::close_channel(ChannelId id) {
  if (!alive()) return;
  Channel* c = find(id);
  if (c == nullptr) return;
  if (c->sink) c->sink->end(std::nullopt);
  fail_confirms(*c, Error("the AMQP channel was closed"));
  if (publishing_ && publishing_->number == id.number) publishing_.reset();
  channels_.erase(id.number);
  amqp_rpc_reply_t reply = amqp_channel_close(state_, id.number, AMQP_REPLY_SUCCESS);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    // The broker may have closed it at the same moment; rpc_failure answers that.
    rpc_failure(id.number, reply);
    return;
  }
  release(id.number);
}

// `c` only tests the id. If the broker refuses and closes the channel, rpc_failure() has forgotten
// it, so the same id fails in later calls and the caller needs a new channel. The other calls that
// wait for a reply behave alike.
std::expected<void, Error> Session::exchange_declare(ChannelId id, const std::string& exchange,
                                                     const std::string& type, AmqpExchangeOptions o,
                                                     const AmqpFieldTable& arguments) {
  auto c = usable(id);
  if (!c) return std::unexpected(c.error());
  TableView args(arguments);
  amqp_exchange_declare(state_, id.number, bytes_of(exchange), bytes_of(type), o.passive, o.durable, o.auto_delete,
                        o.internal, args.table());
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return std::unexpected(rpc_failure(id.number, reply));
  release(id.number);
  return {};
}

// Returns the name the broker reports, which matters when `queue` is empty and the broker picks
// one.
std::expected<AmqpQueueInfo, Error> Session::queue_declare(ChannelId id, const std::string& queue,
                                                           AmqpQueueOptions o, const AmqpFieldTable& arguments) {
  auto c = usable(id);
  if (!c) return std::unexpected(c.error());
  TableView args(arguments);
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(state_, id.number, bytes_of(queue), o.passive, o.durable,
                                                   o.exclusive, o.auto_delete, args.table());
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (ok == nullptr || reply.reply_type != AMQP_RESPONSE_NORMAL) {
    return std::unexpected(rpc_failure(id.number, reply));
  }
  AmqpQueueInfo info{to_string(ok->queue), ok->message_count, ok->consumer_count};
  release(id.number);
  return info;
}

std::expected<void, Error> Session::queue_bind(ChannelId id, const std::string& queue, const std::string& exchange,
                                               const std::string& routing_key, const AmqpFieldTable& arguments) {
  auto c = usable(id);
  if (!c) return std::unexpected(c.error());
  TableView args(arguments);
  amqp_queue_bind(state_, id.number, bytes_of(queue), bytes_of(exchange), bytes_of(routing_key), args.table());
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return std::unexpected(rpc_failure(id.number, reply));
  release(id.number);
  return {};
}

std::expected<void, Error> Session::basic_qos(ChannelId id, std::uint16_t prefetch_count, bool global) {
  auto c = usable(id);
  if (!c) return std::unexpected(c.error());
  // The 0 is the prefetch size: no limit in bytes, only in messages.
  amqp_basic_qos(state_, id.number, 0, prefetch_count, global ? 1 : 0);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return std::unexpected(rpc_failure(id.number, reply));
  release(id.number);
  return {};
}

// Starts a consumer and returns the tag the broker reports. On failure `sink` is neither attached
// nor ended here, so the caller has to act on the error.
std::expected<std::string, Error> Session::basic_consume(ChannelId id, const std::string& queue,
                                                         const std::string& consumer_tag, AmqpConsumeOptions o,
                                                         const AmqpFieldTable& arguments,
                                                         std::shared_ptr<DeliverySink> sink) {
  auto c = usable(id);
  if (!c) return std::unexpected(c.error());
  if ((*c)->sink) return std::unexpected(Error("the AMQP channel already has a consumer"));
  TableView args(arguments);
  amqp_basic_consume_ok_t* ok = amqp_basic_consume(state_, id.number, bytes_of(queue), bytes_of(consumer_tag),
                                                   o.no_local, o.no_ack, o.exclusive, args.table());
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (ok == nullptr || reply.reply_type != AMQP_RESPONSE_NORMAL) {
    return std::unexpected(rpc_failure(id.number, reply));
  }
  std::string tag = to_string(ok->consumer_tag);
  release(id.number);
  // Attached before the owner reads another frame, so the first delivery already finds it.
  (*c)->sink = std::move(sink);
  (*c)->no_ack = o.no_ack;
  return tag;
}

// Publishes without tracking: success means the library wrote the message, not that the broker
// took it. A refusal shows up later as a closed channel.
std::expected<void, Error> Session::basic_publish(ChannelId id, const std::string& exchange,
                                                  const std::string& routing_key, AmqpPublishOptions o,
                                                  const AmqpProperties& properties, const std::string& body) {
  auto c = usable(id);
  if (!c) return std::unexpected(c.error());
  PropertiesView props(properties);
  int status = amqp_basic_publish(state_, id.number, bytes_of(exchange), bytes_of(routing_key), o.mandatory,
                                  o.immediate, props.get(), bytes_of(body));
  if (status != AMQP_STATUS_OK) return std::unexpected(library_failure(status));
  return {};
}

// Returns the one channel that confirmed publishes share, opening it at first use and again after
// it was closed.
std::expected<Session::Channel*, Error> Session::publishing_channel() {
  if (publishing_) {
    if (Channel* c = find(*publishing_)) return c;
    publishing_.reset();
  }
  auto id = open_channel();
  if (!id) return std::unexpected(id.error());
  amqp_confirm_select(state_, id->number);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return std::unexpected(rpc_failure(id->number, reply));
  release(id->number);
  Channel* c = find(*id);
  if (c == nullptr) return std::unexpected(Error("the AMQP channel is closed"));
  c->confirming = true;
  publishing_ = *id;
  return c;
}

// Writes the message now or holds it for flush_held(). An empty result means that the verdict
// comes through `sink`; with an error `sink` was not settled, and the returned error is the
// verdict.
std::expected<void, Error> Session::publish_confirmed(const std::string& exchange, const std::string& routing_key,
                                                      AmqpPublishOptions o, const AmqpProperties& properties,
                                                      const std::string& body, std::chrono::milliseconds timeout,
                                                      std::shared_ptr<ConfirmSink> sink) {
  if (!alive()) return std::unexpected(broken_reason_ ? *broken_reason_ : Error("the AMQP connection is closed"));
  const auto now = Clock::now();
  // The deadline runs from now, so time spent in `held_` counts towards `timeout`.
  Held message{exchange, routing_key, o, properties, body, std::move(sink), now, now + timeout, timeout};
  // Behind what is held already, so that messages go out in the order they were published.
  if (blocked_ || !held_.empty() || !socket_writable()) {
    if (blocked_ && !blocked_warned_) {
      blocked_warned_ = true;
      LOG_WARN(kLogTarget, "broker blocked publishing: {}", *blocked_, field("broker", where_));
    }
    held_.push_back(std::move(message));
    return {};
  }
  return write_confirmed(message);
}

// Sends a message and files it under the number by which the broker will confirm it. On success
// the sink and the names have been moved out of `message`, so it is spent.
std::expected<void, Error> Session::write_confirmed(Held& message) {
  auto c = publishing_channel();
  if (!c) return std::unexpected(c.error());
  const ChannelId id = *publishing_;
  PropertiesView props(message.properties);
  int status = amqp_basic_publish(state_, id.number, bytes_of(message.exchange), bytes_of(message.routing_key),
                                  message.options.mandatory, message.options.immediate, props.get(),
                                  bytes_of(message.body));
  if (status != AMQP_STATUS_OK) return std::unexpected(library_failure(status));
  Channel* channel = find(id);
  if (channel == nullptr) return std::unexpected(Error("the AMQP channel is closed"));
  const std::uint64_t digest = digest_of(kDigestStart, message.body.data(), message.body.size());
  // The broker counts publishes on a confirming channel by itself, so the number advances once per
  // successful write, in the same order. A publish on this channel that bypassed this method would
  // shift later verdicts to the wrong messages. Of the body only size and digest are kept, for
  // match_return().
  channel->confirms.emplace(channel->next_publish_seq++,
                            PendingConfirm{std::move(message.sink), message.since, message.deadline, message.timeout,
                                           std::move(message.exchange), std::move(message.routing_key),
                                           message.body.size(), digest, std::nullopt});
  return {};
}

// Looks without waiting, so that a full socket buffer leads to holding messages back rather than
// to a write that stalls the owner thread. Error and hang-up count as writable, since the write
// then reports the failure.
bool Session::socket_writable() const {
  pollfd p{socket_fd(), POLLOUT, 0};
  if (p.fd < 0) return true;  // the write fails at once and says why
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

// Sends held messages oldest first until the broker blocks, the socket fills or the connection
// ends. The conditions are tested anew for each message, as a write can change them.
void Session::flush_held() {
  while (alive() && !blocked_ && !held_.empty() && socket_writable()) {
    Held message = std::move(held_.front());
    // Popped before the write, because a failure may run fail_held(), which settles what is still
    // queued; left in place, this message would be settled there and again below.
    held_.pop_front();
    auto sink = message.sink;
    if (auto written = write_confirmed(message); !written) sink->settle(std::unexpected(std::move(written.error())));
  }
}

void Session::fail_held(const Error& why) {
  for (auto& message : held_) message.sink->settle(std::unexpected(why));
  held_.clear();
}

// Gives up messages past their deadline, held or unconfirmed, and warns once when the oldest one
// still waiting has waited for the whole socket time-out.
void Session::expire_held_and_late() {
  const auto now = Clock::now();
  // Never written, so giving up cannot leave a copy behind at the broker.
  for (auto it = held_.begin(); it != held_.end();) {
    // Time-outs differ between messages, so one further back can expire first: a message of 60 s
    // may stand before one of 5 s. The loop therefore goes on past those not yet due.
    if (it->deadline > now) {
      ++it;
      continue;
    }
    const std::string why = blocked_ ? fmt::format("the broker blocked publishing: {}", *blocked_)
                                     : std::string("the connection to the broker took no data");
    it->sink->settle(std::unexpected(Error(fmt::format("not sent within {}: {}", duration_text(it->timeout), why))));
    it = held_.erase(it);
  }
  Channel* channel = publishing_ ? find(*publishing_) : nullptr;
  std::optional<Clock::time_point> oldest;
  if (!held_.empty()) oldest = held_.front().since;
  if (channel != nullptr) {
    // Given up by the publisher, not by the channel: a verdict that comes later finds nobody
    // waiting and the channel serves on. The entry stays until then, so that the verdict (and a
    // return before it) is known for this message's and not taken for another's.
    for (auto& [seq, pending] : channel->confirms) {
      if (pending.given_up()) continue;
      if (pending.deadline > now) {
        if (!oldest || pending.since < *oldest) oldest = pending.since;
        continue;
      }
      pending.sink->settle(std::unexpected(
          Error(fmt::format("no confirmation from the broker within {}", duration_text(pending.timeout)))));
      pending.sink.reset();
    }
  }
  if (!oldest) {
    // Nothing waits any more, so the next stall is reported again.
    late_reported_ = false;
    return;
  }
  // While the broker blocks publishing it has said why, and that was logged.
  if (late_reported_ || blocked_ || now - *oldest < socket_timeout_) return;
  late_reported_ = true;
  std::size_t waiting = held_.size();
  if (channel != nullptr) {
    // Entries given up are still in the map, so its size would overstate how many publishers wait.
    waiting += static_cast<std::size_t>(std::count_if(channel->confirms.begin(), channel->confirms.end(),
                                                      [](const auto& entry) { return !entry.second.given_up(); }));
  }
  LOG_WARN(kLogTarget,
           "No verdict from the broker for {} on {} published messages, waiting for it on the same channel while the "
           "connection lives",
           duration_text(socket_timeout_), waiting,
           field("broker", where_));
}

// Applies a verdict to one message or, with `multiple`, to those up to `tag`. With 3, 4, 5 and 7
// waiting, a multiple ack of 5 settles 3, 4 and 5, as `end` points at 7. A single verdict on an
// unknown tag is ignored.
void Session::settle_confirms(Channel& channel, std::uint64_t tag, bool multiple, bool acked) {
  if (!channel.confirming) return;
  const auto end = channel.confirms.upper_bound(tag);
  auto it = multiple ? channel.confirms.begin() : channel.confirms.find(tag);
  if (it == channel.confirms.end()) return;
  while (it != end) {
    PendingConfirm pending = std::move(it->second);
    it = channel.confirms.erase(it);
    // A message given up has told its publisher already; its verdict only ends its entry.
    if (!pending.given_up()) {
      // A return outranks the ack: the broker acks an unroutable message too, and the publisher
      // must learn that it reached no queue.
      if (pending.returned) {
        pending.sink->settle(std::unexpected(std::move(*pending.returned)));
      } else if (acked) {
        pending.sink->settle({});
      } else {
        pending.sink->settle(std::unexpected(Error("the broker refused the message (basic.nack)")));
      }
    }
    if (!multiple) break;
  }
}

// Marks the first publish with the same route, size and digest; the error is delivered by the
// verdict that follows. Entries already marked are passed over, so two returns of identical
// messages mark two entries. If nothing fits, the return is dropped.
void Session::match_return(Channel& channel, const Returned& r, std::uint64_t size, std::uint64_t digest) {
  // The broker sends a return before the ack of the same message, and that ack may come after the
  // acks of earlier messages, or cover them and messages given up: only the content tells.
  for (auto& [seq, pending] : channel.confirms) {
    if (pending.returned || pending.body_size != size || pending.body_digest != digest ||
        pending.exchange != r.exchange || pending.routing_key != r.routing_key) {
      continue;
    }
    pending.returned = Error::typed(
        AmqpReturned{r.reply_code, r.reply_text},
        fmt::format("the broker returned the message as unroutable: {} {} (exchange '{}', routing key '{}')",
                    r.reply_code, r.reply_text, r.exchange, r.routing_key));
    return;
  }
}

// Tells the publishers still waiting and drops the entries, those given up included, since no
// verdict on this channel will be matched any more.
void Session::fail_confirms(Channel& channel, const Error& why) {
  for (auto& [seq, pending] : channel.confirms) {
    if (!pending.given_up()) pending.sink->settle(std::unexpected(why));
  }
  channel.confirms.clear();
}

// The broker sends no reply to an ack, so success only means it was written. A tag the broker
// refuses comes back later as a closed channel, which pump() reads.
std::expected<void, Error> Session::basic_ack(ChannelId id, std::uint64_t delivery_tag, bool multiple) {
  auto c = usable(id);
  if (!c) return std::unexpected(c.error());
  int status = amqp_basic_ack(state_, id.number, delivery_tag, multiple ? 1 : 0);
  if (status != AMQP_STATUS_OK) return std::unexpected(library_failure(status));
  return {};
}

std::expected<void, Error> Session::basic_nack(ChannelId id, std::uint64_t delivery_tag, bool multiple,
                                               bool requeue) {
  auto c = usable(id);
  if (!c) return std::unexpected(c.error());
  int status = amqp_basic_nack(state_, id.number, delivery_tag, multiple ? 1 : 0, requeue ? 1 : 0);
  if (status != AMQP_STATUS_OK) return std::unexpected(library_failure(status));
  return {};
}

}  // namespace platform::amqp::detail
