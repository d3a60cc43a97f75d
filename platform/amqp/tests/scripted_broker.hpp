#pragma once

// A scripted AMQP 0-9-1 broker on a loopback port, for the orders of frames a real broker sends
// only under load or by chance: a test makes it send a basic.return, an ack or a nack covering
// several messages, or connection.blocked, exactly when it wants. It speaks the wire format: it
// takes one client connection, answers the handshake (PLAIN, no heartbeats), channel.open,
// confirm.select and the closes, and records every basic.publish with its body; it sends nothing
// else unless told. Runs on a thread of its own; every method may be called from the test's thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace amqp_test {

class ScriptedBroker {
 public:
  struct Publish {
    std::uint16_t channel = 0;
    std::string exchange;
    std::string routing_key;
    std::string body;
  };

  ScriptedBroker() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0) {
      throw std::runtime_error("bind");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;
  ~ScriptedBroker() {
    stop_ = true;
    thread_.join();
    if (client_ >= 0) ::close(client_);
    ::close(listener_);
  }

  [[nodiscard]] std::string url() const {
    return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/%2f?heartbeat=0";
  }

  [[nodiscard]] std::vector<Publish> publishes() const {
    const std::lock_guard lock(mutex_);
    return publishes_;
  }
  bool wait_for_publishes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return publishes_.size() >= count; });
  }

  // basic.return of a message with this body, and its content.
  void send_return(std::uint16_t channel, std::uint16_t code, const std::string& text, const std::string& exchange,
                   const std::string& routing_key, const std::string& body) {
    std::string args;
    put16(args, code);
    put_short_string(args, text);
    put_short_string(args, exchange);
    put_short_string(args, routing_key);
    std::string out = method_frame(channel, 60, 50, args);
    std::string header;
    put16(header, 60);
    put16(header, 0);
    put64(header, body.size());
    put16(header, 0);
    out += frame(2, channel, header);
    if (!body.empty()) out += frame(3, channel, body);
    write_all(out);
  }
  void send_ack(std::uint16_t channel, std::uint64_t tag, bool multiple) {
    std::string args;
    put64(args, tag);
    args.push_back(static_cast<char>(multiple ? 1 : 0));
    write_all(method_frame(channel, 60, 80, args));
  }
  void send_nack(std::uint16_t channel, std::uint64_t tag, bool multiple) {
    std::string args;
    put64(args, tag);
    args.push_back(static_cast<char>(multiple ? 1 : 0));
    write_all(method_frame(channel, 60, 120, args));
  }
  void send_blocked(const std::string& reason) {
    std::string args;
    put_short_string(args, reason);
    write_all(method_frame(0, 10, 60, args));
  }
  void send_unblocked() { write_all(method_frame(0, 10, 61, {})); }

 private:
  static void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
  }
  static void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  static void put64(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  static void put_short_string(std::string& out, const std::string& s) {
    out.push_back(static_cast<char>(s.size()));
    out += s;
  }
  static void put_long_string(std::string& out, const std::string& s) {
    put32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
  }
  static std::uint16_t get16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
  }
  static std::uint64_t get64(const std::string& s, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
  }
  static std::string get_short_string(const std::string& s, std::size_t& at) {
    const std::size_t n = static_cast<unsigned char>(s[at]);
    std::string out = s.substr(at + 1, n);
    at += 1 + n;
    return out;
  }

  static std::string frame(std::uint8_t type, std::uint16_t channel, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(type));
    put16(out, channel);
    put32(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
    out.push_back(static_cast<char>(0xce));
    return out;
  }
  static std::string method_frame(std::uint16_t channel, std::uint16_t class_id, std::uint16_t method_id,
                                  const std::string& args) {
    std::string payload;
    put16(payload, class_id);
    put16(payload, method_id);
    payload += args;
    return frame(1, channel, payload);
  }

  void write_all(const std::string& bytes) {
    const std::lock_guard lock(write_mutex_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads exactly `n` bytes, giving up when the broker is being stopped or the client left.
  bool read_exactly(std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, 50) == 0) {
        if (stop_) return false;
        continue;
      }
      const ssize_t got = ::recv(client_, out.data() + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  void serve() {
    for (;;) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) break;
      if (stop_) return;
    }
    client_ = ::accept(listener_, nullptr, nullptr);
    if (client_ < 0) return;
    std::string header;
    if (!read_exactly(header, 8)) return;
    {
      std::string args;
      args.push_back(0);
      args.push_back(9);
      put32(args, 0);  // no server properties
      put_long_string(args, "PLAIN");
      put_long_string(args, "en_US");
      write_all(method_frame(0, 10, 10, args));
    }
    std::string head;
    std::string payload;
    std::string trailer;
    std::optional<Publish> content;
    std::uint64_t content_left = 0;
    while (read_exactly(head, 7)) {
      const auto type = static_cast<std::uint8_t>(head[0]);
      const std::uint16_t channel = get16(head, 1);
      const std::uint32_t size = (static_cast<std::uint32_t>(get16(head, 3)) << 16) | get16(head, 5);
      if (!read_exactly(payload, size) || !read_exactly(trailer, 1)) return;
      if (type == 1) {
        const std::uint16_t class_id = get16(payload, 0);
        const std::uint16_t method_id = get16(payload, 2);
        on_method(channel, class_id, method_id, payload, content);
      } else if (type == 2 && content) {
        content_left = get64(payload, 4);
        if (content_left == 0) finish(content);
      } else if (type == 3 && content) {
        content->body += payload;
        content_left -= std::min<std::uint64_t>(content_left, payload.size());
        if (content_left == 0) finish(content);
      }
    }
  }

  void finish(std::optional<Publish>& content) {
    {
      const std::lock_guard lock(mutex_);
      publishes_.push_back(std::move(*content));
    }
    content.reset();
    changed_.notify_all();
  }

  void on_method(std::uint16_t channel, std::uint16_t class_id, std::uint16_t method_id, const std::string& payload,
                 std::optional<Publish>& content) {
    const auto is = [&](std::uint16_t c, std::uint16_t m) { return class_id == c && method_id == m; };
    if (is(10, 11)) {  // start-ok: tune, no heartbeats
      std::string args;
      put16(args, 2047);
      put32(args, 131072);
      put16(args, 0);
      write_all(method_frame(0, 10, 30, args));
    } else if (is(10, 40)) {  // connection.open
      std::string args;
      put_short_string(args, "");
      write_all(method_frame(0, 10, 41, args));
    } else if (is(10, 50)) {  // connection.close
      write_all(method_frame(0, 10, 51, {}));
    } else if (is(20, 10)) {  // channel.open
      std::string args;
      put_long_string(args, "");
      write_all(method_frame(channel, 20, 11, args));
    } else if (is(20, 40)) {  // channel.close
      write_all(method_frame(channel, 20, 41, {}));
    } else if (is(85, 10)) {  // confirm.select
      write_all(method_frame(channel, 85, 11, {}));
    } else if (is(60, 40)) {  // basic.publish: reserved short, exchange, routing key, bits
      std::size_t at = 6;
      Publish publish;
      publish.channel = channel;
      publish.exchange = get_short_string(payload, at);
      publish.routing_key = get_short_string(payload, at);
      content = std::move(publish);
    }
  }

  int listener_ = -1;
  std::atomic<int> client_{-1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Publish> publishes_;
  std::thread thread_;
};

}  // namespace amqp_test
