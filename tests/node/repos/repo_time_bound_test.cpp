// Work on one repository waited for at most a bound: a repository whose
// files or gits do not answer is given up on, its git ended, and asked again
// once it answers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "node/repos/git_child.h"
#include "node/repos/repo_time_bound.h"
#include "repos_fixture.h"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// The processes whose working directory is `dir`.
int processes_in(const std::string& dir) {
  int count = 0;
  const std::string want = fs::canonical(dir).string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd == want) ++count;
  }
  return count;
}

TEST(RepoTimeBound, WorkThatEndsInTimeGivesItsResult) {
  std::optional<int> answer = within_repo_bound<int>("/nowhere/a.git", 5s, [] { return 7; });
  EXPECT_EQ(answer, 7);
}

// A git that waits for ever (its config a FIFO without a writer) is killed
// at the bound, with nothing of it left, and the work counts as unanswered.
TEST(RepoTimeBound, AGitThatDoesNotAnswerIsEndedAtTheBound) {
  TempDir tmp;
  const std::string root = (tmp.path() / "repos").string();
  ASSERT_TRUE(create_bare_repo(root, "team/slow.git"));
  const std::string repo = root + "/team/slow.git";
  fs::rename(repo + "/config", repo + "/config.kept");
  ASSERT_EQ(::mkfifo((repo + "/config").c_str(), 0644), 0);

  const auto started = std::chrono::steady_clock::now();
  std::optional<bool> listed = within_repo_bound<bool>(repo, 1s, [repo] {
    Result<GitRun, IoError> run = run_git_child(git_in_repository(repo, {"for-each-ref"}));
    return run && run->exit_code == 0;
  });
  EXPECT_EQ(listed, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(processes_in(repo), 0);

  // Once it answers again, so does the work.
  fs::remove(repo + "/config");
  fs::rename(repo + "/config.kept", repo + "/config");
  listed = within_repo_bound<bool>(repo, 10s, [repo] {
    Result<GitRun, IoError> run = run_git_child(git_in_repository(repo, {"for-each-ref"}));
    return run && run->exit_code == 0;
  });
  EXPECT_EQ(listed, true);
}

// Work stuck where no kill reaches (a read of a stalled mount) is abandoned:
// until it ends, the same repository is answered at once without starting
// more, while another repository is not held up.
TEST(RepoTimeBound, StuckWorkIsAbandonedAndHoldsOneThreadPerRepository) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_within_bound("/stalled/a.git", 200ms, [release, ended] {
    while (!release->load()) std::this_thread::sleep_for(10ms);
    ended->store(true);
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  auto ran = std::make_shared<std::atomic<bool>>(false);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_within_bound("/stalled/a.git", 60s, [ran] { ran->store(true); }));
  // Answered at once rather than after its own bound: only a wait of the
  // whole minute is a fault.
  EXPECT_LT(std::chrono::steady_clock::now() - again, 30s);
  EXPECT_FALSE(ran->load());
  EXPECT_TRUE(run_within_bound("/stalled/b.git", 10s, [] {}));

  release->store(true);
  while (!ended->load()) std::this_thread::sleep_for(10ms);
  // The abandoned work has ended: the repository is asked again.
  bool answered = false;
  for (int i = 0; i < 500 && !answered; ++i) {
    answered = run_within_bound("/stalled/a.git", 10s, [ran] { ran->store(true); });
    if (!answered) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(ran->load());
}

// Many repositories in one pass: the one that sticks is abandoned and
// answered at once until its work ends, and those after it still answer.
TEST(RepoTimeBound, OnePassOverManyRepositoriesGoesOnPastAStuckOne) {
  const std::vector<std::string> dirs = {"/each/a.git", "/each/b.git", "/each/c.git", "/each/d.git"};
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto ran = std::make_shared<std::vector<std::atomic<int>>>(dirs.size());
  std::vector<bool> answered = run_each_within_bound(dirs, 300ms, [release, ended, ran](size_t i) {
    ++(*ran)[i];
    if (i != 1) return;
    while (!release->load()) std::this_thread::sleep_for(10ms);
    ended->store(true);
  });
  EXPECT_EQ(answered, (std::vector<bool>{true, false, true, true}));
  for (size_t i = 0; i < dirs.size(); ++i) EXPECT_EQ((*ran)[i].load(), 1) << dirs[i];

  // While b's work still runs, b is answered at once and not run again.
  answered = run_each_within_bound(dirs, 10s, [ran](size_t i) { ++(*ran)[i]; });
  EXPECT_EQ(answered, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ((*ran)[1].load(), 1);

  release->store(true);
  while (!ended->load()) std::this_thread::sleep_for(10ms);
  bool all = false;
  for (int round = 0; round < 500 && !all; ++round) {
    answered = run_each_within_bound(dirs, 10s, [](size_t) {});
    all = answered == std::vector<bool>(dirs.size(), true);
    if (!all) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(all);
}

}  // namespace
}  // namespace orvel::testing
