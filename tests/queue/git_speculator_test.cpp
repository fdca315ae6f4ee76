/*
 * Runs GitSpeculator against real git: commits are made on branches of a small repository, merged
 * onto a state through a linked worktree, and the outcome is read back with git. The worktree
 * shares the repository's objects, so a new commit can be merged there without a fetch. A merged
 * outcome carries a commit id, which several tests pass on as the state for the next merge, as a
 * train of entries would. The fixture's helpers unpack the outcome variants and build trees by
 * hand that ordinary git commands would not produce. The tests at the end need no repository and
 * cover the diff fingerprint, the name and the check on state ids.
 */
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

// GoogleTest builds a new fixture object for each test, so branches, commits and landed states are
// not carried from one test to another.
class GitSpeculatorTest : public ::testing::Test {
 protected:
  // Must stay the first member: the others build their paths from it, and since members are
  // destroyed in reverse order, the directory is removed after they are gone.
  TempDir tmp;
  GitRepo repo{tmp / "repo"};
  std::string worktree = tmp / "speculation";
  // Built before SetUp() has created the worktree, so the path names nothing yet at this point;
  // speculate() may be called once SetUp() has run.
  GitSpeculator spec{worktree};

  // As the node makes it for a round: nothing checked out.
  void SetUp() override {
    // Detached because git refuses to check out main a second time while the repository has it.
    // With --no-checkout the worktree holds nothing but its .git link, which lets later tests
    // prove that no files were written by listing the directory.
    git(repo.dir(), {"worktree", "add", "-q", "--detach", "--no-checkout", worktree, repo.base()});
  }

