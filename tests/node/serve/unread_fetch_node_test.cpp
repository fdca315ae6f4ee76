// The real orvel-node against clients that ask for a whole clone over smart
// HTTP and never read it: each such client loses its git slot and its git
// soon, so another client's git is answered, and requests waiting for a git
// slot never take every connection of the node, /healthz included.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/git_client.h"
#include "support/descriptor_limit.h"
#include "support/large_repository.h"
#include "support/op_log_fixture.h"
#include "support/poll_until.h"
#include "support/raw_http.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using testing::raise_descriptor_limit;

using namespace std::chrono_literals;
using http::testing::ProgramResult;
using testing::git;
using testing::git_out;
using testing::make_large_repository;
using testing::processes_in;
using testing::upload_pack_request;
using testing::ScratchDir;
using testing::ServingNode;
using testing::within;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Connections that send their request and then never read; closed at the end.
class UnreadClients {
 public:
  // Each from its own loopback address (127.0.1.x, 127.0.2.x, ...), as
  // many clients would come.
  UnreadClients(uint16_t port, int count, const std::string& request) {
    for (int i = 0; i < count; ++i) {
      const std::string source = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
      const int fd = testing::connect_from(port, source, 4096);
      if (fd < 0) break;
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }
  UnreadClients(const UnreadClients&) = delete;
  UnreadClients& operator=(const UnreadClients&) = delete;
  ~UnreadClients() {
    for (int fd : fds_) ::close(fd);
  }
  size_t size() const { return fds_.size(); }

  // How many connections begin with `start` in what they have received by
  // now (peeked: nothing is taken from them).
  size_t received(const std::string& start) const {
    size_t count = 0;
    std::string buf(512, '\0');
    for (int fd : fds_) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 && std::string_view(buf.data(), static_cast<size_t>(n)).starts_with(start)) ++count;
    }
    return count;
  }

  // How many have received nothing and are still open.
  size_t waiting() const {
    size_t count = 0;
    char byte = 0;
    for (int fd : fds_) {
      const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++count;
    }
    return count;
  }

  // How many received an answer holding `text` in its first bytes.
  size_t received_holding(const std::string& text) const { return testing::connections_holding(fds_, text, 512); }

 private:
  std::vector<int> fds_;
};

TEST(UnreadFetchNode, UnreadClonesLoseTheirSlotsAndTheirGit) {
  raise_descriptor_limit();
  ScratchDir dir;
  const std::string root = dir.file("repos");
  const std::string want = make_large_repository(dir, root, 16);
  ServingNode node({root, "0", "--git-write-stall-secs", "3"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string bare = root + "/team/big.git";
  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/team/big.git";

  // As many clones as the node runs gits at once, none of them read.
  UnreadClients clients(node.port(), 64, upload_pack_request(node.port(), want));
  ASSERT_EQ(clients.size(), 64u);
  // Every one of them got its git and its answer began.
  EXPECT_TRUE(within(60s, [&] { return clients.received("HTTP/1.1 200") == 64; }))
      << clients.received("HTTP/1.1 200") << " of 64 answers began";

  // Another client is answered while they still hold their connections.
  ProgramResult listed;
  const bool answered = within(40s, [&] {
    listed = git("", {"ls-remote", url});
    return listed.status == 0;
  });
  EXPECT_TRUE(answered) << listed.err;
  EXPECT_NE(listed.out.find(want + "\trefs/heads/main"), std::string::npos) << listed.out;

  // And none of the unread clones keeps its git: http-backend, upload-pack
  // and pack-objects have all ended.
  // Generous: on two loaded cores 64 pack-objects can take long to fill
  // their buffers, and only then does a git stall.
  EXPECT_TRUE(within(120s, [&] { return processes_in(bare, "git") == 0; }))
      << processes_in(bare, "git") << " git processes still run in the repository";
}

TEST(UnreadFetchNode, FiveHundredTwentyUnreadClonesLeaveHealthzAnswering) {
  raise_descriptor_limit();
  ScratchDir dir;
  const std::string root = dir.file("repos");
  const std::string want = make_large_repository(dir, root, 16);
  // The unread clones keep their gits for the whole test: what frees the
  // node's connections is the bound on the requests waiting for git.
  ServingNode node({root, "0", "--git-write-stall-secs", "600"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();

  // More clients than the node keeps connections, each asking for a whole
  // clone and never reading it.
  UnreadClients clients(node.port(), 520, upload_pack_request(node.port(), want));
  ASSERT_EQ(clients.size(), 520u);

  // /healthz is answered while every one of the 520 still holds its
  // connection open.
  for (int round = 0; round < 3; ++round) {
    testing::HttpReply health;
    EXPECT_TRUE(within(30s, [&] {
      health = testing::http_request(node.port(), "GET", "/healthz", {}, "");
      return health.status == 200;
    })) << "round " << round << ": status " << health.status;
  }

  // Those that found the queue for a git slot full were refused from their
  // head; those that waited for a slot in vain were refused once their wait
  // was over; both are told when to come back, and none of them waits on.
  EXPECT_TRUE(within(60s, [&] { return clients.received_holding("too many git requests are waiting") > 0; }));
  EXPECT_TRUE(within(60s, [&] { return clients.received_holding("none ended within 30 seconds") > 0; }));
  // No client waits on: 64 run their git, the others are refused, or were
  // closed before their head was read to make room for a new connection.
  EXPECT_TRUE(within(60s, [&] { return clients.waiting() == 0; })) << clients.waiting() << " still wait";
  EXPECT_EQ(clients.received("HTTP/1.1 200"), 64u);
  EXPECT_GT(clients.received("HTTP/1.1 503"), 0u);
  EXPECT_EQ(clients.received_holding("\r\nRetry-After: 5\r\n"), clients.received("HTTP/1.1 503"));
}

}  // namespace
}  // namespace orvel
