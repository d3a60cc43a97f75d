/*
 * Lets coroutines use an AMQP connection that a single owner thread drives. An operation such as
 * queue_declare packs its arguments into a lambda over Session; call() submits it to the shared
 * Core and posts the result back to the caller's executor. Deliveries and publish confirmations
 * come back another way: through a sink whose channel next() or wait() receives from. A connection
 * is opened first, channels come from it, and consume() turns a channel into a stream that owns
 * it.
 */
#include "platform/amqp/client.hpp"

#include "platform/amqp/core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::amqp {

namespace asio = boost::asio;
using detail::ChannelId;
using detail::Core;
using detail::DeliverySink;
using detail::Session;

namespace {

// Callers name the operation before awaiting: g++ 12 copies an aggregate or lambda temporary that
// is an argument in a co_await expression bit by bit, corrupting what it owns.
//
// Runs `f(Session&)` on the connection's owner thread and resumes the caller, on its own executor,
// with the result. `R` is always an expected<>, so a closed connection is an ordinary error.
template <class R, class F>
asio::awaitable<R> call(const std::shared_ptr<Core>& core, F f) {
  // Not a coroutine itself, so that nothing here is a temporary inside a co_await expression.
  auto initiation = [core](auto handler, F fn) {
    // Counts as outstanding work on the caller's executor while the request is with the owner
    // thread; without it an io_context with nothing else to do could stop running before the
    // result arrives.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    // Once the owner thread has finished, Core runs the task at once on the submitting thread with
    // a closed session, so the handler is still answered.
    core->submit([fn = std::move(fn), handler = std::move(handler), work = std::move(work)](Session& s) mutable {
      // A call that throws fails the connection and still answers its caller.
      R result = [&]() -> R {
        try {
          return fn(s);
        } catch (const std::exception& e) {
          // The error goes to fail() first and is moved into the result only afterwards.
          Error why = Error(e.what()).context(fmt::format("AMQP connection to {} failed on its own thread", s.where()));
          s.fail(why);
          return std::unexpected(std::move(why));
        }
      }();
      auto ex = work.get_executor();
      // Posted rather than called, so the coroutine does not resume on the owner thread and hold
      // up its other requests.
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      // Released only after the post, when the queued handler itself keeps the executor busy.
      work.reset();
    });
  };
  // The signature carries R alone, with no leading error code or exception pointer, so
  // use_awaitable hands the expected back as a value and does not throw its error.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(std::move(initiation), asio::use_awaitable,
                                                                      std::move(f));
}

// The answer for a channel whose core_ is empty, whether it was moved from or closed.
Error moved_from() { return Error("the AMQP channel is closed"); }

// Settles deliveries for one channel. It holds the Core and the channel's identity, not the
// AmqpChannel, so it can outlive that object, and dropping it does not close the channel.
class ChannelAcknowledger final : public AmqpAcknowledger {
 public:
  ChannelAcknowledger(std::shared_ptr<Core> core, ChannelId id) : core_(std::move(core)), id_(id) {}

  asio::awaitable<std::expected<void, Error>> ack(std::uint64_t delivery_tag, bool multiple) override {
    // Copies id_ instead of capturing this, because the lambda runs on the owner thread.
    auto op = [id = id_, delivery_tag, multiple](Session& s) { return s.basic_ack(id, delivery_tag, multiple); };
    co_return co_await call<std::expected<void, Error>>(core_, std::move(op));
  }

  asio::awaitable<std::expected<void, Error>> nack(std::uint64_t delivery_tag, bool multiple,
                                                   bool requeue) override {
    auto op = [id = id_, delivery_tag, multiple, requeue](Session& s) {
          return s.basic_nack(id, delivery_tag, multiple, requeue);
        };
    co_return co_await call<std::expected<void, Error>>(core_, std::move(op));
  }

 private:
  std::shared_ptr<Core> core_;
  ChannelId id_;
};

}  // namespace

