// A keep-alive HTTP/1.1 client connection to 127.0.0.1 for the benchmarks
// that drive a real node over loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orvel::bench {

// One keep-alive HTTP/1.1 connection to 127.0.0.1.
class Connection {
 public:
  explicit Connection(uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    // Each request goes out at once instead of waiting for the peer to acknowledge earlier data,
    // which would distort the timing.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // POSTs the body; the status, with the answer's body in `answer`.
  int post(const std::string& target, const std::string& body, std::string& answer) {
    return send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body,
                answer);
  }
  // `extra_headers`: whole header lines, each ending "\r\n" ("Authorization: Basic ...\r\n").
  int get(const std::string& target, std::string& answer, const std::string& extra_headers = "") {
    return send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + extra_headers +
                    "\r\n",
                answer);
  }

 private:
  // Sends one request and blocks until its whole answer is in; 0 means the socket failed or closed
  // first. Requests on one connection run strictly one after another.
  int send(const std::string& req, std::string& answer) {
    for (size_t sent = 0; sent < req.size();) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the process.
      ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      sent += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    const std::string head = buf_.substr(0, head_end);
    // The status code follows the nine characters of "HTTP/1.1 ".
    const int status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      size_t at = head.find(name);
      if (at != std::string::npos) length = std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
    }
    // With head_end 120 and length 50, this reads until buf_ holds 174 bytes: the head, the
    // four-byte blank-line separator and the body.
    while (buf_.size() < head_end + 4 + length) {
      if (!fill()) return 0;
    }
    answer = buf_.substr(head_end + 4, length);
    // Removes just this answer, so the next call's search for a head starts at the right byte.
    buf_.erase(0, head_end + 4 + length);
    return status;
  }

  // Appends whatever one read returns, so callers loop; false on end of stream or error.
  bool fill() {
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  uint16_t port_;
  int fd_ = -1;
  // Bytes received but not yet consumed; it outlives a single call.
  std::string buf_;
};

}  // namespace orvel::bench
