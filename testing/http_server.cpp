/*
 * Serves HTTP over loopback from one background thread, turning each parsed request into a Reply
 * from the test's handler and writing that reply with its scripted delays and endings. The
 * constructor listens first and then starts the thread; accept_loop spawns one serve coroutine per
 * connection, which reads, calls answer and writes until the connection ends. Sockets and the
 * refusing flag belong to the server's thread, so other threads reach them by posting work to it.
 * The handler, the records and the counters are shared under the mutex, and changes to the
 * counters that tests wait for wake them through `changed`.
 */
#include "testing/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "platform/async/race.hpp"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <future>
#include <set>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace testing {

namespace {

// Operations with this token return their error code in a tuple instead of throwing, so a client
// that leaves is an ordinary result to branch on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct HttpServer::State {
  // The sockets being served (server thread only), so that refusing connections can close them.
  // Declared before the context: the connections' coroutines, destroyed with the context, remove
  // themselves from it.
  std::set<tcp::socket*> open_sockets;
  // One thread runs this context, so the connections' coroutines take turns and need no lock among
  // themselves. It also means that a handler that blocks holds up every connection.
  asio::io_context context{1};
  // The server's thread runs until the server goes, also while it listens to nobody.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  // Declared after the context it uses, so that it is destroyed first.
  tcp::acceptor acceptor{context};
  bool refusing = false;  // touched on the server's thread only
  std::uint16_t port = 0;
  std::thread thread;
  std::promise<void> ran_out;  // set once the server's thread has left the context

  // Guards the members below it, from the handler to the counters. Waiters on `changed` hold it
  // while they check their condition.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Handler handler;
  std::vector<Request> requests;
  bool recording = true;
  std::size_t received = 0;
  std::size_t accepted = 0;
  std::size_t client_closes = 0;

  void note_client_close() {
    {
      std::lock_guard lock(mutex);
      ++client_closes;
    }
    changed.notify_all();
  }

  // Copies the handler out and calls it unlocked, so a running handler can use set_handler or read
  // the counts. The request is counted before the handler runs, so wait_for_requests can return
  // before there is an answer. A std::exception from the handler becomes a 500 carrying its
  // message.
  Reply answer(const Request& request) {
    Handler h;
    {
      std::lock_guard lock(mutex);
      ++received;
      if (recording) requests.push_back(request);
      h = handler;
    }
    changed.notify_all();
    if (!h) return Reply{};
    try {
      return h(request);
    } catch (const std::exception& e) {
      Reply r;
      r.status = 500;
      r.body = fmt::format("handler threw: {}", e.what());
      return r;
    }
  }

  // Takes in what the client sent while the server was not reading: false once the client has left.
  static bool drain(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
    boost::system::error_code ec;
    const std::size_t available = socket.available(ec);
    // Called once the socket has become readable: readable with nothing available means the peer
    // has closed its side.
    if (ec || available == 0) return false;
    const std::size_t n = socket.read_some(buffer.prepare(available), ec);
    if (ec) return false;
    // The bytes stay in the connection's buffer, where the next async_read finds them, so a
    // request sent early is not lost.
    buffer.commit(n);
    return true;
  }

  // Waits for `delay` while watching the connection: false if the client left meanwhile.
  static asio::awaitable<bool> pause(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                     std::chrono::milliseconds delay) {
    // Created once, outside the loop, so bytes that arrive early do not restart the delay.
    asio::steady_timer timer(socket.get_executor(), delay);
    for (;;) {
      auto waited = co_await platform::async::race(timer.async_wait(kTuple), socket.async_wait(tcp::socket::wait_read, kTuple));
      // The index tells which operation finished first: 0 is the timer, 1 the socket, whose tuple
      // holds the error code.
      if (waited.index() == 0) co_return true;
      if (std::get<0>(std::get<1>(waited)) || !drain(socket, buffer)) co_return false;
    }
  }

