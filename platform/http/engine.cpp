#include "platform/http/engine.hpp"

#include "platform/async/executor.hpp"
#include "platform/url.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;

namespace platform::http {

namespace detail {

namespace {

using ResponseResult = std::expected<Response, HttpError>;
using HeadResult = std::expected<StreamedResponse, HttpError>;
using ChunkResult = std::expected<std::optional<std::string>, HttpError>;

// A streamed body that its reader does not keep up with pauses the transfer at this much, and the
// transfer resumes once the reader has brought it down to the lower mark. Each pause leaves
// libcurl holding what it had decoded of its last read, copied again at every later pause: a
// compressed answer that resumed for each chunk read cost its size times the chunks left.
constexpr std::size_t kStreamBufferBytes = std::size_t{1} << 20;
constexpr std::size_t kStreamResumeBytes = kStreamBufferBytes / 4;
// Easy handles kept for reuse; more are made (and freed) when more requests run at once.
constexpr std::size_t kIdleEasyHandles = 64;
// Idle connections kept open for the next requests. Without a limit of its own libcurl keeps about
// four per easy handle in the multi handle, and ours join it only while their request runs: a
// quiet moment closed the connections that the next burst opened again.
constexpr long kMaxCachedConnections = 64;
// Follow-up calls into libcurl made inside one handler before the rest goes through the scheduler.
constexpr int kInlineRounds = 8;
// Room made for a response head's fields at its first one (most heads have a handful).
constexpr std::size_t kHeadFieldsReserved = 8;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Completions made while a socket's readiness is handled on the strand, run once the strand is
// left. The caller that a response resumes then runs on the thread that read the response, straight
// after the engine's own work, without a round through the scheduler (and its look at the reactor)
// in between. Only the socket handlers collect them; everywhere else completions are deferred. The
// engine's check for an idle timer goes the same way, after the completions before it.
class Deliveries {
 public:
  Deliveries() : outer_(current_) { current_ = this; }
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;
  ~Deliveries() {
    if (current_ == this) current_ = outer_;
    for (auto& deliver : pending_) deliver(false);  // only where finish was not reached
  }

  // Each is dispatched to its caller's executor: it runs here where that executor allows it (its
  // strand free, its io_context run by this thread), and is queued there otherwise.
  void finish() {
    current_ = outer_;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& deliver : pending) deliver(true);
  }

  // Defers `fn` to `executor`, or keeps it for the socket handler running on this thread.
  template <class Executor, class Function>
  static void deliver(const Executor& executor, Function fn) {
    if (current_ != nullptr) {
      current_->pending_.emplace_back([executor, fn = std::move(fn)](bool here) mutable {
        if (here) {
          asio::dispatch(executor, std::move(fn));
        } else {
          asio::defer(executor, std::move(fn));
        }
      });
      return;
    }
    asio::defer(executor, std::move(fn));
  }

 private:
  static thread_local Deliveries* current_;
  Deliveries* outer_;
  // Nearly always one (the response the handler read): kept in place, not on the heap.
  boost::container::small_vector<std::move_only_function<void(bool)>, 2> pending_;
};

thread_local Deliveries* Deliveries::current_ = nullptr;

// One pending completion handler, with outstanding work on its executor while it waits.
template <class Result>
class Waiter {
 public:
  Waiter() = default;

  template <class Handler>
    requires(!std::same_as<Handler, Waiter>)
  explicit Waiter(Handler handler)
      : Waiter(asio::make_work_guard(asio::get_associated_executor(handler)), std::move(handler)) {}

  explicit operator bool() const { return static_cast<bool>(complete_); }

  void complete(Result result) {
    auto complete = std::move(complete_);
    complete_ = nullptr;
    complete(std::move(result));
  }

 private:
  // The handler is taken by reference so that the work guard is made before it moves.
  template <class Work, class Handler>
  Waiter(Work work, Handler&& handler)
      : complete_([work = std::move(work), handler = std::forward<Handler>(handler)](Result result) mutable {
          // Never inline: no caller code runs inside a libcurl callback or holds the strand. As a
          // continuation (or after the socket handler that finished the transfer), so that the
          // thread finishing the transfer resumes the caller next instead of waking another one.
          Deliveries::deliver(work.get_executor(),
                              [handler = std::move(handler), result = std::move(result)]() mutable {
            if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) slot.clear();
            std::move(handler)(std::move(result));
          });
          work.reset();
        }) {}

  std::move_only_function<void(Result)> complete_;
};

// A socket that libcurl asked us to watch. The descriptor never owns the file descriptor:
// libcurl opens and closes it, we only wait on it.
struct Socket {
  Socket(const asio::any_io_executor& executor, curl_socket_t s) : descriptor(executor), fd(s) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { forget(); }

