// Raw HTTP/1.1 exchanges with a node on loopback: bytes sent exactly as
// given, from a chosen loopback source address, and the answer read until it
// is complete (by its Content-Length, its chunked end, or the close), with a
// deadline, so that a test can tell an answer, a closed connection and a
// request that hangs apart.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvel::testing {

struct RawExchange {
  bool connected = false;
  bool timed_out = false;  // no complete answer and no close before the deadline
  int status = 0;          // of the final answer; 0 when none came
  std::string raw;         // every byte read
};

namespace raw_http_detail {

inline std::optional<size_t> content_length_of(std::string_view head) {
  size_t at = 0;
  while (true) {
    size_t eol = head.find("\r\n", at);
    std::string_view line = head.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    const std::string_view name = "content-length:";
    if (line.size() > name.size()) {
      bool match = true;
      for (size_t i = 0; i < name.size() && match; ++i) match = std::tolower(line[i]) == name[i];
      if (match) return std::strtoull(std::string(line.substr(name.size())).c_str(), nullptr, 10);
    }
    if (eol == std::string_view::npos) return std::nullopt;
    at = eol + 2;
  }
}

inline bool is_chunked(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
}

// Whether `raw` holds a complete final answer, and its status.
inline bool complete(const std::string& raw, bool head_request, int& status) {
  size_t from = 0;
  while (true) {
    size_t head_end = raw.find("\r\n\r\n", from);
    if (head_end == std::string::npos || raw.size() - from < 12) return false;
    status = std::atoi(raw.substr(from + 9, 3).c_str());
    std::string_view head(raw.data() + from, head_end - from);
    size_t body_at = head_end + 4;
    if (status >= 100 && status < 200) {  // an interim answer: the final one follows
      from = body_at;
      continue;
    }
    if (head_request || status == 204 || status == 304) return true;
    if (is_chunked(head)) {
      return raw.compare(body_at, 5, "0\r\n\r\n") == 0 ||
             raw.find("\r\n0\r\n\r\n", body_at) != std::string::npos;
    }
    if (std::optional<size_t> length = content_length_of(head)) return raw.size() - body_at >= *length;
    return false;  // delimited by the close
  }
}

}  // namespace raw_http_detail

// A socket connected to the node on 127.0.0.1:`port` from the loopback
// address `source` (bound first, so that the node sees that client), or -1.
// A `receive_buffer` other than 0 is set before connecting: a client that
// takes little before it stops reading.
inline int connect_from(uint16_t port, const std::string& source, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How many of the connections `fds` have received, by now, first bytes that
// hold `text` (peeked: nothing is taken from them).
inline size_t connections_holding(const std::vector<int>& fds, std::string_view text, size_t first_bytes = 1024) {
  size_t count = 0;
  std::string buf(first_bytes, '\0');
  for (int fd : fds) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 && std::string_view(buf.data(), static_cast<size_t>(n)).find(text) != std::string_view::npos) ++count;
  }
  return count;
}

// Connects from `source` (a loopback address such as "127.0.0.2") to
// 127.0.0.1:port, sends `bytes` and reads until the answer is complete, the
// node closes, or `deadline`. With `half_close_after`, a node that has sent
// nothing for that long after the last byte (it may be waiting for bytes the
// request promised) sees the sending side end, and must then answer or close.
inline RawExchange raw_exchange(uint16_t port, std::string_view bytes, const std::string& source = "127.0.0.1",
                                std::chrono::milliseconds deadline = std::chrono::seconds(10),
                                bool head_request = false,
                                std::optional<std::chrono::milliseconds> half_close_after = std::nullopt) {
  RawExchange out;
  const int fd = connect_from(port, source);
  if (fd < 0) return out;
  out.connected = true;
  const auto until = std::chrono::steady_clock::now() + deadline;
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the node may close early on a bad request; its answer is still read
    sent += static_cast<size_t>(n);
  }
  bool half_close_pending = half_close_after.has_value();
  const auto half_close_at = std::chrono::steady_clock::now() + half_close_after.value_or(deadline);
  char buf[16384];
  while (true) {
    if (raw_http_detail::complete(out.raw, head_request, out.status)) break;
    auto now = std::chrono::steady_clock::now();
    if (half_close_pending && out.raw.empty() && now >= half_close_at) {
      ::shutdown(fd, SHUT_WR);
      half_close_pending = false;
    }
    auto until_step = half_close_pending && out.raw.empty() ? std::min(until, half_close_at) : until;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until_step - now);
    if (left.count() <= 0 && until_step != until) continue;
    if (left.count() <= 0) {
      out.timed_out = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && until_step != until) continue;
    if (r <= 0) {
      out.timed_out = true;
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // closed (or reset)
    out.raw.append(buf, static_cast<size_t>(n));
  }
  if (!raw_http_detail::complete(out.raw, head_request, out.status) && out.raw.size() < 12) out.status = 0;
  ::close(fd);
  return out;
}

// Sends all of `bytes`; false once the peer refuses more.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sleeps `span` in short steps; false when `stop` was set meanwhile.
inline bool nap(std::chrono::milliseconds span, const std::atomic<bool>& stop) {
  for (const auto until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;) {
    if (stop) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !stop;
}

}  // namespace orvel::testing
