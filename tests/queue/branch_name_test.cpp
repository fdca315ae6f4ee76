#include "queue/branch_name.h"

#include <gtest/gtest.h>

#include "git_fixture.h"

namespace orvel {
namespace {

struct Case {
  std::string name;
  bool valid;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"main", true},
      {"feat/x", true},
      {"a.b", true},
      {"v1.2-rc", true},
      {"caf\xC3\xA9", true},
      {"", false},
      {"-main", false},
      {"--upload-pack=evil", false},
      {"/main", false},
      {"main/", false},
      {"a//b", false},
      {"a..b", false},
      {"..", false},
      {".hidden", false},
      {"a/.b", false},
      {"main.lock", false},
      {"a/b.lock/c", false},
      {"main.", false},
      {"a b", false},
      {"a~1", false},
      {"a^", false},
      {"a:b", false},
      {"a?", false},
      {"a*", false},
      {"a[b", false},
      {"a\\b", false},
      {"a@{1}", false},
      {"@", false},
      {"HEAD", false},
      {"tab\there", false},
      {"new\nline", false},
      {"del\x7f", false},
      {std::string("nul\0byte", 8), false},
  };
  return table;
}

TEST(BranchName, Table) {
  for (const Case& c : cases()) EXPECT_EQ(is_valid_branch_name(c.name), c.valid) << c.name;
  EXPECT_EQ(kNotABranchName, "that is not a branch name");
}

// Every name git refuses is refused here too (git cannot be given a NUL).
TEST(BranchName, RefusesWhatGitRefuses) {
  testing::TempDir tmp;
  for (const Case& c : cases()) {
    if (c.name.find('\0') != std::string::npos) continue;
    Result<CapturedRun, IoError> r =
        run_captured({"git", "check-ref-format", "--branch", c.name}, process_environment(), tmp.path());
    ASSERT_TRUE(r.ok());
    if (!r->exited_zero()) {
      EXPECT_FALSE(is_valid_branch_name(c.name)) << "git refuses " << c.name;
    } else if (c.valid) {
      EXPECT_TRUE(is_valid_branch_name(c.name)) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvel
