// The anonymous budget of a real node, spent from distinct loopback source
// addresses: one client that spends its budget is refused alone, and a
// forwarded address counts only behind a TLS proxy.
#include <gtest/gtest.h>

#include <string>

#include "support/op_log_fixture.h"
#include "support/raw_http.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using testing::raw_exchange;
using testing::RawExchange;
using testing::ScratchDir;
using testing::ServingNode;

// GET /robots.txt, a public request, from `source`, optionally with a forwarded address.
int robots_from(uint16_t port, const std::string& source, const std::string& forwarded_for = {}) {
  std::string req = "GET /robots.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (!forwarded_for.empty()) req += "X-Forwarded-For: " + forwarded_for + "\r\n";
  req += "\r\n";
  RawExchange r = raw_exchange(port, req, source);
  EXPECT_TRUE(r.connected) << source;
  return r.status;
}

// Spends the 60 requests a minute one address is given; the next is refused.
void spend_budget(uint16_t port, const std::string& source, const std::string& forwarded_for = {}) {
  for (int i = 0; i < 60; ++i) ASSERT_EQ(robots_from(port, source, forwarded_for), 200) << "request " << i + 1;
  ASSERT_EQ(robots_from(port, source, forwarded_for), 429);
}

TEST(PublicBudget, OneAddressSpendsOnlyItsOwn) {
  ScratchDir dir;
  ServingNode node({dir.file("repos"), "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  if (!raw_exchange(node.port(), "", "127.0.0.2").connected) GTEST_SKIP() << "127.0.0.2 is not usable as a source";

  spend_budget(node.port(), "127.0.0.1");
  // A forged forwarded address does not make the same client someone else.
  EXPECT_EQ(robots_from(node.port(), "127.0.0.1", "127.0.0.9"), 429);
  // Another client is still served, and so are the refused one's later refusals counted nowhere.
  EXPECT_EQ(robots_from(node.port(), "127.0.0.2"), 200);
  EXPECT_EQ(robots_from(node.port(), "127.0.0.3"), 200);
}

TEST(PublicBudget, BehindATlsProxyTheLastForwardedHopIsTheClient) {
  ScratchDir dir;
  ServingNode node({dir.file("repos"), "0", "--behind-tls-proxy"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();

  // Every request comes from the proxy's address; the hop the proxy appended tells the clients apart.
  spend_budget(node.port(), "127.0.0.1", "10.9.9.9, 198.51.100.1");
  EXPECT_EQ(robots_from(node.port(), "127.0.0.1", "198.51.100.1"), 429);
  EXPECT_EQ(robots_from(node.port(), "127.0.0.1", "198.51.100.1, 198.51.100.2"), 200);
  EXPECT_EQ(robots_from(node.port(), "127.0.0.1"), 200);  // no forwarded address: the proxy's own
}

}  // namespace
}  // namespace orvel
