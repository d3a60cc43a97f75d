/*
 * Connects to a broker, declares the exchange, then publishes messages with confirmation and
 * retry. The constructor is private, so an AmqpPublisher comes into being through create, after
 * the declaration has succeeded. Every publish_message call keeps its own start time, timer and
 * attempt count; calls share the connection and the retry settings, which publishing only reads.
 */
#include "common/clients/amqp_publisher.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace common {

namespace asio = boost::asio;
using platform::Error;

asio::awaitable<std::expected<AmqpPublisher, Error>> AmqpPublisher::create(std::string url, std::string exchange_name,
                                                                           ExchangeKind kind, FieldTable arguments) {
  auto connection =
      AmqpConnection::create(co_await asio::this_coro::executor, std::move(url), std::move(exchange_name), std::nullopt);
  if (!connection) {
    co_return std::unexpected(connection.error().context("[AmqpPublisherClient] Failed to establish amqp connection"));
  }
  auto declared = co_await connection->create_exchange(std::move(kind), std::move(arguments));
  if (!declared) co_return std::unexpected(declared.error().context("[AmqpPublisherClient] Failed to declare exchange"));
  co_return AmqpPublisher(std::move(*connection));
}

asio::awaitable<std::expected<void, Error>> AmqpPublisher::publish_message(std::string payload,
                                                                           std::optional<std::string> routing_key,
                                                                           platform::amqp::AmqpProperties properties) const {
  constexpr std::string_view kTarget = "common::clients::amqp_publisher";
  const std::string key = std::move(routing_key).value_or("");
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::uint32_t attempt = 1;; ++attempt) {
    // The verdict is awaited for the rest of the retry time: a verdict that is merely late must not
    // send the message again while its connection lives.
    const auto left = retry_.keep_trying_for - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - start);
    // An attempt that follows a pause may begin with little or no time left. Failing at 59 s and
    // pausing 15 s starts the next one at 74 s, where left is -14 s; the lower bound still gives
    // it confirm_timeout for its verdict.
    const auto timeout = std::max(left, retry_.confirm_timeout);
    // Key and payload are passed without being moved, because a later attempt sends them again.
    auto published = co_await connection_.publish_message(key, payload, properties, timeout);
    if (published) co_return std::expected<void, Error>{};
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A returned message found no queue: the same publish would be returned again.
    const bool returned = published.error().find<platform::amqp::AmqpReturned>() != nullptr;
    // The limit is tested after an attempt and before its pause, so a pause once begun is not cut
    // short. An empty backoff means a single attempt, and stopping here also keeps size() - 1
    // below from wrapping around.
    if (returned || elapsed >= retry_.keep_trying_for || retry_.backoff.empty()) {
      std::string cause = published.error().to_string();
      if (attempt > 1) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        cause = fmt::format("not confirmed after {} attempts over {} s: {}", attempt, seconds, cause);
      }
      auto message = fmt::format("[AmqpPublisherClient] Failed to publish message to amqp due to: {}", cause);
      LOG_ERROR(kTarget, "{}", message);
      co_return std::unexpected(Error(std::move(message)));
    }
    // Attempts count from 1 and the index from 0. With the default list, attempt 1 waits 250 ms,
    // attempt 7 waits 15000 ms, and attempt 9 is held at index 6, again 15000 ms.
    const auto wait = retry_.backoff[std::min<std::size_t>(attempt - 1, retry_.backoff.size() - 1)];
    LOG_WARN(kTarget, "[AmqpPublisherClient] Publish not confirmed (attempt {}), trying again in {} ms: {}", attempt,
             wait.count(), published.error());
    pause.expires_after(wait);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace common
