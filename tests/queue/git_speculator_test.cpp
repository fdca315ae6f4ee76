#include "queue/git_speculator.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "git_fixture.h"
#include "queue/queue_git.h"

namespace orvel {
namespace {

using testing::git;
using testing::GitRepo;
using testing::lines_with;
using testing::TempDir;

class GitSpeculatorTest : public ::testing::Test {
 protected:
  TempDir tmp;
  GitRepo repo{tmp / "repo"};
  std::string worktree = tmp / "speculation";
  GitSpeculator spec{worktree};

  void SetUp() override { git(repo.dir(), {"worktree", "add", "-q", "--detach", worktree, repo.base()}); }

  std::string merged_state(const SpeculationOutcome& o) {
    auto* m = std::get_if<SpeculationOutcome::Merged>(&o.value);
    if (!m) {
      ADD_FAILURE() << "not merged";
      return {};
    }
    return m->state;
  }
  std::string failed_text(const SpeculationOutcome& o) {
    auto* f = std::get_if<SpeculationOutcome::Failed>(&o.value);
    if (!f) {
      ADD_FAILURE() << "not failed";
      return {};
    }
    return f->message;
  }
};

TEST_F(GitSpeculatorTest, ACleanSubjectBecomesATwoParentMergeCommit) {
  std::string p1 = repo.branch_commit("p1", repo.base(), {{"b.txt", "bee changed\n"}});
  std::string state = merged_state(spec.speculate("ignored", repo.base(), p1));
  ASSERT_EQ(state.size(), 40u);
  EXPECT_EQ(git(worktree, {"rev-parse", state + "^1"}), repo.base());
  EXPECT_EQ(git(worktree, {"rev-parse", state + "^2"}), p1);
  EXPECT_EQ(git(worktree, {"log", "-1", "--format=%s", state}), "orvel queue: speculative merge of " + p1);
  EXPECT_EQ(git(worktree, {"log", "-1", "--format=%cn <%ce>", state}), "orvel-queue <queue@orvel.invalid>");
  EXPECT_EQ(spec.state_id(state), *parse_git_oid(state));
  // The next merge builds on it.
  std::string p2 = repo.branch_commit("p2", repo.base(), {{"c.txt", "new\n"}});
  std::string next = merged_state(spec.speculate("", state, p2));
  EXPECT_EQ(git(worktree, {"rev-parse", next + "^1"}), state);
  EXPECT_EQ(git(worktree, {"show", next + ":b.txt"}), "bee changed");
}

TEST_F(GitSpeculatorTest, AConflictIsAbortedAndLeavesNoMergeHead) {
  std::string p1 = repo.branch_commit("p1", repo.base(), {{"a.txt", lines_with(3, "one way")}});
  std::string p2 = repo.branch_commit("p2", repo.base(), {{"a.txt", lines_with(3, "another way")}});
  std::string state = merged_state(spec.speculate("", repo.base(), p1));
  SpeculationOutcome o = spec.speculate("", state, p2);
  EXPECT_TRUE(std::holds_alternative<SpeculationOutcome::Conflict>(o.value));
  Result<std::string, std::string> merge_head = run_queue_git(worktree, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"});
  EXPECT_FALSE(merge_head.ok());
  EXPECT_EQ(git(worktree, {"status", "--porcelain"}), "");
}

TEST_F(GitSpeculatorTest, FailuresNameWhatCouldNotBeDone) {
  const std::string missing(40, 'd');
  std::string text = failed_text(spec.speculate("", repo.base(), missing));
  EXPECT_EQ(text.rfind("cannot merge " + missing + ": ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("cannot merge : ").size() + 40);

  text = failed_text(spec.speculate("", "no-such-state", repo.base()));
  EXPECT_EQ(text.rfind("cannot detach at no-such-state: ", 0), 0u) << text;
}

TEST_F(GitSpeculatorTest, RevisionsThatLookLikeOptionsAreRevisions) {
  std::string p1 = repo.branch_commit("p1", repo.base(), {{"b.txt", "bee changed\n"}});
  // Read as an option, "--quiet" would leave HEAD where it is and the merge
  // would go on from there.
  EXPECT_EQ(failed_text(spec.speculate("", "--quiet", p1)), "cannot detach at --quiet: a revision cannot begin with '-'");
  std::string text;
  text = failed_text(spec.speculate("", repo.base(), "--no-ff"));
  EXPECT_EQ(text.rfind("cannot merge --no-ff: ", 0), 0u) << text;
  EXPECT_FALSE(spec.already_contains(repo.base(), "--help"));
}

TEST_F(GitSpeculatorTest, GitVariablesOfTheNodeDoNotRedirectGit) {
  TempDir other;
  GitRepo decoy(other / "decoy");
  std::string p1 = repo.branch_commit("p1-env", repo.base(), {{"b.txt", "bee changed\n"}});
  ::setenv("GIT_DIR", (decoy.dir() + "/.git").c_str(), 1);
  ::setenv("GIT_WORK_TREE", decoy.dir().c_str(), 1);
  ::setenv("GIT_INDEX_FILE", (other / "index").c_str(), 1);
  SpeculationOutcome o = spec.speculate("", repo.base(), p1);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  ::unsetenv("GIT_INDEX_FILE");
  std::string state = merged_state(o);
  EXPECT_EQ(git(worktree, {"rev-parse", state + "^2"}), p1);
  EXPECT_EQ(git(decoy.dir(), {"rev-parse", "HEAD"}), decoy.base());
}

TEST_F(GitSpeculatorTest, ADirectoryThatIsNoRepositoryNeverReachesTheEnclosingOne) {
  std::string inside = repo.dir() + "/not-a-repo";
  std::filesystem::create_directories(inside);
  Result<std::string, std::string> r = run_queue_git(inside, {"rev-parse", "HEAD"});
  EXPECT_FALSE(r.ok());
  Result<std::string, std::string> plain = run_plain_git(inside, {"rev-parse", "HEAD"});
  EXPECT_FALSE(plain.ok());
  // The repository itself and its worktree are found.
  EXPECT_EQ(*run_plain_git(repo.dir(), {"rev-parse", "HEAD"}), repo.base() + "\n");
  EXPECT_TRUE(run_queue_git(worktree, {"rev-parse", "HEAD"}).ok());
}

TEST_F(GitSpeculatorTest, AlreadyContainsAsksWhetherTheSubjectIsAnAncestor) {
  std::string p1 = repo.branch_commit("p1", repo.base(), {{"b.txt", "bee changed\n"}});
  std::string state = merged_state(spec.speculate("", repo.base(), p1));
  EXPECT_TRUE(spec.already_contains(state, p1));
  EXPECT_TRUE(spec.already_contains(state, repo.base()));
  EXPECT_FALSE(spec.already_contains(repo.base(), p1));
  EXPECT_FALSE(spec.already_contains(repo.base(), std::string(40, 'e')));
}

TEST_F(GitSpeculatorTest, FingerprintsFollowTheEditsNotTheirPlace) {
  std::string at_eight = repo.branch_commit("e1", repo.base(), {{"a.txt", lines_with(8, "X")}});
  // Another base with two more lines on top: the same edit sits at line 10.
  std::string shifted_base =
      repo.branch_commit("b2", repo.base(), {{"a.txt", "top 1\ntop 2\n" + lines_with(0, "")}});
  std::string shifted_edit =
      repo.branch_commit("e2", shifted_base, {{"a.txt", "top 1\ntop 2\n" + lines_with(8, "X")}});
  std::string other_text = repo.branch_commit("e3", repo.base(), {{"a.txt", lines_with(8, "Y")}});

  std::string a = spec.diff_fingerprint(QueueEntry{"1", repo.base(), at_eight, {}, 1});
  std::string b = spec.diff_fingerprint(QueueEntry{"2", shifted_base, shifted_edit, {}, 2});
  std::string c = spec.diff_fingerprint(QueueEntry{"3", repo.base(), other_text, {}, 3});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.substr(0, 3), "1e-");

  std::string subject = at_eight;
  EXPECT_EQ(spec.diff_fingerprint(QueueEntry{"4", "nope", subject, {}, 4}),
            digest_text(blake3_content_hash("unreadable:nope:" + subject)));
}

TEST(FingerprintOfDiff, KeepsFileHeadersAndEditedLinesOnly) {
  const std::string diff =
      "diff --git a/x b/x\r\n"
      "index 1234567..89abcde 100644\n"
      "--- a/x\n"
      "+++ b/x\n"
      "@@ -3 +3 @@\n"
      "-old\n"
      "+new\r\n"
      "+\n"
      "-\n"
      "+++not a header but starts like one\n"
      "\n"
      " context\n"
      "+last without newline";
  EXPECT_EQ(fingerprint_of_diff(diff),
            digest_text(blake3_content_hash("diff --git a/x b/x\n-old\n+new\n+\n-\n+last without newline\n")));
  EXPECT_EQ(fingerprint_of_diff(""), digest_text(blake3_content_hash("")));
  EXPECT_EQ(fingerprint_of_diff("@@ -1 +1 @@\n"), digest_text(blake3_content_hash("")));
}

TEST(GitSpeculator, NameIsGit) { EXPECT_EQ(GitSpeculator("/nowhere").name(), "git"); }

TEST(GitSpeculatorDeathTest, AStateThatIsNoObjectIdStopsTheProcess) {
  GitSpeculator spec("/nowhere");
  EXPECT_DEATH(spec.state_id("T|s1"), "speculative state `T\\|s1` is not a git object id");
}

}  // namespace
}  // namespace orvel