  void forget() {
    closed = true;
    if (descriptor.is_open()) descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  bool opened_here = false;  // through on_open: on_close tells when it goes away
  int wanted = 0;
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

}  // namespace

// The chunks of a streamed body that its reader has not taken yet, in order: a vector read from a
// moving front. std::deque allocates its map and a first node as it is made, and again for the
// one it is moved from, on every transfer, while most bodies come in a single chunk.
class ChunkQueue {
 public:
  ChunkQueue() = default;
  ChunkQueue(ChunkQueue&& other) noexcept
      : items_(std::exchange(other.items_, {})), head_(std::exchange(other.head_, 0)) {}
  ChunkQueue& operator=(ChunkQueue&& other) noexcept {
    items_ = std::exchange(other.items_, {});
    head_ = std::exchange(other.head_, 0);
    return *this;
  }

  [[nodiscard]] bool empty() const noexcept { return head_ == items_.size(); }
  void push(const char* data, std::size_t size) { items_.emplace_back(data, size); }
  // The oldest chunk; the queue is not empty.
  std::string pop() {
    std::string chunk = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      // Drained: a burst of many small chunks leaves no large array behind for the rest of the body.
      if (items_.capacity() > 2 * kCompactFrom) {
        items_ = std::vector<std::string>();
      } else {
        items_.clear();
      }
      head_ = 0;
    } else if (head_ >= kCompactFrom && head_ * 2 >= items_.size()) {
      // A reader that never quite catches up leaves no trail of taken slots behind.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return chunk;
  }

 private:
  static constexpr std::size_t kCompactFrom = 32;
  std::vector<std::string> items_;
  std::size_t head_ = 0;
};

enum class Mode { buffered, streamed };

// An easy handle with the options every request shares already set (libcurl keeps options from one
// transfer to the next), and the header list it last sent, which the next request with the same
// fields sends again as it is.
struct Easy {
  CURL* handle = nullptr;
  curl_slist* header_list = nullptr;
  Headers listed;            // the request's own fields the list was built from
  bool listed_post = false;  // a POST's list also suppresses the form content type
  // What the last request set of the options every request sets, so that the next one sets only
  // what differs (setting the URL copies it; the rest are cheap, but most requests repeat them).
  struct Set {
    std::string url;
    long timeout_ms = -1;
    long max_age = -1;
    long version = -1;
    int method = -1;  // -1: none yet, else the Method
  } set;

  Easy() = default;
  Easy(Easy&& other) noexcept
      : handle(std::exchange(other.handle, nullptr)),
        header_list(std::exchange(other.header_list, nullptr)),
        listed(std::move(other.listed)),
        listed_post(other.listed_post),
        set(std::move(other.set)) {}
  Easy& operator=(Easy&& other) noexcept {
    if (this != &other) {
      free();
      handle = std::exchange(other.handle, nullptr);
      header_list = std::exchange(other.header_list, nullptr);
      listed = std::move(other.listed);
      listed_post = other.listed_post;
      set = std::move(other.set);
    }
    return *this;
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() = default;  // freed by its owner (free), which knows whether it may be pooled

  void free() {
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (handle != nullptr) curl_easy_cleanup(handle);
    header_list = nullptr;
    handle = nullptr;
  }
};

namespace {
// libcurl's callbacks of one transfer, below.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) noexcept;
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp) noexcept;
}  // namespace

// The rest of a streamed body whose transfer had ended by the time its head was handed over: what
// came, then how it ended.
struct Received {
  ChunkQueue chunks;
  std::optional<HttpError> error;
};

struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer(std::shared_ptr<EngineCore> c, Mode m) : core(std::move(c)), mode(m) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  std::shared_ptr<EngineCore> core;
  const Mode mode;
  Easy handle;
  CURL* easy = nullptr;  // handle.handle
  std::string url;
  std::string request_body;
  std::size_t max_body = kDefaultMaxBodyBytes;
  char error_text[CURL_ERROR_SIZE] = {};

  // From here on, touched only on the engine's strand once the transfer has been launched.
  int status = 0;
  std::vector<Header> head_fields;
  bool head_done = false;
  std::string body;
  std::size_t body_bytes = 0;
  bool body_too_large = false;

  ChunkQueue chunks;
  std::size_t queued_bytes = 0;
  bool paused = false;
  // Inside the call that resumes it: what libcurl hands over then is data it already holds, taken
  // whole rather than paused on again.
  bool resuming = false;

  bool in_multi = false;
  bool finished = false;
  bool completed = false;  // libcurl ran it to its end (its easy handle may serve another request)
  std::optional<HttpError> final_error;

  Waiter<ResponseResult> on_response;
  Waiter<HeadResult> on_head;
  Waiter<ChunkResult> on_chunk;

  // The URL as texts show it: without credentials and query (made only when a text needs it).
  [[nodiscard]] std::string shown_url() const { return redact_url(url); }

  [[nodiscard]] HttpError cancelled(std::string_view why) const {
    return HttpError(HttpErrorKind::cancelled, fmt::format("request cancelled for url ({}): {}", shown_url(), why));
  }