// The empty core_ left in other makes its destructor close nothing and its operations return an
// error.
AmqpChannel::AmqpChannel(AmqpChannel&& other) noexcept
    : core_(std::move(other.core_)), number_(other.number_), generation_(other.generation_) {
  other.core_.reset();
}

AmqpChannel& AmqpChannel::operator=(AmqpChannel&& other) noexcept {
  if (this != &other) {
    // The channel held so far is closed before core_ is overwritten, since afterwards nothing
    // would be left to close it with. The self-assignment test keeps a channel from closing itself
    // here.
    close();
    core_ = std::move(other.core_);
    other.core_.reset();
    number_ = other.number_;
    generation_ = other.generation_;
  }
  return *this;
}

AmqpChannel::~AmqpChannel() { close(); }

// Empties core_ before submitting, so a second close, or the destructor after a close, does
// nothing. Core runs its tasks in order, so operations submitted earlier reach the session before
// the close.
void AmqpChannel::close() {
  if (!core_) return;
  auto core = std::move(core_);
  core_.reset();
  core->submit([id = ChannelId{number_, generation_}](Session& s) { s.close_channel(id); });
}

// This and the operations below take their arguments by value and move them into the request, so
// the owner thread reads nothing that belongs to the caller. The body starts only when awaited, so
// the channel object must still exist then.
asio::awaitable<std::expected<void, Error>> AmqpChannel::exchange_declare(std::string exchange, std::string type,
                                                                          AmqpExchangeOptions options,
                                                                          AmqpFieldTable arguments) {
  if (!core_) co_return std::unexpected(moved_from());
  auto op = [id = ChannelId{number_, generation_}, exchange = std::move(exchange), type = std::move(type), options,
              arguments = std::move(arguments)](Session& s) {
        return s.exchange_declare(id, exchange, type, options, arguments);
      };
  co_return co_await call<std::expected<void, Error>>(core_, std::move(op));
}

asio::awaitable<std::expected<AmqpQueueInfo, Error>> AmqpChannel::queue_declare(std::string queue,
                                                                                AmqpQueueOptions options,
                                                                                AmqpFieldTable arguments) {
  if (!core_) co_return std::unexpected(moved_from());
  auto op = [id = ChannelId{number_, generation_}, queue = std::move(queue), options,
              arguments = std::move(arguments)](Session& s) { return s.queue_declare(id, queue, options, arguments); };
  // The result type named here must accept what op returns, because call() returns fn(s) as that
  // type.
  co_return co_await call<std::expected<AmqpQueueInfo, Error>>(core_, std::move(op));
}

asio::awaitable<std::expected<void, Error>> AmqpChannel::queue_bind(std::string queue, std::string exchange,
                                                                    std::string routing_key,
                                                                    AmqpFieldTable arguments) {
  if (!core_) co_return std::unexpected(moved_from());
  auto op = [id = ChannelId{number_, generation_}, queue = std::move(queue), exchange = std::move(exchange),
              routing_key = std::move(routing_key), arguments = std::move(arguments)](Session& s) {
        return s.queue_bind(id, queue, exchange, routing_key, arguments);
      };
  co_return co_await call<std::expected<void, Error>>(core_, std::move(op));
}

// Has to be called before consume(), which moves the channel into the stream and leaves the caller
// no access to it.
asio::awaitable<std::expected<void, Error>> AmqpChannel::basic_qos(std::uint16_t prefetch_count, bool global) {
  if (!core_) co_return std::unexpected(moved_from());
  auto op = [id = ChannelId{number_, generation_}, prefetch_count, global](Session& s) {
        return s.basic_qos(id, prefetch_count, global);
      };
  co_return co_await call<std::expected<void, Error>>(core_, std::move(op));
}

