// The diff section from recorded git output: the summary and file table of
// the -z numstat block, the classes of the listing, the pairing and emphasis
// of changed lines, and the cut after the page's line limit.
#include "node/browse/patch_render.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

using namespace std::string_literals;

// Renders into an empty string, so the result is exactly what one call appends. The defaults stand
// for a complete read; the hint shows up in the page only with a cut note, so a test that expects
// no note can leave it alone.
std::string patch_page(const std::string& output, PatchReadCut cut = PatchReadCut::kWhole,
                       const std::string& hint = "Clone /o/r.git and run git show c to read it all.") {
  std::string page;
  render_patch(page, output, hint, cut);
  return page;
}

// The listing alone: what lies between <pre class="code diff"> and </pre>.
std::string listing(const std::string& page) {
  // The search is for the exact opening tag, so a changed class on the listing makes the tests
  // that use this helper fail with the marker below instead of comparing the wrong text.
  const std::string open = "<pre class=\"code diff\">";
  const size_t start = page.find(open);
  // The marker equals no expected listing, so a page without one fails its comparison visibly,
  // while an empty listing gives an empty string.
  if (start == std::string::npos) return "<no listing>";
  // Searching from the back takes the last closing tag. If there were none, end would be npos and
  // the substr below would run to the end of the page.
  const size_t end = page.rfind("</pre>");
  return page.substr(start + open.size(), end - start - open.size());
}

// `git show --numstat --patch -z --format=` of one commit that adds a file,
// adds a binary file, deletes a file, changes one line, renames a file,
// makes a script executable and changes a file without a final newline.
const std::string kRecordedCommit =
    "1\t0\tadded.txt\0-\t-\tblob.bin\0" "0\t2\tgone.txt\0" "1\t1\tmod.c\0" "0\t0\t\0ren.txt\0renamed.txt\0"
    "0\t0\trun.sh\0" "1\t1\ttail.txt\0\0"
    "diff --git a/added.txt b/added.txt\nnew file mode 100644\nindex 0000000..3e75765\n--- /dev/null\n"
    "+++ b/added.txt\n@@ -0,0 +1 @@\n+new\n"
    "diff --git a/blob.bin b/blob.bin\nnew file mode 100644\nindex 0000000..8352675\n"
    "Binary files /dev/null and b/blob.bin differ\n"
    "diff --git a/gone.txt b/gone.txt\ndeleted file mode 100644\nindex d498ffc..0000000\n--- a/gone.txt\n"
    "+++ /dev/null\n@@ -1,2 +0,0 @@\n-keep\n-old\n"
    "diff --git a/mod.c b/mod.c\nindex c1b0e84..f47e942 100644\n--- a/mod.c\n+++ b/mod.c\n@@ -1,2 +1,2 @@\n"
    "-let x = 1;\n+let x = 2;\n same\n"
    "diff --git a/ren.txt b/renamed.txt\nsimilarity index 100%\nrename from ren.txt\nrename to renamed.txt\n"
    "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n"
    "diff --git a/tail.txt b/tail.txt\nindex eeed123..d83a7f0 100644\n--- a/tail.txt\n+++ b/tail.txt\n"
    "@@ -1 +1 @@\n-tail\n\\ No newline at end of file\n+tail2\n\\ No newline at end of file\n"s;

