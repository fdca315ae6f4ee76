// Whether git holds one name as a symbolic ref, read from that name's own
// file: every form a name's file takes in a real repository.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "node/repos/git_symbolic_ref.h"
#include "repos_fixture.h"

namespace orvel::testing {
namespace {

class GitSymbolicRef : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = (tmp.path() / "site.git").string();
    git_ok("", {"init", "-q", "--bare", repo});
    work = (tmp.path() / "work").string();
    head = make_work_tree(work, 1);
    git_ok(work, {"push", "-q", repo, "HEAD:refs/heads/main", "HEAD:refs/heads/packed", "HEAD:refs/tags/v1"});
    git_ok(repo, {"pack-refs", "--all"});
    git_ok(repo, {"update-ref", "refs/heads/loose", head});
    git_ok(repo, {"update-ref", "refs/heads/team/one", head});
    git_ok(repo, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
    git_ok(repo, {"symbolic-ref", "refs/heads/dangling", "refs/heads/none"});
  }

  TempDir tmp;
  std::string repo, work, head;
};

TEST_F(GitSymbolicRef, OnlyANameGitHoldsAsAPointerHasATarget) {
  // An older git's form of a symbolic ref: a link whose text names a ref.
  ASSERT_EQ(::symlink("refs/heads/main", (repo + "/refs/heads/linked").c_str()), 0);
  const struct {
    std::string ref;
    std::optional<std::string> target;
  } cases[] = {
      {"refs/heads/alias", "refs/heads/main"},
      {"refs/heads/dangling", "refs/heads/none"},  // points to a ref git does not hold
      {"refs/heads/linked", "refs/heads/main"},
      {"refs/heads/main", std::nullopt},    // packed
      {"refs/heads/packed", std::nullopt},  // packed
      {"refs/heads/loose", std::nullopt},
      {"refs/tags/v1", std::nullopt},
      {"refs/heads/absent", std::nullopt},
      {"refs/heads/team", std::nullopt},       // a directory of refs
      {"refs/heads/loose/below", std::nullopt},  // under a ref's file
      {"refs/heads/../../HEAD", std::nullopt},   // no name git keeps as a file
      {"refs//heads/alias", std::nullopt},
      {"refs/heads/" + std::string(300, 'a'), std::nullopt},  // longer than a file name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    Result<std::optional<std::string>, std::string> found = git_symbolic_ref_target(repo, c.ref);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.target);
    // Whatever the file says, git says the same.
    if (c.target) {
      EXPECT_EQ(git_ok(repo, {"symbolic-ref", c.ref}), *c.target);
    }
  }
}

// A name whose file git could not read as a ref is an error, and a FIFO
// planted under a name never blocks the caller.
TEST_F(GitSymbolicRef, AFileThatIsNoRefIsAnErrorAndNeverBlocks) {
  ASSERT_EQ(::mkfifo((repo + "/refs/heads/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/etc/hostname", (repo + "/refs/heads/outside").c_str()), 0);
  http::testing::write_file(repo + "/refs/heads/long", "ref: refs/heads/" + std::string(4096, 'x') + "\n");
  for (const char* ref : {"refs/heads/fifo", "refs/heads/outside", "refs/heads/long"}) {
    SCOPED_TRACE(ref);
    auto asked = std::async(std::launch::async, [&] { return git_symbolic_ref_target(repo, ref); });
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the look-up blocked";
    Result<std::optional<std::string>, std::string> found = asked.get();
    EXPECT_FALSE(found) << (found && *found ? **found : "nothing");
  }
}

}  // namespace
}  // namespace orvel::testing
