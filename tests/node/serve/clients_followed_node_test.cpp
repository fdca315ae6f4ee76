// The real orvel-node follows what each client actually does: a body's room
// follows the bytes that arrived (so an honest chunked op is taken alone, and
// bodies trickled from a few addresses hold next to nothing and are cut below
// the floor), git ends as soon as its client has gone, and clients that never
// read a clone of a repository pushed to the node cannot keep others' git out.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node/platform/decider_fixture.h"
#include "node/repos/pack_upkeep.h"
#include "support/descriptor_limit.h"
#include "support/git_client.h"
#include "support/large_repository.h"
#include "support/op_log_fixture.h"
#include "support/poll_until.h"
#include "support/raw_http.h"
#include "support/serving_node.h"
#include "view/op_encode.h"

namespace orvel {
namespace clients_followed_test {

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

// A node without credentials whose op log key the test holds, so that it
// can sign ops that land.
struct ApiNode {
  explicit ApiNode(std::vector<std::string> extra = {}) : node_key(1), bound(21) {
    const std::string root = dir.file("repos");
    testing::plant_node_key(root);
    write_file(dir.file("keys"), "");
    std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys")};
    args.insert(args.end(), extra.begin(), extra.end());
    node = std::make_unique<ServingNode>(args, dir.path());
  }

  // Binds a key of its own (from `seed`) to the operator `name`.
  std::string signed_op(const std::string& name, uint64_t seed = 21) const {
    const Signer key(seed);
    return testing::submit_envelope(node_key, "node",
                                    testing::view_op(op::BindKey{name, key.key_hash(), name + "/bound"}));
  }

  ScratchDir dir;
  Signer node_key, bound;
  std::unique_ptr<ServingNode> node;
};

std::string submit_head(const std::string& framing) {
  return "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n" +
         framing + "\r\n";
}

// `body` in chunks of 64 KiB.
std::string chunked(std::string_view body) {
  std::string out;
  char size[32];
  for (size_t at = 0; at < body.size(); at += 64 * 1024) {
    const std::string_view piece = body.substr(at, 64 * 1024);
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(ClientsFollowedNode, ALoneChunkedSignedOpIsTakenWhateverItsSizeWithinTheLimit) {
  // Bodies above a quarter of the 16 MiB anonymous budget, the size of its
  // share, whose room grows as their chunks arrive: one alone always fits.
  ApiNode api({"--api-body-limit", "16777216"});
  ASSERT_NE(api.node->port(), 0) << api.node->err();
  const struct {
    const char* name;
    size_t size;
    bool expect_continue;
  } cases[] = {{"4 MiB", 4u << 20, false}, {"5,000,000 bytes", 5'000'000, true}, {"1 KiB short of 16 MiB", (16u << 20) - 1024, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string op = api.signed_op("ops" + std::to_string(n), 30 + static_cast<uint64_t>(n));
    ++n;
    ASSERT_LT(op.size(), c.size);
    // The envelope padded with JSON whitespace to the size.
    const std::string body = op + std::string(c.size - op.size(), ' ');
    const std::string framing =
        std::string("Transfer-Encoding: chunked\r\n") + (c.expect_continue ? "Expect: 100-continue\r\n" : "");
    const testing::RawExchange answer =
        testing::raw_exchange(api.node->port(), submit_head(framing) + chunked(body), "127.0.0.1", 60s);
    EXPECT_EQ(answer.status, 200) << c.name << ": " << answer.raw.substr(0, 400);
  }
}

// Connections from `sources` that each declare a 1 MiB API body and send one
// byte of it every 5 s, coming back as soon as the node closes one.
class TrickledBodies {
 public:
  TrickledBodies(uint16_t port, const std::vector<std::string>& sources, int count) : port_(port) {
    for (int i = 0; i < count; ++i) {
      const std::string source = sources[static_cast<size_t>(i) % sources.size()];
      threads_.emplace_back([this, source] { run(source); });
    }
  }
  ~TrickledBodies() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  TrickledBodies(const TrickledBodies&) = delete;
  TrickledBodies& operator=(const TrickledBodies&) = delete;

  int connections_made() const { return connections_.load(); }

 private:
  void run(const std::string& source) {
    while (!stop_) {
      const int fd = testing::connect_from(port_, source);
      if (fd < 0) {
        if (!nap(100ms, stop_)) return;
        continue;
      }
      ++connections_;
      const std::string head = "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: 1048576\r\n\r\n{";
      bool open = send_all(fd, head);
      while (open && nap(5s, stop_)) open = send_all(fd, " ");
      ::close(fd);
    }
  }

  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<std::thread> threads_;
};

TEST(ClientsFollowedNode, FourAddressesTricklingApiBodiesLeaveAnotherAddressesSignedOpAnswered) {
  ApiNode api;  // no --auth-file: every body is anonymous, signed ops included
  ASSERT_NE(api.node->port(), 0) << api.node->err();
  const uint16_t port = api.node->port();
  if (!testing::raw_exchange(port, "", "127.0.0.2").connected) GTEST_SKIP() << "127.0.0.2 is not usable as a source";
  const auto began = Clock::now();
  TrickledBodies trickled(port, {"127.0.0.41", "127.0.0.42", "127.0.0.43", "127.0.0.44"}, 16);
  const auto signed_op_answered = [&](const std::string& name, const char* when) {
    const std::string op = api.signed_op(name, name == "early" ? 40 : 41);
    const auto asked = Clock::now();
    const testing::RawExchange answer = testing::raw_exchange(
        port, submit_head("Content-Length: " + std::to_string(op.size()) + "\r\n") + op, "127.0.0.45", 90s);
    EXPECT_EQ(answer.status, 200) << when << ": " << answer.raw;
    // Bounds a wait behind the trickled bodies only (their minute of stall).
    EXPECT_LT(Clock::now() - asked, 30s) << when;
  };
  std::this_thread::sleep_until(began + 2s);
  signed_op_answered("early", "early");
  std::this_thread::sleep_until(began + 30s);
  signed_op_answered("later", "30 s in");
  // The trickled bodies were cut below the floor and came back.
  EXPECT_GT(trickled.connections_made(), 16);
}

TEST(ClientsFollowedNode, CloneRequestsWhoseClientsLeftLeaveNoGitRunning) {
  testing::raise_descriptor_limit();
  ScratchDir dir;
  const std::string root = dir.file("repos");
  const std::string want = testing::make_large_repository(dir, root, 16);
  ServingNode node({root, "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  if (!testing::raw_exchange(node.port(), "", "127.0.0.2").connected) GTEST_SKIP() << "127.0.0.2 is not usable";
  const std::string bare = root + "/team/big.git";
  // 64 clone requests from 60 addresses, each closed as soon as it is sent.
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&, i] {
      const int fd = testing::connect_from(node.port(), "127.0.2." + std::to_string(1 + i % 60));
      if (fd < 0) return;
      (void)send_all(fd, testing::upload_pack_request(node.port(), want));
      ::close(fd);
    });
  }
  for (std::thread& t : clients) t.join();
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(testing::processes_in(bare, "git"), 0) << "gits still running 10 s after their clients left";
  // The node still serves a clone.
  const auto listed = git("", {"ls-remote", "http://127.0.0.1:" + std::to_string(node.port()) + "/team/big.git"});
  EXPECT_EQ(listed.status, 0) << listed.err;
}

// As many clients as the node runs gits, from 60 addresses, each asking for
// a whole clone and never reading it, coming back when cut.
class NeverReaders {
 public:
  NeverReaders(uint16_t port, std::string want, int count) : port_(port), want_(std::move(want)) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] { run("127.0.3." + std::to_string(1 + i % 60)); });
    }
  }
  ~NeverReaders() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  NeverReaders(const NeverReaders&) = delete;
  NeverReaders& operator=(const NeverReaders&) = delete;