  // Handed over once the libcurl call that read the head has returned. A short answer has ended
  // in that same call: its reader then takes the chunks as they are, with no trip through the
  // engine for each of them and for the end.
  void deliver_head() {
    head_done = true;
    if (finished) {
      auto received = std::make_unique<Received>(Received{std::move(chunks), final_error});
      queued_bytes = 0;
      on_head.complete(StreamedResponse{status, Headers(std::move(head_fields)), BodyStream(std::move(received))});
      return;
    }
    on_head.complete(StreamedResponse{status, Headers(std::move(head_fields)), BodyStream(shared_from_this())});
  }

  // The transfer has left the multi handle (or never joined it): tell whoever waits.
  void end(std::optional<HttpError> error) {
    finished = true;
    final_error = std::move(error);
    if (on_response) {
      if (final_error) {
        on_response.complete(std::unexpected(*final_error));
      } else {
        on_response.complete(Response{status, Headers(std::move(head_fields)), std::move(body)});
      }
    }
    if (on_head) {
      // A head that came before the end is the caller's, with the end after its chunks.
      if (final_error && !head_done) {
        on_head.complete(std::unexpected(*final_error));
      } else {
        deliver_head();
      }
    }
    if (on_chunk && chunks.empty()) {
      if (final_error) {
        on_chunk.complete(std::unexpected(*final_error));
      } else {
        on_chunk.complete(std::optional<std::string>());
      }
    }
  }
};

class EngineCore : public std::enable_shared_from_this<EngineCore> {
 public:
  explicit EngineCore(asio::any_io_executor executor)
      : io_(executor), strand_(platform::async::new_strand(executor)), timer_(strand_) {
    global_init();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &EngineCore::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &EngineCore::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  }
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;
  ~EngineCore() { close(); }

  const asio::any_io_executor& strand() const { return strand_; }

  // The options every request shares, set once on a new easy handle (libcurl copies the socket
  // callbacks into the connections it opens).
  CURLcode set_shared_options(CURL* e) {
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl decodes: gzip, deflate, br, zstd
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_WRITEFUNCTION, &on_write);
    set(CURLOPT_OPENSOCKETFUNCTION, &EngineCore::on_open);
    set(CURLOPT_OPENSOCKETDATA, this);
    set(CURLOPT_CLOSESOCKETFUNCTION, &EngineCore::on_close);
    set(CURLOPT_CLOSESOCKETDATA, this);
    return rc;
  }

