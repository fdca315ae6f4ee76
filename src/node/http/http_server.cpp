// The HTTP server: Boost.Beast parses, Boost.Asio runs the connection
// workers, OpenSSL (through Asio's stream) speaks TLS. Nothing of Beast or
// Asio leaves this file.
//
// Life of a connection:
//   accept thread:  accept4, count it, build the connection on a worker
//   worker:         [TLS handshake] -> wait for the first byte (idle) ->
//                   read the head -> ask the head policy -> [read the body
//                   into memory] -> queue the request (handed off)
//   request thread: reads the body and writes the answer with blocking calls
//                   that poll while the client keeps moving bytes at its
//                   floor (transfer_progress.h); when the request is
//                   destroyed it either re-arms the worker's wait for the next
//                   request (keep-alive) or starts the closing (a lingering
//                   close, over TLS the node's close_notify), which the
//                   worker ends within the linger time: the thread waits on
//                   the client no further once the answer is written.
// A connection is touched by one thread at a time: its worker until it is
// handed off, the request thread until it re-arms the worker. The workers'
// sweepers enforce the deadlines of the worker phases by shutting sockets
// down; the request thread's calls carry their own time-outs.
//
// Lock order: "request queue lock" and "worker connections lock" are never
// held together; the accept thread's "accept wait lock", the workers' "head
// policy lock", "body budget lock" and "address count lock" are taken alone.
#include "node/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/memory_return.h"
#include "node/http/http_date.h"
#include "node/http/listener.h"
#include "node/http/public_limiter.h"
#include "node/http/request_headers.h"
#include "node/http/response_senders.h"
#include "node/http/transfer_progress.h"

namespace orvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

namespace {

std::int64_t steady_ms() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// The transport under both plain and TLS connections: Asio's socket for the
// workers' asynchronous calls, and blocking calls for request threads that
// wait with poll() for as long as the client keeps moving bytes at the
// floor of the request's pool.

class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit TimedSocket(tcp::socket socket) : socket_(std::move(socket)) {
    error_code ec;
    socket_.non_blocking(true, ec);
  }

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  tcp::socket& socket() { return socket_; }
  int fd() { return socket_.native_handle(); }

  // The floors a blocking read and a blocking write hold the client to
  // (transfer_progress.h); both start afresh. A window of 0 never waits.
  // With hangup_ends_writes, a write waiting for room ends as soon as the
  // client has shut its sending side or left ("the client closed the
  // connection"): a git request's client never half-closes while it waits
  // for its answer, so one that did is gone, even while it reads nothing.
  void begin_request(ProgressFloor read_floor, ProgressFloor write_floor, bool hangup_ends_writes = false) {
    reading_.reset(read_floor);
    writing_.reset(write_floor);
    hangup_ends_writes_ = hangup_ends_writes;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.read_some(buffers, ec);
      bytes_read_ += n;
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!wait_for(POLLIN, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.write_some(buffers, ec);
      bytes_written_ += n;
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!wait_for(POLLOUT, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  // What the client has taken of what was written: the bytes its TCP stack
  // acknowledged, so a client that reads slowly but steadily shows progress
  // however full the send buffer is.
  std::uint64_t bytes_taken() {
    int unacked = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unacked) != 0 || unacked < 0) return bytes_written_;
    return bytes_written_ - std::min<std::uint64_t>(bytes_written_, static_cast<std::uint64_t>(unacked));
  }

  // Waits until the socket is ready for `events`, for as long as the client
  // keeps moving bytes at its direction's floor.
  bool wait_for(short events, error_code& ec) {
    TransferProgress& meter = events == POLLIN ? reading_ : writing_;
    const auto moved = [&] { return events == POLLIN ? bytes_read_ : bytes_taken(); };
    const milliseconds window = meter.floor().window;
    if (window.count() <= 0) {
      ec = asio::error::timed_out;
      return false;
    }
    // Ticks short enough to judge the window closely, long enough to cost nothing.
    const milliseconds tick = std::clamp(window / 10, milliseconds(20), milliseconds(1000));
    (void)meter.note(milliseconds(0), moved());
    const bool watch_hangup = events == POLLOUT && hangup_ends_writes_;
    for (;;) {
      const std::int64_t began = steady_ms();
      pollfd p{socket_.native_handle(), static_cast<short>(watch_hangup ? (events | POLLRDHUP) : events), 0};
      const int rc = ::poll(&p, 1, static_cast<int>(tick.count()));
      const milliseconds waited(steady_ms() - began);
      if (rc < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
      if (watch_hangup && rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        ec = asio::error::eof;
        return false;
      }
      // Judged whether or not the socket is ready: a client that sends a
      // byte, or frees a little room, more often than a tick is still judged
      // by how much it moved.
      if (!meter.note(waited, moved())) {
        ec = asio::error::timed_out;
        return false;
      }
      if (rc > 0) {
        ec = {};
        return true;
      }
    }
  }

  tcp::socket socket_;
  TransferProgress reading_;
  TransferProgress writing_;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t bytes_written_ = 0;
  bool hangup_ends_writes_ = false;
};

IoError io_error_of(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value());
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == bhttp::error::partial_message) {
    return IoError::custom(IoError::Kind::UnexpectedEof, "the client closed the connection");
  }
  return IoError::custom(IoError::Kind::Other, ec.message());
}

bool is_parse_error(const error_code& ec) { return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() && ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer; }

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool valid_header(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name)
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  for (char ch : h.value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool status_has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

void append_status_line(std::string& out, unsigned status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason.empty() || reason.front() == '<') {
    out += "Status";
  } else {
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// What a git request's client must move while the node waits for it: the
// floor rate over the window, at least one byte.
ProgressFloor git_progress_floor(const HttpServerLimits& limits) {
  const auto window_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, limits.git_progress_window.count()));
  return ProgressFloor{limits.git_progress_window, std::max<std::uint64_t>(1, limits.git_min_bytes_per_sec * window_ms / 1000)};
}

// The first read of a buffered body, and the room it takes before a byte arrives.
constexpr std::uint64_t kFirstBodyRead = 4 * 1024;

// The 408 of a buffered body that arrived below the floor.
std::string body_too_slow_text(const ProgressFloor& floor) {
  return "the request body arrived slower than " + std::to_string(floor.min_bytes) + " bytes in " +
         std::to_string(floor.window.count()) + " ms; the request was dropped, send it again without pauses\n";
}

// The 408 of a buffered body not whole within its time: what came, and the
// rate a body of its length needs.
std::string body_time_over_text(milliseconds time_limit, std::uint64_t received,
                                 std::optional<std::uint64_t> declared) {
  const std::uint64_t secs = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(time_limit.count()) / 1000);
  std::string text = "the request body was not whole " + std::to_string(secs) + " s after its head (" +
                     std::to_string(received) + " bytes came";
  if (declared) {
    text += " of " + std::to_string(*declared) + "; a body of this length needs " +
            std::to_string((*declared + secs * 1024 - 1) / (secs * 1024)) + " KiB/s";
  }
  text += "); the request was dropped, send it again faster\n";
  return text;
}

// Small bodies travel in the same write as the head.
constexpr std::size_t kInlineBodyBytes = 16 * 1024;

}  // namespace

// ---------------------------------------------------------------------------

struct Worker;

// Whom a buffered body is counted for in the budgets and their shares.
struct BodyOwner {
  bool anonymous = false;
  ShareOwner who;
};

// A parsed request; taken once the run loop has it, and then counted among
// the requests out of its pool until it is destroyed.
class QueuedRequest : public HttpRequest {
 public:
  void mark_taken() { taken_ = true; }
  HeadDecision::Pool pool() const { return pool_; }
  std::uint64_t order = 0;  // queue position, set under "request queue lock"

 protected:
  bool taken_ = false;
  HeadDecision::Pool pool_ = HeadDecision::Pool::Requests;
};

// The head of a request as the handler sees it.
struct ParsedHead {
  std::string method;
  std::string target;
  Headers headers;
};

enum class Phase : int {
  Starting,   // TLS handshake
  Idle,       // kept alive, waiting for the first byte of the next request
  Head,       // reading a request head
  Body,       // the worker reads a body into memory
  HandedOff,  // owned by a request thread
  Closing,    // writing an error answer
  Lingering,  // the last answer is written: only the close remains (evicted first)
};

// The part of a connection the sweeper and the accept thread look at.
struct ConnectionBase {
  explicit ConnectionBase(std::shared_ptr<HttpServer::Core> core, Worker& worker)
      : core(std::move(core)), worker(worker) {}
  virtual ~ConnectionBase() = default;

  std::shared_ptr<HttpServer::Core> core;  // destroyed last: it owns the worker's event loop
  Worker& worker;
  int fd = -1;
  std::string address_key;  // the client address the per-address bound counts under; set before listing
  std::atomic<std::int64_t> deadline_ms{0};  // 0: no deadline in this phase
  std::atomic<Phase> phase{Phase::Starting};
  // When the request now being sent began: the accept for the first request,
  // the first byte of the head for the next ones. Eviction closes the oldest.
  std::atomic<std::int64_t> request_started_ms{0};
  std::atomic<bool> cut{false};  // shut down by the sweeper or an eviction
  std::list<ConnectionBase*>::iterator link;

  // Shuts the socket down so that whatever waits on it ends. Called under the
  // worker's "worker connections lock", so the descriptor is still open.
  void shut_down() {
    cut = true;
    deadline_ms = 0;
    ::shutdown(fd, SHUT_RDWR);
  }

  // The phase's deadline has passed: called by the sweeper on the worker's
  // own thread, under the "worker connections lock". A body being read gets
  // its answer (408) before the connection closes; anything else is shut down.
  virtual void expire() { shut_down(); }
};

struct Worker {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  asio::steady_timer sweep_timer{io};
  milliseconds sweep_every{100};
  std::atomic<bool> stopping{false};
  // "worker connections lock": guards connections and the transition of
  // stopping; held while re-arming a handed-off connection so that a stop
  // either sees the new wait or prevents it.
  std::mutex mutex;
  std::list<ConnectionBase*> connections;
  std::thread thread;

  void sweep() {
    const std::int64_t now = steady_ms();
    std::lock_guard<std::mutex> lock(mutex);
    for (ConnectionBase* c : connections) {
      const std::int64_t d = c->deadline_ms.load();
      if (d != 0 && now >= d) c->expire();
    }
  }

  void arm_sweeper() {
    if (stopping) return;
    sweep_timer.expires_after(sweep_every);
    sweep_timer.async_wait([this](const error_code& ec) {
      if (ec || stopping) return;
      sweep();
      arm_sweeper();
    });
  }
};

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  HttpServerLimits limits;
  ListenSocket listener;
  std::uint16_t port = 0;
  int wake_fd = -1;  // eventfd that wakes the accept thread for a stop
  std::optional<asio::ssl::context> tls;
  std::vector<std::unique_ptr<Worker>> workers;
  std::thread accept_thread;
  std::size_t next_worker = 0;  // accept thread only
  std::atomic<std::size_t> open_connections{0};
  std::atomic<bool> stopping{false};

  // "address count lock": guards per_address, the open connections of each
  // client address (only the accept thread adds; a closing connection takes
  // its own away).
  std::mutex address_mutex;
  std::unordered_map<std::string, std::size_t> per_address;

  std::size_t connections_of(const std::string& key) {
    std::lock_guard<std::mutex> lock(address_mutex);
    const auto it = per_address.find(key);
    return it == per_address.end() ? 0 : it->second;
  }
  void address_opened(const std::string& key) {
    std::lock_guard<std::mutex> lock(address_mutex);
    ++per_address[key];
  }
  void address_closed(const std::string& key) {
    std::lock_guard<std::mutex> lock(address_mutex);
    const auto it = per_address.find(key);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }

  // "body budget lock": guards the bytes of buffered bodies held, in all and
  // of anonymous requests (counted in both), and each owner's part of them.
  // An anonymous body's address counts in the anonymous budget's shares, not
  // its account (it has none).
  std::mutex budget_mutex;
  SharedPool body_bytes{0};
  SharedPool anonymous_bytes{0};

  enum class Room { Taken, BudgetFull, ShareFull };

  // Takes `bytes` more room for a body that holds `own` already (its own
  // room never counts against it: one body alone always fits, client_shares.h).
  // With `take` false only says whether it would fit now.
  Room body_room(const BodyOwner& owner, std::uint64_t own, std::uint64_t bytes, bool take) {
    const ShareOwner by_address{owner.who.address, {}};
    std::lock_guard<std::mutex> lock(budget_mutex);
    SharedPool::Fit fit = body_bytes.check(owner.who, bytes, own);
    if (fit == SharedPool::Fit::Yes && owner.anonymous) fit = anonymous_bytes.check(by_address, bytes, own);
    if (fit == SharedPool::Fit::ShareFull) return Room::ShareFull;
    if (fit == SharedPool::Fit::PoolFull) return Room::BudgetFull;
    if (take) {
      body_bytes.add(owner.who, bytes);
      if (owner.anonymous) anonymous_bytes.add(by_address, bytes);
    }
    return Room::Taken;
  }
  // Gives back room taken; a large body's memory is then handed back to the
  // system (the allocator keeps it otherwise, memory_return.h).
  void give_body_room(const BodyOwner& owner, std::uint64_t bytes) {
    if (bytes == 0) return;
    {
      std::lock_guard<std::mutex> lock(budget_mutex);
      body_bytes.give(owner.who, bytes);
      if (owner.anonymous) anonymous_bytes.give(ShareOwner{owner.who.address, {}}, bytes);
    }
    if (bytes >= kReturnedBodyBytes) return_freed_memory_soon();
  }
  static constexpr std::uint64_t kReturnedBodyBytes = 256 * 1024;

  // "accept wait lock": the accept thread waits on it when the connection
  // limit is reached; a closing connection signals it.
  std::mutex accept_mutex;
  std::condition_variable accept_cv;

  // "request queue lock": guards the queues, the counts of requests out,
  // next_order and the accept failure.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  // One queue and one count of requests out per pool, indexed by HeadDecision::Pool.
  static constexpr std::size_t kPools = 3;
  std::array<std::deque<std::unique_ptr<QueuedRequest>>, kPools> queues;
  std::array<std::size_t, kPools> out{};

  static std::size_t index(HeadDecision::Pool pool) { return static_cast<std::size_t>(pool); }
  std::size_t slots(std::size_t pool) const {
    switch (static_cast<HeadDecision::Pool>(pool)) {
      case HeadDecision::Pool::Git: return limits.max_git_requests_out;
      case HeadDecision::Pool::Pages: return limits.max_page_requests_out;
      case HeadDecision::Pool::Requests: break;
    }
    return limits.max_requests_out;
  }
  bool all_queues_empty() const {
    for (const auto& q : queues) {
      if (!q.empty()) return false;
    }
    return true;
  }
  std::uint64_t next_order = 0;
  std::optional<std::string> accept_failure;
  bool failure_delivered = false;

  // "head policy lock": guards policy; held only to copy the pointer.
  std::mutex policy_mutex;
  std::shared_ptr<const HeadPolicy> policy;

  std::shared_ptr<const HeadPolicy> head_policy() {
    std::lock_guard<std::mutex> lock(policy_mutex);
    return policy;
  }

  // A queued request that take() may give now: the first in queue order
  // whose pool has a free slot, a page only when no other is ready: a crowd
  // of page views queued ahead never delays a health check, an API call or
  // git while the run loop hands the pages out. Under "request queue lock".
  std::deque<std::unique_ptr<QueuedRequest>>* ready_queue() {
    const std::size_t pages = index(HeadDecision::Pool::Pages);
    std::deque<std::unique_ptr<QueuedRequest>>* first = nullptr;
    for (std::size_t p = 0; p < kPools; ++p) {
      if (p == pages || queues[p].empty() || out[p] >= slots(p)) continue;
      if (!first || queues[p].front()->order < first->front()->order) first = &queues[p];
    }
    if (!first && !queues[pages].empty() && out[pages] < slots(pages)) first = &queues[pages];
    return first;
  }

  ~Core() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  bool enqueue(std::unique_ptr<QueuedRequest> request) {
    std::unique_lock<std::mutex> lock(queue_mutex);
    if (stopping) {
      lock.unlock();
      return false;  // the request is dropped by the caller, closing its connection
    }
    request->order = next_order++;
    queues[index(request->pool())].push_back(std::move(request));
    lock.unlock();
    queue_cv.notify_one();
    return true;
  }

  // The git requests queued or out, by each address's and account's share
  // (a quarter of max_git_requests_out), under "request queue lock". Its
  // budget is not what bounds them: the queue's bound is.
  SharedPool git_requests{0};

  enum class GitAdmission { Admitted, QueueFull, ShareFull };

  // Admits a git request from its head: refused when the git queue holds
  // max_git_requests_queued requests (checked before the hand-off, so each
  // worker may queue one more), or when its address or account already has
  // its share of the git pool queued or out. An admitted request counts in
  // its shares until give_git_share.
  GitAdmission admit_git(const ShareOwner& owner) {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (queues[index(HeadDecision::Pool::Git)].size() >= limits.max_git_requests_queued) return GitAdmission::QueueFull;
    if (git_requests.check(owner, 1) == SharedPool::Fit::ShareFull) return GitAdmission::ShareFull;
    git_requests.add(owner, 1);
    return GitAdmission::Admitted;
  }
  void give_git_share(const std::optional<ShareOwner>& owner) {
    if (!owner) return;
    std::lock_guard<std::mutex> lock(queue_mutex);
    git_requests.give(*owner, 1);
  }

  void request_finished(HeadDecision::Pool pool) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      const std::size_t p = index(pool);
      wake = out[p] == slots(p) && !queues[p].empty();
      --out[p];
    }
    if (wake) queue_cv.notify_one();
  }

  void connection_closed() {
    open_connections.fetch_sub(1);
    std::lock_guard<std::mutex> lock(accept_mutex);
    accept_cv.notify_all();
  }

  void report_accept_failure(std::string message) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      if (!accept_failure) accept_failure = std::move(message);
    }
    queue_cv.notify_all();
  }

  void accept_loop();
  bool evict_one(const std::string* address_key = nullptr);
  void refuse_connection(int fd);
  template <bool kTls>
  void start_connection(int fd, std::string peer, std::string address_key);
};

