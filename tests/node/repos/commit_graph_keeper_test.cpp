// The commit-graph keeper: the graph git writes for a repository (every
// reachable commit, changed-path filters, verified by git), a new layer for
// only the new commits after more land, a burst of requests served by one
// write, one more write for a request made while a write runs, and no write
// while git gc holds the repository.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "node/repos/commit_graph_keeper.h"
#include "repos_fixture.h"
#include "support/commit_graph_facts.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::commit_graph_facts;
using testing::git_ok;
using testing::make_work_tree;

// A bare repository `name` under `root` holding `commits` commits on main.
void bare_with_history(const std::string& root, const std::string& name, const std::string& work, int commits) {
  make_work_tree(work, commits);
  git_ok("", {"init", "-q", "--bare", root + "/" + name});
  git_ok(work, {"push", "-q", root + "/" + name, "HEAD:main"});
}

int rev_count(const std::string& repo) { return std::stoi(git_ok(repo, {"rev-list", "--all", "--count"})); }

TEST(CommitGraph, TheWriteCoversEveryCommitWithChangedPathsAndANewLayerTakesOnlyTheNewOnes) {
  testing::TempDir dir;
  const std::string root = dir.path().string();
  bare_with_history(root, "site.git", root + "/work", 12);
  const std::string repo = root + "/site.git";
  ASSERT_TRUE(write_commit_graph(repo).ok());
  testing::CommitGraphFacts first = commit_graph_facts(repo);
  EXPECT_EQ(first.commits, 12u);
  EXPECT_TRUE(first.every_layer_has_changed_paths);
  EXPECT_EQ(testing::git_in(repo, {"commit-graph", "verify"}).status, 0);

  // More history lands: the next write adds the new commits and keeps the filters.
  for (int i = 0; i < 3; ++i) {
    http::testing::write_file(std::filesystem::path(root) / "work" / "new.txt", std::to_string(i));
    git_ok(root + "/work", {"add", "-A"});
    git_ok(root + "/work", {"commit", "-q", "-m", "more"});
  }
  git_ok(root + "/work", {"push", "-q", repo, "HEAD:main"});
  ASSERT_TRUE(write_commit_graph(repo).ok());
  testing::CommitGraphFacts second = commit_graph_facts(repo);
  EXPECT_EQ(second.commits, 15u);
  EXPECT_EQ(static_cast<int>(second.commits), rev_count(repo));
  EXPECT_TRUE(second.every_layer_has_changed_paths);
  EXPECT_EQ(testing::git_in(repo, {"commit-graph", "verify"}).status, 0);

  // An empty repository has nothing to write, and that is no failure.
  git_ok("", {"init", "-q", "--bare", root + "/empty.git"});
  EXPECT_TRUE(write_commit_graph(root + "/empty.git").ok());
  EXPECT_EQ(commit_graph_facts(root + "/empty.git").layers, 0u);
  // A directory that is no repository is a failure with git's words.
  std::filesystem::create_directories(root + "/nothing.git");
  Status<std::string> failed = write_commit_graph(root + "/nothing.git");
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().empty());
}

// The keeper's git is a wrapper on PATH that writes "<repo> start" and
// "<repo> end" around each commit-graph run, taking `pause` in between.
class CountedWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path().string();
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::filesystem::create_directories(root_ + "/bin");
    const std::string real = git_ok("", {"--exec-path"}) + "/git";
    http::testing::write_file(std::filesystem::path(root_) / "bin" / "git",
                              "#!/bin/sh\n"
                              "if [ \"$1\" = commit-graph ]; then\n"
                              "  echo \"$(basename \"$PWD\") start\" >> '" + log() + "'\n"
                              "  sleep \"$(cat '" + root_ + "/pause' 2>/dev/null || echo 0)\"\n"
                              "  '" + real + "' \"$@\"; rc=$?\n"
                              "  echo \"$(basename \"$PWD\") end\" >> '" + log() + "'\n"
                              "  exit $rc\n"
                              "fi\n"
                              "exec '" + real + "' \"$@\"\n");
    ::chmod((root_ + "/bin/git").c_str(), 0755);
    ::setenv("PATH", (root_ + "/bin:" + old_path_).c_str(), 1);
    bare_with_history(root_, "a.git", root_ + "/wa", 3);
    bare_with_history(root_, "b.git", root_ + "/wb", 2);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  std::string log() const { return root_ + "/writes.log"; }
  std::string log_text() const { return testing::read_whole(log()); }
  size_t count(const std::string& line) const {
    const std::string text = log_text();
    size_t n = 0;
    for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) ++n;
    return n;
  }

  testing::TempDir dir_;
  std::string root_;
  std::string old_path_;
};

TEST_F(CountedWrites, ABurstOfRequestsIsOneWritePerRepositoryOneAtATime) {
  CommitGraphKeeper keeper(root_, 200ms);
  for (int i = 0; i < 10; ++i) keeper.refresh("a.git");
  keeper.refresh("b.git");
  keeper.refresh("../escape.git");  // never a path outside the root
  ASSERT_TRUE(keeper.wait_idle(30s));
  EXPECT_EQ(count("a.git start"), 1u) << log_text();
  EXPECT_EQ(count("b.git start"), 1u) << log_text();
  // One writer at a time: every start is followed by its own end.
  const std::string text = log_text();
  EXPECT_TRUE(text == "a.git start\na.git end\nb.git start\nb.git end\n" ||
              text == "b.git start\nb.git end\na.git start\na.git end\n")
      << text;
  EXPECT_EQ(commit_graph_facts(root_ + "/a.git").commits, 3u);
  EXPECT_EQ(commit_graph_facts(root_ + "/b.git").commits, 2u);
}

TEST_F(CountedWrites, ARequestDuringAWriteGivesOneMoreWriteAfterIt) {
  http::testing::write_file(std::filesystem::path(root_) / "pause", "1");
  CommitGraphKeeper keeper(root_, 50ms);
  keeper.refresh("a.git");
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (count("a.git start") == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(count("a.git start"), 1u);
  // A push lands while the first write runs.
  http::testing::write_file(std::filesystem::path(root_) / "wa" / "late.txt", "late");
  git_ok(root_ + "/wa", {"add", "-A"});
  git_ok(root_ + "/wa", {"commit", "-q", "-m", "late"});
  git_ok(root_ + "/wa", {"push", "-q", root_ + "/a.git", "HEAD:main"});
  keeper.refresh("a.git");
  keeper.refresh("a.git");
  ASSERT_TRUE(keeper.wait_idle(30s));
  EXPECT_EQ(count("a.git start"), 2u) << log_text();
  EXPECT_EQ(commit_graph_facts(root_ + "/a.git").commits, 4u);
}

TEST_F(CountedWrites, NoWriteWhileGitGcHoldsTheRepository) {
  http::testing::write_file(std::filesystem::path(root_) / "a.git" / "gc.pid", "1 host\n");
  CommitGraphKeeper keeper(root_, 50ms);
  keeper.refresh("a.git");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count("a.git start"), 0u) << log_text();
  std::filesystem::remove(std::filesystem::path(root_) / "a.git" / "gc.pid");
  ASSERT_TRUE(keeper.wait_idle(30s));
  EXPECT_EQ(count("a.git start"), 1u) << log_text();
}

}  // namespace
}  // namespace orvel
