// One client connection to a node on 127.0.0.1:port, plain or TLS, from a
// chosen loopback source address: blocking sends, and reads that wait at
// most a given time and keep why a TLS read ended (SSL_get_error), so a
// test can tell the node's close_notify from a bare close. The client sends
// nothing it is not told to: destroyed, it closes its socket without a
// close_notify of its own, and until then it may stay silent as long as a
// test likes.
#pragma once

#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "support/raw_http.h"

namespace orvel::testing {

class ClientConnection {
 public:
  ClientConnection(uint16_t port, bool tls, const std::string& source = "127.0.0.1") {
    ::signal(SIGPIPE, SIG_IGN);  // a node that closed first fails a send, not the test
    fd_ = connect_from(port, source);
    if (fd_ < 0 || !tls) {
      connected_ = fd_ >= 0;
      return;
    }
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);  // the test's own self-signed certificate
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    connected_ = SSL_connect(ssl_.get()) == 1;
    // A read that finds only a session ticket waits no longer than this, so
    // that reading never holds up what the client sends.
    const timeval wait{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~ClientConnection() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  bool connected() const { return connected_; }
  SSL* ssl() { return ssl_.get(); }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    if (ssl_) return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    return send_all(fd_, bytes);
  }

  // Reads until `enough` holds for what came, the node closes, or `within`
  // passes. The reason a TLS read ended is kept (SSL_get_error).
  template <class Enough>
  const std::string& read_until(Enough enough, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!enough(received_) && !closed_ && std::chrono::steady_clock::now() < deadline) {
      if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
      }
      char buf[16384];
      const int n = ssl_ ? SSL_read(ssl_.get(), buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) {
        if (ssl_) {
          last_ssl_error_ = SSL_get_error(ssl_.get(), n);
          if (last_ssl_error_ == SSL_ERROR_WANT_READ) continue;  // nothing yet
        }
        closed_ = true;
        break;
      }
      received_.append(buf, static_cast<size_t>(n));
    }
    return received_;
  }
  const std::string& read_to_close(std::chrono::milliseconds within) {
    return read_until([](const std::string&) { return false; }, within);
  }
  // Forgets what was read so far, so that the next answer on a kept-alive
  // connection is read on its own.
  void clear_received() { received_.clear(); }
  bool closed() const { return closed_; }
  int last_ssl_error() const { return last_ssl_error_; }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  int last_ssl_error_ = SSL_ERROR_NONE;
  std::string received_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// Whether `raw` holds a whole answer (by its Content-Length or chunked end).
inline bool whole_answer(const std::string& raw) {
  int status = 0;
  return raw_http_detail::complete(raw, false, status);
}

}  // namespace orvel::testing