namespace {

// ---------------------------------------------------------------------------

template <bool kTls>
using StreamOf = std::conditional_t<kTls, asio::ssl::stream<TimedSocket>, TimedSocket>;

template <bool kTls>
class ServerRequest;

template <bool kTls>
class Connection final : public ConnectionBase, public std::enable_shared_from_this<Connection<kTls>> {
 public:
  using Stream = StreamOf<kTls>;

  Connection(std::shared_ptr<HttpServer::Core> core_in, Worker& worker_in, tcp::socket socket, std::string peer_in,
             std::string address_key_in)
      : ConnectionBase(std::move(core_in), worker_in),
        stream(make_stream(std::move(socket))),
        buffer(core->limits.max_head_bytes + 64 * 1024),
        peer(std::move(peer_in)) {
    fd = timed().fd();
    address_key = std::move(address_key_in);
    request_started_ms = steady_ms();  // before an eviction can see it listed
    core->open_connections.fetch_add(1);
    std::lock_guard<std::mutex> lock(worker.mutex);
    link = worker.connections.insert(worker.connections.end(), this);
  }

  ~Connection() override {
    {
      std::lock_guard<std::mutex> lock(worker.mutex);
      worker.connections.erase(link);
    }
    drop_body();
    core->address_closed(address_key);
    core->connection_closed();
  }

  TimedSocket& timed() {
    if constexpr (kTls) {
      return stream.next_layer();
    } else {
      return stream;
    }
  }

  const HttpServerLimits& limits() const { return core->limits; }

  // --- worker phases -------------------------------------------------------

  void start() {
    if (worker.stopping) return;
    deadline_ms = request_started_ms.load() + limits().head_timeout.count();
    if constexpr (kTls) {
      phase = Phase::Starting;
      stream.async_handshake(asio::ssl::stream_base::server,
                             [self = this->shared_from_this()](const error_code& ec) {
                               if (ec || self->worker.stopping) return;
                               self->wait_for_request();
                             });
    } else {
      wait_for_request();
    }
  }

  // Waits for the first byte of the next request. The first request keeps
  // the deadline set at accept; a kept-alive connection waits up to the idle
  // time-out, then gets the head time-out from its first byte.
  void wait_for_request() {
    if (buffer.size() > 0) {
      if (!first_request) start_head_clock();
      read_head();
      return;
    }
    if (buffer.capacity() > 16 * 1024) buffer.shrink_to_fit();
    if (!first_request) deadline_ms = steady_ms() + limits().idle_timeout.count();
    // A new connection is sending its first request from its accept on, even
    // before a byte has come; only a kept-alive one is idle.
    phase = first_request ? Phase::Head : Phase::Idle;
    stream.async_read_some(buffer.prepare(4096),
                           [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                             self->buffer.commit(n);
                             if (self->worker.stopping || self->cut) return;
                             if (ec) {
                               if constexpr (kTls) {
                                 if (ec == asio::error::eof) self->answer_close_notify();
                               }
                               return;
                             }
                             if (!self->first_request) self->start_head_clock();
                             self->read_head();
                           });
  }

  // The TLS session ends with the node's close_notify: in answer to the
  // client's between requests, or after an answer that closes the
  // connection, so that a strict client sees a whole session, not a
  // truncation. Whatever still comes before the client's close_notify (the
  // rest of a body refused 413, say) is read and dropped until that
  // close_notify, the end of the stream, the linger time or kLingerBytes,
  // so that the client is not reset while it still sends and reads its
  // answer as it would over plain HTTP.
  void answer_close_notify() {
    phase = Phase::Lingering;
    deadline_ms = steady_ms() + limits().linger_timeout.count();
    if constexpr (kTls) {
      // OpenSSL's shutdown, once its close_notify is sent, would read on for
      // the client's and fail at the first record of data (and the socket
      // would then close with data unread: a reset). So the shutdown only
      // sends: it is told the client's close_notify has come, and the
      // reading is done afterwards by the drain, with SSL_read, which drops
      // data and ends at the client's close_notify.
      SSL* ssl = stream.native_handle();
      const bool client_closed = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
      if (!client_closed) SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
      stream.async_shutdown([self = this->shared_from_this(), client_closed](const error_code& ec) {
        if (ec || client_closed || self->worker.stopping || self->cut) return;
        SSL_set_shutdown(self->stream.native_handle(), SSL_SENT_SHUTDOWN);
        self->buffer.consume(self->buffer.size());
        self->lingered = 0;
        self->drain_tls();
      });
    }
  }

  // One read of the drain after the node's close_notify. Ends (and the
  // connection with it) at the client's close_notify (eof), the end of the
  // stream, any error, the sweeper's cut at the linger deadline, or past
  // kLingerBytes.
  void drain_tls() {
    if constexpr (kTls) {
      stream.async_read_some(buffer.prepare(16 * 1024),
                             [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                               self->lingered += n;
                               if (ec || self->worker.stopping || self->cut) return;
                               if (self->lingered > kLingerBytes) return;
                               self->drain_tls();
                             });
    }
  }

  void start_head_clock() {
    const std::int64_t now = steady_ms();
    request_started_ms = now;
    deadline_ms = now + limits().head_timeout.count();
  }

  // Reads until the buffer holds a whole head. The deadline stays where it
  // was set: bytes that trickle in do not move it.
  void read_head() {
    phase = Phase::Head;
    head_scanned = 0;
    continue_head();
  }

  void continue_head() {
    const auto data = buffer.data();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    const std::size_t end = text.find("\r\n\r\n", head_scanned);
    if (end != std::string_view::npos) {
      on_head(text.substr(0, end + 4));
      return;
    }
    if (text.size() > limits().max_head_bytes) {
      send_error(431, "request header fields too large\n");
      return;
    }
    head_scanned = text.size() >= 3 ? text.size() - 3 : 0;
    stream.async_read_some(buffer.prepare(4096),
                           [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                             self->buffer.commit(n);
                             if (ec || self->worker.stopping || self->cut) return;
                             self->continue_head();
                           });
  }

  void on_head(std::string_view head);

  void expire() override {
    if (phase == Phase::Body && body_read_pending && !body_expired) {
      // The pending read ends with "operation aborted"; its handler answers.
      body_expired = true;
      deadline_ms = 0;
      error_code ec;
      timed().socket().cancel(ec);
      if (!ec) return;
    }
    shut_down();
  }

  // The 408 of a body whose pending read outlived its deadline: its whole
  // time, or a window of the floor without the floor's bytes.
  void answer_expired_body() {
    if (steady_ms() >= body_deadline_ms) {
      const auto declared = parser->content_length();
      send_error(408, body_time_over_text(limits().body_time_limit, body_received,
                                          declared ? std::optional<std::uint64_t>(*declared) : std::nullopt));
    } else if (body_progress.floor().window.count() > 0 &&
               body_progress.floor().window <= limits().body_stall_timeout) {
      send_error(408, body_too_slow_text(body_progress.floor()));
    } else {
      send_error(408, "the request body stopped arriving for " +
                          std::to_string(limits().body_stall_timeout.count()) +
                          " ms; the request was dropped, send it again without pauses\n");
    }
  }

