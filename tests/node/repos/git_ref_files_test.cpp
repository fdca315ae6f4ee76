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
  // The name of what keeps `ref` from being created; refs only.
  std::optional<std::string> conflict(const std::string& ref) {
    Result<std::optional<RefPathConflict>, std::string> found = git_ref_path_conflict(repo, ref);
    EXPECT_TRUE(found) << found.error();
    if (!found || !*found) return std::nullopt;
    EXPECT_TRUE((*found)->is_ref) << (*found)->name;
    return (*found)->name;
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
      {"refs/heads/empty", std::nullopt},
      {"refs/heads/new/deep/name", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(conflict(c.ref), c.held);
    // The answer is git's own: a new name it finds held is one git refuses,
    // a free one git creates.
    if (c.held) {
      EXPECT_FALSE(git_can_create(c.ref));
    } else if (git_in(repo, {"rev-parse", "-q", "--verify", c.ref}).status != 0) {
      EXPECT_TRUE(git_can_create(c.ref));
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

// A file that is no ref at or under the name keeps git from creating it all
// the same: a lock a killed git left, a dot file, anything in a directory of
// that name. Each is named, after any ref that is in the way.
TEST_F(GitRefFiles, AFileThatIsNoRefAtOrUnderTheNameIsInTheWay) {
  const struct {
    const char* file;  // written under the repository
    const char* ref;   // the name asked for
    const char* in_the_way;
  } cases[] = {
      {"refs/heads/l/b.lock", "refs/heads/l", "refs/heads/l/b.lock"},
      {"refs/heads/dt/.x", "refs/heads/dt", "refs/heads/dt/.x"},
      {"refs/heads/deep/.d/a/b", "refs/heads/deep", "refs/heads/deep/.d/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::create_directories(std::filesystem::path(repo + "/" + c.file).parent_path());
    std::ofstream(repo + "/" + c.file) << commit << "\n";
    Result<std::optional<RefPathConflict>, std::string> found = git_ref_path_conflict(repo, c.ref);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, (RefPathConflict{c.in_the_way, false}));
    EXPECT_FALSE(git_can_create(c.ref));
  }
  // A ref in the way is named before a stray file.
  make("refs/heads/l/a");
  EXPECT_EQ(conflict("refs/heads/l"), "refs/heads/l/a");
  // A name beside the stray files is free.
  EXPECT_EQ(conflict("refs/heads/l2"), std::nullopt);
  // The name's own lock is what a git moving that ref holds right now (a
  // landing, a push): it is no stray file in the way.
  std::ofstream(repo + "/refs/heads/taken.lock") << commit << "\n";
  EXPECT_EQ(conflict("refs/heads/taken"), std::nullopt);
  EXPECT_TRUE(git_can_create("refs/heads/l2"));
}

// A packed-refs that is no regular file, or a FIFO among the loose refs, is
// an error naming it, answered at once: never a read that waits for a
// writer.
TEST_F(GitRefFiles, AFifoWhereGitKeepsRefsIsAnErrorNamingIt) {
  make("refs/heads/a");
  git_ok(repo, {"pack-refs", "--all", "--prune"});
  std::filesystem::remove(repo + "/packed-refs");
  ASSERT_EQ(::mkfifo((repo + "/packed-refs").c_str(), 0644), 0);
  Result<std::optional<RefPathConflict>, std::string> found = git_ref_path_conflict(repo, "refs/heads/new");
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find(repo + "/packed-refs is not a regular file"), std::string::npos) << found.error();
  Result<std::string, std::string> state = ref_files_state(repo);
  ASSERT_FALSE(state);
  EXPECT_NE(state.error().find("packed-refs is not a regular file"), std::string::npos) << state.error();

  std::filesystem::remove(repo + "/packed-refs");
  ASSERT_EQ(::mkfifo((repo + "/refs/heads/pipe").c_str(), 0644), 0);
  state = ref_files_state(repo);
  ASSERT_FALSE(state);
  EXPECT_NE(state.error().find("refs/heads/pipe is not a regular file"), std::string::npos) << state.error();
  // As a name of its own, it is in the way of the name and of names under it.
  found = git_ref_path_conflict(repo, "refs/heads/pipe/x");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (RefPathConflict{"refs/heads/pipe", false}));
}

TEST_F(GitRefFiles, ARefsDirectoryThatCannotBeReadIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  make("refs/heads/shut/x");
  ASSERT_EQ(::chmod((repo + "/refs/heads/shut").c_str(), 0), 0);
  Result<std::optional<RefPathConflict>, std::string> found = git_ref_path_conflict(repo, "refs/heads/shut");
  ::chmod((repo + "/refs/heads/shut").c_str(), 0755);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("refs/heads/shut"), std::string::npos) << found.error();
}

}  // namespace
}  // namespace orvel::testing
