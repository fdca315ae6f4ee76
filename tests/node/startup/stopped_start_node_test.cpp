// A node stopped at any moment of its start, gracefully (SIGTERM) or not
// (SIGKILL), comes back: the repositories' configuration writes of the start
// leave no lock that refuses the next start, a lock an earlier start's
// killed write left is settled, and any other lock refuses naming itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>

#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/poll_until.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::ServingNode;
using testing::within;
using testing::write_file;

const char* const kMark = "orvel-config-write";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A git-only node started on `root`, its standard error into `err_file`,
// not waited for: the test stops it when it chooses.
pid_t spawn_node(const std::string& root, const std::string& err_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text = {ORVEL_NODE_BINARY, root, "0"};
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, ORVEL_NODE_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

class StoppedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kRepos; ++i) {
      const std::string repo = repo_path(i);
      ASSERT_EQ(testing::git("", {"init", "-q", "--bare", repo}).status, 0);
      std::string config = read_file(repo + "/config");
      // One repository's configuration is long (many remotes), so that each
      // `git config` there holds config.lock long enough for a stop to meet
      // it in the middle of its write.
      for (int r = 0; i == kLongConfig && r < 5000; ++r) {
        config += "[remote \"r" + std::to_string(r) + "\"]\n\turl = https://example.invalid/r" + std::to_string(r) +
                  ".git\n";
      }
      fresh_config.push_back(std::move(config));
    }
    unconfigure();
  }
  std::string repo_path(int i) const { return root + "/team/r" + std::to_string(i) + ".git"; }

  // Every repository back to the configuration git made, so that a start
  // writes every setting in each.
  void unconfigure() {
    for (int i = 0; i < kRepos; ++i) write_file(repo_path(i) + "/config", fresh_config[static_cast<size_t>(i)]);
  }

  // What a start that served leaves: every repository configured, and no
  // lock or mark of a configuration write anywhere.
  void expect_configured_and_unlocked() {
    for (int i = 0; i < kRepos; ++i) {
      SCOPED_TRACE(repo_path(i));
      // Whole: a stop never leaves the file half written.
      if (i == kLongConfig) {
        EXPECT_EQ(testing::git_out(repo_path(i), {"config", "remote.r4999.url"}), "https://example.invalid/r4999.git");
      }
      EXPECT_FALSE(exists(repo_path(i) + "/config.lock"));
      EXPECT_FALSE(exists(repo_path(i) + "/" + kMark));
      EXPECT_EQ(testing::git_out(repo_path(i), {"config", "--get", "gc.writeCommitGraph"}), "true");
    }
  }

  static constexpr int kRepos = 3;
  static constexpr int kLongConfig = 1;
  ScratchDir dir;
  const std::string root = dir.file("repos");
  std::vector<std::string> fresh_config;
};

TEST_F(StoppedStart, AStopAtAnyMomentOfTheStartIsFollowedByAStartThatServes) {
  // The moments: as soon as the node runs, as the writes in the first
  // repository begin, and while a git writes in the middle one; each
  // stopped by SIGTERM and by SIGKILL (which leaves that git's lock, for
  // the next start to settle).
  for (int signal : {SIGTERM, SIGKILL}) {
    for (int moment = -1; moment <= kLongConfig; ++moment) {
      SCOPED_TRACE(std::string(signal == SIGTERM ? "SIGTERM" : "SIGKILL") + ", moment " + std::to_string(moment));
      unconfigure();
      const std::string err_file = dir.file("stopped.err");
      const pid_t pid = spawn_node(root, err_file);
      ASSERT_GT(pid, 0);
      if (moment >= 0) {
        // The first sign of a write in that repository: the node's mark,
        // git's lock, or the file replaced; in the one whose writes are
        // long, git's lock: a git in the middle of its write. A start that
        // reached its serving line without that seen is stopped all the
        // same; the wait only bounds a hang.
        const std::string repo = repo_path(moment);
        struct stat fresh {};
        ASSERT_EQ(::stat((repo + "/config").c_str(), &fresh), 0);
        EXPECT_TRUE(within(
            std::chrono::seconds(120),
            [&] {
              struct stat now {};
              if (exists(repo + "/config.lock")) return true;
              if (moment != kLongConfig &&
                  (exists(repo + "/" + kMark) ||
                   (::stat((repo + "/config").c_str(), &now) == 0 && now.st_ino != fresh.st_ino))) {
                return true;
              }
              return read_file(err_file).find("serving") != std::string::npos;
            },
            std::chrono::milliseconds(1)));
      }
      ::kill(pid, signal);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (signal == SIGTERM && WIFSIGNALED(status)) {
        // A graceful stop lets the git that writes finish: nothing is left
        // half done, so nothing is left for the next start to settle.
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        for (int i = 0; i < kRepos; ++i) {
          EXPECT_FALSE(exists(repo_path(i) + "/config.lock")) << repo_path(i);
          EXPECT_FALSE(exists(repo_path(i) + "/" + kMark)) << repo_path(i);
        }
      }
      ServingNode next({root, "0"}, dir.path());
      ASSERT_NE(next.port(), 0) << next.err();
      expect_configured_and_unlocked();
    }
  }
}

TEST_F(StoppedStart, AStartWhoseSettingsHoldWritesNoConfiguration) {
  { ServingNode first({root, "0"}, dir.path()); ASSERT_NE(first.port(), 0) << first.err(); }
  struct stat before {};
  ASSERT_EQ(::stat((repo_path(0) + "/config").c_str(), &before), 0);
  ServingNode again({root, "0"}, dir.path());
  ASSERT_NE(again.port(), 0) << again.err();
  struct stat after {};
  ASSERT_EQ(::stat((repo_path(0) + "/config").c_str(), &after), 0);
  // git rewrites config by renaming a new file over it: the same inode is
  // the same file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  expect_configured_and_unlocked();
}

TEST_F(StoppedStart, ALockAnEarlierStartLeftIsSettledAndAnotherRefusesTheStartNamingIt) {
  { ServingNode first({root, "0"}, dir.path()); ASSERT_NE(first.port(), 0) << first.err(); }
  // What a SIGKILL in the middle of `git config` leaves: the mark of an
  // earlier node (its process long gone), then git's lock.
  const std::string lock0 = repo_path(0) + "/config.lock";
  write_file(repo_path(0) + "/" + kMark, "999999999");
  write_file(lock0, "[core]\n");
  {
    ServingNode next({root, "0"}, dir.path());
    ASSERT_NE(next.port(), 0) << next.err();
    EXPECT_NE(next.err().find("/team/r0.git/config.lock, left by a configuration write of an earlier start that was "
                              "stopped\n"),
              std::string::npos)
        << next.err();
  }
  expect_configured_and_unlocked();

  // A lock nothing proves a stopped write of the node's: an operator's git
  // may hold it right now. A start that must write there refuses, naming it,
  // and leaves it.
  const std::string lock1 = repo_path(1) + "/config.lock";
  ASSERT_EQ(testing::git(repo_path(1), {"config", "--unset", "http.receivepack"}).status, 0);
  write_file(lock1, "[core]\n");
  ServingNode refused({root, "0"}, dir.path());
  EXPECT_EQ(refused.port(), 0);
  EXPECT_EQ(refused.wait_exit(std::chrono::seconds(60)), std::optional<int>(1));
  EXPECT_NE(refused.err().find("/team/r1.git/config.lock exists: a git is changing this repository's configuration, or "
                             "one was stopped while it did; once no git runs in "),
            std::string::npos)
      << refused.err();
  EXPECT_EQ(read_file(lock1), "[core]\n");
}

}  // namespace
}  // namespace orvel