// Adds up the seven numstat records by hand: 1+0+1+0+0+1 added gives +3 and 0+2+1+0+0+1 removed
// gives −4, with blob.bin counted as a file but adding no lines. Rows follow the order of the
// records, and each links to #f0 up to #f6, which must match the ids the listing gives its file
// headers.
TEST(RenderPatch, RecordedCommitGivesSummaryAndOneRowPerFile) {
  const std::string page = patch_page(kRecordedCommit);
  // Everything before the listing is compared as a whole, so an extra element or a changed order
  // in the summary or table fails here too.
  EXPECT_EQ(page.substr(0, page.find("<pre")),
            "<p class=\"muted\">7 files changed, <span class=\"plus\">+3</span> <span class=\"minus\">\u22124</span></p>"
            "<table class=\"stat\"><tbody>"
            "<tr><td class=\"mono\"><a href=\"#f0\">added.txt</a></td><td class=\"num plus\">+1</td>"
            "<td class=\"num minus\">\u22120</td></tr>"
            "<tr><td class=\"mono\"><a href=\"#f1\">blob.bin</a></td><td class=\"num muted\" colspan=\"2\">binary</td></tr>"
            "<tr><td class=\"mono\"><a href=\"#f2\">gone.txt</a></td><td class=\"num plus\">+0</td>"
            "<td class=\"num minus\">\u22122</td></tr>"
            "<tr><td class=\"mono\"><a href=\"#f3\">mod.c</a></td><td class=\"num plus\">+1</td>"
            "<td class=\"num minus\">\u22121</td></tr>"
            "<tr><td class=\"mono\"><a href=\"#f4\">ren.txt =&gt; renamed.txt</a></td><td class=\"num plus\">+0</td>"
            "<td class=\"num minus\">\u22120</td></tr>"
            "<tr><td class=\"mono\"><a href=\"#f5\">run.sh</a></td><td class=\"num plus\">+0</td>"
            "<td class=\"num minus\">\u22120</td></tr>"
            "<tr><td class=\"mono\"><a href=\"#f6\">tail.txt</a></td><td class=\"num plus\">+1</td>"
            "<td class=\"num minus\">\u22121</td></tr>"
            "</tbody></table>");
  // Six is the length of the closing tag: the listing ends the page and nothing may follow it,
  // such as a note placed outside it.
  EXPECT_EQ(page.substr(page.size() - 6), "</pre>");
}

// Looks up one fragment per kind of line instead of comparing the whole listing, so a failure
// names the kind that broke. Most of the fragments' worth lies in what they leave out: a plain
// line must stand between its newlines without a span.
TEST(RenderPatch, RecordedCommitListingClassesEveryKindOfLine) {
  const std::string body = listing(patch_page(kRecordedCommit));
  struct Case {
    const char* what;
    // Fragments run over line ends on purpose: a class wrongly put on a neighbouring plain line,
    // or a missing newline after a span, breaks the match.
    std::string fragment;
  } cases[] = {
      {"first file header is anchor f0",
       "<span class=\"file\" id=\"f0\">diff --git a/added.txt b/added.txt</span>\nnew file mode 100644\n"},
      {"--- and +++ lines are plain", "--- /dev/null\n+++ b/added.txt\n"},
      {"hunk header", "<span class=\"hunk\">@@ -0,0 +1 @@</span>\n"},
      {"added file's line", "<span class=\"add\">+new</span>\n"},
      {"binary file note is plain",
       "<span class=\"file\" id=\"f1\">diff --git a/blob.bin b/blob.bin</span>\nnew file mode 100644\nindex "
       "0000000..8352675\nBinary files /dev/null and b/blob.bin differ\n"},
      {"deleted file: two removed lines, nothing to pair",
       "<span class=\"hunk\">@@ -1,2 +0,0 @@</span>\n<span class=\"del\">-keep</span>\n<span class=\"del\">-old</span>\n"},
      {"one changed line is paired with emphasis",
       "<span class=\"del\">-let x = <mark>1</mark>;</span>\n<span class=\"add\">+let x = <mark>2</mark>;</span>\n "
       "same\n"},
      {"rename lines are plain",
       "<span class=\"file\" id=\"f4\">diff --git a/ren.txt b/renamed.txt</span>\nsimilarity index 100%\nrename from "
       "ren.txt\nrename to renamed.txt\n"},
      {"mode change lines are plain",
       "<span class=\"file\" id=\"f5\">diff --git a/run.sh b/run.sh</span>\nold mode 100644\nnew mode 100755\n"},
      {"the no-newline note splits the run, so nothing is paired",
       "<span class=\"del\">-tail</span>\n\\ No newline at end of file\n<span class=\"add\">+tail2</span>\n"
       "\\ No newline at end of file\n"},
  };
  for (const Case& c : cases) EXPECT_NE(body.find(c.fragment), std::string::npos) << c.what << "\n" << body;
  // The seven files use f0 to f6. An f7 would mean that some other line was taken for a file
  // header, and the table's links would then point at the wrong files.
  EXPECT_EQ(body.find("id=\"f7\""), std::string::npos);
  EXPECT_EQ(body.find("span class=\"muted\""), std::string::npos) << "no cut note below the limit";
}

// Feeds blocks that are absent, minimal, malformed or extreme. In the -z form a NUL ends each
// record and one more NUL ends the block, so the smallest block is one record followed by two
// NULs.
TEST(RenderPatch, NumstatBlockEdges) {
  struct Case {
    const char* what;
    // Outputs that hold NULs need the s suffix, because a plain literal converted to std::string
    // would stop at the first NUL and the case would test a shorter text.
    std::string output;
    std::string expected;  // the whole page
  } cases[] = {
      {"no block: no summary, no table, patch from the first non-empty line",
       "\n\ndiff --git a/x b/x\n+y\n",
       "<pre class=\"code diff\"><span class=\"file\" id=\"f0\">diff --git a/x b/x</span>\n<span class=\"add\">+y</span>\n"
       "</pre>"},
      {"one entry, no patch lines: summary, table and an empty listing",
       "2\t0\ta\0\0"s,
       "<p class=\"muted\">1 file changed, <span class=\"plus\">+2</span> <span class=\"minus\">\u22120</span></p>"
       "<table class=\"stat\"><tbody><tr><td class=\"mono\"><a href=\"#f0\">a</a></td><td class=\"num plus\">+2</td>"
       "<td class=\"num minus\">\u22120</td></tr></tbody></table><pre class=\"code diff\"></pre>"},
      {"two entries, one binary: plural, binary adds nothing",
       "-\t-\tb\0" "3\t4\tc\0\0"s,
       "<p class=\"muted\">2 files changed, <span class=\"plus\">+3</span> <span class=\"minus\">\u22124</span></p>"
       "<table class=\"stat\"><tbody><tr><td class=\"mono\"><a href=\"#f0\">b</a></td>"
       "<td class=\"num muted\" colspan=\"2\">binary</td></tr><tr><td class=\"mono\"><a href=\"#f1\">c</a></td>"
       "<td class=\"num plus\">+3</td><td class=\"num minus\">\u22124</td></tr></tbody></table>"
       "<pre class=\"code diff\"></pre>"},
      {"a letter in a count ends the block before it begins",
       "1a\t2\tx\n+z\n",
       "<pre class=\"code diff\">1a\t2\tx\n<span class=\"add\">+z</span>\n</pre>"},
      {"a path holding '\"', a newline and é is shown as itself, escaped",
       "1\t0\tq\"u\nné\0\0diff --git \"a/q\\\"u\\nn\xC3\xA9\" \"b/q\\\"u\\nn\xC3\xA9\"\n"s,
       "<p class=\"muted\">1 file changed, <span class=\"plus\">+1</span> <span class=\"minus\">\u22120</span></p>"
       "<table class=\"stat\"><tbody><tr><td class=\"mono\"><a href=\"#f0\">q&quot;u\nné</a></td>"
       "<td class=\"num plus\">+1</td><td class=\"num minus\">\u22120</td></tr></tbody></table>"
       "<pre class=\"code diff\"><span class=\"file\" id=\"f0\">diff --git &quot;a/q\\&quot;u\\nné&quot; "
       "&quot;b/q\\&quot;u\\nné&quot;</span>\n</pre>"},
      {"counts too large for 64 bits saturate instead of wrapping",
       "99999999999999999999\t1\tbig\0\0"s,
       "<p class=\"muted\">1 file changed, <span class=\"plus\">+18446744073709551615</span> <span "
       "class=\"minus\">\u22121</span></p><table class=\"stat\"><tbody><tr><td class=\"mono\"><a "
       "href=\"#f0\">big</a></td><td class=\"num plus\">+99999999999999999999</td><td class=\"num "
       "minus\">\u22121</td></tr></tbody></table><pre class=\"code diff\"></pre>"},
      {"combined-diff headers are hunks but not file headers",
       "diff --cc m.c\n@@@ -1,1 -1,1 +1,1 @@@\n",
       "<pre class=\"code diff\">diff --cc m.c\n<span class=\"hunk\">@@@ -1,1 -1,1 +1,1 @@@</span>\n</pre>"},
      {"markup in the patch is escaped", "+<script>&\n",
       "<pre class=\"code diff\"><span class=\"add\">+&lt;script&gt;&amp;</span>\n</pre>"},
  };
  // Compares the whole page. In the saturating case this pins two different numbers: the total
  // stops at 18446744073709551615, the largest 64-bit value, while the row repeats the twenty
  // digits as git printed them.
  for (const Case& c : cases) EXPECT_EQ(patch_page(c.output), c.expected) << c.what;
}