asio::awaitable<std::expected<void, Error>> AmqpChannel::basic_publish(std::string exchange, std::string routing_key,
                                                                       AmqpPublishOptions options,
                                                                       AmqpProperties properties, std::string body) {
  if (!core_) co_return std::unexpected(moved_from());
  auto op = [id = ChannelId{number_, generation_}, exchange = std::move(exchange),
              routing_key = std::move(routing_key), options, properties = std::move(properties),
              body = std::move(body)](Session& s) {
        return s.basic_publish(id, exchange, routing_key, options, properties, body);
      };
  co_return co_await call<std::expected<void, Error>>(core_, std::move(op));
}

// Takes the channel by value, so an early return destroys it and thereby closes it; only success
// passes it on to the stream. A buffer_hint of 0 counts as 1 and gives room for 3 items, a hint of
// 10 room for 12.
asio::awaitable<std::expected<AmqpDeliveryStream, Error>> AmqpChannel::consume(
    AmqpChannel channel, std::string queue, std::string consumer_tag, AmqpConsumeOptions options,
    AmqpFieldTable arguments, std::size_t buffer_hint) {
  if (!channel.core_) co_return std::unexpected(moved_from());
  // The sink is tied to the caller's executor.
  auto ex = co_await asio::this_coro::executor;
  ChannelId id{channel.number_, channel.generation_};
  auto acknowledger = std::make_shared<ChannelAcknowledger>(channel.core_, id);
  // Room for what the prefetch lets the broker send, plus a closing error and the end.
  auto sink = std::make_shared<DeliverySink>(ex, std::max<std::size_t>(buffer_hint, 1) + 2, acknowledger);
  // The lambda is mutable because it gives its copy of the sink away, so it can run only once; the
  // other copy stays here for the stream.
  auto op = [id, queue = std::move(queue), consumer_tag = std::move(consumer_tag), options,
                      arguments = std::move(arguments), shared = sink](Session& s) mutable {
        return s.basic_consume(id, queue, consumer_tag, options, arguments, std::move(shared));
      };
  auto tag = co_await call<std::expected<std::string, Error>>(channel.core_, std::move(op));
  if (!tag) co_return std::unexpected(tag.error());
  co_return AmqpDeliveryStream(std::move(channel), std::move(sink), std::move(*tag));
}

AmqpDeliveryStream::AmqpDeliveryStream(AmqpChannel channel, std::shared_ptr<DeliverySink> sink, std::string tag)
    : channel_(std::move(channel)), sink_(std::move(sink)), consumer_tag_(std::move(tag)) {}

// A moved-from optional still holds a value, hence the explicit reset. With sink_ empty, next() on
// other returns nothing and its destructor skips the sink.
AmqpDeliveryStream::AmqpDeliveryStream(AmqpDeliveryStream&& other) noexcept
    : channel_(std::move(other.channel_)),
      sink_(std::move(other.sink_)),
      consumer_tag_(std::move(other.consumer_tag_)),
      ended_(other.ended_) {
  other.channel_.reset();
  other.sink_.reset();
}

AmqpDeliveryStream& AmqpDeliveryStream::operator=(AmqpDeliveryStream&& other) noexcept {
  if (this != &other) {
    // The old sink closes before the assignment to channel_ closes the old channel, the same order
    // as in the destructor.
    if (sink_) sink_->channel.close();
    channel_ = std::move(other.channel_);
    sink_ = std::move(other.sink_);
    consumer_tag_ = std::move(other.consumer_tag_);
    ended_ = other.ended_;
    other.channel_.reset();
    other.sink_.reset();
  }
  return *this;
}

AmqpDeliveryStream::~AmqpDeliveryStream() {
  // Stop taking deliveries first, then close the channel: the broker requeues what is unsettled.
  if (sink_) sink_->channel.close();
}

// An item that holds an Error is passed on without setting ended_. A failed receive or an empty
// item does set it, and from then on calls return nothing without waiting.
asio::awaitable<std::optional<std::expected<AmqpDelivery, Error>>> AmqpDeliveryStream::next() {
  if (ended_ || !sink_) co_return std::nullopt;
  // as_tuple delivers a closed or cancelled channel as an error code instead of an exception.
  auto [ec, item] = co_await sink_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !item) {
    ended_ = true;
    co_return std::nullopt;
  }
  co_return std::move(item);
}

