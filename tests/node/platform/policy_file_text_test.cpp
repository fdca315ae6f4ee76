// A policy file rewritten in place is read so that a moment of the rewrite
// never stands for the whole file, while a file replaced by rename is taken
// as it is, nothing included.
#include "node/platform/policy_file_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/op_log_fixture.h"

namespace orvel {
namespace {

using testing::ScratchDir;

// Truncates and writes the file in place, keeping its inode.
void rewrite_in_place(const std::string& path, const std::string& text) {
  // Without O_CREAT the open fails on a missing file, so the path must have been written before.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The text is completed under a sibling name first, and the rename then puts a different inode at
// the path in one step, so a reader finds either the old file or the whole new one.
void replace_by_rename(const std::string& path, const std::string& text) {
  testing::write_file(path + ".new", text);
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

TEST(PolicyFileText, AMomentOfAnInPlaceRewriteKeepsTheLastWholeText) {
  const std::string whole = "team/app.git:refs/heads/main\nteam/app.git:refs/heads/release/*\n";
  struct Step {
    const char* what;
    bool by_rename;
    std::string content;
    std::string read;  // what the decision sees
    // Expected kept_last(): true where the read answers with the earlier text instead of what the
    // file holds now.
    bool kept;
  };
  // The steps share one file and one reader, so their order matters. The fourth falls back to the
  // single line accepted by the third, not to the first text. The last is taken in place without a
  // final line break, unlike the second, because the text accepted just before it had none either.
  const Step steps[] = {
      {"emptied in place", false, "", whole, true},
      {"cut mid-line in place", false, "team/app.git:refs/heads/ma", whole, true},
      {"rewritten whole in place", false, "team/app.git:refs/heads/main\n", "team/app.git:refs/heads/main\n", false},
      {"emptied in place again", false, "", "team/app.git:refs/heads/main\n", true},
      {"an empty file renamed over it", true, "", "", false},
      {"a list renamed over it", true, whole, whole, false},
      {"a list without a final line break, renamed", true, "team/app.git:refs/heads/x", "team/app.git:refs/heads/x",
       false},
      {"then one in place", false, "team/app.git:refs/heads/y", "team/app.git:refs/heads/y", false},
  };
  ScratchDir dir;
  const std::string path = dir.file("protected");
  testing::write_file(path, whole);
  PolicyFileText reader;
  // This read gives the reader the text that the first two steps fall back on.
  Result<std::string, IoError> first = reader.read(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, whole);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.by_rename) {
      replace_by_rename(path, step.content);
    } else {
      rewrite_in_place(path, step.content);
    }
    Result<std::string, IoError> got = reader.read(path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, step.read);
    EXPECT_EQ(reader.kept_last(), step.kept);
  }
}

TEST(PolicyFileText, AFileThatDoesNotReadIsAnError) {
  ScratchDir dir;
  PolicyFileText reader;
  Result<std::string, IoError> missing = reader.read(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::NotFound);
  // In UTF-8 the byte e9 opens a three-byte sequence, and the line break after it cannot continue
  // one. The reader has had no successful read yet, so it holds no earlier text to answer with.
  testing::write_file(dir.file("bad"), "caf\xe9\n");
  Result<std::string, IoError> bad = reader.read(dir.file("bad"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace orvel