  // A tree object from `git mktree` lines ("<mode> <type> <id>\t<name>").
  std::string mktree(const std::string& lines) {
    // The tree lines go through a file because git mktree reads standard input, and the shell
    // below supplies it by redirection.
    const std::string input = tmp / "mktree.in";
    testing::write_file(input, lines);
    // The second "sh" fills $0, so the input path arrives as $1 and needs no quoting inside the
    // script. With --missing, git does not check that the listed objects exist.
    Result<CapturedRun, IoError> r =
        run_captured({"sh", "-c", "exec git mktree --missing < \"$1\"", "sh", input}, process_environment(), repo.dir());
    EXPECT_TRUE(r && r->exited_zero()) << (r ? r->err : r.error().text());
    return r ? std::string(trim_unicode_white_space(r->out)) : std::string();
  }
  // A commit of `tree` on the base.
  std::string commit_of(const std::string& tree) {
    // Writes the commit straight from the tree, without the index or a work tree, so names that
    // git add would refuse, such as .git, can still be committed.
    return git(repo.dir(), {"commit-tree", tree, "-p", repo.base(), "-m", "made by hand"});
  }
  // Like the two helpers below, records a failure and returns an empty string when the outcome is
  // of another kind. The test then runs on with that empty value, so the first reported failure is
  // the one to trust.
  std::string unmergeable_reason(const SpeculationOutcome& o) {
    auto* u = std::get_if<SpeculationOutcome::Unmergeable>(&o.value);
    if (!u) {
      ADD_FAILURE() << "not unmergeable";
      return {};
    }
    return u->reason;
  }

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
  // Forty is the length of a SHA-1 id in hex. The check is fatal because the following lines build
  // revisions from the id, and an empty one would only give confusing git errors.
  ASSERT_EQ(state.size(), 40u);
  // The order of the parents matters: the state merged onto is the first and the subject the
  // second, so following first parents walks back through the landed states.
  EXPECT_EQ(git(worktree, {"rev-parse", state + "^1"}), repo.base());
  EXPECT_EQ(git(worktree, {"rev-parse", state + "^2"}), p1);
  EXPECT_EQ(git(worktree, {"log", "-1", "--format=%s", state}), "orvel queue: speculative merge of " + p1);
  // The committer is the queue's own identity, not the tester identity that the git() helper sets
  // for its own calls.
  EXPECT_EQ(git(worktree, {"log", "-1", "--format=%cn <%ce>", state}), "orvel-queue <queue@orvel.invalid>");
  EXPECT_EQ(spec.state_id(state), *parse_git_oid(state));
  // The next merge builds on it.
  std::string p2 = repo.branch_commit("p2", repo.base(), {{"c.txt", "new\n"}});
  // The merged state now stands where the base stood. p2 was branched from the base and lacks p1's
  // edit, so finding "bee changed" in the result shows that the first merge was kept.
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
  // MERGE_HEAD exists while a merge is unfinished, and git refuses to start another one then; its
  // absence shows the worktree is ready for the next entry.
  Result<std::string, std::string> merge_head = run_queue_git(worktree, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"});
  EXPECT_FALSE(merge_head.ok());
  EXPECT_EQ(testing::entries(worktree), std::vector<std::string>{".git"}) << "the merge wrote files";
}

// A state that is no commit here is not the proposal's doing: the backend
// fails (the round stalls). A subject git cannot merge is the entry's own.
TEST_F(GitSpeculatorTest, AStateThatIsNoCommitFailsAndASubjectThatIsNoneIsUnmergeable) {
  // Well formed as an id but naming no object in the repository, so it gets past any check of the
  // syntax and fails on lookup.
  const std::string missing(40, 'd');
  std::string text = unmergeable_reason(spec.speculate("", repo.base(), missing));
  EXPECT_NE(text.find("not something we can merge"), std::string::npos) << text;

  text = failed_text(spec.speculate("", "no-such-state", repo.base()));
  EXPECT_EQ(text.rfind("cannot merge onto no-such-state: ", 0), 0u) << text;
}

TEST_F(GitSpeculatorTest, RevisionsThatLookLikeOptionsAreRevisions) {
  std::string p1 = repo.branch_commit("p1", repo.base(), {{"b.txt", "bee changed\n"}});
  // As a state the leading dash is refused outright and the call fails; below, as a subject, it is
  // the entry's fault and makes the entry unmergeable. In neither place may git read it as an
  // option.
  EXPECT_EQ(failed_text(spec.speculate("", "--quiet", p1)),
            "cannot merge onto --quiet: a revision cannot begin with '-'");
  std::string text = unmergeable_reason(spec.speculate("", repo.base(), "--no-ff"));
  EXPECT_NE(text.find("--no-ff"), std::string::npos) << text;
  EXPECT_FALSE(spec.already_contains(repo.base(), "--help"));
}

// Whatever git cannot merge or check out is the subject's rejection with
// git's reason or the limit's text, and nothing is written to the worktree.
TEST_F(GitSpeculatorTest, WhatGitCannotMergeOrCheckOutIsUnmergeableWithTheReason) {
  const std::string blob = git(repo.dir(), {"rev-parse", repo.base() + ":b.txt"});
  // One small tree serves three cases: placed under the names .git, .GIT and .. it gives the paths
  // that a checkout must not write.
  const std::string config = mktree("100644 blob " + blob + "\tconfig\n");
  // An orphan branch starts without a parent, so its commit shares no ancestor with the base even
  // though both are in one repository.
  git(repo.dir(), {"checkout", "-q", "--orphan", "orphan"});
  const std::string orphan = repo.commit({{"o.txt", "o\n"}}, "orphan");
  git(repo.dir(), {"checkout", "-q", "-f", "main"});
  const std::string long_name(300, 'n');
  // 17 levels of 255-byte names: a path of 4351 bytes.
  std::string deep = mktree("100644 blob " + blob + "\tf\n");
  // Each pass wraps the previous tree in one more directory. Seventeen names of 255 bytes and 16
  // slashes make 4351; with "deep/" in front and "/f" behind, the path has 4358 bytes and passes
  // the limit of 4095, though no single component is over 255.
  for (int i = 0; i < 17; ++i) deep = mktree("040000 tree " + deep + "\t" + std::string(255, 'd') + "\n");
  struct Case {
    std::string what, subject, reason;
  };
  const Case cases[] = {
      {"an orphan commit", orphan, "fatal: refusing to merge unrelated histories"},
      {"a tree", mktree("100644 blob " + blob + "\tx.txt\n"), "not something we can merge"},
      {"a blob", blob, "not something we can merge"},
      {"a tree holding .git", commit_of(mktree("040000 tree " + config + "\t.git\n")), "invalid path '.git/config'"},
      {"a tree holding .GIT", commit_of(mktree("040000 tree " + config + "\t.GIT\n")), "invalid path '.GIT/config'"},
      {"a tree holding ..", commit_of(mktree("040000 tree " + config + "\t..\n")), "invalid path '../config'"},
      {"a symlink .gitmodules", commit_of(mktree("120000 blob " + blob + "\t.gitmodules\n")),
       "invalid path '.gitmodules'"},
      {"a long component", commit_of(mktree("100644 blob " + blob + "\t" + long_name + "\n")),
       "the path \"" + long_name.substr(0, 100) + "\"... has a component longer than 255 bytes"},
      {"a long path", commit_of(mktree("040000 tree " + deep + "\tdeep\n")), "is longer than 4095 bytes"},
  };
  for (const Case& c : cases) {
    std::string reason = unmergeable_reason(spec.speculate("", repo.base(), c.subject));
    // Looks for the reason inside the text, since git's message may carry more around it.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
  }
  EXPECT_EQ(testing::entries(worktree), std::vector<std::string>{".git"}) << "a check wrote files";
  // The next clean subject merges on the same state.
  std::string p1 = repo.branch_commit("p1", repo.base(), {{"b.txt", "bee changed\n"}});
  // Runs on the same speculator and base after all the refusals, so it would fail if one of them
  // had left the worktree unusable.
  EXPECT_EQ(git(worktree, {"rev-parse", merged_state(spec.speculate("", repo.base(), p1)) + "^2"}), p1);
}

TEST_F(GitSpeculatorTest, ACheckoutOverTheLimitIsUnmergeable) {
  // Shares the fixture's worktree but allows just 20480 bytes. Files count in whole blocks of
  // 4096: the contents here come to well under 100 bytes, yet six files count as 24576.
  GitSpeculator small(worktree, 5 * 4096);
  // Four small files and the base's two: six blocks.
  std::string over = repo.branch_commit("over", repo.base(), {{"c", "1"}, {"d", "2"}, {"e", "3"}, {"f", "4"}});
  EXPECT_EQ(unmergeable_reason(small.speculate("", repo.base(), over)),
            "the checkout would take more than 20480 bytes (--queue-checkout-bytes)");
  // Three files count as 12288 bytes, below the limit, and the merge after a refused one succeeds.
  std::string fits = repo.branch_commit("fits", repo.base(), {{"c", "1"}});
  EXPECT_TRUE(std::holds_alternative<SpeculationOutcome::Merged>(small.speculate("", repo.base(), fits).value));
}

// A landed .gitmodules that git would refuse to act on, beside a gitlink,
// does not stop the next merge: nothing reads it.
TEST_F(GitSpeculatorTest, ALandedGitmodulesGitRefusesDoesNotStopTheNextMerge) {
  std::string poisoned = repo.branch_commit(
      "poison", repo.base(),
      {{".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub.git\n\tupdate = !touch pwned\n"}});
  // branch_commit() has gone back to main, so the branch is checked out again to add the gitlink
  // on top.
  git(repo.dir(), {"checkout", "-q", "poison"});
  // Mode 160000 marks a gitlink. The entry goes straight into the index and no directory sub is
  // made, so the commit below is run directly: the add -A in repo.commit() would see the directory
  // as deleted and drop the entry.
  git(repo.dir(), {"update-index", "--add", "--cacheinfo", "160000," + repo.base() + ",sub"});
  git(repo.dir(), {"commit", "-q", "-m", "gitlink"});
  // Replaces the earlier id, whose commit has .gitmodules but not yet the gitlink.
  poisoned = git(repo.dir(), {"rev-parse", "HEAD"});
  git(repo.dir(), {"checkout", "-q", "main"});
  std::string landed = merged_state(spec.speculate("", repo.base(), poisoned));
  std::string clean = repo.branch_commit("clean", repo.base(), {{"c.txt", "sea\n"}});
  std::string next = merged_state(spec.speculate("", landed, clean));
  EXPECT_EQ(git(worktree, {"rev-parse", next + "^2"}), clean);
  EXPECT_EQ(git(worktree, {"show", next + ":c.txt"}), "sea");
}

TEST_F(GitSpeculatorTest, GitVariablesOfTheNodeDoNotRedirectGit) {
  TempDir other;
  GitRepo decoy(other / "decoy");
  std::string p1 = repo.branch_commit("p1-env", repo.base(), {{"b.txt", "bee changed\n"}});
  ::setenv("GIT_DIR", (decoy.dir() + "/.git").c_str(), 1);
  ::setenv("GIT_WORK_TREE", decoy.dir().c_str(), 1);
  ::setenv("GIT_INDEX_FILE", (other / "index").c_str(), 1);
  // Only this call runs with the variables set. The commit was made before and the result is read
  // after they are removed, because git() passes process_environment() on and could itself be led
  // to the decoy.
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
  // Git normally searches the parent directories for a repository and would find the one around
  // this directory. Both runners must fail instead, or a broken worktree path would lead them to
  // work on the wrong repository.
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
  // An id that names no commit answers false, like a plain "not contained", rather than ending in
  // an error.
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
  // When the base cannot be read there is no diff to hash, so the fingerprint comes from both
  // revision names. Such an entry still gets a stable value, and unreadable entries with different
  // subjects do not look alike.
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
  // Kept are the "diff --git" line and the lines starting with a single + or -, each without a
  // carriage return before its line feed and with a line feed added at the end if missing. Index,
  // hunk and context lines go, and so does whatever starts with +++ or ---, which is why the
  // "+++not a header" line is absent.
  EXPECT_EQ(fingerprint_of_diff(diff),
            digest_text(blake3_content_hash("diff --git a/x b/x\n-old\n+new\n+\n-\n+last without newline\n")));
  EXPECT_EQ(fingerprint_of_diff(""), digest_text(blake3_content_hash("")));
  EXPECT_EQ(fingerprint_of_diff("@@ -1 +1 @@\n"), digest_text(blake3_content_hash("")));
}

// The fingerprint is the same however git's output is cut into pieces.
TEST(FingerprintOfDiff, PiecesOfAnySizeGiveTheWholeDiffsFingerprint) {
  // Holds the cases a cut can disturb: "+new\r\r\n" loses just one carriage return, "++" and "--"
  // are kept though they begin like file headers, "diff --gi" stops short of the header's prefix,
  // and the final "+last\r" loses its carriage return at the end of input.
  const std::string diff =
      "diff --git a/x b/x\r\nindex 1..2 100644\n--- a/x\n+++ b/x\n@@ -3 +3 @@\n-old\r\n+new\r\r\n+\n-\n"
      "++\n--\r\n+++x\ndiff --git\r\ndiff --gi\nd\n context\n+" + std::string(70000, 'L') + "\n+last\r";
  const std::string whole = fingerprint_of_diff(diff);
  EXPECT_EQ(whole, digest_text(blake3_content_hash("diff --git a/x b/x\n-old\n+new\r\n+\n-\n++\n--\n+" +
                                                   std::string(70000, 'L') + "\n+last\n")));
  // Size 1 cuts inside every prefix and between \r and \n, 11 is the length of "diff --git " with
  // its space, and 4096 spreads the line of 70000 letters over many pieces.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{11}, size_t{4096}}) {
    DiffFingerprinter f;
    for (size_t at = 0; at < diff.size(); at += piece) f.feed(std::string_view(diff).substr(at, piece));
    EXPECT_EQ(f.finish(), whole) << "pieces of " << piece;
  }
}

TEST(GitSpeculator, NameIsGit) { EXPECT_EQ(GitSpeculator("/nowhere").name(), "git"); }

TEST(GitSpeculatorDeathTest, AStateThatIsNoObjectIdStopsTheProcess) {
  GitSpeculator spec("/nowhere");
  // The statement runs in a child process, so the test itself survives. The message is a regular
  // expression, in which a bare | would mean "or", hence the escape.
  EXPECT_DEATH(spec.state_id("T|s1"), "speculative state `T\\|s1` is not a git object id");
}

}  // namespace
}  // namespace orvel
