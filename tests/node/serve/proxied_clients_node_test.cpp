// Behind --behind-tls-proxy the real orvel-node counts every client by the
// address its proxy forwards, in whatever form the proxy writes it (with the
// client's port, an IPv6 address bracketed): one client holding a slow body
// and clones it never reads spends only its own shares, while another
// client's signed op and clone are served; a hop the node cannot read is
// refused, never counted as the proxy.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node/http/http_server.h"
#include "node/platform/decider_fixture.h"
#include "support/descriptor_limit.h"
#include "support/git_client.h"
#include "support/large_repository.h"
#include "support/op_log_fixture.h"
#include "support/poll_until.h"
#include "support/raw_http.h"
#include "support/serving_node.h"
#include "view/op_encode.h"

namespace orvel {
namespace proxied_clients_test {

using namespace std::chrono_literals;
using testing::git;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::within;
using testing::write_file;

// Every connection comes from the proxy, 127.0.0.1; the last hop names the client.
std::string submit_request(const std::string& forwarded_for, const std::string& body) {
  return "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
         "X-Forwarded-For: " +
         forwarded_for + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string with_forwarded_for(std::string request, const std::string& forwarded_for) {
  request.insert(request.find("\r\n") + 2, "X-Forwarded-For: " + forwarded_for + "\r\n");
  return request;
}

// Closes the sockets it holds when the test ends, however it ends.
struct Sockets {
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

TEST(ProxiedClientsNode, APortFormClientHoldingABodyAndUnreadClonesLeavesAnotherClientsOpAndCloneServed) {
  testing::raise_descriptor_limit();
  ScratchDir dir;
  const std::string root = dir.file("repos");
  const std::string want = testing::make_large_repository(dir, root, 4);
  testing::plant_node_key(root);
  write_file(dir.file("keys"), "");
  // A small anonymous budget (a quarter of it, 256 KiB, is one address's
  // share), and a floor window long enough that nothing is cut while the
  // test looks.
  ServingNode node({root, "0", "--keys-file", dir.file("keys"), "--behind-tls-proxy", "--anon-body-memory-limit",
                    "1048576", "--git-write-stall-secs", "40"},
                   dir.path());
  const uint16_t port = node.port();
  ASSERT_NE(port, 0) << node.err();
  const Signer node_key(1);
  const auto signed_op = [&](const std::string& name, uint64_t seed) {
    return testing::submit_envelope(node_key, "node",
                                    testing::view_op(op::BindKey{name, Signer(seed).key_hash(), name + "/bound"}));
  };
  Sockets held;

  // Client A, forwarded as 10.0.1.1 with its port, sends 400 KB of a 600 KB
  // op and stops there.
  const int slow = testing::connect_from(port, "127.0.0.1");
  ASSERT_GE(slow, 0);
  held.fds.push_back(slow);
  const std::string head = "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "X-Forwarded-For: 198.51.100.7, 10.0.1.1:40001\r\nContent-Length: 600000\r\n\r\n";
  ASSERT_TRUE(testing::send_all(slow, head + std::string(400'000, ' ')));
  // Once the node has all of it, A holds more than its share of the bodies
  // without a credential. (A request of A's that held room while A's body
  // grew would rightly cost A its body: it is one client.)
  ASSERT_TRUE(within(10s, [&] {
    int unacknowledged = 0;
    return ::ioctl(slow, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
  }));
  // The kernel has taken A's bytes, which a loaded node may not have read
  // yet: until it has, a probe is still within A's share and lands. The
  // same client from another port is the same client: once the node holds
  // A's body, refused from the head.
  std::string refused;
  for (int probe = 0;; ++probe) {
    refused = testing::raw_exchange(port, submit_request("10.0.1.1:40002",
                                                         signed_op("probe" + std::to_string(probe), 100 + probe)))
                  .raw;
    if (!refused.starts_with("HTTP/1.1 200 ") || probe == 100) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_NE(refused.find(http::kBodyShareFullText), std::string::npos) << refused;

  // Client A again, forwarded as a bracketed IPv6 address with a port,
  // asks for 34 clones it never reads: past its 32 git requests it is refused.
  std::vector<int> clones;
  for (int i = 0; i < 34; ++i) {
    const int fd = testing::connect_from(port, "127.0.0.1", 4096);
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
    clones.push_back(fd);
    ASSERT_TRUE(testing::send_all(fd, with_forwarded_for(testing::upload_pack_request(port, want),
                                                         "[2001:db8:4::1]:" + std::to_string(40000 + i))));
  }
  EXPECT_TRUE(within(10s, [&] { return testing::connections_holding(clones, "HTTP/1.1 503 ") >= 2; }))
      << testing::connections_holding(clones, "HTTP/1.1 503 ") << " of A's clones were refused";
  EXPECT_EQ(testing::connections_holding(clones, "already has its share of this node's git requests"),
            testing::connections_holding(clones, "HTTP/1.1 503 "));

  // Client B, another address in both forms, is served meanwhile.
  const testing::RawExchange op = testing::raw_exchange(port, submit_request("10.0.2.2:40001", signed_op("bee", 41)));
  EXPECT_EQ(op.status, 200) << op.raw.substr(0, 400);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/team/big.git";
  const auto cloned = git("", {"-c", "http.extraHeader=X-Forwarded-For: [2001:db8:5::1]:443", "clone", "-q", "--bare",
                               url, dir.file("b-clone")});
  EXPECT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(testing::git_out(dir.file("b-clone"), {"rev-parse", "HEAD"}), want);
  // A still held its body all along: its connection has had no answer.
  EXPECT_EQ(testing::connections_holding({slow}, "HTTP/"), 0u);
}

TEST(ProxiedClientsNode, AHopTheNodeCannotReadIsRefusedAndLoggedOnce) {
  ScratchDir dir;
  ServingNode node({dir.file("repos"), "0", "--behind-tls-proxy"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const auto robots = [&](const std::string& forwarded_for) {
    return testing::raw_exchange(node.port(), with_forwarded_for("GET /robots.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                                 "Connection: close\r\n\r\n",
                                                                 forwarded_for));
  };
  for (const char* hop : {"unknown", "10.0.1.1:http", "[10.0.1.1]:80"}) {
    const testing::RawExchange r = robots(std::string("198.51.100.7, ") + hop);
    EXPECT_EQ(r.status, 400) << hop << ": " << r.raw;
    EXPECT_NE(r.raw.find("is no IP address"), std::string::npos) << r.raw;
  }
  EXPECT_TRUE(node.wait_for_text("X-Forwarded-For hop \"unknown\" is no IP address", 5s)) << node.err();
  const std::string err = node.err();
  size_t lines = 0;
  for (size_t at = err.find("is no IP address"); at != std::string::npos; at = err.find("is no IP address", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
  // Every readable form is served, and so is a request without the header.
  for (const char* hop : {"10.0.1.1", "10.0.1.1:40001", "2001:db8::1", "[2001:db8::1]", "[2001:db8::1]:443"}) {
    EXPECT_EQ(robots(hop).status, 200) << hop;
  }
  EXPECT_EQ(testing::raw_exchange(node.port(), "GET /robots.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status,
            200);
}

}  // namespace proxied_clients_test
}  // namespace orvel