 private:
  void run(const std::string& source) {
    while (!stop_) {
      const int fd = testing::connect_from(port_, source, 4096);
      if (fd < 0) {
        if (!nap(100ms, stop_)) return;
        continue;
      }
      if (send_all(fd, testing::upload_pack_request(port_, want_))) {
        // Held until the node closes it (or 15 s, if that cannot be told).
        for (const auto until = Clock::now() + 15s; Clock::now() < until && !stop_;) {
          char byte;
          const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
          std::this_thread::sleep_for(200ms);
        }
      }
      ::close(fd);
    }
  }

  uint16_t port_;
  std::string want_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST(ClientsFollowedNode, ClientsThatNeverReadACloneOfAPushedRepositoryLeaveLsRemoteAnswered) {
  testing::raise_descriptor_limit();
  ScratchDir dir;
  const std::string root = dir.file("repos");
  const std::string bare = root + "/team/big.git";
  std::filesystem::create_directories(root + "/team");
  ASSERT_EQ(git("", {"init", "-q", "--bare", bare}).status, 0);
  ASSERT_EQ(git(bare, {"config", "http.receivepack", "true"}).status, 0);
  ServingNode node({root, "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  if (!testing::raw_exchange(node.port(), "", "127.0.0.2").connected) GTEST_SKIP() << "127.0.0.2 is not usable";
  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/team/big.git";
  // 20 files of 1 MB in one push: git keeps so few objects loose.
  const std::string work = dir.file("work");
  ASSERT_EQ(git("", {"init", "-q", "-b", "main", work}).status, 0);
  for (int i = 0; i < 20; ++i) {
    std::ofstream(work + "/file" + std::to_string(i) + ".bin", std::ios::binary)
        << testing::incompressible_bytes(1'000'000, 100 + static_cast<uint64_t>(i));
  }
  ASSERT_EQ(git(work, {"add", "-A"}).status, 0);
  ASSERT_EQ(git(work, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "files"}).status, 0);
  const auto pushed = git(work, {"push", "-q", url, "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  const std::string want = testing::git_out(work, {"rev-parse", "HEAD"});
  // The node packs what the push left loose once the push is done.
  for (const auto until = Clock::now() + 60s; needs_repack(bare) && Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(needs_repack(bare)) << "the pushed objects were not packed within 60 s";

  const auto ls_remote_answered = [&](const char* when) {
    const auto asked = Clock::now();
    const auto listed = git("", {"-c", "http.lowSpeedLimit=0", "ls-remote", url});
    EXPECT_EQ(listed.status, 0) << when << ": " << listed.err;
    EXPECT_NE(listed.out.find(want + "\trefs/heads/main"), std::string::npos) << when << ": " << listed.out;
    EXPECT_LT(Clock::now() - asked, 30s) << when;
  };
  const auto began = Clock::now();
  NeverReaders crowd(node.port(), want, 64);
  std::this_thread::sleep_until(began + 3s);
  ls_remote_answered("early");
  std::this_thread::sleep_until(began + 60s);
  ls_remote_answered("a minute in");
}

}  // namespace clients_followed_test
}  // namespace orvel
