// Reading a file git keeps: plain reads of a regular file, never a wait for
// a writer, and a file rewritten while it is read is read again or refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "node/repos/git_file_read.h"
#include "repos_fixture.h"

namespace orvel::testing {
namespace {

// Rewrites `path` in place, as `cp` or `rsync --inplace` do: truncated,
// then written again through the same inode.
void rewrite_in_place(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(GitFileRead, ReadsARegularFileWholeAndNothingForAnAbsentOne) {
  TempDir tmp;
  const std::string path = (tmp.path() / "packed-refs").string();
  EXPECT_EQ(*read_git_file(path), std::nullopt);
  const std::string text(100000, 'r');
  std::ofstream(path) << text;
  Result<std::optional<std::string>, std::string> read = read_git_file(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(**read, text);
}

// What is no regular file is an error naming it, answered at once: a FIFO
// without a writer would hold a blocking open or read for ever.
TEST(GitFileRead, WhatIsNoRegularFileIsAnErrorNamingIt) {
  TempDir tmp;
  const std::string fifo = (tmp.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string dir = (tmp.path() / "dir").string();
  std::filesystem::create_directory(dir);
  const std::string target = (tmp.path() / "target").string();
  std::ofstream(target) << "x\n";
  const std::string link = (tmp.path() / "link").string();
  std::filesystem::create_symlink(target, link);
  for (const std::string& path : {fifo, dir, link}) {
    SCOPED_TRACE(path);
    const auto started = std::chrono::steady_clock::now();
    Result<std::optional<std::string>, std::string> read = read_git_file(path);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(path + " is not a regular file"), std::string::npos) << read.error();
    // Bounds a hang only (a blocking open of the FIFO would never return).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  }
}

// A file rewritten in place while it is read is read again; one that is
// rewritten during every attempt is given up on with an error naming it.
TEST(GitFileRead, AFileThatChangesWhileItIsReadIsReadAgainOrRefused) {
  TempDir tmp;
  const std::string path = (tmp.path() / "packed-refs").string();
  std::ofstream(path) << "first text\n";
  Result<std::optional<std::string>, std::string> once = read_git_file(path, [&](int attempt) {
    if (attempt == 0) rewrite_in_place(path, "the second, longer text\n");
  });
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(**once, "the second, longer text\n");

  // Shrinking and growing by turns: each attempt sees the file change.
  Result<std::optional<std::string>, std::string> always = read_git_file(path, [&](int attempt) {
    rewrite_in_place(path, std::string(attempt % 2 ? 10 : 5000, 'x'));
  });
  ASSERT_FALSE(always);
  EXPECT_NE(always.error().find(path + " changed while it was read"), std::string::npos) << always.error();
}

}  // namespace
}  // namespace orvel::testing
