// The page git runner against real repositories: outputs and failure texts,
// revision resolution with the HEAD fallback, ref listing, and the limits.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "node/browse/browse_repo_fixture.h"
#include "node/browse/git_batch_reader.h"
#include "node/browse/git_runner.h"

namespace orvel {
namespace {

using testing::TestRepo;
using testing::must_git;

class GitRunnerTest : public ::testing::Test {
 protected:
  http::testing::TempDir tmp;
  std::filesystem::path root = tmp.path() / "root";
};

TEST_F(GitRunnerTest, OutputIsBytesOrTextAndFailuresHideTheRepositoryPath) {
  TestRepo repo(root, "team/tools");
  repo.commit({{"bin.dat", std::string("a\xff") + "b\n"}}, "one");
  GitOutput raw = run_git(repo.bare(), {"cat-file", "blob", "HEAD:bin.dat"});
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->bytes, std::string("a\xff") + "b\n");
  EXPECT_EQ(raw->cut, GitCut::None);
  GitTextOutput text = run_git_text(repo.bare(), {"cat-file", "blob", "HEAD:bin.dat"});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "a\xEF\xBF\xBD" "b\n");

  const std::filesystem::path missing = root / "team" / "missing.git";
  GitOutput failed = run_git(missing, {"rev-parse", "HEAD"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("<repository>"), std::string::npos) << failed.error();
  EXPECT_EQ(failed.error().find(missing.string()), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().back(), '\n');
}

TEST_F(GitRunnerTest, RevisionsResolveToCommits) {
  TestRepo repo(root, "team/tools");
  const std::string first = repo.commit({{"a", "1"}}, "one");
  must_git(repo.work(), {"tag", "-a", "-m", "v1", "v1"});
  repo.push("refs/tags/v1");
  const std::string second = repo.commit({{"a", "2"}}, "two");

  EXPECT_EQ(rev_parse_commit(repo.bare(), "main").value(), second);
  EXPECT_EQ(rev_parse_commit(repo.bare(), "v1").value(), first);  // the tag's commit, not the tag object
  EXPECT_FALSE(rev_parse_commit(repo.bare(), "nosuch"));
  Result<std::string, std::string> hyphen = rev_parse_commit(repo.bare(), "--all");
  ASSERT_FALSE(hyphen);
  EXPECT_EQ(hyphen.error(), "no such revision");
  // A tree id is no commit.
  const std::string tree = must_git(repo.work(), {"rev-parse", "HEAD^{tree}"}).substr(0, 40);
  EXPECT_FALSE(rev_parse_commit(repo.bare(), tree));
}

TEST_F(GitRunnerTest, HeadFallsBackToTheDefaultBranchOnlyWhenItDoesNotResolve) {
  TestRepo repo(root, "team/tools");
  const std::string main_id = repo.commit({{"a", "1"}}, "one");
  repo.branch("dev");
  const std::string dev_id = repo.commit({{"a", "2"}}, "two");

  repo.set_head("refs/heads/dev");
  Result<ResolvedRevision, std::string> on_dev = resolve_revision(repo.bare(), "HEAD");
  ASSERT_TRUE(on_dev);
  EXPECT_EQ(on_dev->commit, dev_id);
  EXPECT_EQ(on_dev->fallback_branch, std::nullopt);
  EXPECT_EQ(head_branch(repo.bare()), "dev");

  repo.set_head("refs/heads/master");  // nobody pushed master
  Result<ResolvedRevision, std::string> fell_back = resolve_revision(repo.bare(), "HEAD");
  ASSERT_TRUE(fell_back);
  EXPECT_EQ(fell_back->commit, main_id);
  EXPECT_EQ(fell_back->fallback_branch, "main");
  // Only "HEAD" falls back.
  EXPECT_FALSE(resolve_revision(repo.bare(), "master"));

  TestRepo empty(root, "team/empty");
  Result<ResolvedRevision, std::string> none = resolve_revision(empty.bare(), "HEAD");
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().empty());
}

// A branch named HEAD (refs/heads/HEAD) is what git's own lookup of "HEAD"
// finds when the branch HEAD names was never pushed: it must not stand in
// for HEAD, nor be the default branch.
TEST_F(GitRunnerTest, ABranchNamedHeadNeverStandsForHead) {
  TestRepo repo(root, "team/tools");
  const std::string main_id = repo.commit({{"a", "1"}}, "one");
  repo.branch("dev");
  const std::string dev_id = repo.commit({{"a", "2"}}, "two");
  repo.branch("stray");
  const std::string stray_id = repo.commit({{"a", "3"}}, "three");
  must_git("", {"--git-dir", repo.bare().string(), "update-ref", "refs/heads/HEAD", stray_id});
  must_git("", {"--git-dir", repo.bare().string(), "update-ref", "-d", "refs/heads/stray"});

  struct Case {
    std::string head;  // what the bare repository's HEAD names
    std::string commit;
    std::optional<std::string> fallback;
  };
  const Case cases[] = {
      {"refs/heads/master", main_id, "main"},  // unborn: the default branch, not refs/heads/HEAD
      {"refs/heads/dev", dev_id, std::nullopt},
      {"refs/heads/main", main_id, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    repo.set_head(c.head);
    Result<ResolvedRevision, std::string> resolved = resolve_revision(repo.bare(), "HEAD");
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->commit, c.commit);
    EXPECT_EQ(resolved->fallback_branch, c.fallback);

    // The pages' cat-file session resolves HEAD the same way, and names the
    // branch HEAD stands for only when that branch exists.
    GitBatchReader batch(repo.bare());
    Result<ResolvedRevision, std::string> through_batch = resolve_revision(batch, repo.bare(), "HEAD");
    ASSERT_TRUE(through_batch) << through_batch.error();
    EXPECT_EQ(through_batch->commit, c.commit);
    EXPECT_EQ(through_batch->fallback_branch, c.fallback);
    EXPECT_EQ(through_batch->head_branch,
              c.fallback ? std::nullopt : std::optional<std::string>(c.head.substr(std::string("refs/heads/").size())));
  }

  // With no branch but the one named HEAD, an unborn HEAD resolves to nothing.
  TestRepo lone(root, "team/lone");
  const std::string lone_id = lone.commit({{"a", "1"}}, "one");
  lone.push("HEAD:refs/heads/HEAD");
  must_git("", {"--git-dir", lone.bare().string(), "update-ref", "-d", "refs/heads/main"});
  lone.set_head("refs/heads/master");
  EXPECT_EQ(default_branch(lone.bare()), std::nullopt);
  EXPECT_FALSE(resolve_revision(lone.bare(), "HEAD"));
  GitBatchReader lone_batch(lone.bare());
  EXPECT_FALSE(resolve_revision(lone_batch, lone.bare(), "HEAD"));
}

TEST_F(GitRunnerTest, RefListsAndTheDefaultBranch) {
  TestRepo repo(root, "team/tools");
  const std::string id = repo.commit({{"a", "1"}}, "one");
  repo.branch("feature/x");
  repo.push("feature/x");
  must_git(repo.work(), {"tag", "-a", "-m", "r", "rel/1"});
  repo.push("refs/tags/rel/1");

  EXPECT_EQ(list_branches(repo.bare(), "refs/heads/"), (std::vector<std::string>{"feature/x", "main"}));
  std::vector<RefTip> tags = list_ref_tips(repo.bare(), "refs/tags/");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].name, "rel/1");
  EXPECT_EQ(tags[0].commit, id);  // peeled through the annotated tag
  EXPECT_EQ(default_branch(repo.bare()), "main");
  EXPECT_EQ(list_branches(root / "nosuch.git", "refs/heads/"), std::vector<std::string>{});

  const std::pair<std::vector<std::string>, std::optional<std::string>> picks[] = {
      {{"master", "main"}, "main"},
      {{"dev", "master"}, "master"},
      {{"dev", "Main"}, "dev"},
      {{"HEAD", "dev"}, "dev"},
      {{"HEAD"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [list, want] : picks) EXPECT_EQ(pick_default_branch(list), want);
}

TEST_F(GitRunnerTest, PathsArePassedLiterally) {
  TestRepo repo(root, "team/tools");
  const std::string star = repo.commit({{"*", "star"}}, "star");
  repo.commit({{"plain", "p"}}, "plain");
  repo.commit({{":colon", "c"}}, "colon");
  GitTextOutput log = run_git_text(repo.bare(), {"log", "--format=%H", "main", "--", "*"});
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(log->text, star + "\n");
  GitTextOutput colon = run_git_text(repo.bare(), {"log", "--format=%s", "main", "--", ":colon"});
  ASSERT_TRUE(colon) << colon.error();
  EXPECT_EQ(colon->text, "colon\n");
}

TEST_F(GitRunnerTest, ARunIsCutAtTheByteCapAndTheTimeLimit) {
  TestRepo repo(root, "team/tools");
  repo.commit({{"big", std::string(300000, 'x')}}, "big");

  GitOutput capped = run_git(repo.bare(), {"cat-file", "blob", "HEAD:big"}, GitLimits{kGitRunTimeLimit, 1000});
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(capped->cut, GitCut::ByteCap);
  EXPECT_EQ(capped->bytes, std::string(1000, 'x'));
  GitOutput exact = run_git(repo.bare(), {"cat-file", "blob", "HEAD:big"}, GitLimits{kGitRunTimeLimit, 300000});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->cut, GitCut::None);

  // A git that writes a line and then hangs is ended at the limit, its line
  // kept. Each run is cut by the clock (it ends long before git's sleep
  // would) with what was read of the line by then; a loaded machine may let
  // the limit pass before git wrote it, or before the runner read it, and a
  // longer limit is then tried, so the line is read in the end.
  std::optional<GitOutput> slow;
  for (std::chrono::milliseconds limit{300};; limit *= 4) {
    SCOPED_TRACE(limit.count());
    const auto started = std::chrono::steady_clock::now();
    slow = run_git(repo.bare(), {"-c", "alias.slow=!echo early; exec sleep 60", "slow"},
                   GitLimits{limit, kGitOutputByteCap});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(*slow) << slow->error();
    EXPECT_EQ((*slow)->cut, GitCut::TimeLimit);
    EXPECT_TRUE(std::string_view("early\n").starts_with((*slow)->bytes)) << (*slow)->bytes;
    EXPECT_LT(took, std::chrono::seconds(60));
    if ((*slow)->bytes == "early\n" || limit >= std::chrono::seconds(15)) break;
  }
  EXPECT_EQ((*slow)->bytes, "early\n");
}

TEST_F(GitRunnerTest, AGitEndedBySignalIsAFailureEvenWithoutMessage) {
  TestRepo repo(root, "team/tools");
  repo.commit({{"a", "1"}}, "one");
  GitOutput killed = run_git(repo.bare(), {"-c", "alias.die=!kill -KILL $PPID", "die"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "");
}

}  // namespace
}  // namespace orvel
