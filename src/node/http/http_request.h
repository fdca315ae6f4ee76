// The node's view of one HTTP request, independent of the server library.
//
// The server (http_server.h) parses a request on one of its connection
// workers and queues it; the run loop takes it and moves it to a request
// thread, which reads the body and answers it there exactly once, either
// whole (respond) or as a stream (respond_streaming, for git and other
// answers whose length is not known up front). A request destroyed without
// an answer is answered with an empty 500 by the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"

namespace orvel::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// Pulls the request body in pieces. read() gives 0 at the end of the body.
// The body comes from the socket as it arrives, or from memory when the
// server read it whole before queueing the request (http_server.h).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t, IoError> read(char* buf, std::size_t len) = 0;
};

// A response to be written whole. The server adds Date when absent and
// frames the body with Content-Length; HEAD and 1xx/204/304 get no body.
struct Response {
  std::uint16_t status = 200;
  Headers headers;  // written in this order, after the server's own
  std::string body;
};

// The body of a streamed response. Each write goes out as one chunk (or
// straight through when the head carried a Content-Length); finish() ends
// the body. A write error means the client is gone.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual Status<IoError> write(std::string_view bytes) = 0;
  virtual Status<IoError> finish() = 0;
};

class HttpRequest {
 public:
  virtual ~HttpRequest() = default;

  virtual const std::string& method() const = 0;
  // The raw request target as sent: path and query.
  virtual const std::string& target() const = 0;
  virtual const Headers& headers() const = 0;
  // The peer's IP address as text (no port).
  virtual const std::string& peer_address() const = 0;

  virtual BodyReader& body() = 0;

  // Writes the status line, headers and body and flushes; the request is
  // answered afterwards whatever the outcome.
  virtual Status<IoError> respond(Response response) = 0;

  // Writes the status line and headers and returns the writer of the body.
  // The writer stays valid until the request is destroyed.
  virtual Result<BodyWriter*, IoError> respond_streaming(std::uint16_t status, Headers headers) = 0;

  // True once respond or respond_streaming has been called.
  virtual bool answered() const = 0;

  // A descriptor on which poll() reports POLLRDHUP (or POLLHUP, POLLERR)
  // once the client has closed its side of the connection, for work that
  // has no need to go on without it; -1 when there is none (a test's
  // request). Only polled, never read or written.
  virtual int hangup_fd() const { return -1; }

  // When the server queued the request (its head, and a buffered body, read);
  // a request made elsewhere (a test's) arrives when asked.
  virtual std::chrono::steady_clock::time_point queued_at() const { return std::chrono::steady_clock::now(); }
};

using RequestPtr = std::unique_ptr<HttpRequest>;

}  // namespace orvel::http
