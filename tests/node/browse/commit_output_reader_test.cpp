// The commit page's one git run read section by section: the header, the
// -z numstat block (renames included) and the patch, whatever the chunking;
// each section's budget; a stop after the header; and against real git, a
// merge shown against its first parent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/browse/browse_repo_fixture.h"
#include "node/browse/patch_read.h"

namespace orvel {
namespace {

using namespace std::string_literals;

// Keeps what the reader collected, and whether it got far enough to ask about the diff. The flag
// separates a refusal by the callback from a header that was never completed.
struct Fed {
  CommitRead read;
  bool asked = false;
};

// Feeds `output` in pieces of `step` bytes (0: whole).
Fed feed(const std::string& output, size_t step, size_t budget = 1 << 20, bool wants = true) {
  Fed fed;
  // The reader expects four header fields and calls back once it has them all; the answer decides
  // whether the diff is read. The callback writes to fed, which is declared first and so outlives
  // the reader.
  CommitOutputReader reader(4, budget, [&](const std::vector<std::string>& header) {
    fed.asked = true;
    EXPECT_EQ(header.size(), 4u);
    return wants;
  });
  std::string_view left = output;
  while (!left.empty()) {
    const size_t n = step == 0 ? left.size() : std::min(step, left.size());
    // False means the reader needs no more, and the remaining bytes are dropped, as when a caller
    // stops git early.
    const bool go_on = reader.feed(left.substr(0, n));
    left.remove_prefix(n);
    if (!go_on) break;
  }
  // kWhole says only that the input ended by itself. A cap the reader hit on its own is still
  // reported, as the budget case shows.
  fed.read = reader.finish(PatchReadCut::kWhole);
  return fed;
}

// The s suffix keeps the zero bytes that would otherwise end the string. The literal is split
// before 2026 because the digits after \0 would be read as part of an octal escape.
const std::string kHeader = "c0ffee\0Ann\0" "2026-12-15T10:00:00+00:00\0subject\0"s;
const std::string kPatch = "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n";

TEST(CommitOutputReader, SplitsTheRunIntoItsSectionsWhateverTheChunks) {
  struct Case {
    const char* what;
    std::string output;
    std::string numstat;
    std::string patch;
  };
  // After the header come a line feed, the records, each ending in a zero byte, one more zero
  // byte, and the patch. In a rename the path after the second tab is empty and the old and new
  // names follow, so that empty path must not be taken for the end of the block.
  const std::vector<Case> cases = {
      {"a change", kHeader + "\n1\t1\tf\0\0"s + kPatch, "1\t1\tf\0"s, kPatch},
      {"a rename, its paths pieces of their own", kHeader + "\n0\t0\t\0old\0new\0" "2\t0\tg\0\0"s + kPatch,
       "0\t0\t\0old\0new\0" "2\t0\tg\0"s, kPatch},
      {"a path holding a line feed and a tab", kHeader + "\n1\t0\ta\tb\nc\0\0"s + kPatch, "1\t0\ta\tb\nc\0"s, kPatch},
      {"an empty commit", kHeader, "", ""},
  };
  for (const Case& c : cases) {
    // One byte at a time separates every pair of neighbouring bytes, so no separator can be
    // recognized only when it arrives together with its surroundings. Seven cuts at uneven places,
    // and 0 gives all at once.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      const Fed fed = feed(c.output, step);
      EXPECT_TRUE(fed.asked) << c.what;
      ASSERT_EQ(fed.read.header.size(), 4u) << c.what;
      EXPECT_EQ(fed.read.header[0], "c0ffee");
      EXPECT_EQ(fed.read.header[3], "subject");
      EXPECT_EQ(fed.read.diff.numstat, c.numstat) << c.what << " step " << step;
      EXPECT_EQ(fed.read.diff.patch, c.patch) << c.what << " step " << step;
      EXPECT_EQ(fed.read.diff.patch_cut, PatchReadCut::kWhole) << c.what;
      EXPECT_EQ(fed.read.diff.table_bytes, c.numstat.size()) << c.what;
    }
  }
}

TEST(CommitOutputReader, StopsAfterTheHeaderWhenNoDiffIsWanted) {
  const Fed fed = feed(kHeader + "\n1\t1\tf\0\0"s + kPatch, 3, 1 << 20, false);
  EXPECT_TRUE(fed.asked);
  // The flag tells a diff that was skipped on request from one that was read and found empty.
  EXPECT_FALSE(fed.read.diff_read);
  EXPECT_TRUE(fed.read.diff.numstat.empty());
  EXPECT_TRUE(fed.read.diff.patch.empty());
}

TEST(CommitOutputReader, ThePatchGetsWhatTheTableLeavesOfTheBudget) {
  // A budget of 40: the table takes its 6 bytes, the patch the other 34.
  const Fed fed = feed(kHeader + "\n1\t1\tf\0\0"s + kPatch, 5, 40);
  EXPECT_EQ(fed.read.diff.table_bytes, 6u);
  // The first two patch lines take 19 and 8 bytes, so 34 ends right before the line feed of "+++
  // b/f": the cap may cut inside a line.
  EXPECT_EQ(fed.read.diff.patch, kPatch.substr(0, 34));
  EXPECT_EQ(fed.read.diff.patch_cut, PatchReadCut::kByteCap);
  // A run cut by the clock in the numstat block keeps its whole records.
  CommitOutputReader reader(4, 1 << 20, [](const std::vector<std::string>&) { return true; });
  // The second record has no closing zero byte yet, so its path may be incomplete and it is
  // dropped. The patch was never reached and carries the same reason for the cut.
  reader.feed(kHeader + "\n1\t1\tf\0" "2\t2\tpartial-pa"s);
  const CommitRead cut = reader.finish(PatchReadCut::kTimeLimit);
  EXPECT_EQ(cut.diff.numstat, "1\t1\tf\0"s);
  EXPECT_EQ(cut.diff.numstat_cut, PatchReadCut::kTimeLimit);
  EXPECT_EQ(cut.diff.patch_cut, PatchReadCut::kTimeLimit);
}

TEST(ReadCommitAndPatch, AMergeIsShownAgainstItsFirstParent) {
  http::testing::TempDir tmp;
  testing::TestRepo repo(tmp.path() / "root", "team/tools");
  repo.commit({{"a", "1\n"}}, "one");
  const std::string main = repo.current_branch();
  repo.branch("side");
  repo.commit({{"side.txt", "from the side\n"}}, "side");
  testing::must_git(repo.work(), {"checkout", "-q", main});
  // This commit makes the two branches diverge. Without it git would fast-forward, and there would
  // be no merge commit to read.
  repo.commit({{"a", "2\n"}}, "two");
  testing::must_git(repo.work(), {"merge", "-q", "--no-edit", "side"});
  repo.push(main);
  // The format prints four values with zero bytes between them, which has to agree with the 4
  // passed as the field count.
  const auto read = read_commit_and_patch(repo.bare(), "--format=%H%x00%an%x00%aI%x00%s", 4, main + "^{commit}",
                                          1 << 20, [](const std::vector<std::string>&) { return true; });
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->header.size(), 4u);
  EXPECT_EQ(read->header[3], "Merge branch 'side'");
  // Compared with the first parent, only side.txt is new. Against the second parent the change to
  // "a" would show up instead, which the last check rules out.
  EXPECT_EQ(read->diff.numstat, "1\t0\tside.txt\0"s);
  EXPECT_NE(read->diff.patch.find("+from the side"), std::string::npos) << read->diff.patch;
  EXPECT_EQ(read->diff.patch.find("diff --git a/a"), std::string::npos) << read->diff.patch;
}

}  // namespace
}  // namespace orvel
