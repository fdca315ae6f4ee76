// scan_repos and run_export_git on real directories and the real git.
#include "node/portable/repo_scan.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "node/portable/export_git.h"
#include "portable_fixture.h"

namespace orvel {
namespace {

using testing::ScratchDir;
using testing::write_file;

namespace fs = std::filesystem;

// The expected list is compared whole and in order, so a path wrongly included, left out or moved
// fails the test.
TEST(ScanRepos, FindsBareRepositoriesAtAnyDepthInByteOrder) {
  ScratchDir dir;
  const std::string root = dir.path();
  // A HEAD file is all these directories get, so the scan must accept them without objects or
  // refs. Both .orvel entries are absent from the expected list, which pins that such a directory
  // is skipped below the root too.
  for (const char* repo : {"b/x.git", "a/y.git", "a/x.git", "site.git", "team/sub/deep.git", "B.git",
                           "nohead.git/inner.git", ".orvel/workspaces/w.git", "a/.orvel/z.git"}) {
    fs::create_directories(root + "/" + repo);
    write_file(root + "/" + repo + "/HEAD", "ref: refs/heads/main\n");
  }
  fs::create_directories(root + "/plain/dir");
  fs::create_directories(root + "/git.git");  // no HEAD: not a repository, and walked into
  fs::create_directories(root + "/inside.git/HEAD");  // HEAD is a directory
  // The target is itself in the list, so following the link would report one repository twice.
  fs::create_directory_symlink(root + "/site.git", root + "/linked.git");
  write_file(root + "/file.git", "");
  Result<std::vector<std::string>, std::string> repos = scan_repos(root);
  ASSERT_TRUE(repos.ok()) << repos.error();
  // Byte order puts "B.git" first, since 'B' (0x42) sorts before 'a' (0x61).
  EXPECT_EQ(*repos, (std::vector<std::string>{"B.git", "a/x.git", "a/y.git", "b/x.git", "nohead.git/inner.git",
                                              "site.git", "team/sub/deep.git"}));
  EXPECT_EQ(scan_repos(root + "/none").error(),
            "read \"" + root + "/none\": No such file or directory (os error 2)");
}

TEST(RunExportGit, OutputAndFailureTexts) {
  ScratchDir dir;
  testing::make_bare_repo(dir.file("r.git"));
  // The trailing newline is kept here; the fixture's git() helper is what trims it.
  Result<std::string, std::string> out = run_export_git({"rev-parse", "--is-bare-repository"}, dir.file("r.git"));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "true\n");

  Result<std::string, std::string> failed = run_export_git({"rev-parse", "--verify", "refs/heads/none"}, dir.file("r.git"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "git rev-parse --verify refs/heads/none in " + dir.file("r.git") + ": fatal: Needed a single revision");

  // The missing working directory surfaces as a spawn failure with ENOENT, so the text names
  // neither the arguments nor the directory.
  Result<std::string, std::string> nowhere = run_export_git({"status"}, dir.file("missing"));
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error(), "spawn git: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvel
