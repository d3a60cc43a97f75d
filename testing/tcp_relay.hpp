#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <linux/filter.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing {

// A TCP relay on a loopback port to a server, on a thread of its own: a server that a test can
// make unreachable or silent without touching the server itself. While `frozen` holds, bytes are
// held instead of passed on (a stopped server, a network that drops everything, as a client with
// an open connection sees it); while `silent` holds, new connections are accepted and never
// passed on. `cut_off` makes the relay a host that vanished, as the server sees it (power lost, a
// partition): see there.
class TcpRelay {
 public:
  // On `port` (0: any free one).
  TcpRelay(std::string host, std::uint16_t target_port, std::uint16_t port = 0)
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port)),
        target_host_(std::move(host)), target_port_(target_port) {
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpRelay() {
    io_.stop();
    thread_.join();
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<bool> frozen{false};
  std::atomic<bool> silent{false};
  // While it holds, what the server sends is held (what it is sent still passes): a request
  // reaches the server and its answer waits. `answers_held` counts the reads held so far, so that
  // a test knows when the server has answered.
  std::atomic<bool> hold_answers{false};
  std::atomic<std::size_t> answers_held{0};

  // From now on nothing passes and nothing is closed towards the server, and the relay's
  // connections to the server no longer answer at all: a socket filter drops every segment the
  // server sends them, so that not even TCP's acknowledgements or keepalive answers go back. The
  // server learns of it only by its own keepalives or time-outs, as of a host that lost power.
  // Clients keep their connections open, unanswered; new ones are held as while `silent`. For
  // good: the connections to the server are closed only with the relay.
  void cut_off() {
    std::promise<void> done;
    boost::asio::post(io_, [this, &done] {
      cut_ = true;
      silent = true;
      // Classic BPF "return 0": keep no byte of any packet.
      static sock_filter drop_all[] = {{0x06, 0, 0, 0}};
      const sock_fprog program{1, drop_all};
      for (const auto& server : servers_) {
        (void)::setsockopt(server->native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program));
      }
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  boost::asio::awaitable<void> accept() {
    namespace asio = boost::asio;
    for (;;) {
      auto client = std::make_shared<Socket>(co_await acceptor_.async_accept(asio::use_awaitable));
      if (silent) {
        held_.push_back(client);
        continue;
      }
      auto server = std::make_shared<Socket>(io_);
      asio::ip::tcp::resolver resolver(io_);
      try {
        auto found = co_await resolver.async_resolve(target_host_, std::to_string(target_port_), asio::use_awaitable);
        co_await asio::async_connect(*server, found, asio::use_awaitable);
      } catch (const std::exception&) {
        continue;  // the client sees its connection closed
      }
      servers_.push_back(server);
      asio::co_spawn(io_, pump(client, server, false), asio::detached);
      asio::co_spawn(io_, pump(server, client, true), asio::detached);
    }
  }
  boost::asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to, bool from_server) {
    namespace asio = boost::asio;
    std::array<char, 16384> buffer{};
    try {
      for (;;) {
        const std::size_t n = co_await from->async_read_some(asio::buffer(buffer), asio::use_awaitable);
        if (from_server && hold_answers) ++answers_held;
        while (frozen || cut_ || (from_server && hold_answers)) {
          asio::steady_timer pause(io_, std::chrono::milliseconds(20));
          co_await pause.async_wait(asio::use_awaitable);
        }
        co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // Either side went away: so does the other, unless cut off (a vanished host closes nothing).
      if (cut_) co_return;
      boost::system::error_code ignored;
      to->close(ignored);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string target_host_;
  std::uint16_t target_port_;
  std::vector<std::shared_ptr<Socket>> held_;
  // Used on the relay's thread only.
  std::vector<std::shared_ptr<Socket>> servers_;
  bool cut_ = false;
  std::thread thread_;
};

}  // namespace testing