  // Reads the body into memory for a Buffer decision, then queues the request.
  void buffer_body(std::uint64_t limit, HeadDecision::Pool pool, BodyOwner owner) {
    phase = Phase::Body;
    body_limit = limit;
    body_pool = pool;
    drop_body();
    body_owner = std::move(owner);
    if (parser->is_done()) {
      hand_off(false, false, body_pool);
      return;
    }
    const auto declared = parser->content_length();
    if (declared && *declared > limit) {
      send_too_large(limit, *declared);
      return;
    }
    // The whole time of the body runs from its head, whatever trickles in.
    body_deadline_ms = steady_ms() + limits().body_time_limit.count();
    body_cap = declared ? *declared : (limit < std::numeric_limits<std::uint64_t>::max() ? limit + 1 : limit);
    body_received = 0;
    body_progress.reset(git_progress_floor(limits()));
    // A body takes its room as its bytes arrive, never for what it declares,
    // so one that trickles holds next to nothing. One whose declared length
    // (a chunked one: its first read) does not fit beside what is held now
    // is refused from the head, before 100 Continue could invite it.
    const std::uint64_t first = declared ? *declared : std::min<std::uint64_t>(body_cap, kFirstBodyRead);
    if (!body_room_or_refuse(first, false)) return;
    if (expect_continue()) {
      deadline_ms = std::min(body_deadline_ms, steady_ms() + limits().write_stall_timeout.count());
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                          if (ec || self->worker.stopping || self->cut) return;
                          self->read_body_some();
                        });
      return;
    }
    read_body_some();
  }

  // One read of the body into `body`, at most limit + 1 bytes in all, while
  // the client sends at the floor: it must move the floor's bytes over every
  // window of the body's time (as a git body must), so holding the room of
  // a body costs its client the bytes it sends.
  void read_body_some() {
    if (parser->is_done()) {
      hand_off(false, false, body_pool);
      return;
    }
    const std::int64_t now = steady_ms();
    body_wait_began_ms = now;
    // No byte for the stall time-out, or a window below the floor: cut.
    std::int64_t stall = limits().body_stall_timeout.count();
    if (body_progress.floor().window.count() > 0) stall = std::min(stall, body_progress.floor().window.count());
    deadline_ms = std::min(body_deadline_ms, now + std::max<std::int64_t>(1, stall));
    const std::size_t have = body.size();
    // Reads grow with what arrived: a first read of 4 KiB, then as much as
    // the body holds already, up to 64 KiB, or the room already taken.
    const std::uint64_t step = std::clamp<std::uint64_t>(have, kFirstBodyRead, 64 * 1024);
    const std::uint64_t spare = body_charged > have ? body_charged - have : 0;
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(step, spare), body_cap - have));
    if (!grow_body_room(have + room)) return;
    body.resize(have + room);
    parser->get().body().data = body.data() + have;
    parser->get().body().size = room;
    body_read_pending = true;
    body_expired = false;
    bhttp::async_read_some(stream, buffer, *parser,
                           [self = this->shared_from_this(), have, room](error_code ec, std::size_t) {
                             auto& b = self->parser->get().body();
                             const std::size_t got = room - b.size;
                             b.data = nullptr;
                             self->body.resize(have + got);
                             self->body_read_pending = false;
                             if (ec == bhttp::error::need_buffer) ec = {};
                             if (self->worker.stopping || self->cut) return;
                             // Cut by its deadline: the client is told why before the close.
                             if (std::exchange(self->body_expired, false) && ec == asio::error::operation_aborted) {
                               self->body_received += got;
                               self->answer_expired_body();
                               return;
                             }
                             if (ec) {
                               self->deadline_ms = 0;
                               if (is_parse_error(ec)) self->send_error(400, "bad request\n");
                               return;  // anything else: the client left or the read timed out
                             }
                             if (self->body.size() > self->body_limit) {
                               self->send_too_large(self->body_limit, self->body.size());
                               return;
                             }
                             self->body_received += got;
                             const milliseconds waited(steady_ms() - self->body_wait_began_ms);
                             if (!self->parser->is_done() && self->body_progress.floor().window.count() > 0 &&
                                 !self->body_progress.note(waited, self->body_received)) {
                               self->send_error(408, body_too_slow_text(self->body_progress.floor()));
                               return;
                             }
                             self->read_body_some();
                           });
  }

  // Makes `body` able to hold `bytes` without a further allocation, its
  // whole capacity taken from the body budgets first (it grows by doubling,
  // never past what the limit lets in). When the budget has no room the
  // client gets 503 and the connection closes; false then.
  bool grow_body_room(std::uint64_t bytes) {
    if (bytes <= body_charged) return true;
    const std::uint64_t wanted = std::max<std::uint64_t>(bytes, std::min<std::uint64_t>(2 * body_charged, body_cap));
    if (!body_room_or_refuse(wanted - body_charged, true)) return false;
    body_charged = wanted;
    // A string of its own reserves exactly what was taken (growing one in
    // place may double past it).
    std::string grown;
    grown.reserve(static_cast<std::size_t>(wanted));
    grown.append(body);
    free_buffers(body);
    body.swap(grown);
    return true;
  }

  // Whether `bytes` more fit beside this body's room now (take: and takes
  // them); when not, the client gets the budget's or share's 503 and the
  // connection closes.
  bool body_room_or_refuse(std::uint64_t bytes, bool take) {
    const auto room = core->body_room(body_owner, body_charged, bytes, take);
    if (room == HttpServer::Core::Room::Taken) return true;
    drop_body();
    const std::string_view text = room == HttpServer::Core::Room::ShareFull ? kBodyShareFullText
                                  : body_owner.anonymous                    ? kAnonymousBodyBudgetFullText
                                                                            : kBodyBudgetFullText;
    send_error(503, text, "text/plain; charset=utf-8", 1);
    return false;
  }

  // Frees the body being buffered and gives its room back.
  void drop_body() {
    free_buffers(body);
    const std::uint64_t charged = std::exchange(body_charged, 0);
    core->give_body_room(body_owner, charged);
  }

  bool expect_continue() const {
    if (parser->get().version() != 11) return false;
    const auto expect = parser->get().find(bhttp::field::expect);
    if (expect == parser->get().end()) return false;
    const auto value = expect->value();
    return ieq(std::string_view(value.data(), value.size()), "100-continue");
  }

  // Gives the connection to a request thread: queues the request unless an
  // eviction or a stop cut the connection first. The phase changes under the
  // worker's lock, so an eviction either happens before (and the request is
  // dropped) or finds the connection handed off (and leaves it).
  void hand_off(bool streamed, bool answer_without_body, HeadDecision::Pool pool);

  void send_too_large(std::uint64_t limit, std::uint64_t actual) {
    send_error(413, body_too_large_text(limit, actual), "application/json");
  }

  // Answers a request that never reached a handler, then closes.
  void send_error(unsigned status, std::string_view text,
                  std::string_view content_type = "text/plain; charset=utf-8", unsigned retry_after_secs = 0) {
    phase = Phase::Closing;
    deadline_ms = steady_ms() + limits().write_stall_timeout.count();
    drop_body();
    error_answer.clear();
    append_status_line(error_answer, status);
    append_header(error_answer, "Date", http_date_now());
    append_header(error_answer, "Content-Type", content_type);
    if (retry_after_secs > 0) append_header(error_answer, "Retry-After", std::to_string(retry_after_secs));
    append_header(error_answer, "Content-Length", std::to_string(text.size()));
    append_header(error_answer, "Connection", "close");
    append_header(error_answer, "X-Content-Type-Options", "nosniff");
    error_answer += "\r\n";
    error_answer += text;
    asio::async_write(stream, asio::buffer(error_answer),
                      [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                        if (ec || self->worker.stopping || self->cut) return;
                        if constexpr (kTls) {
                          // The node's close_notify follows its answer; what the client
                          // still sends until its own (or the linger time) is dropped.
                          self->answer_close_notify();
                        } else {
                          self->linger();
                        }
                      });
  }

  // Closes the sending side and reads what the client still sends for a
  // short while, so that it sees the answer instead of a reset.
  void linger() {
    phase = Phase::Lingering;
    ::shutdown(fd, SHUT_WR);
    deadline_ms = steady_ms() + limits().linger_timeout.count();
    buffer.consume(buffer.size());
    lingered = 0;
    linger_read();
  }

  void linger_read() {
    timed().socket().async_read_some(buffer.prepare(4096),
                                     [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                                       self->lingered += n;
                                       if (ec || self->worker.stopping || self->cut) return;
                                       if (self->lingered > kLingerBytes) return;
                                       self->linger_read();
                                     });
  }

  // --- called by the request thread when it lets go of the connection -----

  // Re-arms the worker's wait for the next request, unless the server stops.
  // The wait starts on the worker: a pipelined head already in the buffer is
  // parsed there, not on the request thread.
  void resume_from_request() {
    std::lock_guard<std::mutex> lock(worker.mutex);
    if (worker.stopping || cut) return;
    first_request = false;
    parser.reset();
    asio::post(worker.io, [self = this->shared_from_this()] {
      if (self->worker.stopping || self->cut) return;
      self->wait_for_request();
    });
  }

  // Ends the connection after its last answer without waiting on the client
  // here: plain HTTP lingers, and over TLS the worker sends the node's
  // close_notify and waits for the client's (answer_close_notify). Either is
  // bounded by the linger time and holds neither the request's thread nor
  // its slot, so a client that stays silent after a closing answer costs the
  // node only its connection, for that long.
  void close_from_request() {
    std::lock_guard<std::mutex> lock(worker.mutex);
    if (worker.stopping || cut) return;
    parser.reset();
    if constexpr (kTls) {
      // Lingering from now on (its answer is written), so that the sweeper
      // bounds it and an eviction may take it even before the worker gets to it.
      phase = Phase::Lingering;
      deadline_ms = steady_ms() + limits().linger_timeout.count();
      asio::post(worker.io, [self = this->shared_from_this()] {
        if (self->worker.stopping || self->cut) return;
        self->answer_close_notify();
      });
    } else {
      linger();
    }
  }

  // Uses only the base's members, which are built before the stream.
  Stream make_stream(tcp::socket socket) {
    if constexpr (kTls) {
      return Stream(TimedSocket(std::move(socket)), *core->tls);
    } else {
      return TimedSocket(std::move(socket));
    }
  }

  Stream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  std::string peer;
  std::string error_answer;
  std::size_t lingered = 0;
  std::size_t head_scanned = 0;  // where the search for the end of the head resumes
  std::string body;              // a body being buffered
  std::uint64_t body_cap = 0;      // the most bytes `body` may need: the declared length, or the limit + 1
  std::uint64_t body_charged = 0;  // room of `body` taken from the body budgets
  std::uint64_t body_received = 0;   // body bytes read so far
  TransferProgress body_progress;    // the body's bytes against the floor
  std::int64_t body_wait_began_ms = 0;  // when the pending read of the body began
  bool body_read_pending = false;       // a read of the body is under way
  bool body_expired = false;            // the sweeper cancelled that read at its deadline
  BodyOwner body_owner;            // whom the room is counted for
  std::optional<ShareOwner> git_share;  // whom an admitted git request counts for, until handed off
  std::int64_t body_deadline_ms = 0;  // the end of the buffered body's whole time
  std::optional<ParsedHead> head_fields;  // the parsed head until it is handed off
  std::uint64_t body_limit = 0;
  HeadDecision::Pool body_pool = HeadDecision::Pool::Requests;  // where a buffered body's request waits
  bool first_request = true;
};

