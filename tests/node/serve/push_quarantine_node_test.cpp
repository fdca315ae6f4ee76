// The real orvel-node and pushes that end before their pack is whole: the
// quarantine git keeps a push's objects in ("objects/tmp_objdir-incoming-*")
// is gone once the push's git has ended, whatever ended it, without a
// restart, and the repository takes the next push as usual.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "node/http/http_test_support.h"
#include "support/git_client.h"
#include "support/large_repository.h"
#include "support/op_log_fixture.h"
#include "support/resident_memory.h"
#include "support/poll_until.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using http::testing::ProgramResult;
using http::testing::RunningProgram;
using testing::git;
using testing::git_out;
using testing::ScratchDir;
using testing::ServingNode;
using testing::within;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The quarantine directories in a repository's objects directory.
std::vector<std::string> quarantines_in(const std::string& bare) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(bare + "/objects", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("tmp_objdir-incoming-") || name.starts_with("incoming-")) found.push_back(name);
  }
  return found;
}

// The pids of the processes whose working directory is `dir` and whose
// command line holds `word`.
std::vector<pid_t> processes_in(const std::string& dir, const std::string& word) {
  std::vector<pid_t> found;
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(it->path() / "cwd", link_ec) != real || link_ec) continue;
    const std::string cmdline = testing::proc_text_at(it->path() / "cmdline");
    if (cmdline.find(word) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// A push of one commit holding 8 MiB that does not compress: its commit id
// and the receive-pack request body (the command, then the whole pack).
struct LargePush {
  std::string commit;
  std::string body;
};

LargePush make_large_push(ScratchDir& dir) {
  const std::string work = dir.file("work");
  EXPECT_EQ(git("", {"init", "-q", work}).status, 0);
  std::ofstream(work + "/noise.bin", std::ios::binary) << testing::incompressible_bytes(8u << 20, 741);
  EXPECT_EQ(git(work, {"add", "-A"}).status, 0);
  EXPECT_EQ(git(work, {"commit", "-q", "-m", "noise"}).status, 0);
  LargePush push;
  push.commit = git_out(work, {"rev-parse", "HEAD"});
  RunningProgram pack({"git", "-C", work, "pack-objects", "--stdout", "--revs", "-q"});
  pack.write_stdin("main\n");
  ProgramResult packed = pack.wait();
  EXPECT_EQ(packed.status, 0) << packed.err;
  const std::string command = std::string(40, '0') + " " + push.commit + " refs/heads/main" + '\0' + "report-status\n";
  char length[5];
  std::snprintf(length, sizeof length, "%04zx", command.size() + 4);
  push.body = std::string(length) + command + "0000" + packed.out;
  return push;
}

// A client of the node that sends a push's head and the first `sent` bytes
// of its body, and is then cut off or left waiting.
class HalfSentPush {
 public:
  HalfSentPush(uint16_t port, const std::string& body, size_t sent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    const std::string bytes = "POST /team/app.git/git-receive-pack HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) +
                              "\r\nContent-Type: application/x-git-receive-pack-request\r\n"
                              "Accept: application/x-git-receive-pack-result\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, sent);
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    connected_ = at == bytes.size();
  }
  HalfSentPush(const HalfSentPush&) = delete;
  HalfSentPush& operator=(const HalfSentPush&) = delete;
  ~HalfSentPush() { cut(); }

  bool connected() const { return connected_; }

  // Sends more of the body, as a client that goes on streaming.
  void send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Ends the connection with a reset, as the system does for a killed client.
  void cut() {
    if (fd_ < 0) return;
    const linger abort_now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(PushQuarantineNode, APushEndedWhileItsPackStreamsLeavesNoQuarantine) {
  enum class End { ClientKilled, GitKilled };
  struct Case {
    const char* what;
    End end;
  };
  for (const Case c : {Case{"the client killed while its pack streams", End::ClientKilled},
                       Case{"git's receive-pack killed while the pack streams", End::GitKilled}}) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string root = dir.file("repos");
    const LargePush push = make_large_push(dir);
    ServingNode node({root, "0", "--create", "team/app.git"}, dir.path());
    ASSERT_NE(node.port(), 0) << node.err();
    const std::string bare = root + "/team/app.git";

    {
      HalfSentPush client(node.port(), push.body, push.body.size() / 2);
      ASSERT_TRUE(client.connected());
      // git has begun to take the pack into its quarantine.
      ASSERT_TRUE(within(60s, [&] { return !quarantines_in(bare).empty(); }));
      if (c.end == End::GitKilled) {
        std::vector<pid_t> receive_packs;
        ASSERT_TRUE(within(30s, [&] {
          receive_packs = processes_in(bare, "receive-pack");
          return !receive_packs.empty();
        }));
        for (pid_t pid : receive_packs) ::kill(pid, SIGKILL);
        // The client goes on sending its pack, and stays connected until
        // git's end has been seen.
        client.send(std::string_view(push.body).substr(push.body.size() / 2));
        EXPECT_TRUE(within(60s, [&] { return processes_in(bare, "http-backend").empty(); }));
      }
      client.cut();
      // Whatever ended the push, its quarantine goes once its git has ended.
      EXPECT_TRUE(within(60s, [&] { return quarantines_in(bare).empty(); }))
          << quarantines_in(bare).size() << " quarantine(s) left";
    }
    EXPECT_EQ(git(bare, {"rev-parse", "--verify", "-q", "refs/heads/main"}).status, 1);

    // The repository takes the same push, whole, as if nothing had happened.
    const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/team/app.git";
    ProgramResult pushed = git(dir.file("work"), {"push", "-q", url, "main"});
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(git_out(bare, {"rev-parse", "refs/heads/main"}), push.commit);
    EXPECT_TRUE(quarantines_in(bare).empty());
  }
}

}  // namespace
}  // namespace orvel
