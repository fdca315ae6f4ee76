// The node's HTTP/1.1 server, with optional TLS.
//
// One accept thread takes connections; a few connection workers (each an
// event loop on its own thread) run the TLS handshakes, wait on idle
// keep-alive connections and parse request heads. A parsed request is queued;
// the node's run loop takes it with take() and hands it to a request thread,
// which reads the body straight from the socket as it goes and answers
// exactly once (http_request.h). Until that request is destroyed its
// connection reads nothing more; afterwards the connection goes back to its
// worker for the next request (keep-alive) or is closed.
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
// | request head time-out  | 20 s    | a new connection must complete its TLS          |
// |                        |         | handshake and first request head, a kept-alive  |
// |                        |         | one its next head from the first byte, in this  |
// |                        |         | time; else the connection is closed             |
// | idle keep-alive        | 60 s    | a connection waiting for its next request is    |
// |                        |         | closed                                          |
// | body stall             | 60 s    | a body read that receives nothing for this long |
// |                        |         | fails with "timed out"; the connection closes   |
// | write stall            | 60 s    | a response write that sends nothing for this    |
// |                        |         | long fails with "timed out"                     |
// | request head size      | 16 KiB  | request line and headers together; 431 and close|
// | header count           | 100     | 431 and close                                   |
// | open connections       | 512     | the longest-waiting idle connection is closed to|
// |                        |         | make room; if none is idle, new connections wait|
// |                        |         | in the kernel's backlog until one closes        |
// | requests out at once   | 256     | requests taken and not yet destroyed; further   |
// |                        |         | parsed requests wait in the queue (at most one  |
// |                        |         | per connection) until one finishes              |
// | unread body drained    | 64 KiB  | a body the handler left unread is read and      |
// |                        |         | dropped up to this much to keep the connection; |
// |                        |         | past it the connection is closed                |
// | lingering close        | 2 s     | after the last answer on a closing connection,  |
// |                        |         | input is read and dropped this long so that the |
// |                        |         | client sees the answer rather than a reset      |
//
// A malformed request line or header, and an HTTP version other than 1.0 and
// 1.1, get 400, and the connection is closed. Bodies have no size limit of
// the server's own: the handler reads them through a bounded buffer and
// applies its own limit (the API body limit, the push quota).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "node/http/http_request.h"
#include "node/http/tls_context.h"

namespace orvel::http {

struct HttpServerLimits {
  std::chrono::milliseconds head_timeout{20'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds body_stall_timeout{60'000};
  std::chrono::milliseconds write_stall_timeout{60'000};
  std::chrono::milliseconds linger_timeout{2'000};
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_header_count = 100;
  std::size_t max_connections = 512;
  std::size_t max_requests_out = 256;
  std::size_t unread_body_drain_bytes = 64 * 1024;
  unsigned connection_workers = 2;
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
  // at once when fewer than max_requests_out are out; the accept failure is
  // given once, after the requests queued before it.
  Taken take(std::chrono::milliseconds timeout);

  struct Core;  // the shared state of the server's threads and connections

 private:
  explicit HttpServer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace orvel::http
