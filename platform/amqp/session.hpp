#pragma once

// The owner-thread side of one broker connection: every rabbitmq-c call on a connection is made
// here, by the one thread that owns it. Nothing in this header may be touched from another thread
// except through `AmqpCore` (see core.hpp).

#include "platform/amqp/delivery.hpp"
#include "platform/amqp/types.hpp"
#include "platform/amqp/uri.hpp"
#include "platform/error.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform::amqp::detail {

struct ChannelId {
  std::uint16_t number = 0;
  std::uint64_t generation = 0;  // tells a reused channel number from the channel it replaced
};

using StreamItem = std::expected<AmqpDelivery, Error>;
// Channel payloads must be default-constructible; the optional is always engaged.
using StreamChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<StreamItem>)>;

// Where one consumer's deliveries go. The stream owns the receiving end; the owner thread pushes.
struct DeliverySink {
  DeliverySink(const boost::asio::any_io_executor& ex, std::size_t capacity, std::shared_ptr<AmqpAcknowledger> a)
      : channel(ex, capacity), acker(std::move(a)) {}

  StreamChannel channel;
  std::shared_ptr<AmqpAcknowledger> acker;

  // Owner thread only. The broker's prefetch bounds what waits here; the owner thread never blocks
  // on a full channel (it must keep serving heartbeats), so overflow waits in this queue instead.
  std::deque<std::pair<boost::system::error_code, std::optional<StreamItem>>> overflow;
  bool ended = false;

  void push(boost::system::error_code ec, StreamItem item);
  // Moves what it can from the overflow queue into the channel; true when the queue is empty.
  bool flush();
  // The error item (when given) and then the end of the stream.
  void end(std::optional<Error> error);
};

// Where the broker's verdict on one confirmed publish goes; the publishing coroutine waits on the
// receiving end. Settled once, by the owner thread (the buffer holds that one verdict, so the owner
// never waits).
struct ConfirmSink {
  using Verdict = std::expected<void, Error>;
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Verdict>)>;

  explicit ConfirmSink(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}

  Channel channel;
  void settle(Verdict verdict) { channel.try_send(boost::system::error_code(), std::optional<Verdict>(std::move(verdict))); }
};

