// The real orvel-node, with its default limits, against clients that hold
// the front door's pools: every client gets its turn. An honest clone read
// slowly is served whole; clients that never read, read a few bytes at a
// time or trickle a push lose their git slots, so another client's
// `git ls-remote` is answered; one address or account trickling API bodies
// leaves room for everyone else's signed ops; and body framing the node does
// not read is refused with the connection closed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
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
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::git;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::within;
using testing::nap;
using testing::send_all;
using testing::write_file;

// The i-th of many clients' loopback addresses: 127.0.1.1, 127.0.1.2, ...
std::string crowd_address(int i) { return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }

// ---------------------------------------------------------------------------
// A relay in front of the node that passes the node's bytes to the client at
// a steady rate, as a slow link would: it reads from the node only as fast
// as it passes bytes on, through a small receive buffer, so the node sees
// its answer taken at that rate. What the client sends goes through as is.

class ThrottlingRelay {
 public:
  ThrottlingRelay(uint16_t node_port, size_t bytes_per_sec) : node_port_(node_port), rate_(bytes_per_sec) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ThrottlingRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : relays_) t.join();
    ::close(listen_fd_);
  }
  ThrottlingRelay(const ThrottlingRelay&) = delete;
  ThrottlingRelay& operator=(const ThrottlingRelay&) = delete;

  uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) relays_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    const int node = testing::connect_from(node_port_, "127.0.0.1", 32 * 1024);
    if (node < 0) {
      ::close(client);
      return;
    }
    std::atomic<bool> done{false};
    std::thread upstream([&] {
      char buf[16384];
      while (!stop_ && !done) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
          ::shutdown(node, SHUT_WR);
          return;
        }
        if (!send_all(node, std::string_view(buf, static_cast<size_t>(n)))) return;
      }
    });
    // A slice every 50 ms, on a schedule: the pace holds whatever each step costs.
    const size_t slice = std::max<size_t>(1, rate_ / 20);
    std::string buf(slice, '\0');
    auto next = Clock::now();
    while (!stop_) {
      pollfd p{node, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(node, buf.data(), buf.size(), 0);
      if (n <= 0 || !send_all(client, std::string_view(buf.data(), static_cast<size_t>(n)))) break;
      next += 50ms;
      std::this_thread::sleep_until(next);
      if (Clock::now() > next + 1s) next = Clock::now();
    }
    ::shutdown(client, SHUT_WR);
    done = true;
    upstream.join();
    ::close(client);
    ::close(node);
  }

  uint16_t node_port_;
  size_t rate_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // the acceptor's own
};

TEST(FrontDoorTurnsNode, AnHonestCloneReadAt100KBPerSecondIsServedWhole) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  const std::string want = testing::make_large_repository(dir, root, 10);
  ServingNode node({root, "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  ThrottlingRelay relay(node.port(), 100 * 1000);
  ASSERT_NE(relay.port(), 0);
  // 10 MB at 100 KB/s: about 100 s, ten windows of the git floor many times over.
  const auto began = Clock::now();
  const auto cloned = http::testing::run_program(
      {"git", "clone", "-q", "--bare", "http://127.0.0.1:" + std::to_string(relay.port()) + "/team/big.git",
       dir.file("copy")},
      240s);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
  ASSERT_EQ(cloned.status, 0) << cloned.err << " after " << took.count() << " s";
  EXPECT_EQ(testing::git_out(dir.file("copy"), {"rev-parse", "refs/heads/main"}), want);
  EXPECT_GE(took, 60s) << "the relay passed the clone faster than it should have";
}

// ---------------------------------------------------------------------------
// As many clients as the node runs gits, from as many addresses, each
// holding its git as a hostile client would and coming back as soon as it
// is cut (or after 15 s, if it cannot tell).

enum class Holder { NeverReads, ReadsAFewBytesAtATime, TricklesAPush };

class GitCrowd {
 public:
  GitCrowd(uint16_t port, Holder kind, std::string want, int count)
      : port_(port), kind_(kind), want_(std::move(want)) {
    for (int i = 0; i < count; ++i) clients_.emplace_back([this, i] { run(crowd_address(i)); });
  }
  ~GitCrowd() {
    stop_ = true;
    for (std::thread& t : clients_) t.join();
  }
  GitCrowd(const GitCrowd&) = delete;
  GitCrowd& operator=(const GitCrowd&) = delete;

  int connections_made() const { return connections_.load(); }

 private:
  void run(const std::string& source) {
    while (!stop_) {
      const int fd = testing::connect_from(port_, source, 4096);
      if (fd < 0) {
        if (!nap(100ms, stop_)) return;
        continue;
      }
      ++connections_;
      hold(fd);
      ::close(fd);
    }
  }

  void hold(int fd) {
    switch (kind_) {
      case Holder::NeverReads:
        if (send_all(fd, testing::upload_pack_request(port_, want_))) (void)nap(15s, stop_);
        return;
      case Holder::ReadsAFewBytesAtATime: {
        if (!send_all(fd, testing::upload_pack_request(port_, want_))) return;
        char buf[1024];
        for (const auto until = Clock::now() + 15s; Clock::now() < until;) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
          if (!nap(2s, stop_)) return;
        }
        return;
      }
      case Holder::TricklesAPush: {
        // A chunked push whose first pkt-line length comes, then one byte every 5 s.
        const std::string head = "POST /team/big.git/git-receive-pack HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port_) +
                                 "\r\nContent-Type: application/x-git-receive-pack-request\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n4\r\n00a0\r\n";
        if (!send_all(fd, head)) return;
        for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
          if (!nap(5s, stop_) || !send_all(fd, "1\r\n0\r\n")) return;
        }
        return;
      }
    }
  }

  uint16_t port_;
  Holder kind_;
  std::string want_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<std::thread> clients_;
};