// ---------------------------------------------------------------------------
// The request as a handler sees it.

template <bool kTls>
class ServerRequest final : public QueuedRequest, private BodyReader, private BodyWriter {
 public:
  // buffered: the whole body, read by the worker; without it the body is
  // read from the socket. answer_without_body: the connection closes after
  // the answer.
  ServerRequest(std::shared_ptr<Connection<kTls>> conn, ParsedHead head, std::optional<std::string> buffered,
                bool answer_without_body, HeadDecision::Pool pool)
      : conn_(std::move(conn)),
        method_(std::move(head.method)),
        target_(std::move(head.target)),
        headers_(std::move(head.headers)),
        buffered_(std::move(buffered)) {
    pool_ = pool;
    close_after_ = answer_without_body;
    // A git request holds a git slot and a git while its body arrives and its
    // answer is written: it keeps them only while the client moves bytes at
    // the git floor. Other requests are cut after a whole window without a byte.
    const HttpServerLimits& limits = conn_->limits();
    if (pool == HeadDecision::Pool::Git) {
      conn_->timed().begin_request(git_progress_floor(limits), git_progress_floor(limits), true);
    } else {
      conn_->timed().begin_request(ProgressFloor{limits.body_stall_timeout, 1},
                                   ProgressFloor{limits.write_stall_timeout, 1});
    }
    auto& msg = conn_->parser->get();
    http11_ = msg.version() == 11;
    keep_alive_ = msg.keep_alive();
    head_ = method_ == "HEAD";
    for (const Header& h : headers_) {
      if (ieq(h.name, "expect") && ieq(h.value, "100-continue")) expect_continue_ = http11_;
    }
  }

  ~ServerRequest() override;

  void hold_git_share(std::optional<ShareOwner> owner) { git_share_ = std::move(owner); }

  void hold_body_room(std::uint64_t bytes, BodyOwner owner) {
    body_room_ = bytes;
    body_room_owner_ = std::move(owner);
  }

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const Headers& headers() const override { return headers_; }
  const std::string& peer_address() const override { return conn_->peer; }
  std::chrono::steady_clock::time_point queued_at() const override { return queued_at_; }
  BodyReader& body() override { return *this; }
  bool answered() const override { return answered_; }
  int hangup_fd() const override { return conn_->fd; }

  Status<IoError> respond(Response response) override;
  Result<BodyWriter*, IoError> respond_streaming(std::uint16_t status, Headers headers) override;

 private:
  // Constructed when the head (and a buffered body) is complete, just
  // before it is queued.
  const std::chrono::steady_clock::time_point queued_at_ = std::chrono::steady_clock::now();
  enum class Framing { None, Length, Chunked, UntilClose };

  Result<std::size_t, IoError> read(char* buf, std::size_t len) override;
  Status<IoError> write(std::string_view bytes) override;
  Status<IoError> finish() override;

  auto& stream() { return conn_->stream; }

  template <class Buffers>
  Status<IoError> write_all(const Buffers& buffers) {
    error_code ec;
    asio::write(stream(), buffers, ec);
    if (ec) {
      transport_failed_ = true;
      write_error_ = io_error_of(ec);
      return Err(*write_error_);
    }
    return Ok{};
  }

  // The head shared by both kinds of answer: status line, Date unless given,
  // framing, Connection, then the handler's headers in order.
  std::string head_text(unsigned status, const Headers& headers, std::string_view framing_name,
                        std::string_view framing_value) {
    std::string out;
    out.reserve(256);
    append_status_line(out, status);
    bool has_date = false;
    bool handler_close = false;
    for (const Header& h : headers) {
      if (ieq(h.name, "date")) has_date = true;
      if (ieq(h.name, "connection") && h.value.find("close") != std::string::npos) handler_close = true;
    }
    if (handler_close) close_after_ = true;
    // An answer given before the whole body was read: the rest of the body
    // is never read, so the connection cannot carry another request.
    if (!conn_->parser->is_done()) close_after_ = true;
    if (!has_date) append_header(out, "Date", http_date_now());
    if (!framing_name.empty()) append_header(out, framing_name, framing_value);
    const bool reusable = keep_alive_ && !close_after_ && !conn_->core->stopping;
    if (!reusable) {
      close_after_ = true;
      if (!handler_close) append_header(out, "Connection", "close");
    } else if (!http11_) {
      append_header(out, "Connection", "keep-alive");
    }
    for (const Header& h : headers) {
      if (ieq(h.name, "content-length") || ieq(h.name, "transfer-encoding")) continue;
      if (ieq(h.name, "connection") && !handler_close) continue;
      append_header(out, h.name, h.value);
    }
    out += "\r\n";
    return out;
  }

  // Validates what the handler gave; an invalid answer is replaced by an
  // empty 500 so that the client still gets one.
  Status<IoError> check_answer(unsigned status, const Headers& headers) {
    std::string what;
    if (status < 100 || status > 999) what = "invalid response status " + std::to_string(status);
    for (const Header& h : headers) {
      if (what.empty() && !valid_header(h)) what = "invalid response header " + h.name;
    }
    if (what.empty()) return Ok{};
    (void)send_empty(500);
    return Err(IoError::custom(IoError::Kind::InvalidInput, what));
  }

  Status<IoError> send_empty(unsigned status) {
    std::string head;
    append_status_line(head, status);
    append_header(head, "Date", http_date_now());
    append_header(head, "Content-Length", "0");
    append_header(head, "Connection", "close");
    append_header(head, "X-Content-Type-Options", "nosniff");
    head += "\r\n";
    close_after_ = true;
    complete_ = true;
    return write_all(asio::buffer(head));
  }

