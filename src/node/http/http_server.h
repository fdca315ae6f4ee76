// The node's HTTP/1.1 server, with optional TLS.
//
// One accept thread takes connections; a few connection workers (each an
// event loop on its own thread) run the TLS handshakes, wait on idle
// keep-alive connections and read request heads. For every parsed head the
// worker asks the installed HeadPolicy what to do with the request:
//   - Buffer: the worker itself reads the body into memory (at most the
//     decision's body_limit bytes); only a request whose body is complete is
//     queued, and it then takes a request slot. The handler reads that body
//     from memory through the same BodyReader. A Content-Length over the
//     limit is answered 413 from the head, before any body byte is read (a
//     client sending "Expect: 100-continue" gets the 413, or the body
//     budget's 503, instead of "100 Continue"); a chunked body that grows
//     past it gets 413 as well.
//   - Stream: the request is queued at once, in the pool the decision names
//     (requests, git or pages), and the handler reads the body straight from
//     the socket as it goes.
//   - AnswerWithoutBody: the request is queued at once in the request pool,
//     its body is not read ahead, and the connection is closed after the
//     answer (a refusal decided from the head).
// Without a policy every request is streamed in the request pool. The node's
// run loop takes queued requests with take() (in arrival order, those of the
// page pool after any other that is ready) and hands each to a request
// thread, which answers exactly once (http_request.h). Until that request is
// destroyed its connection reads nothing more; afterwards the connection goes
// back to its worker for the next request (keep-alive) or is closed. A
// handler that answers without having read the whole body closes the
// connection: the rest of the body is never read and dropped.
//
// Framing is the server's: a whole response gets a Content-Length, a streamed
// one is chunked (or close-delimited for an HTTP/1.0 client) unless its head
// names a Content-Length. HEAD answers and 1xx/204/304 carry no body. A Date
// header is added when the response has none. A request destroyed without an
// answer is answered with an empty 500; one whose chunked body was malformed
// with an empty 400.
//
// Limits (the defaults of HttpServerLimits)
// -----------------------------------------
// | limit                  | default | what happens when it is reached                 |
// |------------------------|---------|-------------------------------------------------|
// | request head time-out  | 20 s    | counted from the connection's accept (so a TLS  |
// |                        |         | handshake is inside it) or, on a kept-alive     |
// |                        |         | connection, from the first byte of the next     |
// |                        |         | head; never restarted by a byte that arrives.   |
// |                        |         | A head not complete by then: connection closed  |
// | idle keep-alive        | 60 s    | a connection waiting for its next request is    |
// |                        |         | closed                                          |
// | body stall             | 60 s    | a body read (the worker's buffering, or a       |
// |                        |         | handler's read) that receives nothing for this  |
// |                        |         | long fails with "timed out"; the connection     |
// |                        |         | closes (a git body: the git floor below)        |
// | body time              | 60 s    | a buffered body not complete this long after    |
// |                        |         | its head: answered 408 (naming the rate a body  |
// |                        |         | of its length needs) and the connection closes, |
// |                        |         | whatever trickles in (a byte a minute holds no  |
// |                        |         | body)                                           |
// | write stall            | 60 s    | a response write whose client takes no byte     |
// |                        |         | (acknowledged by its TCP stack) for this long   |
// |                        |         | of waiting fails with "timed out"               |
// | git progress floor     | 4 KiB/s | a request of the git pool, body and answer:     |
// |                        | over    | while the node waits on the client (to read     |
// |                        | 10 s    | what git wrote, or for body bytes git asked     |
// |                        |         | for), the client must move at least the floor   |
// |                        |         | rate over every window of such waiting (40 KiB  |
// |                        |         | in 10 s); one that moves less fails "timed out" |
// |                        |         | and loses its git slot and its git. Counted in  |
// |                        |         | bytes the client took or sent, never by whether |
// |                        |         | a buffer had room: a clone read steadily at     |
// |                        |         | 100 KB/s is never cut, a reader taking a few    |
// |                        |         | bytes at a time is, whatever its buffers. Time  |
// |                        |         | git spends working is not waiting on the client |
// | request head size      | 16 KiB  | request line and headers together; 431 and close|
// | header count           | 100     | 431 and close                                   |
// | open connections       | 512     | to make room for a waiting client, a lingering  |
// |                        |         | one (see lingering close) is closed first, the  |
// |                        |         | one nearest its end; with none, the idle        |
// |                        |         | connection that has waited longest; with none   |
// |                        |         | idle, the connection that has been              |
// |                        |         | sending its request (TLS handshake, head or a   |
// |                        |         | buffered body) the longest; if every connection |
// |                        |         | is handed to a request, new ones wait in the    |
// |                        |         | kernel's backlog until one closes               |
// | request slots          | 256     | requests taken and not yet destroyed, other     |
// |                        |         | than git and pages; a buffered request is       |
// |                        |         | queued (in the pool the decision names) only    |
// |                        |         | once its body is complete. Further requests     |
// |                        |         | wait in the queue (at most one per connection)  |
// | git slots              | 64      | the same for streamed git requests, a pool of   |
// |                        |         | its own: slow git bodies cannot take request    |
// |                        |         | slots, nor the reverse. The node sets it to its |
// |                        |         | gits at once and as many again waiting for one  |
// |                        |         | (git_slots_for, git_slot_gate.h)                |
// | git requests queued    | 64      | git requests waiting in the queue for a git     |
// |                        |         | slot; a git head that finds this many is        |
// |                        |         | answered 503 with Retry-After at once, from the |
// |                        |         | head, and its connection closed, so requests    |
// |                        |         | waiting for git never fill the connections      |
// | page slots             | 128     | the same for the requests the policy puts in    |
// |                        |         | the page pool (repository pages, searches): a   |
// |                        |         | crowd of page views cannot take request slots.  |
// |                        |         | The node sets it from its page bound            |
// |                        |         | (page_slots_for, page_git_gate.h)               |
// | buffered body          | policy  | the policy's body_limit (the node: the API body |
// |                        |         | limit, 1 MiB by default); over it 413, from     |
// |                        |         | Content-Length before any byte is read          |
// | bodies in memory       | 256 MiB | the buffered bodies held at once, from the      |
// |                        |         | first read until the request is destroyed. A    |
// |                        |         | body takes room as its bytes arrive (a first    |
// |                        |         | read of 4 KiB, then doubling with what came,    |
// |                        |         | never past its Content-Length), never for what  |
// |                        |         | it declares. One whose Content-Length (chunked: |
// |                        |         | its first read) does not fit beside what is     |
// |                        |         | held now gets 503 with Retry-After from its     |
// |                        |         | head, instead of 100 Continue; one that grows   |
// |                        |         | past the room left gets it then; the connection |
// |                        |         | closes. A body's own room never counts against  |
// |                        |         | it: one alone always fits (client_shares.h)     |
// | body floor             | the git | a buffered body must arrive at the git progress |
// |                        | floor   | floor (below) over every window, or it is       |
// |                        |         | answered 408 and the connection closes: holding |
// |                        |         | room costs a client the bytes it sends. A pause |
// |                        |         | of a whole window is answered when it ends, not |
// |                        |         | when the next bytes come                        |
// | anonymous bodies       | 16 MiB  | the same for the bodies of requests the policy  |
// |                        |         | marks anonymous (no credential), counted in the |
// |                        |         | total as well                                   |
// | shares                 | 1/4     | of each body budget for one client address, of  |
// |                        |         | the total for one account, and of the git slots |
// |                        |         | (out and queued) for either, as the policy      |
// |                        |         | names them: past it a body gets the budget's    |
// |                        |         | 503, a git head 503 with Retry-After. A body    |
// |                        |         | larger than a share is taken only while its     |
// |                        |         | owner holds nothing else                        |
// | connections per client | 128     | open connections of one client address (an IPv6 |
// | address                |         | one by its /64); at the bound the address's own |
// |                        |         | idle or slowest sending connection is closed to |
// |                        |         | make room, and with none such the new one gets  |
// |                        |         | 503 (plain HTTP) and is closed. 0: no bound     |
// | lingering close        | 2 s     | after the last answer on a closing connection,  |
// |                        |         | input is read and dropped this long (at most    |
// |                        |         | 4 MiB) so that the client sees the answer       |
// |                        |         | rather than a reset. Over TLS the node sends    |
// |                        |         | its close_notify and waits this long for the    |
// |                        |         | client's, reading and dropping what comes       |
// |                        |         | before it (the rest of a body refused 413) the  |
// |                        |         | same way. Done by the worker: the request's     |
// |                        |         | thread and slot are free once the answer is     |
// |                        |         | written. A lingering connection holds only its  |
// |                        |         | close: it is the first closed to make room      |
//
// A request received whole is answered even when the client has shut its
// sending side down after it (a half-close: nc -N, socat, proxies in TCP
// mode), pipelined requests already read included: an end of input after a
// complete request only means no further request will come. The client is
// taken as gone only when a write fails. Work that need not go on without
// its client (git) polls HttpRequest::hangup_fd and ends when it closes; a
// write of a git request waiting for room fails as soon as its client has
// shut its sending side, so a client that leaves without reading is seen at
// once. Over TLS, a client's close_notify between requests is answered with
// the server's own before the connection closes, and an answer that closes
// the connection is followed by the server's close_notify; the client's is
// awaited only within the lingering close, never by a request thread.
//
// A malformed request line or header, an HTTP version other than 1.0 and
// 1.1, a header continued on the next line (obs-fold), more than one Host
// header, and an HTTP/1.1 request without Host get 400, and the connection
// is closed. A streamed body has no size limit of the server's own: the
// handler reads it through a bounded buffer and applies its own limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "node/http/client_shares.h"
#include "node/http/http_request.h"
#include "node/http/tls_context.h"

namespace orvel::http {

// Input read and dropped at most in a lingering close (see the table above):
// more than the default API body limit, so that a client that sends a whole
// body refused 413 from its head before it reads (many do) finishes sending
// and reads its answer.
inline constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// The Retry-After, in seconds, of the 503 given to a git request that finds
// the git queue full.
inline constexpr unsigned kGitQueueFullRetryAfterSecs = 5;

struct HttpServerLimits {
  std::chrono::milliseconds head_timeout{20'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds body_stall_timeout{60'000};
  std::chrono::milliseconds write_stall_timeout{60'000};
  std::chrono::milliseconds git_progress_window{10'000};
  std::uint64_t git_min_bytes_per_sec = 4096;
  std::chrono::milliseconds linger_timeout{2'000};
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_header_count = 100;
  std::size_t max_connections = 512;
  std::size_t max_requests_out = 256;
  std::size_t max_git_requests_out = 64;
  std::size_t max_git_requests_queued = 64;
  std::size_t max_page_requests_out = 128;
  std::chrono::milliseconds body_time_limit{60'000};
  std::uint64_t body_bytes_in_flight = 256ull << 20;
  std::uint64_t anonymous_body_bytes_in_flight = 16ull << 20;
  std::size_t max_connections_per_address = 128;  // 0: no bound
  unsigned connection_workers = 2;
};

// One client address, and one account, holds at most 1/kShareDivisor
// (client_shares.h) of each body budget and of the git pool (its requests out
// and queued), so no one client takes a whole pool.

// The texts of the 503s of the body budgets, the shares and the per-address bound.
inline constexpr std::string_view kBodyBudgetFullText =
    "the node holds as many request bodies as it keeps in memory at once; retry in 1s\n";
inline constexpr std::string_view kAnonymousBodyBudgetFullText =
    "the node holds as many request bodies without a credential as it keeps in memory at once; retry in 1s, "
    "or sign in\n";
inline constexpr std::string_view kBodyShareFullText =
    "your address or account already holds its share of the request bodies this node keeps in memory at once; "
    "retry in 1s\n";
inline constexpr std::string_view kGitShareFullText =
    "your address or account already has its share of this node's git requests running or waiting; nothing was "
    "done, retry in a few seconds\n";
inline constexpr std::string_view kAddressConnectionsFullText =
    "too many connections from your address are busy with requests; retry in 1s\n";

// What the server sees of a request when its head is complete.
struct RequestHead {
  const std::string& method;
  const std::string& target;  // path and query as sent
  const Headers& headers;
  const std::string& peer_address;
};

// What to do with a request once its head is parsed (see the top of this file).
struct HeadDecision {
  enum class Body { Buffer, Stream, AnswerWithoutBody };
  // Git: streamed git transport; Pages: the repository pages and searches,
  // whose git work waits for a permit (node/browse/page_git_gate.h), so a
  // burst of them never takes the slots of the API and health checks.
  enum class Pool { Requests, Git, Pages };
  Body body = Body::Stream;
  Pool pool = Pool::Requests;  // Stream and Buffer: AnswerWithoutBody takes a request slot
  std::uint64_t body_limit = 0;  // Buffer only: the most body bytes held in memory
  // Buffer only: the request carries no credential, and its body counts in
  // the anonymous budget as well as the total.
  bool anonymous = false;
  // Whom the request counts for in the shares of the body budgets and of the
  // git pool: its client address (client_address_key) and its account. An
  // empty one counts under no share (an internal callback, "anon" on a node
  // without credentials, which is everyone).
  std::string client_address{};
  std::string account{};
};

// Decides from the head alone. Called on a connection worker for every
// parsed head, from several workers at once: it must be thread safe and must
// not block (no file or network I/O).
class HeadPolicy {
 public:
  virtual ~HeadPolicy() = default;
  virtual HeadDecision decide(const RequestHead& head) const = 0;
};

// The accept loop stopped for good: the error text of the failed accept.
struct AcceptFailure {
  std::string message;
};

// What take() gives: nothing within the time-out, a request, or (once) the
// failure of the accept loop.
using Taken = std::variant<std::monostate, RequestPtr, AcceptFailure>;

class HttpServer {
 public:
  // Applies the loopback rule (listener.h), resolves host and port, listens
  // on the first address that binds, builds the TLS context when tls is
  // given, and starts the server's threads. Errors: the loopback refusal
  // (invalid input), the resolver's or the bind's message, the TLS context's
  // error (all of kind Other). Nothing listens after an error.
  static Result<std::unique_ptr<HttpServer>, IoError> create(const std::string& host, std::uint16_t port,
                                                             const std::optional<TlsPem>& tls,
                                                             const HttpServerLimits& limits = {});

  // Stops accepting, closes every connection (requests still held elsewhere
  // fail their reads and writes from then on) and joins the server's threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port: the system's choice when port 0 was asked for.
  std::uint16_t port() const;
  // "https" with TLS, else "http".
  const char* scheme() const;

  // Waits up to timeout for the next queued request. Gives a queued request
  // at once when its pool has a free slot; the accept failure is given once,
  // after the requests queued before it.
  // Each pool has its own bound (max_requests_out, max_git_requests_out,
  // max_page_requests_out);
  // of the requests whose pool has room, the one queued first is given.
  Taken take(std::chrono::milliseconds timeout);

  // Requests of `pool` queued and not yet taken (a gauge; stale once read).
  std::size_t queued(HeadDecision::Pool pool) const;

  // Installs the policy asked for every head parsed from now on; heads
  // parsed before follow the previous one (none: stream, request pool).
  void set_head_policy(std::shared_ptr<const HeadPolicy> policy);

  struct Core;  // the shared state of the server's threads and connections

 private:
  explicit HttpServer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace orvel::http
