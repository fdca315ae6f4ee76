// The real orvel-node against clients that hold connections open: bodies
// that never come and heads that never end must leave /healthz answering.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "common/base64.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::http_request;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Loopback connections that the test opens, writes raw bytes to and holds.
class HeldConnections {
 public:
  HeldConnections(uint16_t port, int count, const std::string& first_bytes) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        break;
      }
      fds_.push_back(fd);
      send_to(fd, first_bytes);
    }
  }
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;
  ~HeldConnections() {
    for (int fd : fds_) ::close(fd);
  }

  size_t size() const { return fds_.size(); }

  // What the first connection received until the node closed it.
  std::string read_all(std::chrono::milliseconds within) {
    std::string out;
    const auto deadline = Clock::now() + within;
    while (!fds_.empty() && Clock::now() < deadline) {
      pollfd p{fds_.front(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fds_.front(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // One more byte on every connection; a connection the node closed ignores it.
  void trickle(char byte) {
    for (int fd : fds_) send_to(fd, std::string(1, byte));
  }

  // How many connections received an answer beginning with `status_line`
  // within the time (all of them waited on together).
  size_t answered_with(const std::string& status_line, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    size_t count = 0;
    for (int fd : fds_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) continue;
      char buf[64];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)).starts_with(status_line)) ++count;
    }
    return count;
  }

 private:
  static void send_to(int fd, const std::string& bytes) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  std::vector<int> fds_;
};

// GET /healthz on a fresh connection: its status and how long it took.
std::pair<int, std::chrono::milliseconds> timed_healthz(uint16_t port, const Headers& headers) {
  const auto start = Clock::now();
  const int status = http_request(port, "GET", "/healthz", headers).status;
  return {status, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

// A /healthz that waited behind the held connections would be answered only
// once the node's own deadlines freed a place for it: the 60 s a body may
// stall, or the time a request head may take (two minutes here, through
// ORVEL_HEAD_TIMEOUT_MS; 20 s by default). Answered well before those, it
// did not wait; how much before says only how busy the machine was.
constexpr std::chrono::milliseconds kBeforeAnyDeadlineFreesAPlace{15000};
constexpr std::chrono::milliseconds kBeforeTheHeadDeadline{60000};

TEST(SlowClientsNode, BodiesThatNeverComeLeaveHealthzAnswering) {
  const std::string slow_post =
      "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000\r\n\r\n{";
  struct Case {
    const char* what;
    bool auth_file;
  };
  for (const Case c : {Case{"a node without an auth file", false}, Case{"a node with an auth file", true}}) {
    ScratchDir dir;
    // Every connection comes from 127.0.0.1: the node-wide bounds are what
    // this test is about, so one address may hold all of them.
    std::vector<std::string> args = {dir.file("repos"), "0", "--connections-per-address", "512"};
    Headers credentials;
    if (c.auth_file) {
      write_file(dir.file("auth"), "alice:s3cret\n");
      args.insert(args.end(), {"--auth-file", dir.file("auth")});
      credentials = {{"Authorization", "Basic " + base64_encode("alice:s3cret")}};
    }
    ServingNode node(args, dir.path());
    ASSERT_NE(node.port(), 0) << node.err();

    // More than the 256 request slots, each with one byte of its body.
    HeldConnections slow(node.port(), 300, slow_post);
    ASSERT_EQ(slow.size(), 300u) << c.what;
    if (c.auth_file) {
      // Refused from the head: answered at once, without waiting for the body.
      EXPECT_EQ(slow.answered_with("HTTP/1.1 401", 30000ms), 300u) << c.what;
    } else {
      std::this_thread::sleep_for(300ms);
    }
    for (int round = 0; round < 2; ++round) {
      const auto [status, took] = timed_healthz(node.port(), credentials);
      EXPECT_EQ(status, 200) << c.what;
      EXPECT_LT(took, kBeforeAnyDeadlineFreesAPlace) << c.what;
    }
  }
}

TEST(SlowClientsNode, HeadsThatNeverEndLeaveHealthzAnswering) {
  ScratchDir dir;
  ServingNode node({dir.file("repos"), "0"}, dir.path(), {{"ORVEL_HEAD_TIMEOUT_MS", "120000"}});
  ASSERT_NE(node.port(), 0) << node.err();
  // More than the 512 connections the node keeps, each sending a head that
  // gets one more byte now and then and never ends.
  HeldConnections trickling(node.port(), 600, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ");
  ASSERT_EQ(trickling.size(), 600u);
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(300ms);
    trickling.trickle('a');
    const auto [status, took] = timed_healthz(node.port(), {});
    EXPECT_EQ(status, 200) << "round " << round;
    EXPECT_LT(took, kBeforeTheHeadDeadline) << "round " << round;
  }
}

TEST(SlowClientsNode, AnOversizedBodyIsRefusedFromItsContentLength) {
  ScratchDir dir;
  ServingNode node({dir.file("repos"), "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  // The client waits for 100 Continue before it sends a byte of its body.
  HeldConnections client(node.port(), 1,
                         "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n"
                         "Expect: 100-continue\r\n\r\n");
  ASSERT_EQ(client.size(), 1u);
  const std::string answer = client.read_all(5000ms);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"actual_bytes\":2000000,\"error\":\"request body too large\","
                               "\"limit_bytes\":1048576}"))
      << answer;
}

}  // namespace
}  // namespace orvel
