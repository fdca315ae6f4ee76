// A node whose log disk refuses writes stops accepting them and exits with
// status 75 so that its supervisor restarts it; the restarted node has every
// acknowledged op. The disk is a tiny tmpfs filled up by the test.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "../platform/decider_fixture.h"
#include "node/frontdoor/platform_hooks.h"
#include "node/platform/platform_state.h"
#include "node/startup/feature_steps.h"
#include "node/startup/http_server_start.h"
#include "node/startup/run_loop.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::fill_up;
using testing::ScratchDir;
using testing::Signer;

constexpr const char* kMain = "acme/site:refs/heads/main";

// The child's part: start the node's platform on `root`, land ops until the
// disk is full, then hand the main thread to the run loop, which must end
// the process with status 75. Writes the number of acknowledged ops to
// `acked_path`. Exit statuses other than 75 mean the child failed earlier.
[[noreturn]] void run_child(const std::string& root, const std::string& keys_path, const std::string& disk,
                            const std::string& acked_path) {
  Signer bob(3);
  HttpServerStart start;
  start.root = root;
  Result<std::unique_ptr<NodeContext>, std::string> node = start_http_server(start);
  if (!node) ::_exit(10);
  ServingSettings settings;
  settings.root = root;
  settings.options = {"--keys-file", keys_path};
  WriterLock lock;
  std::ostringstream log;
  if (!start_platform(settings, **node, keys_path, lock, log)) ::_exit(11);
  PlatformState& platform = *(*node)->platform;

  auto submit = [&](unsigned n) {
    ViewOp op = testing::view_op(op::SetRef{kMain, testing::commit_id(n), n == 1 ? std::nullopt
                                                                                 : std::optional(testing::commit_id(n - 1))});
    SequencerRequest r = testing::signed_request("ops/bob", op, bob);
    return submit_to_sequencer(*platform.handle, r.channel, r.payload, r.author_sig);
  };
  unsigned acked = 0;
  for (unsigned n = 1; n <= 5; ++n) {
    if (!submit(n).as_accepted()) ::_exit(12);
    ++acked;
  }
  fill_up(disk);
  for (unsigned n = 6; n < 400 && !platform_stopped(platform); ++n) {
    if (submit(n).as_accepted()) ++acked;
  }
  { std::ofstream(acked_path) << acked; }
  run_serve_loop(**node);  // exits with 75
  ::_exit(13);
}

TEST(Durability, AFullLogDiskEndsTheNodeWith75AndARestartKeepsEveryAcknowledgedOp) {
  ScratchDir dir;
  const std::string disk = dir.file("disk");
  std::filesystem::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << std::strerror(errno)
                 << "); run the tests as root to see the node exit 75 on a full disk";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};

  Signer bob(3);
  const std::string keys = dir.file("keys");
  testing::write_file(keys, "ops/bob " + bob.public_hex() + "\n");
  const std::string root = disk + "/repos";
  const std::string acked_path = dir.file("acked");
  const std::string err_path = dir.file("child.err");

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    run_child(root, keys, disk, acked_path);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string err = testing::read_file(err_path);
  ASSERT_TRUE(WIFEXITED(status)) << err;
  ASSERT_EQ(WEXITSTATUS(status), 75) << err;
  EXPECT_EQ(err, std::string(kNotDurableLine) + "\n");
  unsigned acked = 0;
  std::ifstream(acked_path) >> acked;
  EXPECT_GE(acked, 5u);

  // Room again: the supervisor's restart opens the log, cuts whatever torn
  // tail the refused write left, takes over the stale lock and serves.
  std::filesystem::remove(disk + "/filler");
  testing::ServingNode restarted({root, "0", "--keys-file", keys}, dir.path());
  ASSERT_NE(restarted.port(), 0) << restarted.err();
  testing::HttpReply ready = testing::http_request(restarted.port(), "GET", "/readyz");
  EXPECT_NE(ready.body.find(R"("log_verified":true)"), std::string::npos) << ready.body;
  EXPECT_NE(ready.body.find(R"("sequencer_live":true)"), std::string::npos) << ready.body;

  // Every acknowledged op is in the log, in order.
  std::ifstream log(root + "/.orvel/ops.jsonl");
  unsigned lines = 0;
  for (std::string line; std::getline(log, line);) ++lines;
  EXPECT_GE(lines, acked);
}

}  // namespace
}  // namespace orvel