// The largest message body a consumer is handed, far above any real message. A delivery above it
// is acknowledged as unusable and dropped (with a WARN line naming its size) before anything is
// allocated for it; with a consumer that does not acknowledge it is only dropped.
inline constexpr std::uint64_t kMaxDeliveryBodyBytes = std::uint64_t{1} << 20;

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Where the session publishes whether it is connected, for readers on other threads.
  void set_connected_flag(std::atomic<bool>* flag) { connected_flag_ = flag; }

  [[nodiscard]] bool alive() const { return state_ != nullptr && !broken_; }
  [[nodiscard]] int socket_fd() const;
  // Whether the library holds input already read from the socket (frames or bytes read ahead by a
  // blocking call), which the socket's readiness no longer shows.
  [[nodiscard]] bool holds_unread_input() const;
  // How long the owner thread may sleep before the next call of `pump`.
  [[nodiscard]] std::chrono::milliseconds idle_wait() const;
  // When a publish runs out of time or its late verdict is to be said, if before that: `pump` is
  // called then too, so that neither comes late.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> next_due() const;
  [[nodiscard]] const std::string& where() const { return where_; }

  std::expected<void, Error> connect(const AmqpUri& uri);
  // Graceful close when still healthy, then releases everything; ends every stream.
  void shutdown();

  // Reads and dispatches every frame that is available without waiting, sends a heartbeat when one
  // is due and notices a broker that has gone silent. `readable` says the socket had data.
  void pump(bool readable);
  // Retries sinks whose channel was full; true when none is waiting.
  bool flush_sinks();
  // Whether published messages wait to be written (the broker takes publishes and the socket had
  // no room): the owner thread then also waits for the socket to take data.
  [[nodiscard]] bool wants_to_write() const { return alive() && !blocked_ && !held_.empty(); }
  // Writes the messages held back, as far as the socket takes them without waiting.
  void flush_held();
  // Fails the connection for a fault of the owner thread itself (an exception out of a call or a
  // frame): every stream ends with `why`, and the connection's users reconnect.
  void fail(Error why) { mark_broken(std::move(why)); }

  std::expected<ChannelId, Error> open_channel();
  void close_channel(ChannelId id);
  std::expected<void, Error> exchange_declare(ChannelId id, const std::string& exchange, const std::string& type,
                                              AmqpExchangeOptions options, const AmqpFieldTable& arguments);
  std::expected<AmqpQueueInfo, Error> queue_declare(ChannelId id, const std::string& queue, AmqpQueueOptions options,
                                                    const AmqpFieldTable& arguments);
  std::expected<void, Error> queue_bind(ChannelId id, const std::string& queue, const std::string& exchange,
                                        const std::string& routing_key, const AmqpFieldTable& arguments);
  std::expected<void, Error> basic_qos(ChannelId id, std::uint16_t prefetch_count, bool global);
  std::expected<std::string, Error> basic_consume(ChannelId id, const std::string& queue,
                                                  const std::string& consumer_tag, AmqpConsumeOptions options,
                                                  const AmqpFieldTable& arguments,
                                                  std::shared_ptr<DeliverySink> sink);
  std::expected<void, Error> basic_publish(ChannelId id, const std::string& exchange, const std::string& routing_key,
                                           AmqpPublishOptions options, const AmqpProperties& properties,
                                           const std::string& body);
  // Publishes on the connection's publishing channel, which is opened in confirm mode on first use
  // and again after the broker closed it, and kept open in between. The immediate result says whether the
  // message could be taken; the broker's verdict goes to `sink` later: its ack, a nack, a return as
  // unroutable (an error carrying AmqpReturned), no verdict within `timeout`, or the loss of the
  // channel or the connection. A late verdict is waited for on the same channel (said at WARN once
  // the socket time-out has passed): publishing the message again on another channel of a live
  // connection would deliver it twice. While the broker blocks publishing (connection.blocked), or
  // while the socket has no room, the message is held back unwritten; held past `timeout`, it fails
  // without ever having been sent. A nack settles only the messages it names: the others on the
  // channel were taken or still wait, and failing them would send them twice.
  std::expected<void, Error> publish_confirmed(const std::string& exchange, const std::string& routing_key,
                                               AmqpPublishOptions options, const AmqpProperties& properties,
                                               const std::string& body, std::chrono::milliseconds timeout,
                                               std::shared_ptr<ConfirmSink> sink);
  std::expected<void, Error> basic_ack(ChannelId id, std::uint64_t delivery_tag, bool multiple);
  std::expected<void, Error> basic_nack(ChannelId id, std::uint64_t delivery_tag, bool multiple, bool requeue);

 private:
  // A basic.return: the broker's reason and the route of the message it sends back.
  struct Returned {
    std::uint16_t reply_code = 0;
    std::string reply_text;
    std::string exchange;
    std::string routing_key;
  };
  struct Pending {
    // basic.return: read to the end without being kept (only its digest), then matched to the
    // confirmed publish it carries.
    std::optional<Returned> returned;
    std::uint64_t digest = 0;
    std::uint64_t received = 0;  // of a return's body
    std::uint64_t delivery_tag = 0;
    bool redelivered = false;
    std::string exchange;
    std::string routing_key;
    std::optional<std::uint64_t> body_size;  // known once the content header arrived
    std::string body;
    // Above kMaxDeliveryBodyBytes: counted to its end without being kept, then acknowledged.
    std::optional<std::uint64_t> oversized;
  };
  struct PendingConfirm {
    std::shared_ptr<ConfirmSink> sink;
    std::chrono::steady_clock::time_point since;  // when its publish was asked for
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds timeout{0};
    std::string exchange;
    std::string routing_key;
    // What a basic.return, which names no delivery tag, is matched by: its route and its content.
    std::uint64_t body_size = 0;
    std::uint64_t body_digest = 0;
    std::optional<Error> returned;  // the broker sent it back as unroutable
    // Given up by its publisher before its verdict came: kept without a sink until the broker
    // settles it, so that a return or an acknowledgement of it is not taken for another message's.
    bool given_up() const { return sink == nullptr; }
  };
  // A publish not written yet: the broker blocks publishing, or the socket had no room.
  struct Held {
    std::string exchange;
    std::string routing_key;
    AmqpPublishOptions options;
    AmqpProperties properties;
    std::string body;
    std::shared_ptr<ConfirmSink> sink;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds timeout{0};
  };
  struct Channel {
    std::uint64_t generation = 0;
    std::shared_ptr<DeliverySink> sink;
    std::optional<Pending> pending;
    // The publishing channel's confirms, by publish sequence number.
    bool confirming = false;
    std::uint64_t next_publish_seq = 1;
    std::map<std::uint64_t, PendingConfirm> confirms;
    bool no_ack = false;  // the consumer on this channel does not acknowledge
  };

  Channel* find(ChannelId id);
  std::expected<Channel*, Error> usable(ChannelId id);
  // Turns a failed RPC into an error, answering a broker's close and marking what it closed.
  Error rpc_failure(std::uint16_t channel, const amqp_rpc_reply_t& reply);
  Error library_failure(int status);
  void mark_broken(Error why);
  void channel_closed_by_broker(std::uint16_t channel, Error why);
  void release(std::uint16_t channel);
  void dispatch(const amqp_frame_t& frame);
  void finish_content(std::uint16_t number, Channel& channel);
  std::expected<Channel*, Error> publishing_channel();
  // Writes one confirmed publish now (the socket has room) and registers its confirmation.
  std::expected<void, Error> write_confirmed(Held& message);
  // Whether a write would find room in the socket (or fail at once), without waiting.
  [[nodiscard]] bool socket_writable() const;
  void fail_held(const Error& why);
  // Gives up what waited past its time-out, and says once when verdicts are late.
  void expire_held_and_late();
  void settle_confirms(Channel& channel, std::uint64_t tag, bool multiple, bool acked);
  // Marks the confirmed publish a return carries (the oldest not settled with that route and
  // content, given up or not) as returned; its acknowledgement, which follows, settles it so.
  void match_return(Channel& channel, const Returned& returned, std::uint64_t size, std::uint64_t digest);
  void fail_confirms(Channel& channel, const Error& why);

  void publish_connected(bool connected) {
    if (connected_flag_ != nullptr) connected_flag_->store(connected, std::memory_order_release);
  }

  amqp_connection_state_t state_ = nullptr;
  std::atomic<bool>* connected_flag_ = nullptr;
  bool broken_ = false;
  std::optional<Error> broken_reason_;
  std::string where_;  // the broker's redacted address, for error texts
  std::uint16_t heartbeat_ = 0;
  std::chrono::milliseconds socket_timeout_{10000};
  // The broker's reason while it blocks publishing on this connection.
  std::optional<std::string> blocked_;
  // The block has been said at WARN: the connection publishes (a publishing channel is open) or a
  // publish was held back by it. A connection that only consumes says it at INFO.
  bool blocked_warned_ = false;
  std::deque<Held> held_;
  bool late_reported_ = false;  // the current late wait has been said
  std::uint16_t channel_max_ = 0;
  std::uint16_t next_channel_ = 1;
  std::uint64_t next_generation_ = 1;
  std::chrono::steady_clock::time_point last_received_{};
  std::unordered_map<std::uint16_t, Channel> channels_;
  std::optional<ChannelId> publishing_;
};

}  // namespace platform::amqp::detail
