// The real orvel-node keeps pushed objects packed: a repository's first
// push gets its reachability bitmap, a node killed while it repacks leaves
// no temporary file once restarted and settled, and a repack that meets a
// full disk gives its room back so the next push lands.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node/repos/pack_upkeep.h"
#include "support/git_client.h"
#include "support/large_repository.h"
#include "support/op_log_fixture.h"
#include "support/poll_until.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel {
namespace pack_upkeep_node_test {

using namespace std::chrono_literals;
using testing::git;
using testing::git_out;
using testing::ScratchDir;
using testing::ServingNode;
using testing::within;
using testing::write_file;
namespace fs = std::filesystem;

// A bare repository the node will serve (pushes over HTTP allowed).
void make_served(const std::string& bare) {
  fs::create_directories(fs::path(bare).parent_path());
  ASSERT_EQ(git("", {"init", "-q", "--bare", bare}).status, 0);
  ASSERT_EQ(git(bare, {"config", "http.receivepack", "true"}).status, 0);
}

// Commits `files` files of `bytes` bytes that do not compress and pushes
// main to `url`; git's standard error when the push fails.
std::optional<std::string> commit_and_push(const std::string& work, const std::string& url, const std::string& tag,
                                           int files, size_t bytes, uint64_t seed) {
  if (!fs::exists(work)) {
    EXPECT_EQ(git("", {"init", "-q", work}).status, 0);
  }
  for (int i = 0; i < files; ++i) {
    std::ofstream(work + "/" + tag + std::to_string(i) + ".bin", std::ios::binary)
        << testing::incompressible_bytes(bytes, seed + static_cast<uint64_t>(i));
  }
  EXPECT_EQ(git(work, {"add", "-A"}).status, 0);
  EXPECT_EQ(git(work, {"commit", "-q", "-m", tag}).status, 0);
  http::testing::ProgramResult r = git(work, {"push", "-q", url, "HEAD:main"});
  if (r.status == 0) return std::nullopt;
  return r.err;
}

// Waits until the node has packed what pushes left.
bool settled(const std::string& bare) {
  return within(60s, [&] { return !needs_repack(bare); }, 100ms);
}

// The objects of main as git lists them, with or without the bitmap.
std::vector<std::string> objects_of_main(const std::string& bare, bool bitmap) {
  std::vector<std::string> args = {"rev-list", "--objects", "--no-object-names", "main"};
  if (bitmap) args.insert(args.begin() + 1, "--use-bitmap-index");
  return testing::sorted_lines(git_out(bare, args));
}

// A pack bitmap that counts every object a clone of main takes, and the
// repository whole.
void expect_sound_with_bitmap(const std::string& bare) {
  bool bitmap = false;
  for (const auto& e : fs::directory_iterator(bare + "/objects/pack")) {
    bitmap = bitmap || e.path().extension() == ".bitmap";
  }
  EXPECT_TRUE(bitmap);
  EXPECT_EQ(objects_of_main(bare, true), objects_of_main(bare, false));
  http::testing::ProgramResult fsck = git(bare, {"fsck", "--full", "--no-progress"});
  EXPECT_EQ(fsck.status, 0) << fsck.err;
}

std::string url(uint16_t port, const std::string& name) {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
}

TEST(PackUpkeepNode, AFirstPushGetsItsBitmapWhetherGitKeptItLooseOrAsAPack) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  struct Case {
    std::string name;
    int files;  // git keeps fewer than 100 objects loose, more as a pack
  };
  const Case cases[] = {{"team/loose.git", 3}, {"team/packed.git", 120}};
  for (const Case& c : cases) make_served(root + "/" + c.name);
  ServingNode node({root, "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  for (const Case& c : cases) {
    const auto pushed = commit_and_push(dir.file(c.name + ".work"), url(node.port(), c.name), "first", c.files, 256, 1);
    ASSERT_FALSE(pushed) << c.name << ": " << *pushed;
  }
  for (const Case& c : cases) {
    const std::string bare = root + "/" + c.name;
    ASSERT_TRUE(settled(bare)) << c.name << " was not packed within 60 s\n" << node.err();
    expect_sound_with_bitmap(bare);
    // The pushed commit itself has a bitmap.
    http::testing::ProgramResult tested = git(bare, {"rev-list", "--test-bitmap", "main"});
    EXPECT_EQ(tested.status, 0) << c.name << ": " << tested.err;
  }
}

// The node's git is a wrapper that, for a repack, leaves what a repack and a
// graph write cut off midway leave, then waits to be killed with the node.
TEST(PackUpkeepNode, ANodeKilledDuringARepackLeavesNoTemporaryOnceRestarted) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  const std::string bare = root + "/team/site.git";
  make_served(bare);
  const std::string bin = dir.file("bin");
  fs::create_directories(bin);
  const std::string real = git_out("", {"--exec-path"}) + "/git";
  const std::string marker = dir.file("repacking");
  write_file(bin + "/git",
             "#!/bin/sh\n"
             "if [ \"$1\" = repack ]; then\n"
             "  head -c 1048576 /dev/urandom > objects/pack/tmp_pack_Ab12Cd\n"
             "  : > objects/pack/tmp_idx_Ab12Cd\n"
             "  : > objects/pack/.tmp-4242-pack-0123456789abcdef0123456789abcdef01234567.pack\n"
             "  : > objects/info/packs_Ab12Cd\n"
             "  mkdir -p objects/info/commit-graphs\n"
             "  : > objects/info/commit-graphs/tmp_graph_Ab12Cd\n"
             "  : > objects/info/commit-graphs/commit-graph-chain.lock\n"
             "  echo $$ > '" + marker + "'\n"
             "  exec sleep 60\n"
             "fi\n"
             "exec '" + real + "' \"$@\"\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  {
    ServingNode node({root, "0"}, dir.path(), {{"PATH", bin + ":" + path}});
    ASSERT_NE(node.port(), 0) << node.err();
    const auto pushed = commit_and_push(dir.file("work"), url(node.port(), "team/site.git"), "first", 120, 256, 1);
    ASSERT_FALSE(pushed) << *pushed;
    ASSERT_TRUE(within(30s, [&] { return fs::exists(marker) && fs::file_size(marker) > 0; })) << node.err();
    ASSERT_EQ(::kill(node.pid(), SIGKILL), 0);
    ASSERT_TRUE(node.wait_exit(10s).has_value());
    // The wrapper stands for git, which dies with the node; it is ended here
    // in case it outlives it.
    std::ifstream in(marker);
    pid_t wrapper = 0;
    if (in >> wrapper && wrapper > 0) ::kill(wrapper, SIGKILL);
  }
  ASSERT_FALSE(upkeep_temporaries(bare).empty());

