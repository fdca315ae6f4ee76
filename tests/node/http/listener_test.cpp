/*
 * Checks which hosts may be bound with and without TLS, and what a bound listener reports about
 * its port and its errors. The Listener tests open real sockets on port 0, so the system picks a
 * free port and no test relies on a fixed one.
 */
#include "node/http/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace orvel::http {
namespace {

TEST(BindHost, PlainHttpListensOnlyOnLoopback) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"0.0.0.0", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::", false},
      {"::ffff:127.0.0.1", false},
      {"localhost", false},
      {"127.1", false},
      {"127.0.0.1 ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto s = check_bind_host(c.host, /*tls=*/false);
    EXPECT_EQ(s.ok(), c.allowed) << c.host;
    if (!s.ok()) {
      EXPECT_EQ(s.error().text(), "refusing non-loopback bind without TLS") << c.host;
      EXPECT_EQ(s.error().kind, IoError::Kind::InvalidInput);
    }
  }
}

TEST(BindHost, TlsAcceptsEveryHost) {
  for (const char* host : {"0.0.0.0", "::", "localhost", "example.org", "10.1.2.3"}) {
    EXPECT_TRUE(check_bind_host(host, /*tls=*/true).ok()) << host;
  }
}

TEST(Listener, PortZeroReadsBackTheChosenPort) {
  auto l = listen_on("127.0.0.1", 0);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_NE(l->port(), 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Asks the kernel rather than the listener, so the two ports are independent; sin_port is in
  // network byte order.
  ASSERT_EQ(::getsockname(l->fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(ntohs(addr.sin_port), l->port());
}

TEST(Listener, PortInUseGivesTheBindError) {
  auto first = listen_on("127.0.0.1", 0);
  ASSERT_TRUE(first.ok());
  // Fails only while first still holds the port, so first must stay in scope.
  auto second = listen_on("127.0.0.1", first->port());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, IoError::Kind::Other);
  // 98 is the number Linux gives EADDRINUSE.
  EXPECT_EQ(second.error().text(), "could not listen on 127.0.0.1:" + std::to_string(first->port()) +
                                       ": Address already in use (os error 98)");
}

TEST(Listener, ResolvesHostNames) {
  auto l = listen_on("localhost", 0);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_NE(l->port(), 0);
}

}  // namespace
}  // namespace orvel::http
