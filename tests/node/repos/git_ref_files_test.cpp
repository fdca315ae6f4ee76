// The refs a new ref name cannot stand beside, read from git's loose files
// and packed-refs, against what git itself does with the same names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "node/repos/git_ref_files.h"
#include "repos_fixture.h"

namespace orvel::testing {
namespace {

class GitRefFiles : public ::testing::Test {
 protected:
  GitRefFiles() {
    root = (tmp.path() / "repos").string();
    EXPECT_TRUE(create_bare_repo(root, "team/site.git"));
    repo = root + "/team/site.git";
    work = (tmp.path() / "work").string();
    commit = make_work_tree(work, 1);
    git_ok(work, {"push", "-q", repo, "main"});  // the commit into the repository, as refs/heads/main
  }
  void make(const std::string& ref) { git_ok(repo, {"update-ref", ref, commit}); }
  std::optional<std::string> conflict(const std::string& ref) {
    Result<std::optional<std::string>, std::string> found = git_ref_path_conflict(repo, ref);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::nullopt;
  }
  // Whether git itself can create `ref` beside what the repository holds.
  bool git_can_create(const std::string& ref) {
    const bool made = git_in(repo, {"update-ref", ref, commit, std::string(40, '0')}).status == 0;
    if (made) git_ok(repo, {"update-ref", "-d", ref});
    return made;
  }

  TempDir tmp;
  std::string root, repo, work, commit;
};

TEST_F(GitRefFiles, FindsTheRefsOnTheNamesPathAndBelowItLooseOrPacked) {
  // Packed first, then more loose refs beside them.
  for (const char* ref : {"refs/heads/packed", "refs/heads/pdir/x", "refs/heads/pdir/y", "refs/tags/v1"}) make(ref);
  git_ok(repo, {"pack-refs", "--all", "--prune"});
  for (const char* ref : {"refs/heads/loose", "refs/heads/ldir/b/c", "refs/heads/ldir/a", "refs/heads/main"}) make(ref);
  // What git skips when it lists loose refs is no ref: a transaction's lock
  // and a dot file.
  std::filesystem::create_directories(repo + "/refs/heads/locked");
  std::ofstream(repo + "/refs/heads/locked/x.lock") << commit << "\n";
  std::ofstream(repo + "/refs/heads/locked/.hidden") << commit << "\n";
  // An empty directory git left behind holds nothing.
  std::filesystem::create_directories(repo + "/refs/heads/empty/deeper");

  const struct {
    const char* ref;
    std::optional<std::string> held;
  } cases[] = {
      {"refs/heads/packed/sub", "refs/heads/packed"},  // a packed ref on its path
      {"refs/heads/pdir", "refs/heads/pdir/x"},        // packed refs below it: the first
      {"refs/heads/loose/a/b", "refs/heads/loose"},    // a loose ref on its path
      {"refs/heads/ldir", "refs/heads/ldir/a"},        // loose refs below it: the first in byte order
      {"refs/heads/ldir/b", "refs/heads/ldir/b/c"},
      {"refs/tags/v1/x", "refs/tags/v1"},
      {"refs/heads/main", std::nullopt},     // the ref itself: a move, not a new name
      {"refs/heads/packed", std::nullopt},   // the same, packed
      {"refs/heads/mainly", std::nullopt},   // a longer sibling is no conflict
      {"refs/heads/pdi", std::nullopt},
      {"refs/heads/ldir/ab", std::nullopt},
      {"refs/heads/locked", std::nullopt},
      {"refs/heads/empty", std::nullopt},
      {"refs/heads/new/deep/name", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(conflict(c.ref), c.held);
    // The answer is git's own: a new name it finds held is one git refuses.
    if (c.held) {
      EXPECT_FALSE(git_can_create(c.ref));
    }
  }
}

// Of a ref on the path held loose and a shorter one packed, the shorter is
// named; packed below beats loose below when it sorts first.
TEST_F(GitRefFiles, NamesTheShortestOnThePathAndTheFirstBelow) {
  make("refs/heads/a");
  make("refs/heads/q/m");
  git_ok(repo, {"pack-refs", "--all", "--prune"});
  // Loose refs git could not have made beside the packed ones: written as
  // files, as a repository copied together from two sources might hold.
  std::filesystem::create_directories(repo + "/refs/heads/a/b");
  std::ofstream(repo + "/refs/heads/a/b/c") << commit << "\n";
  std::ofstream(repo + "/refs/heads/q/z") << commit << "\n";
  EXPECT_EQ(conflict("refs/heads/a/b/c/d"), "refs/heads/a");
  EXPECT_EQ(conflict("refs/heads/q"), "refs/heads/q/m");
}

// packed-refs written without the sorted trait (an older git) is read whole.
TEST_F(GitRefFiles, ReadsAnUnsortedPackedRefsFile) {
  std::ofstream(repo + "/packed-refs") << "# pack-refs with: peeled\n"
                                       << commit << " refs/heads/z\n"
                                       << commit << " refs/heads/b/c\n"
                                       << "^" << commit << "\n"
                                       << commit << " refs/heads/a\n";
  EXPECT_EQ(conflict("refs/heads/a/x"), "refs/heads/a");
  EXPECT_EQ(conflict("refs/heads/b"), "refs/heads/b/c");
  EXPECT_EQ(conflict("refs/heads/y"), std::nullopt);
}

// Many refs in a sorted packed-refs, peeled lines among them: every one is
// found on a path and below, by binary search.
TEST_F(GitRefFiles, SearchesALargeSortedPackedRefsFile) {
  std::string text = "# pack-refs with: peeled fully-peeled sorted \n";
  for (int i = 0; i < 2000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "refs/tags/t%04d", i);
    text += commit + " " + name + "\n";
    if (i % 3 == 0) text += "^" + commit + "\n";
  }
  std::ofstream(repo + "/packed-refs") << text;
  for (int i : {0, 1, 999, 1000, 1998, 1999}) {
    char name[32];
    std::snprintf(name, sizeof name, "refs/tags/t%04d", i);
    SCOPED_TRACE(name);
    EXPECT_EQ(conflict(std::string(name) + "/x"), name);
    EXPECT_EQ(conflict(name), std::nullopt);
  }
  // Every tag is below refs/tags, so it can be no ref of its own.
  EXPECT_EQ(conflict("refs/tags"), "refs/tags/t0000");
  EXPECT_EQ(conflict("refs/tags/t"), std::nullopt);
  EXPECT_EQ(conflict("refs/tags/t2000/x"), std::nullopt);
}

TEST_F(GitRefFiles, ARefsDirectoryThatCannotBeReadIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  make("refs/heads/shut/x");
  ASSERT_EQ(::chmod((repo + "/refs/heads/shut").c_str(), 0), 0);
  Result<std::optional<std::string>, std::string> found = git_ref_path_conflict(repo, "refs/heads/shut");
  ::chmod((repo + "/refs/heads/shut").c_str(), 0755);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("refs/heads/shut"), std::string::npos) << found.error();
}

}  // namespace
}  // namespace orvel::testing