  // Easy handles of finished transfers wait here for the next ones: a fresh handle would allocate
  // its buffers and take its options again on every request. One whose header list suits the
  // request is preferred. Used from any thread.
  std::expected<Easy, CURLcode> take_easy(const Headers& headers, bool post) {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_easies_.empty()) {
        auto chosen = idle_easies_.end() - 1;
        for (auto it = idle_easies_.rbegin(); it != idle_easies_.rend(); ++it) {
          if (it->listed_post == post && it->listed == headers) {
            chosen = std::next(it).base();
            break;
          }
        }
        Easy easy = std::move(*chosen);
        idle_easies_.erase(chosen);
        return easy;
      }
    }
    Easy easy;
    easy.handle = curl_easy_init();
    if (easy.handle == nullptr) return std::unexpected(CURLE_FAILED_INIT);
    if (const CURLcode rc = set_shared_options(easy.handle); rc != CURLE_OK) {
      easy.free();
      return std::unexpected(rc);
    }
    return easy;
  }

  void give_back(Easy easy) {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_closed_ && idle_easies_.size() < kIdleEasyHandles) {
        idle_easies_.push_back(std::move(easy));
        return;
      }
    }
    easy.free();
  }

  // Aborts every transfer and releases libcurl. Only where nothing else runs on the strand.
  void close() {
    if (closed_) return;
    closed_ = true;
    auto active = std::move(active_);
    active_.clear();
    for (auto& [easy, transfer] : active) {
      curl_multi_remove_handle(multi_, easy);
      transfer->in_multi = false;
      transfer->end(transfer->cancelled("HTTP engine shut down"));
    }
    heads_ready_.clear();
    for (auto& [fd, socket] : sockets_) socket->forget();
    sockets_.clear();
    timer_.cancel();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    std::vector<Easy> idle;
    {
      std::lock_guard lock(idle_mutex_);
      idle_closed_ = true;
      idle.swap(idle_easies_);
    }
    for (Easy& easy : idle) easy.free();
  }

  // On the strand: the transfer joins the multi handle.
  void start(const std::shared_ptr<Transfer>& t) {
    if (t->finished) {  // cancelled before it got here
      t->end(t->final_error);
      return;
    }
    if (closed_) {
      t->end(t->cancelled("HTTP engine shut down"));
      return;
    }
    in_action_ = true;
    const auto rc = curl_multi_add_handle(multi_, t->easy);
    if (rc != CURLM_OK) {
      settle();
      t->end(HttpError(HttpErrorKind::transport,
                       fmt::format("request failed for url ({}): {}", t->shown_url(), curl_multi_strerror(rc))));
      return;
    }
    t->in_multi = true;
    active_.emplace(t->easy, t);
    // libcurl asks to be called at once for a new transfer: done here, not in a handler of its own.
    settle();
    collect_finished();
  }

  // On the strand: removes the transfer at once (its connection is closed) and fails its waiters.
  void abort(const std::shared_ptr<Transfer>& t, HttpError error) {
    if (t->finished) return;
    if (t->in_multi) {
      active_.erase(t->easy);
      curl_multi_remove_handle(multi_, t->easy);
      t->in_multi = false;
      rest_if_idle();
    }
    t->end(std::move(error));
  }

  // From libcurl's header callback: a streamed transfer's head is complete.
  void head_ready(Transfer& t) { heads_ready_.push_back(t.shared_from_this()); }

  // On the strand: the reader of a streamed body wants its next chunk.
  void next_chunk(Transfer& t, Waiter<ChunkResult> waiter) {
    if (t.on_chunk) {
      waiter.complete(std::unexpected(HttpError(
          HttpErrorKind::transport,
          fmt::format("request failed for url ({}): body read while another read is pending", t.shown_url()))));
      return;
    }
    if (!t.chunks.empty()) {
      std::string chunk = t.chunks.pop();
      t.queued_bytes -= chunk.size();
      waiter.complete(std::optional<std::string>(std::move(chunk)));
      if (t.paused && t.in_multi && t.queued_bytes <= kStreamResumeBytes) resume(t);
      return;
    }
    if (t.finished) {
      if (t.final_error) {
        waiter.complete(std::unexpected(*t.final_error));
      } else {
        waiter.complete(std::optional<std::string>());
      }
      return;
    }
    t.on_chunk = std::move(waiter);
  }

 private:
  // Lets a paused transfer go on. The write callback can fail inside this call (the body cap): the
  // transfer then ends here, with its error, instead of waiting for its time-out.
  void resume(Transfer& t) {
    t.paused = false;
    t.resuming = true;
    const CURLcode rc = curl_easy_pause(t.easy, CURLPAUSE_CONT);
    t.resuming = false;
    if (rc != CURLE_OK) abort(t.shared_from_this(), error_for(t, rc));
  }

  static HttpError error_for(const Transfer& t, CURLcode code) {
    const std::string detail = t.error_text[0] != '\0' ? std::string(t.error_text) : curl_easy_strerror(code);
    if (t.body_too_large) {
      return HttpError(HttpErrorKind::body_too_large,
                       fmt::format("response body exceeds {} bytes for url ({})", t.max_body, t.shown_url()));
    }
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return HttpError(HttpErrorKind::timeout,
                         fmt::format("request timed out for url ({}): {}", t.shown_url(), detail));
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
        return HttpError(HttpErrorKind::connect,
                         fmt::format("connection failed for url ({}): {}", t.shown_url(), detail));
      default:
        return HttpError(HttpErrorKind::transport,
                         fmt::format("request failed for url ({}): {}", t.shown_url(), detail));
    }
  }

  void action(curl_socket_t fd, int events) {
    drive(fd, events);
    collect_finished();
  }

  // One call into libcurl, then what it asked for meanwhile that can run right here: a kick (it
  // wants to be called again at once) and first writes on sockets that just became wanted for
  // writing. Done in this handler, a request's start-up (pick a connection, write the request)
  // costs no extra trips through the scheduler. Bounded: each round follows one libcurl call, and
  // libcurl asks again only while it makes progress.
  void drive(curl_socket_t fd, int events) {
    in_action_ = true;
    call(fd, events);
    settle();
  }

  void call(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
  }

  // The rounds of drive after its first call (in_action_ is set), or after another call of the
  // engine's own into libcurl.
  void settle() {
    for (int round = 0; round < kInlineRounds && !closed_; ++round) {
      if (kick_needed_) {
        kick_needed_ = false;
        call(CURL_SOCKET_TIMEOUT, 0);
        continue;
      }
      if (speculative_.empty()) break;
      const std::shared_ptr<Socket> socket = std::move(speculative_.back());
      speculative_.pop_back();
      write_first(socket);
    }
    in_action_ = false;
    // Whatever is left (a long chain) goes through the scheduler as before.
    for (auto& socket : speculative_) post_speculative_write(socket);
    speculative_.clear();
    if (kick_needed_) post_kick();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      const auto it = active_.find(easy);
      if (it == active_.end()) continue;
      const auto t = it->second;
      active_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      t->in_multi = false;
      t->completed = true;
      t->end(code == CURLE_OK ? std::nullopt : std::optional<HttpError>(error_for(*t, code)));
    }
    // Heads of streamed transfers that go on (ended ones had theirs with the end, above).
    if (!heads_ready_.empty()) {
      auto ready = std::move(heads_ready_);
      heads_ready_.clear();
      for (const auto& t : ready) {
        if (t->on_head) t->deliver_head();
      }
    }
    rest_if_idle();
  }


  // The waits complete on the engine's executor, not on its strand: the handler enters the strand
  // itself and delivers what the transfers it finished completed once it has left it.
  void watch(const std::shared_ptr<Socket>& socket) {
    if ((socket->wanted & CURL_POLL_IN) != 0 && !socket->reading) {
      wait(socket, asio::posix::descriptor_base::wait_read, &Socket::reading, CURL_CSELECT_IN);
    }
    if ((socket->wanted & CURL_POLL_OUT) != 0 && !socket->writing) {
      wait(socket, asio::posix::descriptor_base::wait_write, &Socket::writing, CURL_CSELECT_OUT);
    }
  }

  void wait(const std::shared_ptr<Socket>& socket, asio::posix::descriptor_base::wait_type type,
            bool Socket::*waiting, int events) {
    (*socket).*waiting = true;
    socket->descriptor.async_wait(type, [self = shared_from_this(), socket, waiting, events](boost::system::error_code ec) {
      Deliveries deliveries;
      asio::dispatch(self->strand_, [self, socket, waiting, events, ec] {
        (*socket).*waiting = false;
        self->ready(socket, ec, events);
      });
      deliveries.finish();
    });
  }

  void ready(const std::shared_ptr<Socket>& socket, boost::system::error_code ec, int events) {
    if (closed_ || socket->closed) return;
    // A wait cancelled because libcurl stopped wanting it: libcurl may want it again by now.
    if (ec != asio::error::operation_aborted &&
        (ec || (socket->wanted & (events == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT)) != 0)) {
      action(socket->fd, ec ? CURL_CSELECT_ERR : events);
    }
    if (!socket->closed) watch(socket);
  }

  // A socket that just became wanted for writing is nearly always writable already (a fresh
  // request on a pooled connection): let libcurl try at once rather than after a round through
  // epoll. If it cannot write, it still wants to, and the real wait follows.
  void write_speculatively(const std::shared_ptr<Socket>& socket) {
    socket->writing = true;
    if (in_action_) {
      speculative_.push_back(socket);  // written once the current libcurl call has returned
      return;
    }
    post_speculative_write(socket);
  }

  void post_speculative_write(const std::shared_ptr<Socket>& socket) {
    // Deferred: the thread running this handler takes it next, rather than waking another one.
    asio::defer(strand_, [self = shared_from_this(), socket] {
      if (self->closed_) {
        socket->writing = false;
        return;
      }
      self->in_action_ = true;
      self->write_first(socket);
      self->settle();
      self->collect_finished();
    });
  }

  // The write a socket that just became wanted for writing is given before any wait on it.
  void write_first(const std::shared_ptr<Socket>& socket) {
    socket->writing = false;
    if (socket->closed) return;
    if ((socket->wanted & CURL_POLL_OUT) != 0) call(socket->fd, CURL_CSELECT_OUT);
    if (!socket->closed) watch(socket);
  }

  static int on_socket(CURL* /*easy*/, curl_socket_t fd, int what, void* userp, void* /*socketp*/) noexcept {
    auto& core = *static_cast<EngineCore*>(userp);
    const auto it = core.sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == core.sockets_.end()) return 0;
      if (it->second->opened_here) {
        // An idle pooled connection: it stays registered until libcurl closes it, so that the
        // next request on it costs no epoll registration. Its waits end, though: a wait left
        // pending on an idle socket would keep the io_context from running out of work.
        it->second->wanted = 0;
        boost::system::error_code ignored;
        it->second->descriptor.cancel(ignored);
      } else {
        it->second->forget();
        core.sockets_.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Socket> socket;
    if (it != core.sockets_.end()) {
      socket = it->second;
    } else {
      socket = std::make_shared<Socket>(core.io_, fd);
      boost::system::error_code ec;
      socket->descriptor.assign(fd, ec);
      if (ec) return -1;
      socket->opened_here = core.opened_.erase(fd) > 0;
      core.sockets_.emplace(fd, socket);
    }
    const bool newly_writing = (what & CURL_POLL_OUT) != 0 && (socket->wanted & CURL_POLL_OUT) == 0;
    socket->wanted = what;
    if (newly_writing && !socket->writing) core.write_speculatively(socket);
    core.watch(socket);
    return 0;
  }

  // libcurl's sockets are opened and closed through these two, so that the engine knows when a
  // file descriptor really goes away (and its number may come back for another socket).
  static curl_socket_t on_open(void* clientp, curlsocktype /*purpose*/, curl_sockaddr* address) noexcept {
    auto& core = *static_cast<EngineCore*>(clientp);
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd != CURL_SOCKET_BAD) core.opened_.insert(fd);
    return fd;
  }

  static int on_close(void* clientp, curl_socket_t fd) noexcept {
    auto& core = *static_cast<EngineCore*>(clientp);
    core.opened_.erase(fd);
    if (const auto it = core.sockets_.find(fd); it != core.sockets_.end()) {
      it->second->forget();
      core.sockets_.erase(it);
    }
    return ::close(fd);
  }

  // libcurl's one timer. Every transfer moves it (its time limit, then none once it ends), and
  // arming an Asio wait that becomes the earliest costs a system call; so while transfers run, a
  // wait already armed for no later than the new expiry stays, and when it ends early it is armed
  // again for what libcurl wants by then. With no transfer and no expiry left nothing stays armed,
  // so that the io_context can run out of work.
  static int on_timer(CURLM* /*multi*/, long timeout_ms, void* userp) noexcept {
    auto& core = *static_cast<EngineCore*>(userp);
    core.expiry_.reset();
    if (timeout_ms < 0) {
      core.rest_if_idle();
      return 0;
    }
    if (timeout_ms == 0) {
      // Not from inside libcurl: the kick runs once the current call has returned, in the same
      // handler where that call was made by the engine itself (see settle).
      core.kick_needed_ = true;
      if (!core.in_action_) core.post_kick();
      return 0;
    }
    core.expiry_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!core.armed_ || *core.armed_ > *core.expiry_) core.arm(*core.expiry_);
    return 0;
  }

  void arm(std::chrono::steady_clock::time_point at) {
    armed_ = at;
    timer_.expires_at(at);  // a wait armed before ends with operation_aborted
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_) return;
      self->armed_.reset();
      if (!self->expiry_) return;
      if (std::chrono::steady_clock::now() < *self->expiry_) {
        self->arm(*self->expiry_);
        return;
      }
      self->expiry_.reset();
      self->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void post_kick() {
    if (kick_posted_) return;
    kick_posted_ = true;
    asio::defer(strand_, [self = shared_from_this()] {
      self->kick_posted_ = false;
      if (self->closed_ || !self->kick_needed_) return;
      self->kick_needed_ = false;
      self->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void disarm() {
    if (!armed_) return;
    armed_.reset();
    timer_.cancel();
  }

  // A transfer left the multi handle: with none left and no expiry, the timer rests.
  // Not at once: a caller resumed by the transfer just finished usually starts its next request
  // straight away, and a timer disarmed in between would only be armed again (a wait cancelled,
  // its handler run, the reactor's timeout set anew). The check comes after that caller, on this
  // thread (in the socket handler that resumed it, else queued behind it), and disarms only if the
  // engine is still idle by then.
  void rest_if_idle() {
    if (!active_.empty() || expiry_ || !armed_ || rest_queued_) return;
    rest_queued_ = true;
    Deliveries::deliver(io_, [self = shared_from_this()] {
      asio::dispatch(self->strand_, [self] {
        self->rest_queued_ = false;
        if (!self->closed_ && self->active_.empty() && !self->expiry_) self->disarm();
      });
    });
  }

  const asio::any_io_executor io_;  // the executor the engine was given
  // A strand (over the io_context's own executor type where the engine is given one).
  const asio::any_io_executor strand_;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> expiry_;  // libcurl's, while it wants one
  std::optional<std::chrono::steady_clock::time_point> armed_;   // the pending wait's
  CURLM* multi_ = nullptr;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_set<curl_socket_t> opened_;  // opened by libcurl, not yet watched
  bool rest_queued_ = false;  // an idle check is on its way
  bool kick_needed_ = false;  // libcurl asked to be called at once
  bool kick_posted_ = false;  // a handler that will do so is queued
  bool in_action_ = false;    // in a call of the engine's own: kicks and first writes wait for settle
  std::vector<std::shared_ptr<Socket>> speculative_;
  std::vector<std::shared_ptr<Transfer>> heads_ready_;  // heads read in the current libcurl call
  bool closed_ = false;

  std::mutex idle_mutex_;
  std::vector<Easy> idle_easies_;
  bool idle_closed_ = false;
};

Transfer::~Transfer() {
  // A handle whose transfer was cut off (or never ran) is not reused: libcurl may keep some of
  // that transfer's state in it.
  if (completed) {
    core->give_back(std::move(handle));
  } else {
    handle.free();
  }
}

namespace {

// libcurl's callbacks of one transfer: they run inside libcurl calls, on the strand.

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

int parse_status(std::string_view status_line) {
  // "HTTP/1.1 200 OK", "HTTP/2 204"
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos || status_line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) noexcept {
  auto& t = *static_cast<Transfer*>(userp);
  const std::size_t n = size * count;
  if (t.head_done) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new head: the final one follows any 1xx
    t.status = parse_status(line);
    t.head_fields.clear();
    return n;
  }
  if (line.empty()) {
    if (t.status >= 100 && t.status < 200) return n;
    t.head_done = true;
    if (t.mode == Mode::streamed && t.on_head) t.core->head_ready(t);
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // folded continuation of the previous field
    if (!t.head_fields.empty()) {
      auto& value = t.head_fields.back().value;
      value += ' ';
      value += trim(line);
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  if (t.head_fields.empty()) t.head_fields.reserve(kHeadFieldsReserved);
  t.head_fields.push_back(Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp) noexcept {
  auto& t = *static_cast<Transfer*>(userp);
  const std::size_t n = size * count;
  if (n > t.max_body - t.body_bytes) {
    t.body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t.mode == Mode::buffered) {
    t.body.append(data, n);
    t.body_bytes += n;
    return n;
  }
  if (t.on_chunk && t.chunks.empty()) {
    t.body_bytes += n;
    t.on_chunk.complete(std::optional<std::string>(std::in_place, data, n));
    return n;
  }
  if (t.queued_bytes >= kStreamBufferBytes && !t.resuming) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same data over again once resumed
  }
  t.chunks.push(data, n);
  t.queued_bytes += n;
  t.body_bytes += n;
  return n;
}

bool valid_header(const Header& h) {
  if (h.name.empty()) return false;
  for (const char c : h.name) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  for (const char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The default of CURLOPT_MAXAGE_CONN, for a request that sets no idle time.
constexpr long kDefaultMaxAgeSeconds = 118;

// A request's header list: its own fields, then no "Expect: 100-continue" round trip for larger
// bodies and no form content type by default.
curl_slist* header_list_of(const Headers& headers, bool post) {
  bool has_expect = false;
  bool has_content_type = false;
  curl_slist* list = nullptr;
  const auto add = [&](const char* line) {
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr) {
      curl_slist_free_all(list);
      list = nullptr;
      return false;
    }
    list = next;
    return true;
  };
  for (const auto& h : headers) {
    has_expect = has_expect || same_name(h.name, "expect");
    has_content_type = has_content_type || same_name(h.name, "content-type");
    // "Name;" is libcurl's way to send a field with an empty value ("Name:" would remove it).
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!add(line.c_str())) return nullptr;
  }
  if (!has_expect && !add("Expect:")) return nullptr;
  if (post && !has_content_type && !add("Content-Type:")) return nullptr;
  return list;
}

// Takes an easy handle and sets what is this request's own; nothing of it is shared yet, so this
// runs on the caller's thread.
std::expected<std::shared_ptr<Transfer>, HttpError> prepare(const std::shared_ptr<EngineCore>& core,
                                                            Request request, Mode mode) {
  auto t = std::make_shared<Transfer>(core, mode);
  t->url = std::move(request.url);
  t->max_body = request.max_body_bytes.value_or(kDefaultMaxBodyBytes);
  const auto fail = [&](std::string_view what) {
    return std::unexpected(HttpError(HttpErrorKind::transport,
                                     fmt::format("request failed for url ({}): {}", t->shown_url(), what)));
  };

  for (const auto& h : request.headers) {
    if (!valid_header(h)) return fail(fmt::format("invalid header field {:?}", h.name));
  }
  const bool post = request.method == Method::post;
  auto easy = core->take_easy(request.headers, post);
  if (!easy) return fail(easy.error() == CURLE_FAILED_INIT ? "curl_easy_init failed" : curl_easy_strerror(easy.error()));
  t->handle = std::move(*easy);
  t->easy = t->handle.handle;
  if (t->handle.header_list == nullptr || t->handle.listed_post != post || t->handle.listed != request.headers) {
    curl_slist* list = header_list_of(request.headers, post);
    if (list == nullptr) return fail("out of memory");
    if (t->handle.header_list != nullptr) curl_slist_free_all(t->handle.header_list);
    t->handle.header_list = list;
    t->handle.listed = std::move(request.headers);
    t->handle.listed_post = post;
  }

  // Every option a request may change is set where it differs from the last request's: the handle
  // keeps those (a handle whose transfer did not complete is never reused, see ~Transfer).
  CURL* e = t->easy;
  Easy::Set& last = t->handle.set;
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  const auto set_long = [&](CURLoption option, long value, long& was) {
    if (value == was) return;
    set(option, value);
    was = value;
  };
  set(CURLOPT_ERRORBUFFER, t->error_text);
  if (last.url != t->url) {
    set(CURLOPT_URL, t->url.c_str());
    last.url = t->url;
  }
  set(CURLOPT_HTTPHEADER, t->handle.header_list);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEDATA, t.get());
  set_long(CURLOPT_TIMEOUT_MS,
           request.timeout ? static_cast<long>(std::max<std::int64_t>(request.timeout->count(), 1)) : 0L,
           last.timeout_ms);
  set_long(CURLOPT_MAXAGE_CONN,
           request.idle_timeout ? static_cast<long>(std::max<std::int64_t>(request.idle_timeout->count(), 1))
                                : kDefaultMaxAgeSeconds,
           last.max_age);
  switch (request.version.value_or(HttpVersion::automatic)) {
    case HttpVersion::automatic: set_long(CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS, last.version); break;
    case HttpVersion::http1_1: set_long(CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1, last.version); break;
    case HttpVersion::http2_prior_knowledge:
      set_long(CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, last.version);
      break;
  }
  const int method = static_cast<int>(request.method);
  if (post) {
    t->request_body = std::move(request.body);
    if (last.method != method) set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    set(CURLOPT_POSTFIELDS, t->request_body.data());
  } else if (last.method != method) {
    // The last request's body is forgotten first (setting it makes a POST; HTTPGET makes it a GET).
    set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    set(CURLOPT_HTTPGET, 1L);
  }
  last.method = method;
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return t;
}

// Per-operation cancellation: abort the transfer on the strand, whichever thread cancels.
template <class Handler>
void abort_on_cancel(Handler& handler, const std::shared_ptr<Transfer>& t) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<Transfer>(t), strand = t->core->strand()](asio::cancellation_type) {
    asio::post(strand, [weak] {
      if (auto t = weak.lock()) t->core->abort(t, t->cancelled("the caller stopped waiting"));
    });
  });
}

// The initiation of a request: hands the transfer and its waiter over to the strand.
// (Classes with constructors, not lambdas or aggregates: g++ 12 destroys an aggregate or lambda
// temporary created inside a co_await expression twice.)
template <class Result>
struct Launch {
  Launch(std::shared_ptr<Transfer> t, Waiter<Result> Transfer::*s) : transfer(std::move(t)), slot(s) {}

  std::shared_ptr<Transfer> transfer;
  Waiter<Result> Transfer::*slot;

  // Dispatched, not posted: where the strand is free the transfer starts on the calling thread
  // (the awaiting coroutine is already suspended), sparing a hop to another thread.
  template <class Handler>
  void operator()(Handler handler) const {
    abort_on_cancel(handler, transfer);
    Waiter<Result> waiter(std::move(handler));
    asio::dispatch(transfer->core->strand(), [t = transfer, slot = slot, waiter = std::move(waiter)]() mutable {
      (*t).*slot = std::move(waiter);
      t->core->start(t);
    });
  }
};

// The initiation of a body read.
struct ReadChunk {
  explicit ReadChunk(std::shared_ptr<Transfer> t) : transfer(std::move(t)) {}

  std::shared_ptr<Transfer> transfer;

  template <class Handler>
  void operator()(Handler handler) const {
    abort_on_cancel(handler, transfer);
    Waiter<ChunkResult> waiter(std::move(handler));
    asio::dispatch(transfer->core->strand(), [t = transfer, waiter = std::move(waiter)]() mutable {
      t->core->next_chunk(*t, std::move(waiter));
    });
  }
};

}  // namespace

}  // namespace detail