  std::shared_ptr<Connection<kTls>> conn_;
  std::string method_;
  std::string target_;
  Headers headers_;
  std::optional<std::string> buffered_;
  std::size_t buffered_read_ = 0;
  std::uint64_t body_room_ = 0;  // of the body budgets, given back with the buffered body
  BodyOwner body_room_owner_;
  std::optional<ShareOwner> git_share_;  // given back when the request ends
  bool http11_ = true;
  bool keep_alive_ = true;
  bool head_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;

  bool answered_ = false;
  bool complete_ = false;          // the whole answer went out
  bool close_after_ = false;       // the connection cannot carry another request
  bool transport_failed_ = false;  // a read or write failed: the connection is dead
  bool body_malformed_ = false;
  std::optional<IoError> body_error_;
  std::optional<IoError> write_error_;

  Framing framing_ = Framing::None;
  std::uint64_t remaining_ = 0;
  bool streaming_ = false;
};

template <bool kTls>
Result<std::size_t, IoError> ServerRequest<kTls>::read(char* buf, std::size_t len) {
  if (body_error_) return Err(*body_error_);
  if (buffered_) {
    const std::size_t n = std::min(len, buffered_->size() - buffered_read_);
    std::memcpy(buf, buffered_->data() + buffered_read_, n);
    buffered_read_ += n;
    return n;
  }
  auto& parser = *conn_->parser;
  if (len == 0 || parser.is_done()) return std::size_t{0};
  if (expect_continue_ && !continue_sent_ && !answered_) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto s = write_all(asio::buffer(kContinue.data(), kContinue.size())); !s) {
      body_error_ = s.error();
      return Err(s.error());
    }
  }
  for (;;) {
    parser.get().body().data = buf;
    parser.get().body().size = len;
    error_code ec;
    bhttp::read_some(stream(), conn_->buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t n = len - parser.get().body().size;
    parser.get().body().data = nullptr;
    if (ec) {
      if (is_parse_error(ec)) {
        body_malformed_ = true;
        body_error_ = IoError::custom(IoError::Kind::InvalidData, "malformed request body: " + ec.message());
      } else {
        transport_failed_ = true;
        body_error_ = io_error_of(ec);
      }
      return Err(*body_error_);
    }
    if (n > 0 || parser.is_done()) return n;
  }
}

template <bool kTls>
Status<IoError> ServerRequest<kTls>::respond(Response response) {
  if (answered_) return Err(IoError::custom(IoError::Kind::InvalidInput, "request already answered"));
  answered_ = true;
  if (auto s = check_answer(response.status, response.headers); !s) return s;
  const bool with_body = status_has_body(response.status);
  std::string head = with_body ? head_text(response.status, response.headers, "Content-Length",
                                           std::to_string(response.body.size()))
                               : head_text(response.status, response.headers, {}, {});
  const bool send_body = with_body && !head_ && !response.body.empty();
  Status<IoError> written = Ok{};
  if (send_body && response.body.size() <= kInlineBodyBytes) {
    head += response.body;
    written = write_all(asio::buffer(head));
  } else if (send_body) {
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(head), asio::buffer(response.body)};
    written = write_all(parts);
  } else {
    written = write_all(asio::buffer(head));
  }
  if (written) complete_ = true;
  return written;
}

template <bool kTls>
Result<BodyWriter*, IoError> ServerRequest<kTls>::respond_streaming(std::uint16_t status, Headers headers) {
  if (answered_) return Err(IoError::custom(IoError::Kind::InvalidInput, "request already answered"));
  answered_ = true;
  if (auto s = check_answer(status, headers); !s) return Err(s.error());
  std::optional<std::uint64_t> declared;
  for (const Header& h : headers) {
    if (!ieq(h.name, "content-length")) continue;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), v);
    if (ec != std::errc() || end != h.value.data() + h.value.size() || (declared && *declared != v)) {
      (void)send_empty(500);
      return Err(IoError::custom(IoError::Kind::InvalidInput, "invalid Content-Length in a streamed response"));
    }
    declared = v;
  }
  std::string head;
  if (!status_has_body(status)) {
    framing_ = Framing::None;
    head = head_text(status, headers, {}, {});
  } else if (declared) {
    framing_ = head_ ? Framing::None : Framing::Length;
    remaining_ = *declared;
    head = head_text(status, headers, "Content-Length", std::to_string(*declared));
  } else if (head_) {
    framing_ = Framing::None;
    head = head_text(status, headers, http11_ ? "Transfer-Encoding" : "", http11_ ? "chunked" : "");
  } else if (http11_) {
    framing_ = Framing::Chunked;
    head = head_text(status, headers, "Transfer-Encoding", "chunked");
  } else {
    framing_ = Framing::UntilClose;
    close_after_ = true;
    head = head_text(status, headers, {}, {});
  }
  streaming_ = true;
  if (auto s = write_all(asio::buffer(head)); !s) return Err(s.error());
  if (framing_ == Framing::None) complete_ = true;
  return static_cast<BodyWriter*>(this);
}

template <bool kTls>
Status<IoError> ServerRequest<kTls>::write(std::string_view bytes) {
  if (!streaming_) return Err(IoError::custom(IoError::Kind::InvalidInput, "no streamed response"));
  if (write_error_) return Err(*write_error_);
  if (bytes.empty() || framing_ == Framing::None) return Ok{};
  if (complete_) return Err(IoError::custom(IoError::Kind::InvalidInput, "the body was already finished"));
  switch (framing_) {
    case Framing::Length: {
      if (bytes.size() > remaining_) {
        close_after_ = true;
        return Err(IoError::custom(IoError::Kind::InvalidInput, "more body than the declared Content-Length"));
      }
      remaining_ -= bytes.size();
      return write_all(asio::buffer(bytes.data(), bytes.size()));
    }
    case Framing::Chunked: {
      char size_line[24];
      auto [end, ec] = std::to_chars(size_line, size_line + 16, bytes.size(), 16);
      (void)ec;
      *end++ = '\r';
      *end++ = '\n';
      const std::array<asio::const_buffer, 3> parts = {
          asio::buffer(size_line, static_cast<std::size_t>(end - size_line)), asio::buffer(bytes.data(), bytes.size()),
          asio::buffer("\r\n", 2)};
      return write_all(parts);
    }
    case Framing::UntilClose:
      return write_all(asio::buffer(bytes.data(), bytes.size()));
    case Framing::None:
      break;
  }
  return Ok{};
}

template <bool kTls>
Status<IoError> ServerRequest<kTls>::finish() {
  if (!streaming_) return Err(IoError::custom(IoError::Kind::InvalidInput, "no streamed response"));
  if (write_error_) return Err(*write_error_);
  if (complete_) return Ok{};
  switch (framing_) {
    case Framing::Chunked:
      if (auto s = write_all(asio::buffer("0\r\n\r\n", 5)); !s) return s;
      break;
    case Framing::Length:
      if (remaining_ != 0) {
        close_after_ = true;
        return Err(IoError::custom(IoError::Kind::InvalidInput, "body shorter than the declared Content-Length"));
      }
      break;
    case Framing::UntilClose:
    case Framing::None:
      break;
  }
  complete_ = true;
  return Ok{};
}

template <bool kTls>
ServerRequest<kTls>::~ServerRequest() {
  HttpServer::Core& core = *conn_->core;
  if (buffered_) free_buffers(*buffered_);
  core.give_body_room(body_room_owner_, std::exchange(body_room_, 0));
  core.give_git_share(git_share_);
  if (core.stopping) {
    // The server is going away and has shut the socket down already.
  } else {
    if (!answered_ && !transport_failed_) {
      answered_ = true;
      (void)send_empty(body_malformed_ ? 400 : 500);
    }
    // A body the handler left unread is not drained: the connection closes.
    const bool reuse = answered_ && complete_ && !close_after_ && !transport_failed_ && !body_malformed_ &&
                       conn_->parser->is_done();
    if (reuse) {
      conn_->resume_from_request();
    } else if (!transport_failed_) {
      // Never a blocking TLS shutdown here: its second half reads until the
      // client's close_notify, which a silent client never sends.
      conn_->close_from_request();
    }
  }
  if (taken_) core.request_finished(pool_);
}

namespace {

// A header line that begins with a space or a tab continues the line before
// (obs-fold). HTTP/1.1 lets a server refuse it; joining it silently would let
// a client hide a header from one reader and show it to another.
bool has_obs_fold(std::string_view head) {
  for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size();
       i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  }
  return false;
}