// Emphasis needs a run of removed lines followed directly by an equally long run of added ones;
// the first removed line then goes with the first added one, and so on. With two against three
// there is no telling which belong together, so all five stay unmarked.
TEST(RenderPatch, RemovedAndAddedRunsArePairedOnlyWhenEqualInLength) {
  struct Case {
    const char* what;
    // These patches have no numstat block, and some start with '-', as the record of a binary file
    // does. Without the tab after it, the line must still be read as patch text.
    std::string patch;
    std::string expected;  // the listing
  } cases[] = {
      {"two removed, two added: paired line by line", "-int a = 1;\n-int b = 2;\n+int a = 7;\n+int b = 8;\n",
       "<span class=\"del\">-int a = <mark>1</mark>;</span>\n<span class=\"del\">-int b = <mark>2</mark>;</span>\n"
       "<span class=\"add\">+int a = <mark>7</mark>;</span>\n<span class=\"add\">+int b = <mark>8</mark>;</span>\n"},
      {"two removed, three added: no emphasis", "-int a = 1;\n-int b = 2;\n+int a = 7;\n+int b = 8;\n+int c;\n",
       "<span class=\"del\">-int a = 1;</span>\n<span class=\"del\">-int b = 2;</span>\n"
       "<span class=\"add\">+int a = 7;</span>\n<span class=\"add\">+int b = 8;</span>\n<span class=\"add\">+int c;</span>\n"},
      {"a removed line whose text starts with -- ends the run and stays plain",
       "-int a = 1;\n--- c\n+int a = 2;\n",
       "<span class=\"del\">-int a = 1;</span>\n--- c\n<span class=\"add\">+int a = 2;</span>\n"},
      {"an added line after a context line is never paired", " ctx\n+int a = 2;\n",
       " ctx\n<span class=\"add\">+int a = 2;</span>\n"},
      {"an empty line between runs breaks them", "-int a = 1;\n\n+int a = 2;\n",
       "<span class=\"del\">-int a = 1;</span>\n\n<span class=\"add\">+int a = 2;</span>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(listing(patch_page(c.patch)), c.expected) << c.what;
}

// Calls the pairing step directly, one side at a time. What both lines share at the start and at
// the end stays plain, and the middle left over is marked: for abXc against abc the shared parts
// are ab and c, so X is marked on one side and nothing on the other.
TEST(RenderPairedChanges, EmphasisesTheChangedMiddle) {
  struct Case {
    const char* what;
    // Both line and counterpart carry their leading sign, which differs by nature and must not
    // count as a change. With it left out, abcdefgh and aXXXXXXX share 1 of 8 characters, below a
    // quarter; aXXXXXXh shares 2 of 8, exactly a quarter, and is marked.
    std::string cls, line, counterpart, expected;
  } cases[] = {
      {"one digit changed", "del", "-let x = 1;", "+let x = 2;",
       "<span class=\"del\">-let x = <mark>1</mark>;</span>\n"},
      {"text inserted on the other side leaves nothing to mark here", "del", "-abc", "+abXc",
       "<span class=\"del\">-abc</span>\n"},
      {"the inserted text itself is marked", "add", "+abXc", "-abc", "<span class=\"add\">+ab<mark>X</mark>c</span>\n"},
      {"under a quarter shared: no emphasis", "add", "+abcdefgh", "-aXXXXXXX", "<span class=\"add\">+abcdefgh</span>\n"},
      {"exactly a quarter shared: emphasis", "add", "+abcdefgh", "-aXXXXXXh",
       "<span class=\"add\">+a<mark>bcdefg</mark>h</span>\n"},
      {"two-byte characters sharing a lead byte are never split", "del", "-café", "+cafè",
       "<span class=\"del\">-caf<mark>é</mark></span>\n"},
      {"prefix and suffix never overlap in a repeated text", "add", "+aaa", "-aa",
       "<span class=\"add\">+aa<mark>a</mark></span>\n"},
      {"marked parts are escaped", "add", "+a<b>c", "-a<i>c", "<span class=\"add\">+a&lt;<mark>b</mark>&gt;c</span>\n"},
  };
  for (const Case& c : cases) {
    std::string page;
    // In the case of é and è the UTF-8 bytes are C3 A9 and C3 A8. A prefix counted in bytes would
    // end after C3 and put the mark inside the character, so it has to back up to the character's
    // start.
    render_paired_changes(page, c.cls, c.line, c.counterpart);
    EXPECT_EQ(page, c.expected) << c.what;
  }
}

// The leading space makes each a context line, which the listing shows unchanged, so the same text
// serves as input and as expected output. The numbers make the lines distinct, and a shorter
// result is a prefix of a longer one, which is what a cut listing should be.
std::string context_lines(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += " line " + std::to_string(i) + "\n";
  return out;
}

// Checks both sides of the limit, 2,000 and 2,001 lines, since an error of one would show only
// there. The final newline must not count as a further line, or the exact case would get a note.
TEST(RenderPatch, CutsAfterTwoThousandLinesWithTheHint) {
  // The angle brackets are there to show that the hint is escaped when it is put into the note.
  const std::string hint = "Clone /o/r.git and run git show <c> to read it all.";
  const std::string exact = listing(patch_page(context_lines(2000), PatchReadCut::kWhole, hint));
  EXPECT_EQ(exact, context_lines(2000)) << "2,000 lines: no note";

  const std::string over = listing(patch_page(context_lines(2001), PatchReadCut::kWhole, hint));
  // With a complete read the total is known, so the note gives exact numbers: 2001 − 2000 = 1 line
  // left out. The newline before the span leaves an empty line between the patch and the note.
  EXPECT_EQ(over, context_lines(2000) +
                      "\n<span class=\"muted\">\u2026 1 more lines not shown (2001 in full). Clone /o/r.git and run git "
                      "show &lt;c&gt; to read it all.</span>");

  // A run reaching the limit is paired on the lines before it only.
  const std::string edge = listing(patch_page(context_lines(1999) + "-int a = 1;\n+int a = 2;\n"));
  // Here 1,999 context lines put the removed line at 2,000 and its added partner at 2,001, past
  // the limit. The removed line has nothing left to pair with and is shown without a mark, which
  // would otherwise point at a change the reader cannot see.
  EXPECT_EQ(edge, context_lines(1999) + "<span class=\"del\">-int a = 1;</span>\n" +
                      "\n<span class=\"muted\">\u2026 1 more lines not shown (2001 in full). Clone /o/r.git and run git "
                      "show c to read it all.</span>");
}

// When the read itself was cut, the full length is unknown, so the note may give a lower bound or
// no number, but never a total.
TEST(RenderPatch, OutputCutByTheRunnerSaysSoWithoutInventingATotal) {
  // A cut mid-line: the half line is dropped, the note says the rest was not read.
  const std::string cut_short = listing(patch_page("+one\n+two\n+thr", PatchReadCut::kByteCap, "H"));
  // "+thr" has no newline and so may be only part of a line. The two complete lines stay, and as
  // the page's own limit was not reached there is no count to give.
  EXPECT_EQ(cut_short,
            "<span class=\"add\">+one</span>\n<span class=\"add\">+two</span>\n"
            "\n<span class=\"muted\">\u2026 the rest is not shown (the patch is longer than this page reads). H</span>");

  const std::string cut_long = listing(patch_page(context_lines(2500) + " partial", PatchReadCut::kByteCap, "H"));
  EXPECT_EQ(cut_long, context_lines(2000) +
                          "\n<span class=\"muted\">\u2026 at least 500 more lines not shown (the patch is longer than "
                          "this page reads). H</span>");

  const std::string timed_out = listing(patch_page("+one\n", PatchReadCut::kTimeLimit, "H"));
  // The time limit has its own wording. The output ends with a newline this time, so no line is
  // dropped, yet the note must still appear.
  EXPECT_EQ(timed_out,
            "<span class=\"add\">+one</span>\n"
            "\n<span class=\"muted\">\u2026 the rest is not shown (git took longer than this page waits). H</span>");

  // A cut inside the numstat block keeps the rows read so far.
  const std::string in_block = patch_page("1\t0\ta\0" "2\t0\tb"s, PatchReadCut::kByteCap, "H");
  // The record for b has no closing NUL, so its path may be incomplete and it is not counted,
  // which leaves one file. The search is for a part of the summary only and leaves the words
  // around it open.
  EXPECT_NE(in_block.find("1 file changed"), std::string::npos) << in_block;
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// A two-run read: the totals count every record read, the table lists those
// within its bytes, and a cut numstat read says "at least".
TEST(RenderPatchRead, TotalsCountEveryRecordAndTheTableWhatFits) {
  // Each record is 10 bytes with its NUL, 40 in all, which the table sizes below rely on. The
  // literal is split after the NULs because \0 followed by a digit would be read as one octal
  // escape.
  const std::string records = "1\t0\ta.txt\0" "2\t1\tb.txt\0" "-\t-\tc.bin\0" "4\t0\td.txt\0"s;
  const std::string patch = "diff --git a/a.txt b/a.txt\n@@ -0,0 +1 @@\n+new\n";
  const std::string hint = "Clone /o/r.git and run git show c to read it all.";
  struct Case {
    const char* name;
    // How many leading bytes of the records the table may use: 20 hold two records and 10 hold
    // one. The totals ignore it and stay at 4 files and 1+2+4 = 7 added lines.
    size_t table_bytes;
    PatchReadCut numstat_cut;
    std::string summary;
    size_t rows;
    // Files left out of the table: 4 − 2 = 2, or 4 − 1 = 3 with "at least" when the numstat read
    // was cut. Empty means that no such note may appear.
    std::string note;
  } cases[] = {
      {"all listed", records.size(), PatchReadCut::kWhole, "4 files changed, <span class=\"plus\">+7</span>", 4, ""},
      {"the table stops at its bytes", 20, PatchReadCut::kWhole, "4 files changed, <span class=\"plus\">+7</span>", 2,
       "<p class=\"muted\">\u2026 2 more files changed than this table lists. " + hint + "</p>"},
      {"a cut read is a lower bound", 10, PatchReadCut::kByteCap,
       "at least 4 files changed, <span class=\"plus\">+7</span>", 1,
       "<p class=\"muted\">\u2026 at least 3 more files changed than this table lists. " + hint + "</p>"},
  };
  for (const Case& c : cases) {
    PatchRead read;
    read.numstat = records;
    read.numstat_cut = c.numstat_cut;
    read.table_bytes = c.table_bytes;
    read.patch = patch;
    std::string page;
    render_patch(page, read, hint);
    // The opening tag is part of the search, so a complete read whose summary began with "at
    // least" would not match.
    EXPECT_NE(page.find("<p class=\"muted\">" + c.summary), std::string::npos) << c.name << "\n" << page;
    size_t rows = 0;
    // Counts the opening row tags; starting the next search one past the last match keeps the loop
    // moving. The patch holds no such tag, so only table rows are counted.
    for (size_t at = page.find("<tr>"); at != std::string::npos; at = page.find("<tr>", at + 1)) ++rows;
    EXPECT_EQ(rows, c.rows) << c.name;
    if (c.note.empty()) {
      // Searches for the words that both forms of the note share, so neither may appear when all
      // files are listed.
      EXPECT_EQ(page.find("than this table lists"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(page.find(c.note), std::string::npos) << c.name << "\n" << page;
    }
    // The patch comes from its own read, so a shortened table or a cut numstat read must not take
    // the listing away.
    EXPECT_NE(page.find("<span class=\"add\">+new</span>"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace orvel
