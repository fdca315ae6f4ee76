// Where the node listens: the loopback rule for plain HTTP and the bound,
// listening socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"

namespace orvel::http {

// The error text of a plain-HTTP bind outside loopback.
inline constexpr std::string_view kNonLoopbackBindRefusal = "refusing non-loopback bind without TLS";

// Without TLS the node only listens on loopback: the host must be an IPv4
// literal whose first octet is 127 or the IPv6 address ::1 (in any of its
// spellings). Host names (localhost included), every other address and
// IPv4-mapped forms such as ::ffff:127.0.0.1 are refused with an
// invalid-input error carrying kNonLoopbackBindRefusal. With TLS every host
// passes.
Status<IoError> check_bind_host(std::string_view host, bool tls);

// A listening TCP socket. Owns its descriptor; move-only.
class ListenSocket {
 public:
  ListenSocket() = default;
  ListenSocket(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  ListenSocket(ListenSocket&& other) noexcept;
  ListenSocket& operator=(ListenSocket&& other) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ~ListenSocket();

  int fd() const { return fd_; }
  // The bound port: the system's choice when port 0 was asked for.
  std::uint16_t port() const { return port_; }
  // Hands the descriptor over to the caller.
  int release();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Resolves host and port with the system resolver and listens on the first
// resolved address that can be bound. A resolution failure gives the
// resolver's message; when no address can be bound, the last bind error
// ("could not listen on 127.0.0.1:8417: Address already in use (os error 98)").
// Both are errors of kind Other.
Result<ListenSocket, IoError> listen_on(const std::string& host, std::uint16_t port);

}  // namespace orvel::http