struct FramingRefusal {
  unsigned status;
  std::string_view text;
};

// The body framings this server reads are a Content-Length, and on HTTP/1.1
// a Transfer-Encoding whose one and last coding is chunked. Anything else is
// refused with the connection closed (RFC 9112, 6.1 and 6.3): a body framed
// one way here and another way by a proxy in front would let the body's
// bytes pass for a request of their own.
template <class Message>
std::optional<FramingRefusal> refuse_framing(const Message& msg) {
  std::vector<std::string_view> codings;
  bool any = false;
  for (const auto& field : msg) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    any = true;
    const auto v = field.value();
    std::string_view list(v.data(), v.size());
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view element = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      element = trim_blanks(element.substr(0, element.find(';')));
      if (!element.empty()) codings.push_back(element);
    }
  }
  if (!any) return std::nullopt;
  static constexpr std::string_view kOn10 = "a Transfer-Encoding is not read on HTTP/1.0; send a Content-Length\n";
  static constexpr std::string_view kBesideLength =
      "a request may not carry both Transfer-Encoding and Content-Length\n";
  static constexpr std::string_view kNotChunked =
      "a Transfer-Encoding must end in chunked, once; send the body chunked or with a Content-Length\n";
  static constexpr std::string_view kUnknownCoding =
      "this server reads no transfer coding but chunked; send the body chunked or with a Content-Length\n";
  if (msg.version() != 11) return FramingRefusal{400, kOn10};
  if (msg.count(bhttp::field::content_length) > 0) return FramingRefusal{400, kBesideLength};
  if (codings.empty() || !ieq(codings.back(), "chunked")) return FramingRefusal{400, kNotChunked};
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (ieq(codings[i], "chunked")) return FramingRefusal{400, kNotChunked};
  }
  if (codings.size() > 1) return FramingRefusal{501, kUnknownCoding};
  return std::nullopt;
}

}  // namespace

template <bool kTls>
void Connection<kTls>::on_head(std::string_view head) {
  deadline_ms = 0;
  if (worker.stopping || cut) return;
  if (has_obs_fold(head)) {
    send_error(400, "bad request\n");
    return;
  }
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits().max_head_bytes, UINT32_MAX)));
  // No limit of the parser's own (boost::none trips a comparison bug of
  // Beast 1.74); the policy's limit and the handlers' apply.
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  error_code ec;
  const std::size_t used = parser->put(buffer.data(), ec);
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    send_error(431, "request header fields too large\n");
    return;
  }
  if (ec || !parser->is_header_done()) {
    send_error(400, "bad request\n");
    return;
  }
  buffer.consume(used);
  auto& msg = parser->get();
  std::size_t count = 0;
  for (auto it = msg.begin(); it != msg.end(); ++it) ++count;
  if (count > limits().max_header_count) {
    send_error(431, "request header fields too large\n");
    return;
  }
  // Exactly one Host in HTTP/1.1, at most one in HTTP/1.0.
  const std::size_t hosts = msg.count(bhttp::field::host);
  if (hosts > 1 || (msg.version() == 11 && hosts == 0)) {
    send_error(400, "bad request\n");
    return;
  }
  if (const std::optional<FramingRefusal> refusal = refuse_framing(msg)) {
    send_error(refusal->status, refusal->text);
    return;
  }
  ParsedHead parsed;
  parsed.method = std::string(msg.method_string());
  parsed.target = std::string(msg.target());
  parsed.headers.reserve(count);
  for (const auto& field : msg) {
    parsed.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  HeadDecision decision;
  if (std::shared_ptr<const HeadPolicy> policy = core->head_policy()) {
    decision = policy->decide(RequestHead{parsed.method, parsed.target, parsed.headers, peer});
  }
  head_fields = std::move(parsed);
  switch (decision.body) {
    case HeadDecision::Body::Buffer:
      buffer_body(decision.body_limit, decision.pool,
                  BodyOwner{decision.anonymous, ShareOwner{std::move(decision.client_address), std::move(decision.account)}});
      return;
    case HeadDecision::Body::Stream:
      if (decision.pool == HeadDecision::Pool::Git) {
        ShareOwner owner{std::move(decision.client_address), std::move(decision.account)};
        switch (core->admit_git(owner)) {
          case HttpServer::Core::GitAdmission::QueueFull:
            send_error(503,
                       "too many git requests are waiting for a git slot of this node; nothing was done, retry in a "
                       "few seconds\n",
                       "text/plain; charset=utf-8", kGitQueueFullRetryAfterSecs);
            return;
          case HttpServer::Core::GitAdmission::ShareFull:
            send_error(503, kGitShareFullText, "text/plain; charset=utf-8", kGitQueueFullRetryAfterSecs);
            return;
          case HttpServer::Core::GitAdmission::Admitted:
            git_share = std::move(owner);
            break;
        }
      }
      hand_off(true, false, decision.pool);
      return;
    case HeadDecision::Body::AnswerWithoutBody:
      hand_off(true, true, HeadDecision::Pool::Requests);
      return;
  }
}

template <bool kTls>
void Connection<kTls>::hand_off(bool streamed, bool answer_without_body, HeadDecision::Pool pool) {
  {
    std::lock_guard<std::mutex> lock(worker.mutex);
    if (worker.stopping || cut) {
      core->give_git_share(std::exchange(git_share, std::nullopt));
      return;
    }
    phase = Phase::HandedOff;
    deadline_ms = 0;
  }
  std::optional<std::string> buffered;
  if (!streamed) buffered = std::move(body);
  free_buffers(body);
  // The room of the body goes with it: the request gives it back when the
  // body is freed, at its end.
  const std::uint64_t charged = std::exchange(body_charged, 0);
  ParsedHead parsed = std::move(*head_fields);
  head_fields.reset();
  auto request = std::make_unique<ServerRequest<kTls>>(this->shared_from_this(), std::move(parsed),
                                                       std::move(buffered), answer_without_body, pool);
  request->hold_body_room(charged, std::move(body_owner));
  request->hold_git_share(std::exchange(git_share, std::nullopt));
  (void)core->enqueue(std::move(request));
}

}  // namespace

// ---------------------------------------------------------------------------
// The accept thread.

namespace {

std::string peer_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      ::inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
    }
    return buf;
  }
  return "";
}

bool accept_error_is_transient(int err) {
  switch (err) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool accept_error_is_exhaustion(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

template <bool kTls>
void HttpServer::Core::start_connection(int fd, std::string peer, std::string address_key) {
  Worker& worker = *workers[next_worker++ % workers.size()];
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  tcp::socket socket(worker.io);
  error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  address_opened(address_key);
  auto conn = std::make_shared<Connection<kTls>>(shared_from_this(), worker, std::move(socket), std::move(peer),
                                                 std::move(address_key));
  asio::post(worker.io, [conn] { conn->start(); });
}

// Closes one connection to make room (of one client address when given):
// a lingering one (its last answer written, it holds only a close), the one
// nearest its end; else the idle one that has waited longest; else the one
// that has been sending its request (handshake, head or a buffered body) the
// longest. Connections handed to a request thread, and ones still writing an
// error answer, are left alone. False when none could be closed.
bool HttpServer::Core::evict_one(const std::string* address_key) {
  const auto sending = [](Phase p) { return p == Phase::Starting || p == Phase::Head || p == Phase::Body; };
  ConnectionBase* lingering = nullptr;
  ConnectionBase* idle = nullptr;
  ConnectionBase* slowest = nullptr;
  Worker* lingering_home = nullptr;
  Worker* idle_home = nullptr;
  Worker* slowest_home = nullptr;
  for (auto& w : workers) {
    std::lock_guard<std::mutex> lock(w->mutex);
    for (ConnectionBase* c : w->connections) {
      if (c->cut || (address_key && c->address_key != *address_key)) continue;
      const Phase p = c->phase.load();
      if (p == Phase::Lingering) {
        if (lingering == nullptr || c->deadline_ms.load() < lingering->deadline_ms.load()) {
          lingering = c;
          lingering_home = w.get();
        }
      } else if (p == Phase::Idle) {
        if (idle == nullptr || c->deadline_ms.load() < idle->deadline_ms.load()) {
          idle = c;
          idle_home = w.get();
        }
      } else if (sending(p)) {
        if (slowest == nullptr || c->request_started_ms.load() < slowest->request_started_ms.load()) {
          slowest = c;
          slowest_home = w.get();
        }
      }
    }
  }
  ConnectionBase* victim = lingering ? lingering : idle ? idle : slowest;
  Worker* home = lingering ? lingering_home : idle ? idle_home : slowest_home;
  if (victim == nullptr) return false;
  std::lock_guard<std::mutex> lock(home->mutex);
  // Still listed (the list is the only way to reach it) and still in a phase
  // that may be evicted? A hand-off changes the phase under this lock.
  for (ConnectionBase* c : home->connections) {
    if (c != victim) continue;
    const Phase p = c->phase.load();
    if (p == Phase::Lingering || p == Phase::Idle || sending(p)) {
      c->shut_down();
      return true;
    }
  }
  return false;
}

// A connection over its address's bound with nothing of that address to
// close: a plain-HTTP client is told why (one non-blocking write; a TLS one
// would need a handshake first), and the connection is closed.
void HttpServer::Core::refuse_connection(int fd) {
  if (!tls) {
    std::string answer;
    append_status_line(answer, 503);
    append_header(answer, "Date", http_date_now());
    append_header(answer, "Content-Type", "text/plain; charset=utf-8");
    append_header(answer, "Content-Length", std::to_string(kAddressConnectionsFullText.size()));
    append_header(answer, "Connection", "close");
    append_header(answer, "Retry-After", "1");
    append_header(answer, "X-Content-Type-Options", "nosniff");
    answer += "\r\n";
    answer += kAddressConnectionsFullText;
    (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

void HttpServer::Core::accept_loop() {
  const int listen_fd = listener.fd();
  // Non-blocking, so that a connection reset between poll and accept4
  // cannot block the loop.
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  const milliseconds pause = workers.empty() ? milliseconds(50) : workers.front()->sweep_every;
  for (;;) {
    if (stopping) return;
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (stopping) return;
    if (rc < 0) {
      if (errno == EINTR) continue;
      report_accept_failure(IoError::from_errno(errno).text());
      return;
    }
    if (fds[0].revents == 0) continue;
    if (open_connections.load() >= limits.max_connections) {
      // Someone is waiting to connect: make room by closing an idle or a
      // slow connection, or wait for one to close.
      evict_one();
      std::unique_lock<std::mutex> lock(accept_mutex);
      accept_cv.wait_for(lock, pause, [&] {
        return stopping.load() || open_connections.load() < limits.max_connections;
      });
      continue;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (accept_error_is_transient(err)) continue;
      if (accept_error_is_exhaustion(err)) {
        // Out of descriptors or memory: wait for connections to close.
        std::unique_lock<std::mutex> lock(accept_mutex);
        accept_cv.wait_for(lock, milliseconds(100), [&] { return stopping.load(); });
        continue;
      }
      report_accept_failure(IoError::from_errno(err).text());
      return;
    }
    std::string peer_address = peer_text(peer);
    std::string address_key = client_address_key(peer_address, {}, false);
    if (limits.max_connections_per_address != 0 &&
        connections_of(address_key) >= limits.max_connections_per_address) {
      // The address's own idle or slowest connection makes room; the one it
      // closes no longer counts once it is gone, within a sweep.
      if (!evict_one(&address_key)) {
        refuse_connection(fd);
        continue;
      }
    }
    if (tls) {
      start_connection<true>(fd, std::move(peer_address), std::move(address_key));
    } else {
      start_connection<false>(fd, std::move(peer_address), std::move(address_key));
    }
  }
}

// ---------------------------------------------------------------------------

HttpServer::HttpServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Result<std::unique_ptr<HttpServer>, IoError> HttpServer::create(const std::string& host, std::uint16_t port,
                                                                const std::optional<TlsPem>& tls,
                                                                const HttpServerLimits& limits) {
  if (auto s = check_bind_host(host, tls.has_value()); !s) return Err(s.error());
  auto core = std::make_shared<Core>();
  core->limits = limits;
  if (core->limits.connection_workers == 0) core->limits.connection_workers = 1;
  if (core->limits.max_connections == 0) core->limits.max_connections = 1;
  if (core->limits.max_requests_out == 0) core->limits.max_requests_out = 1;
  if (core->limits.max_git_requests_out == 0) core->limits.max_git_requests_out = 1;
  if (core->limits.max_page_requests_out == 0) core->limits.max_page_requests_out = 1;
  if (core->limits.body_time_limit.count() <= 0) core->limits.body_time_limit = milliseconds(1);
  core->body_bytes = SharedPool(core->limits.body_bytes_in_flight);
  core->anonymous_bytes = SharedPool(core->limits.anonymous_body_bytes_in_flight);
  core->git_requests = SharedPool(core->limits.max_git_requests_out);
  if (tls) {
    auto ctx = make_tls_server_context(*tls);
    if (!ctx) return Err(std::move(ctx.error().error));
    core->tls.emplace(ctx->release());  // Asio's context takes the SSL_CTX over
  }
  auto listener = listen_on(host, port);
  if (!listener) return Err(listener.error());
  core->listener = std::move(*listener);
  core->port = core->listener.port();
  core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->wake_fd < 0) return Err(IoError::from_errno(errno));

  const auto& l = core->limits;
  milliseconds tick =
      std::min({l.head_timeout, l.idle_timeout, l.write_stall_timeout, l.linger_timeout, l.body_time_limit}) / 4;
  tick = std::clamp(tick, milliseconds(5), milliseconds(1000));
  for (unsigned i = 0; i < core->limits.connection_workers; ++i) {
    auto w = std::make_unique<Worker>();
    w->sweep_every = tick;
    core->workers.push_back(std::move(w));
  }
  for (auto& w : core->workers) {
    Worker* worker = w.get();
    worker->thread = std::thread([worker] {
      worker->arm_sweeper();
      for (;;) {
        try {
          worker->io.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "orvel: HTTP connection worker: %s\n", e.what());
        }
      }
    });
  }
  Core* raw = core.get();
  core->accept_thread = std::thread([raw] {
    try {
      raw->accept_loop();
    } catch (const std::exception& e) {
      raw->report_accept_failure(e.what());
    }
  });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(core)));
}

HttpServer::~HttpServer() {
  Core& core = *core_;
  std::deque<std::unique_ptr<QueuedRequest>> unanswered;
  {
    std::lock_guard<std::mutex> lock(core.queue_mutex);
    core.stopping = true;
    for (auto& queue : core.queues) {
      for (auto& r : queue) unanswered.push_back(std::move(r));
      queue.clear();
    }
  }
  core.queue_cv.notify_all();
  {
    std::lock_guard<std::mutex> lock(core.accept_mutex);
    core.accept_cv.notify_all();
  }
  const std::uint64_t one = 1;
  (void)!::write(core.wake_fd, &one, sizeof one);
  if (core.accept_thread.joinable()) core.accept_thread.join();
  core.listener = ListenSocket();
  unanswered.clear();
  for (auto& w : core.workers) {
    {
      std::lock_guard<std::mutex> lock(w->mutex);
      w->stopping = true;
      for (ConnectionBase* c : w->connections) c->shut_down();
    }
    Worker* worker = w.get();
    asio::post(worker->io, [worker] {
      worker->sweep_timer.cancel();
      worker->guard.reset();
    });
  }
  for (auto& w : core.workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

std::uint16_t HttpServer::port() const { return core_->port; }

const char* HttpServer::scheme() const { return core_->tls ? "https" : "http"; }

Taken HttpServer::take(milliseconds timeout) {
  Core& core = *core_;
  std::unique_lock<std::mutex> lock(core.queue_mutex);
  const auto ready = [&] {
    return core.ready_queue() != nullptr ||
           (core.all_queues_empty() && core.accept_failure && !core.failure_delivered);
  };
  if (!core.queue_cv.wait_for(lock, timeout, ready)) return std::monostate{};
  if (auto* from = core.ready_queue()) {
    std::unique_ptr<QueuedRequest> request = std::move(from->front());
    from->pop_front();
    ++core.out[Core::index(request->pool())];
    request->mark_taken();
    return RequestPtr(std::move(request));
  }
  core.failure_delivered = true;
  return AcceptFailure{*core.accept_failure};
}

std::size_t HttpServer::queued(HeadDecision::Pool pool) const {
  std::lock_guard<std::mutex> lock(core_->queue_mutex);
  return core_->queues[Core::index(pool)].size();
}

void HttpServer::set_head_policy(std::shared_ptr<const HeadPolicy> policy) {
  std::lock_guard<std::mutex> lock(core_->policy_mutex);
  core_->policy = std::move(policy);
}

}  // namespace orvel::http