  // Like pause but without a timer: bytes the client sends are taken in, and only a close or an
  // error ends the wait.
  static asio::awaitable<void> wait_until_closed(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
    for (;;) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
      if (ec || !drain(socket, buffer)) co_return;
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t connection) {
    // The address stays valid because the socket lives in this coroutine's frame. Forget removes
    // it on each way out, also when the frame is destroyed while suspended, so the set holds no
    // dangling pointer.
    open_sockets.insert(&socket);
    struct Forget {
      std::set<tcp::socket*>& sockets;
      tcp::socket* socket;
      ~Forget() { sockets.erase(socket); }
    } forget{open_sockets, &socket};
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises the limit to 2^30 bytes, 1 GiB, because the parser's default would reject large
      // request bodies.
      parser.body_limit(std::uint64_t{1} << 30);
      auto [read_error, read] = co_await http::async_read(socket, buffer, parser, kTuple);
      if (read_error) {
        // These errors mean that the client went away. Others, such as the aborted read when the
        // server itself closes an idle socket, end the connection uncounted.
        if (read_error == http::error::end_of_stream || read_error == asio::error::eof ||
            read_error == asio::error::connection_reset) {
          note_client_close();
        }
        co_return;
      }
      const auto& message = parser.get();
      Request request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = message.body();
      request.connection = connection;
      const bool client_keeps_alive = message.keep_alive();

      Reply reply = answer(request);
      if (reply.delay.count() > 0 && !co_await pause(socket, buffer, reply.delay)) {
        note_client_close();
        co_return;
      }
      // Asks the gate again about every 5 ms. Pausing through the socket watch, rather than
      // sleeping, notices a client that leaves while the gate is shut.
      while (reply.held && reply.held()) {
        if (!co_await pause(socket, buffer, std::chrono::milliseconds(5))) {
          note_client_close();
          co_return;
        }
      }
      // Checked after the delay and the gate, so a dropped connection can also be scripted to drop
      // late.
      if (reply.drop) co_return;  // the socket closes with this frame
      const bool keep_alive = client_keeps_alive && !reply.close;

      boost::system::error_code write_error;
      if (reply.chunks) {
        http::response<http::empty_body> head{static_cast<http::status>(reply.status), 11};
        // insert() keeps fields of the same name side by side, so a reply can repeat a header.
        for (const auto& h : reply.headers) head.insert(h.name, h.value);
        head.chunked(true);
        head.keep_alive(keep_alive);
        http::response_serializer<http::empty_body> serializer{head};
        // Sends the head alone; the loop below frames the body chunk by chunk, which lets it pause
        // between them or stop before the end.
        std::tie(write_error, std::ignore) = co_await http::async_write_header(socket, serializer, kTuple);
        for (const auto& chunk : *reply.chunks) {
          if (write_error) break;
          if (chunk.delay.count() > 0 && !co_await pause(socket, buffer, chunk.delay)) {
            note_client_close();
            co_return;
          }
          // Skipped after its delay, so an empty chunk with a delay serves as a plain pause.
          if (chunk.data.empty()) continue;
          std::tie(write_error, std::ignore) =
              co_await asio::async_write(socket, http::make_chunk(asio::buffer(chunk.data)), kTuple);
        }
        // Leaves out the last-chunk marker, so the client sees the body cut short. This comes
        // before `hold_open`, so it wins when both are set.
        if (!write_error && reply.break_off) co_return;  // the socket closes with this frame
        if (!write_error && reply.hold_open) {
          co_await wait_until_closed(socket, buffer);
          note_client_close();
          co_return;
        }
        if (!write_error) {
          std::tie(write_error, std::ignore) = co_await asio::async_write(socket, http::make_chunk_last(), kTuple);
        }
      } else {
        http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
        for (const auto& h : reply.headers) response.insert(h.name, h.value);
        response.body() = std::move(reply.body);
        response.keep_alive(keep_alive);
        // Derives Content-Length from the body, 9 for "not found". A length given by the reply is
        // left alone, even if it differs from the body.
        if (!reply.headers.contains("content-length")) response.prepare_payload();
        std::tie(write_error, std::ignore) = co_await http::async_write(socket, response, kTuple);
      }
      // A failed write, of the head, a chunk or a whole response, counts as the client leaving.
      if (write_error) {
        note_client_close();
        co_return;
      }
      if (!keep_alive) {
        boost::system::error_code ignored;
        // Ends the sending side after the complete answer; the socket itself closes with the
        // frame.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // Closing the acceptor makes the pending accept fail, which is how the destructor ends this
      // loop.
      if (ec) co_return;
      if (refusing) {
        // Reset at once, before a byte is read: the client's connection fails as on a server
        // that is down.
        boost::system::error_code ignored;
        // A zero linger time makes close() send a reset instead of an orderly end.
        socket.set_option(tcp::socket::linger(true, 0), ignored);
        socket.close(ignored);
        continue;
      }
      std::size_t connection = 0;
      {
        std::lock_guard lock(mutex);
        // Numbers start at 1, and connections refused above are not counted.
        connection = ++accepted;
      }
      asio::co_spawn(context, serve(std::move(socket), connection), asio::detached);
    }
  }