const char* holder_name(Holder kind) {
  switch (kind) {
    case Holder::NeverReads: return "NeverRead";
    case Holder::ReadsAFewBytesAtATime: return "ReadAFewBytesAtATime";
    case Holder::TricklesAPush: return "TrickleAPush";
  }
  return "";
}

class GitTurns : public ::testing::TestWithParam<Holder> {};

// `git ls-remote` from an address of its own, answered, not refused: a
// client kept from every git slot would be refused once its wait for one
// ends, which its status tells. The time only bounds a hang, with room for
// the crowd's 64 gits on a loaded two-core machine.
void expect_ls_remote_answered(const std::string& url, const std::string& want, const char* when) {
  const auto began = Clock::now();
  const auto listed = git("", {"-c", "http.lowSpeedLimit=0", "ls-remote", url});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  EXPECT_EQ(listed.status, 0) << when << ": " << listed.err;
  EXPECT_NE(listed.out.find(want + "\trefs/heads/main"), std::string::npos) << when << ": " << listed.out;
  EXPECT_LT(took, 180s) << when;
  std::printf("%s: ls-remote answered in %lld ms\n", when, static_cast<long long>(took.count()));
}

TEST_P(GitTurns, AnotherClientsLsRemoteIsAnsweredEarlyAndAMinuteIn) {
  testing::raise_descriptor_limit();
  ScratchDir dir;
  const std::string root = dir.file("repos");
  const std::string want = testing::make_large_repository(dir, root, 16);
  ServingNode node({root, "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string bare = root + "/team/big.git";
  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/team/big.git";

  const auto began = Clock::now();
  GitCrowd crowd(node.port(), GetParam(), want, 64);
  // Early: once the crowd's gits run (64 http-backends, give or take those
  // being cut and started again).
  EXPECT_TRUE(within(60s, [&] { return testing::processes_in(bare, "http-backend") >= 60; }))
      << testing::processes_in(bare, "http-backend") << " gits of the crowd run";
  expect_ls_remote_answered(url, want, "early");
  // A minute in, the crowd still coming back for more.
  std::this_thread::sleep_until(began + 60s);
  EXPECT_GT(crowd.connections_made(), 64) << "the crowd came back";
  expect_ls_remote_answered(url, want, "a minute in");
}

INSTANTIATE_TEST_SUITE_P(Holders, GitTurns,
                         ::testing::Values(Holder::NeverReads, Holder::ReadsAFewBytesAtATime, Holder::TricklesAPush),
                         [](const ::testing::TestParamInfo<Holder>& info) { return std::string(holder_name(info.param)); });

// ---------------------------------------------------------------------------
// API bodies.

// A node with the op log whose own key the test holds, so it can sign ops
// that land; with `auth` lines, a node that asks for credentials.
struct ApiNode {
  explicit ApiNode(const std::string& auth = "") : node_key(1), bound(21) {
    const std::string root = dir.file("repos");
    testing::plant_node_key(root);
    write_file(dir.file("keys"), "");
    std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys")};
    if (!auth.empty()) {
      write_file(dir.file("auth"), auth);
      args.insert(args.end(), {"--auth-file", dir.file("auth")});
    }
    node = std::make_unique<ServingNode>(args, dir.path());
  }

  // A signed op that lands: the node binds a key to the "ops" operator.
  std::string signed_op() const {
    return testing::submit_envelope(node_key, "node",
                                    testing::view_op(op::BindKey{"ops", bound.key_hash(), std::string("ops/bound")}));
  }

  ScratchDir dir;
  Signer node_key, bound;
  std::unique_ptr<ServingNode> node;
};

std::string submit_head(uint64_t length, const std::string& extra = {}) {
  return "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string basic_credentials(const std::string& user) {
  return "Authorization: Basic " + base64_encode(user + ":s3cret") + "\r\n";
}

// Connections each sending the head of a 1 MiB body and its first bytes,
// then holding the rest back.
class TrickledBodies {
 public:
  TrickledBodies(uint16_t port, const std::vector<std::string>& sources, int count, const std::string& extra = {}) {
    for (int i = 0; i < count; ++i) {
      const int fd = testing::connect_from(port, sources[static_cast<size_t>(i) % sources.size()]);
      if (fd < 0) continue;
      (void)send_all(fd, submit_head(1 << 20, extra) + "{\"channel\":");
      fds_.push_back(fd);
    }
  }
  ~TrickledBodies() {
    for (int fd : fds_) ::close(fd);
  }
  TrickledBodies(const TrickledBodies&) = delete;
  TrickledBodies& operator=(const TrickledBodies&) = delete;

  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

TEST(FrontDoorTurnsNode, OneAddressTricklingApiBodiesLeavesAnotherAddressesSignedOpAnswered) {
  ApiNode api;  // no --auth-file: every body is anonymous, signed ops included
  ASSERT_NE(api.node->port(), 0) << api.node->err();
  const uint16_t port = api.node->port();
  TrickledBodies trickled(port, {"127.0.0.20"}, 20);
  ASSERT_EQ(trickled.size(), 20u);
  const std::string op = api.signed_op();
  const auto began = Clock::now();
  const testing::RawExchange answer = testing::raw_exchange(port, submit_head(op.size()) + op, "127.0.0.21", 90s);
  EXPECT_EQ(answer.status, 200) << answer.raw;
  // Bounds a wait behind the trickled bodies only (their minute of stall).
  EXPECT_LT(Clock::now() - began, 30s);
}

TEST(FrontDoorTurnsNode, OneAccountHoldingItsShareOfBodiesLeavesAnotherAccountsOpAnswered) {
  testing::raise_descriptor_limit();
  ApiNode api("alice:s3cret\nbob:s3cret\n");
  ASSERT_NE(api.node->port(), 0) << api.node->err();
  const uint16_t port = api.node->port();
  // 270 bodies of one account from four addresses, each holding only the
  // room of what it sent, whatever it declared.
  TrickledBodies trickled(port, {"127.0.0.31", "127.0.0.32", "127.0.0.33", "127.0.0.34"}, 270, basic_credentials("alice"));
  ASSERT_EQ(trickled.size(), 270u);
  const std::string op = api.signed_op();
  const auto began = Clock::now();
  const testing::RawExchange answer =
      testing::raw_exchange(port, submit_head(op.size(), basic_credentials("bob")) + op, "127.0.0.35", 90s);
  EXPECT_EQ(answer.status, 200) << answer.raw;
  // Bounds a wait behind the trickled bodies only (their minute of stall).
  EXPECT_LT(Clock::now() - began, 30s);
}

// ---------------------------------------------------------------------------

TEST(FrontDoorTurnsNode, FramingTheNodeDoesNotReadIsRefusedOnceAndTheConnectionClosed) {
  ScratchDir dir;
  write_file(dir.file("auth"), "alice:s3cret\n");
  ServingNode node({dir.file("repos"), "0", "--auth-file", dir.file("auth")}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string alice = basic_credentials("alice");
  // Each body is an authenticated request of its own, as a smuggler sends it.
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + alice + "\r\n";
  const std::string post = "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\n" + alice;
  const std::string cases[] = {
      post + "Transfer-Encoding: gzip\r\n",
      post + "Transfer-Encoding: identity\r\n",
      post + "Transfer-Encoding: chunked, gzip\r\n",
      post + "Transfer-Encoding: xchunked\r\n",
      post + "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n",
      "POST /api/submit HTTP/1.0\r\nHost: 127.0.0.1\r\n" + alice + "Transfer-Encoding: chunked\r\n",
  };
  for (const std::string& head : cases) {
    const int fd = testing::connect_from(node.port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, head + "\r\n" + smuggled));
    std::string raw;
    char buf[4096];
    bool closed = false;
    for (const auto until = Clock::now() + 20s; Clock::now() < until;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 ")) << head << raw;
    EXPECT_EQ(raw.find("HTTP/1.1 ", 1), std::string::npos) << "a second answer: " << head << raw;
    EXPECT_TRUE(closed) << head;
  }
}

}  // namespace
}  // namespace orvel
