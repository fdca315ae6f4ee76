/*
 * Decides whether a host may be bound without TLS, and turns a host and port into an owned
 * listening descriptor. The two steps are independent: listen_on does not apply the loopback rule,
 * so check_bind_host has to be called before it. ListenSocket closes the descriptor it holds when
 * destroyed or assigned over, unless release or a move has taken it away.
 */
#include "node/http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace orvel::http {

Status<IoError> check_bind_host(std::string_view host, bool tls) {
  if (tls) return Ok{};
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    if (bytes[0] == 127) return Ok{};
  } else {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return Ok{};
  }
  return Err(IoError::custom(IoError::Kind::InvalidInput, std::string(kNonLoopbackBindRefusal)));
}

ListenSocket::ListenSocket(ListenSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

ListenSocket& ListenSocket::operator=(ListenSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

ListenSocket::~ListenSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 behind, so the destructor closes nothing and the caller must close the descriptor;
// port() keeps its value.
int ListenSocket::release() { return std::exchange(fd_, -1); }

namespace {

std::string endpoint_text(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {0};
  std::uint16_t port = 0;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
    return std::string(buf) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

// Gives 0 when getsockname fails, and the socket is still returned as listening.
std::uint16_t bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace

Result<ListenSocket, IoError> listen_on(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the cause is in errno; the other codes are explained by gai_strerror.
    std::string message = rc == EAI_SYSTEM ? IoError::from_errno(errno).text() : ::gai_strerror(rc);
    return Err(IoError::custom(IoError::Kind::Other,
                               "could not resolve " + host + ":" + service + ": " + message));
  }
  std::string last_error = "could not resolve " + host + ":" + service + ": no addresses";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // SOCK_CLOEXEC keeps programs started by the node from inheriting the listening socket.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = "could not listen on " + endpoint_text(ai->ai_addr) + ": " + IoError::from_errno(errno).text();
      continue;
    }
    // Lets a restarted node bind its port while old connections are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // The message is built before close, which may overwrite errno.
      last_error = "could not listen on " + endpoint_text(ai->ai_addr) + ": " + IoError::from_errno(errno).text();
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(list);
    return ListenSocket(fd, bound_port(fd));
  }
  ::freeaddrinfo(list);
  return Err(IoError::custom(IoError::Kind::Other, last_error));
}

}  // namespace orvel::http