  ServingNode again({root, "0"}, dir.path());
  ASSERT_NE(again.port(), 0) << again.err();
  EXPECT_NE(again.err().find("removed team/site.git/objects/pack/tmp_pack_Ab12Cd, left by a repack or graph write that never finished"),
            std::string::npos)
      << again.err();
  ASSERT_TRUE(settled(bare)) << again.err();
  // The graph write that follows the repack may still be running: what it
  // writes is its own, and gone once it ends.
  EXPECT_TRUE(within(30s, [&] { return upkeep_temporaries(bare).empty(); })) << again.err();
  for (const auto& e : fs::recursive_directory_iterator(bare + "/objects")) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("tmp_") || name.starts_with(".tmp-") || name.starts_with("packs_") ||
                 name.ends_with(".lock"))
        << e.path();
  }
  expect_sound_with_bitmap(bare);
  // It goes on taking pushes, and packs them.
  const auto more = commit_and_push(dir.file("work"), url(again.port(), "team/site.git"), "more", 2, 256, 9);
  ASSERT_FALSE(more) << *more;
  ASSERT_TRUE(settled(bare)) << again.err();
  expect_sound_with_bitmap(bare);
}

// The repository lives on a small tmpfs of its own; the node's state does
// not, so only the repack meets the full disk.
class RepackOnAFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.file("repos");
    bare_ = root_ + "/team/site.git";
    fs::create_directories(bare_);
    if (::mount("tmpfs", bare_.c_str(), "tmpfs", 0, "size=8m") != 0) {
      GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << std::strerror(errno)
                   << "); run the tests as root to see a repack meet a full disk";
    }
    mounted_ = true;
    make_served(bare_);
  }
  void TearDown() override {
    node_.reset();
    if (mounted_) ::umount2(bare_.c_str(), MNT_DETACH);
  }
  uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(bare_.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }

  ScratchDir dir_;
  std::string root_, bare_;
  bool mounted_ = false;
  std::unique_ptr<ServingNode> node_;
};

