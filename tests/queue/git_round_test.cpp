// A whole round on a real repository: the git speculator, the local executor
// running sh, and a fake sequencer behind the default lander.
#include <gtest/gtest.h>

#include "git_fixture.h"
#include "queue/git_speculator.h"
#include "queue/local_executor.h"
#include "queue/queue_git.h"
#include "queue/merge_queue.h"
#include "queue_fakes.h"

namespace orvel {
namespace {

using testing::git;
using testing::GitRepo;
using testing::lines_with;
using testing::TempDir;

TEST(GitRound, LandsWhatMergesAndPassesAndRejectsTheRest) {
  TempDir tmp;
  GitRepo repo(tmp / "repo");
  std::string tip = repo.commit({{"c.txt", "tip\n"}}, "tip");
  std::string p1 = repo.branch_commit("p1", tip, {{"a.txt", lines_with(2, "p1")}});
  std::string p2 = repo.branch_commit("p2", tip, {{"fail.txt", "ci fails on this\n"}});
  std::string p3 = repo.branch_commit("p3", tip, {{"d.txt", "p3\n"}});
  std::string p4 = repo.branch_commit("p4", tip, {{"a.txt", lines_with(2, "p4")}});
  std::string worktree = tmp / "speculation";
  git(repo.dir(), {"worktree", "add", "-q", "--detach", worktree, tip});

  MergeQueue q(tip, std::make_unique<GitSpeculator>(worktree));
  q.job_settings.command = {"sh", "-c", "test ! -f fail.txt"};
  q.job_settings.env = {{"PATH", "/usr/bin:/bin"}};
  q.recorder = QueueRecorder{"node/queue", "ci/queue", std::nullopt, nullptr};
  const std::string subjects[] = {p1, p2, p3, p4, repo.base()};
  for (uint64_t i = 1; i <= 5; ++i) q.pending.push_back(QueueEntry{"p" + std::to_string(i), tip, subjects[i - 1], {}, i});
  LocalExecutor executor(repo.dir(), tmp / "jobs");
  testing::FakeSubmitter sequencer;

  QueueRoundResult r = run_queue_round(q, executor, sequencer);

  EXPECT_EQ(r.merged, (std::vector<uint64_t>{1, 3}));
  std::vector<std::string> rejected;
  for (const auto& [ordinal, why] : r.rejected) rejected.push_back(std::to_string(ordinal) + ":" + reject_reason_text(why));
  EXPECT_EQ(rejected, (std::vector<std::string>{"4:Conflict", "5:AlreadyLanded", "2:CiFailure"}));
  EXPECT_FALSE(r.stalled.has_value());
  EXPECT_TRUE(q.pending.empty());
  EXPECT_EQ(r.tip, q.state);
  EXPECT_EQ(git(worktree, {"show", r.tip + ":d.txt"}), "p3");
  std::string p1_text = lines_with(2, "p1");
  p1_text.pop_back();  // the helper trims the last line feed
  EXPECT_EQ(git(worktree, {"show", r.tip + ":a.txt"}), p1_text);
  EXPECT_FALSE(run_queue_git(worktree, {"cat-file", "-e", r.tip + ":fail.txt"}).ok());
  // Three checks for the first train (p1, p2, p3) and one for the second (p3 again).
  size_t checks = 0;
  for (const auto& s : sequencer.submitted) checks += s.channel == "node/queue";
  EXPECT_EQ(checks, 4u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "jobs") && !std::filesystem::is_empty(tmp / "jobs"));
}

}  // namespace
}  // namespace orvel
