// The real orvel-node answers a request the client sent whole and then shut
// its sending side on (shutdown(SHUT_WR), as nc -N, socat and proxies in TCP
// mode do), over plain HTTP and TLS: a signed op, a GET, a HEAD, HTTP/1.0,
// a signed op in a chunked body or sent after 100 Continue, and pipelined requests
// whose bytes all arrived before the end of input. Each is answered, and the
// node closes the connection after the last answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/platform/decider_fixture.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/test_certificate.h"
#include "view/op_encode.h"
#include "view/signed_payloads.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::write_file;

enum class Transport {
  Plain,
  Tls,             // TLS, then the TCP sending side shut down (a relay that passes the end of input on)
  TlsCloseNotify,  // TLS close_notify sent first, then the TCP sending side shut down
};

const char* transport_name(Transport t) {
  switch (t) {
    case Transport::Plain: return "plain HTTP";
    case Transport::Tls: return "TLS";
    case Transport::TlsCloseNotify: return "TLS with close_notify";
  }
  return "";
}

// One client connection to 127.0.0.1:port: sends bytes, half-closes, and
// reads everything until the node closes (or the deadline).
class HalfClosingClient {
 public:
  HalfClosingClient(uint16_t port, Transport transport) : transport_(transport) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    if (transport_ == Transport::Plain) {
      connected_ = true;
      return;
    }
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);  // the test's own self-signed certificate
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    connected_ = SSL_connect(ssl_.get()) == 1;
  }
  ~HalfClosingClient() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  HalfClosingClient(const HalfClosingClient&) = delete;
  HalfClosingClient& operator=(const HalfClosingClient&) = delete;

  bool connected() const { return connected_; }

  bool send(const std::string& bytes) {
    if (ssl_) return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void half_close() {
    if (transport_ == Transport::TlsCloseNotify) (void)SSL_shutdown(ssl_.get());
    ::shutdown(fd_, SHUT_WR);
  }

  // Bytes until `ready` says the answer so far is enough, or until `within`.
  template <class Ready>
  std::string read_until(Ready ready, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (!ready(received_) && Clock::now() < deadline) {
      if (ssl_ && SSL_pending(ssl_.get()) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
      } else if (!ssl_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
      }
      char buf[16384];
      const int n = ssl_ ? SSL_read(ssl_.get(), buf, sizeof buf)
                         : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buf, static_cast<size_t>(n));
    }
    return received_;
  }

  // Everything until the node closes the connection.
  std::string read_to_close(std::chrono::milliseconds within) {
    return read_until([](const std::string&) { return false; }, within);
  }
  bool closed_by_node() const { return closed_; }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  Transport transport_;
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// The status codes of the answers in `raw`, in order (interim 1xx ones
// included); no body these tests get holds a status line.
std::vector<int> statuses_of(const std::string& raw) {
  std::vector<int> out;
  for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) {
    out.push_back(std::atoi(raw.substr(at + 9, 3).c_str()));
  }
  return out;
}

// A node with the op log, its own key known to the test (so it can sign an
// op that lands), over plain HTTP or TLS.
class HalfClosedRequests : public ::testing::TestWithParam<Transport> {
 protected:
  HalfClosedRequests() : node_key(1), alice(21) {}

  void SetUp() override {
    const std::string root = dir.file("repos");
    testing::plant_node_key(root);
    write_file(dir.file("keys"), "");
    std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys")};
    if (GetParam() != Transport::Plain) {
      testing::make_self_signed_certificate(dir.file("cert.pem"), dir.file("key.pem"));
      args.insert(args.end(), {"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
    }
    node = std::make_unique<ServingNode>(args, dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
  }

  // Sends `request` whole, half-closes, and reads until the node closes.
  std::string exchange(const std::string& request) {
    HalfClosingClient client(node->port(), GetParam());
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(request));
    client.half_close();
    std::string raw = client.read_to_close(20s);
    EXPECT_TRUE(client.closed_by_node()) << "the node kept the half-closed connection open";
    return raw;
  }

  // The body of a signed op that lands: the node binds a key to the "ops" operator.
  std::string signed_op_body() const {
    return testing::submit_envelope(node_key, "node",
                                    testing::view_op(op::BindKey{"ops", alice.key_hash(), std::string("ops/alice")}));
  }

  ScratchDir dir;
  Signer node_key, alice;
  std::unique_ptr<ServingNode> node;
};

TEST_P(HalfClosedRequests, ASignedOpIsAnswered) {
  const std::string body = signed_op_body();
  const std::string raw = exchange("POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(statuses_of(raw), std::vector<int>{200}) << raw;
  EXPECT_NE(raw.find("\"seq\""), std::string::npos) << raw;
}

TEST_P(HalfClosedRequests, EveryRequestSentWholeIsAnswered) {
  struct Case {
    const char* what;
    std::string request;
    std::vector<int> statuses;
  };
  const std::string op = signed_op_body();
  const std::string half = op.substr(0, op.size() / 2);
  const std::string rest = op.substr(op.size() / 2);
  const auto hex_size = [](size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return std::string(buf);
  };
  const std::vector<Case> cases = {
      {"a GET", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {200}},
      {"a HEAD", "HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {200}},
      {"an HTTP/1.0 GET", "GET /healthz HTTP/1.0\r\n\r\n", {200}},
      {"two pipelined GETs",
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /robots.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       {200, 200}},
      {"three pipelined, the last closing",
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nHEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
       "GET /robots.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       {200, 200, 200}},
      {"a signed op in a chunked body",
       "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + hex_size(half.size()) +
           "\r\n" + half + "\r\n" + hex_size(rest.size()) + "\r\n" + rest + "\r\n0\r\n\r\n",
       {200}},
  };
  for (const Case& c : cases) {
    const std::string raw = exchange(c.request);
    EXPECT_EQ(statuses_of(raw), c.statuses) << c.what << " over " << transport_name(GetParam()) << ":\n" << raw;
  }
}

TEST_P(HalfClosedRequests, ABodySentAfter100ContinueIsAnswered) {
  const std::string body = signed_op_body();
  HalfClosingClient client(node->port(), GetParam());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  const std::string interim =
      client.read_until([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }, 20s);
  ASSERT_TRUE(interim.starts_with("HTTP/1.1 100 ")) << interim;
  ASSERT_TRUE(client.send(body));
  client.half_close();
  const std::string raw = client.read_to_close(20s);
  EXPECT_EQ(statuses_of(raw), (std::vector<int>{100, 200})) << raw;
  EXPECT_TRUE(client.closed_by_node());
}

INSTANTIATE_TEST_SUITE_P(Transports, HalfClosedRequests,
                         ::testing::Values(Transport::Plain, Transport::Tls, Transport::TlsCloseNotify),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           switch (info.param) {
                             case Transport::Plain: return std::string("Plain");
                             case Transport::Tls: return std::string("Tls");
                             case Transport::TlsCloseNotify: return std::string("TlsCloseNotify");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace orvel