TEST_F(RepackOnAFullDisk, AFailedRepackGivesItsRoomBackAndTheNextPushLands) {
  node_ = std::make_unique<ServingNode>(std::vector<std::string>{root_, "0"}, dir_.path());
  ASSERT_NE(node_->port(), 0) << node_->err();
  const std::string to = url(node_->port(), "team/site.git");
  const std::string work = dir_.file("work");
  auto pushed = commit_and_push(work, to, "first", 120, 16 << 10, 1);  // about 2 MB, as a pack
  ASSERT_FALSE(pushed) << *pushed;
  ASSERT_TRUE(settled(bare_)) << node_->err();
  // A pack the repack deleted keeps its room until the last git holding it open is gone.
  ASSERT_TRUE(within(30s, [&] { return testing::processes_in(bare_, "") == 0; }));

  // Leave room for a 1 MB push, and not for a repack of it besides. Room a
  // deleted pack held may come back after a first look, so the filler grows
  // until the room has stayed at what is left for a few looks in a row.
  const uint64_t room = 1536 << 10;
  ASSERT_GT(free_bytes(), room);
  int steady = 0;
  ASSERT_TRUE(within(30s, [&] {
    const uint64_t now = free_bytes();
    if (now > room + (64 << 10)) {
      std::ofstream(bare_ + "/filler", std::ios::binary | std::ios::app) << std::string(now - room, 'x');
      steady = 0;
      return false;
    }
    return ++steady >= 4;
  }, 500ms)) << free_bytes();
  pushed = commit_and_push(work, to, "second", 1, 1 << 20, 2);  // one object, kept loose
  ASSERT_FALSE(pushed) << *pushed;
  const uint64_t free_after_push = free_bytes();
  ASSERT_TRUE(node_->wait_for_text("repack: team/site.git: ", 30s)) << node_->err();
  // What the failed repack wrote is gone with it.
  ASSERT_TRUE(within(30s, [&] { return upkeep_temporaries(bare_).empty(); })) << node_->err();
  EXPECT_GE(free_bytes() + (64 << 10), free_after_push) << node_->err();

  // The next push lands on the room given back, and the pushed history is whole.
  pushed = commit_and_push(work, to, "third", 1, 4096, 3);
  ASSERT_FALSE(pushed) << *pushed << "\n" << node_->err();
  EXPECT_EQ(git_out(bare_, {"rev-parse", "main"}), git_out(work, {"rev-parse", "HEAD"}));
  http::testing::ProgramResult fsck = git(bare_, {"fsck", "--full", "--no-progress"});
  EXPECT_EQ(fsck.status, 0) << fsck.err;

  // Once there is room again, the upkeep packs everything.
  fs::remove(bare_ + "/filler");
  node_.reset();
  node_ = std::make_unique<ServingNode>(std::vector<std::string>{root_, "0"}, dir_.path());
  ASSERT_NE(node_->port(), 0) << node_->err();
  ASSERT_TRUE(settled(bare_)) << node_->err();
  expect_sound_with_bitmap(bare_);
}

}  // namespace pack_upkeep_node_test
}  // namespace orvel