  // Runs in the constructor before the thread starts, so a failed bind throws from there. With
  // port 0 the system picks a port, which is read back after the bind.
  void listen() {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(context, accept_loop(), asio::detached);
  }

  // Runs `f` on the server's thread and waits for it.
  template <class F>
  void on_server_thread(F f) {
    // The posted lambda refers to locals of this call, which is sound because the caller blocks
    // until it has run. An exception from `f` is rethrown here. Do not call this from a handler:
    // the server's thread would wait for itself.
    std::promise<void> done;
    asio::post(context, [&] {
      try {
        f();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    done.get_future().get();
  }

  // The predicate runs with the mutex held and again after each wake-up, so it may read the
  // guarded counters but must not lock.
  template <class Predicate>
  bool wait(std::chrono::milliseconds timeout, Predicate done) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done(); });
  }
};

HttpServer::Reply HttpServer::Reply::json(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpServer::HttpServer(Handler handler, std::uint16_t port) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->port = port;
  state_->listen();
  // A raw pointer is enough, as the destructor joins the thread before State goes.
  state_->thread = std::thread([state = state_.get()] {
    state->context.run();
    state->ran_out.set_value();
  });
}

void HttpServer::refuse_connections() {
  state_->on_server_thread([state = state_.get()] {
    // The listener stays open (closing it would free the port, which a client's connection to
    // it can then take as its own local port and keep); a new connection is reset at once.
    state->refusing = true;
    boost::system::error_code ignored;
    // close() only queues the aborted operations. The coroutines erase themselves from the set
    // later, when they resume, so the loop's iterator stays valid.
    for (tcp::socket* socket : state->open_sockets) {
      socket->set_option(tcp::socket::linger(true, 0), ignored);
      socket->close(ignored);
    }
  });
}

void HttpServer::accept_connections() {
  state_->on_server_thread([state = state_.get()] { state->refusing = false; });
}

HttpServer::~HttpServer() {
  // Every connection's coroutine ends before the context goes: one destroyed while suspended in a
  // race (a reply's delay) keeps its frame and the race's state alive through each other, a leak.
  // Closing the listener and the sockets ends them; a handler that never returns is cut off.
  auto ran_out = state_->ran_out.get_future();
  asio::post(state_->context, [state = state_.get()] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    for (tcp::socket* socket : state->open_sockets) socket->close(ignored);
    // Without the work guard, run() returns once the last coroutine has ended, and the thread then
    // fulfils `ran_out`.
    state->work.reset();
  });
  // If coroutines are still pending after five seconds, stop() makes run() return without waiting
  // for them.
  if (ran_out.wait_for(std::chrono::seconds(5)) != std::future_status::ready) state_->context.stop();
  state_->thread.join();
}

// Takes effect with the next request; one already being answered keeps the handler it copied.
void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void HttpServer::set_recording(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->recording = on;
}

// Needs no lock: the port is set in the constructor, before the thread starts, and does not change
// afterwards.
std::uint16_t HttpServer::port() const { return state_->port; }

// The target is appended as it stands, so it needs its own leading slash; an empty one gives the
// bare base.
std::string HttpServer::url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), target);
}

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Counts arrivals, not stored requests, so it keeps growing while recording is off.
std::size_t HttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::size_t HttpServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t HttpServer::connections_closed_by_client() const {
  std::lock_guard lock(state_->mutex);
  return state_->client_closes;
}

// Counts from the server's start: after two requests, waiting for one more means passing 3.
bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->received >= count; });
}

bool HttpServer::wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->client_closes >= count; });
}

}  // namespace testing
