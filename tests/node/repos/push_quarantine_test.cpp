// Quarantines that ended pushes left are removed, and those a running push
// may still own are kept until every process that may own them has ended:
// the receive-pack running in the repository since before the directory
// was found, and any process naming it in its environment.
#include "node/repos/push_quarantine.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "node/repos/receive_pack_processes.h"
#include "node/repos/repos_fixture.h"
#include "support/poll_until.h"

namespace orvel {
namespace {

using http::testing::RunningProgram;
using testing::git_in;
using testing::within;
namespace fs = std::filesystem;

// Long enough for a busy two-core machine; a sweep ends in well under a second.
constexpr auto kWait = std::chrono::seconds(30);

struct QuarantineRepo {
  testing::TempDir dir;
  std::string root = dir.path().string() + "/repos";
  std::string repo = root + "/team/site.git";

  QuarantineRepo() { EXPECT_EQ(git_in("", {"init", "-q", "--bare", repo}).status, 0); }

  // A quarantine as git leaves it: a directory with a part of a pack in it.
  std::string leave(const std::string& name) {
    const std::string path = repo + "/objects/" + name;
    fs::create_directories(path + "/pack");
    std::ofstream(path + "/pack/tmp_pack_ab12cd") << "PACK part";
    return path;
  }
};

TEST(PushQuarantine, AbandonedQuarantinesOfBothNamesAreRemovedAndNothingElse) {
  QuarantineRepo r;
  // Names no other test's holder process names: the sweep keeps any
  // quarantine of a name a running process's environment gives.
  const std::string modern = r.leave("tmp_objdir-incoming-Gone01");
  const std::string old = r.leave("incoming-Xy34Zw");
  fs::create_directories(r.repo + "/objects/ab");
  std::ofstream(r.repo + "/objects/incoming-file") << "a file, not a quarantine";
  std::vector<std::string> removed = remove_abandoned_quarantines(r.repo);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"objects/incoming-Xy34Zw", "objects/tmp_objdir-incoming-Gone01"}));
  EXPECT_FALSE(fs::exists(modern));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(r.repo + "/objects/ab"));
  EXPECT_TRUE(fs::exists(r.repo + "/objects/incoming-file"));
}

TEST(PushQuarantine, AQuarantineAProcessNamesIsKeptUntilThatProcessEnds) {
  QuarantineRepo r;
  const std::string path = r.leave("tmp_objdir-incoming-Ab12Cd");
  // The unpacker or hook of a push: its environment names the quarantine
  // (posix_spawn returns once the program runs with it).
  ::setenv("GIT_QUARANTINE_PATH", path.c_str(), 1);
  auto holder = std::make_unique<RunningProgram>(std::vector<std::string>{"sleep", "300"});
  ::unsetenv("GIT_QUARANTINE_PATH");
  EXPECT_TRUE(remove_abandoned_quarantines(r.repo).empty());
  EXPECT_TRUE(fs::exists(path));

  QuarantineSweeper sweeper(r.root, std::chrono::hours(1));
  sweeper.sweep("team/site.git");
  ASSERT_TRUE(within(kWait, [&] { return sweeper.waiting() == 1; }));
  EXPECT_TRUE(fs::exists(path));
  holder.reset();  // killed and reaped
  EXPECT_TRUE(within(kWait, [&] { return !fs::exists(path); }));
  EXPECT_TRUE(within(kWait, [&] { return sweeper.waiting() == 0; }));
}

TEST(PushQuarantine, AReceivePackRunningInTheRepositoryKeepsWhatItMayOwn) {
  QuarantineRepo r;
  // A receive-pack waiting for its push, its working directory the repository.
  RunningProgram receive_pack({"git", "-C", r.repo, "receive-pack", "."});
  ASSERT_TRUE(within(kWait, [&] { return !receive_packs_running({real_dir(r.repo)}).empty(); }));
  const std::string path = r.leave("tmp_objdir-incoming-Rp0001");
  EXPECT_TRUE(remove_abandoned_quarantines(r.repo).empty());

  QuarantineSweeper sweeper(r.root, std::chrono::hours(1));
  sweeper.sweep("team/site.git");
  ASSERT_TRUE(within(kWait, [&] { return sweeper.waiting() == 1; }));
  EXPECT_TRUE(fs::exists(path));
  // A quarantine made while the sweep waits is swept once the wait is over.
  const std::string later = r.leave("tmp_objdir-incoming-Later1");
  receive_pack.write_stdin("0000");  // no commands: receive-pack ends
  EXPECT_EQ(receive_pack.wait().status, 0);
  EXPECT_TRUE(within(kWait, [&] { return !fs::exists(path) && !fs::exists(later); }));
}

TEST(PushQuarantine, TheSweeperFindsEveryRepositoryOnItsRounds) {
  QuarantineRepo r;
  const std::string path = r.leave("tmp_objdir-incoming-Sw0001");
  QuarantineSweeper sweeper(r.root, std::chrono::milliseconds(200));
  EXPECT_TRUE(within(kWait, [&] { return !fs::exists(path); }));
}

}  // namespace
}  // namespace orvel