AmqpBrokerConnection::AmqpBrokerConnection() : core_(std::make_shared<Core>()) {
  // The thread holds its own reference to the Core, which therefore lives until run() returns,
  // even if the thread is detached.
  thread_ = std::thread([core = core_] { core->run(); });
}

// Normally blocks until the owner thread has run the requests already queued and shut the session
// down.
AmqpBrokerConnection::~AmqpBrokerConnection() {
  core_->request_stop();
  if (thread_.joinable()) {
    // The last reference may be dropped by a task on the owner thread itself; joining there would
    // mean waiting for itself, so the thread is detached.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool AmqpBrokerConnection::is_connected() const { return core_->connected(); }

asio::awaitable<std::expected<std::shared_ptr<AmqpBrokerConnection>, Error>> AmqpBrokerConnection::open(AmqpUri uri) {
  // Uses new because make_shared cannot reach the private constructor. The owner thread is already
  // running when the connect request is submitted.
  std::shared_ptr<AmqpBrokerConnection> connection(new AmqpBrokerConnection());
  auto op = [uri = std::move(uri)](Session& s) { return s.connect(uri); };
  auto result = co_await call<std::expected<void, Error>>(connection->core_, std::move(op));
  // Returning here drops the only reference, so the destructor stops the thread of the failed
  // connection.
  if (!result) co_return std::unexpected(result.error());
  co_return connection;
}

asio::awaitable<std::expected<AmqpConfirmation, Error>> AmqpBrokerConnection::publish_confirmed(
    std::string exchange, std::string routing_key, AmqpPublishOptions options, AmqpProperties properties,
    std::string body, std::chrono::milliseconds timeout) {
  // Shared between the request, which passes it to the session, and the confirmation returned to
  // the caller.
  auto sink = std::make_shared<detail::ConfirmSink>(co_await asio::this_coro::executor);
  // The caller is not resumed in between: a message that cannot be written settles its
  // confirmation with the reason, so that a publish crosses back to the caller once.
  core_->submit([exchange = std::move(exchange), routing_key = std::move(routing_key), options,
                 properties = std::move(properties), body = std::move(body), timeout, sink](Session& s) mutable {
    std::expected<void, Error> written;
    try {
      written = s.publish_confirmed(exchange, routing_key, options, properties, body, timeout, sink);
    } catch (const std::exception& e) {
      // Same handling as in call(), which this request bypasses.
      Error why = Error(e.what()).context(fmt::format("AMQP connection to {} failed on its own thread", s.where()));
      s.fail(why);
      written = std::unexpected(std::move(why));
    }
    // Only a failed write is settled here; after a successful one the verdict is left to the
    // session, which was given the sink.
    if (!written) sink->settle(std::unexpected(std::move(written.error())));
  });
  // The expected returned here never holds an error; failures show up in wait().
  co_return AmqpConfirmation(std::move(sink));
}

asio::awaitable<std::expected<void, Error>> AmqpConfirmation::wait() {
  if (!sink_) co_return std::unexpected(Error("no confirmation to wait for"));
  auto [ec, verdict] = co_await sink_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  // A receive that fails or brings an empty item carries no verdict, so it is reported as a lost
  // connection. A refusal by the broker arrives as an Error inside the verdict.
  if (ec || !verdict) co_return std::unexpected(Error("the AMQP connection was closed"));
  co_return std::move(*verdict);
}

asio::awaitable<std::expected<AmqpChannel, Error>> AmqpBrokerConnection::open_channel() {
  auto op = [](Session& s) { return s.open_channel(); };
  auto id = co_await call<std::expected<ChannelId, Error>>(core_, std::move(op));
  if (!id) co_return std::unexpected(id.error());
  // The channel shares the Core, not the connection object, so it does not keep the connection
  // open. core_ is read after the wait, so the connection object must outlive this call.
  co_return AmqpChannel(core_, id->number, id->generation);
}

}  // namespace platform::amqp