BodyStream::BodyStream(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
BodyStream::BodyStream(std::unique_ptr<detail::Received> received) : received_(std::move(received)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;

BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
  if (this != &other) {
    BodyStream old(std::move(*this));
    transfer_ = std::move(other.transfer_);
    received_ = std::move(other.received_);
  }
  return *this;
}

BodyStream::~BodyStream() {
  if (!transfer_) return;
  const auto& strand = transfer_->core->strand();
  // Nearly always read to its end by now: the error text is made only for a transfer cut off.
  asio::post(strand, [t = std::move(transfer_)] {
    if (!t->finished) t->core->abort(t, t->cancelled("body stream dropped"));
  });
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> BodyStream::next() {
  if (received_) {
    if (!received_->chunks.empty()) {
      std::string chunk = received_->chunks.pop();
      co_return std::optional<std::string>(std::move(chunk));
    }
    if (received_->error) co_return std::unexpected(*received_->error);
    co_return std::optional<std::string>();
  }
  if (!transfer_) {
    co_return std::unexpected(HttpError(HttpErrorKind::cancelled, "request cancelled: body stream moved away"));
  }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(detail::ChunkResult)>(
      detail::ReadChunk(transfer_), asio::use_awaitable);
}

Engine::Engine(asio::any_io_executor executor) : core_(std::make_shared<detail::EngineCore>(std::move(executor))) {}

Engine::~Engine() { core_->close(); }

namespace {

template <class Result>
asio::awaitable<Result> failed(HttpError error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace

// Not coroutines of their own: the request is prepared here, when the operation is made, and the
// awaitable that async_initiate returns starts the transfer once it is awaited.
asio::awaitable<std::expected<Response, HttpError>> Engine::request(Request request) {
  auto prepared = detail::prepare(core_, std::move(request), detail::Mode::buffered);
  if (!prepared) return failed<detail::ResponseResult>(std::move(prepared.error()));
  return asio::async_initiate<const asio::use_awaitable_t<>, void(detail::ResponseResult)>(
      detail::Launch<detail::ResponseResult>(std::move(*prepared), &detail::Transfer::on_response),
      asio::use_awaitable);
}

asio::awaitable<std::expected<StreamedResponse, HttpError>> Engine::stream(Request request) {
  auto prepared = detail::prepare(core_, std::move(request), detail::Mode::streamed);
  if (!prepared) return failed<detail::HeadResult>(std::move(prepared.error()));
  return asio::async_initiate<const asio::use_awaitable_t<>, void(detail::HeadResult)>(
      detail::Launch<detail::HeadResult>(std::move(*prepared), &detail::Transfer::on_head), asio::use_awaitable);
}

}  // namespace platform::http
