// Blob listings: the plain numbered listing, the conflict scan over texts
// holding git's markers, the panes of a committed conflict, and the size text.
#include "node/browse/blob_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "node/browse/text_lines.h"

namespace orvel {
namespace {

// The comma goes before each line but the first. An empty list and a list holding one empty line
// both join to "", so a test that must tell them apart has to check the count as well.
std::string join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out.append(i ? "," : "").append(lines[i]);
  return out;
}

// A compact picture of the scan: P{first}[lines] for a plain run,
// C{marker}<left_label>[left]|base|[right]<right_label> for a block, with
// "-" for a missing base.
std::string scan_picture(const std::string& text) {
  // The lines are views, so text must outlive the segments; here the caller's string does, and the
  // picture is a copy.
  const auto lines = split_text_lines(text);
  std::string out;
  for (const BlobSegment& s : scan_conflict_blocks(lines)) {
    if (const auto* run = std::get_if<PlainRun>(&s)) {
      out += "P" + std::to_string(run->first_line) + "[" + join(run->lines) + "] ";
    } else {
      // std::get throws if the segment is neither a run nor a block, so a new alternative in
      // BlobSegment would fail here instead of being drawn wrongly.
      const auto& b = std::get<ConflictBlock>(s);
      // A base that was marked but holds no lines prints as "[]", while a block without a base
      // marker prints "-". The two must stay distinct because the scan reports them differently.
      out += "C" + std::to_string(b.marker_line) + "<" + std::string(b.left_label) + ">[" + join(b.left) + "]|" +
             (b.base ? "[" + join(*b.base) + "]" : "-") + "|[" + join(b.right) + "]<" + std::string(b.right_label) +
             "> ";
    }
  }
  // Each segment adds a trailing space, which is why the expected pictures below end in one.
  return out;
}

TEST(ScanConflictBlocks, FindsBlocksAndAbandonsBrokenOnes) {
  struct Case {
    const char* what;
    std::string text;
    std::string picture;
  } cases[] = {
      {"a two-sided block", "<<<<<<< ours\na\n=======\nb\n>>>>>>> theirs\n", "C1<ours>[a]|-|[b]<theirs> "},
      {"a base section, its label dropped", "x\n<<<<<<< ours\na\n||||||| parent\no\n=======\nb\n>>>>>>> theirs\ny\n",
       "P1[x] C2<ours>[a]|[o]|[b]<theirs> P9[y] "},
      {"unequal sides", "<<<<<<<\na\n|||||||\no1\no2\no3\n=======\nb1\nb2\n>>>>>>>\n", "C1<>[a]|[o1,o2,o3]|[b1,b2]<> "},
      {"labels lose trailing white space", "<<<<<<< ours  \na\n=======\nb\n>>>>>>> theirs\t\n",
       "C1<ours>[a]|-|[b]<theirs> "},
      {"eight '<' or a letter after seven open nothing", "<<<<<<<<\na\n=======\nb\n>>>>>>>\n<<<<<<<x\n",
       "P1[<<<<<<<<,a,=======,b,>>>>>>>,<<<<<<<x] "},
      {"a separator may carry trailing spaces", "<<<<<<<\na\n=======   \nb\n>>>>>>>\n", "C1<>[a]|-|[b]<> "},
      {"leading spaces make the separator an ordinary line", "<<<<<<<\na\n =======\nb\n>>>>>>>\n",
       "P1[<<<<<<<,a, =======,b,>>>>>>>] "},
      {"a closing marker before the separator abandons the block", "<<<<<<< o\na\n>>>>>>> t\nz\n",
       "P1[<<<<<<< o,a,>>>>>>> t,z] "},
      {"an inner opening marker abandons the outer block and may form its own",
       "<<<<<<< outer\na\n<<<<<<< inner\nb\n=======\nc\n>>>>>>> t\n",
       "P1[<<<<<<< outer,a] C3<inner>[b]|-|[c]<t> "},
      {"no closing marker before the end: no block", "<<<<<<< o\na\n=======\nb\n", "P1[<<<<<<< o,a,=======,b] "},
      {"after the separator, base markers and separators belong to the right",
       "<<<<<<<\na\n=======\n|||||||\n=======\n>>>>>>>\n", "C1<>[a]|-|[|||||||,=======]<> "},
      {"a second base marker before the separator is a base line",
       "<<<<<<<\na\n||||||| p\n||||||| q\n=======\n>>>>>>>\n", "C1<>[a]|[||||||| q]|[]<> "},
      {"\\r\\n endings leave no \\r in the lines", "<<<<<<< o\r\na\r\n=======\r\nb\r\n>>>>>>> t\r\n",
       "C1<o>[a]|-|[b]<t> "},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_picture(c.text), c.picture) << c.what;
}

// Starting from an empty page lets the tests compare the listing whole, so stray markup before or
// after it also fails.
std::string listed(const std::string& text) {
  std::string page;
  list_blob_text(page, text);
  return page;
}

// Both expected panels splice in this markup, and the comparison is byte for byte, so a change to
// the rendered icon has to be repeated here.
const std::string kIcon =
    "<span class=\"mark\"><svg viewBox=\"0 0 16 16\" width=\"1em\" height=\"1em\" aria-hidden=\"true\" "
    "focusable=\"false\"><path d=\"M7 1h2v5H7z\"/><path d=\"M8 5.5 3.5 10v5h2v-4.2L8 8.3l2.5 2.5V15h2v-5z\"/></svg>"
    " conflict</span>";

// Panes are padded to the longest of the three sides. In the second case the base has 3 lines, so
// the left side, with 1, gets two "row gap" spans and the right side, with 2, gets one. The blank
// second line on the right is real content and stays "row has" with no text, which keeps it apart
// from padding.
TEST(ListBlobText, ConflictTextsBecomePanels) {
  // This is the singular wording; the plural is checked in the next test, where a page holds two
  // blocks.
  const std::string one_note =
      "<p class=\"note\">1 unresolved conflict in this file. This is a committed state, not a failure: work can be "
      "built on top of it, and resolving it is a later commit that links back to this one.</p>";
  struct Case {
    const char* what;
    std::string text;
    std::string page;
  } cases[] = {
      {"no base recorded; one row a side",
       "<<<<<<< ours\na\n=======\nb\n>>>>>>> theirs\n",
       one_note + "<div class=\"conflict\"><div class=\"conflict-head\">" + kIcon +
           "<span>line 1</span></div><div class=\"sides\"><div class=\"side side-base\"><h4>base</h4><pre><span "
           "class=\"row\">not recorded</span></pre></div><div class=\"side side-left\"><h4>ours</h4><pre><span "
           "class=\"row has\">a</span></pre></div><div class=\"side side-right\"><h4>theirs</h4><pre><span class=\"row "
           "has\">b</span></pre></div></div></div>"},
      {"panes padded to the longest side; unnamed labels; markup escaped",
       "<<<<<<<\n<a>\n||||||| parent\no1\no2\no3\n=======\nb1\n\n>>>>>>>\n",
       one_note + "<div class=\"conflict\"><div class=\"conflict-head\">" + kIcon +
           "<span>line 1</span></div><div class=\"sides\"><div class=\"side side-base\"><h4>base</h4><pre>"
           "<span class=\"row has\">o1</span><span class=\"row has\">o2</span><span class=\"row has\">o3</span></pre>"
           "</div><div class=\"side side-left\"><h4>unnamed</h4><pre><span class=\"row has\">&lt;a&gt;</span>"
           "<span class=\"row gap\"></span><span class=\"row gap\"></span></pre></div><div class=\"side side-right\">"
           "<h4>unnamed</h4><pre><span class=\"row has\">b1</span><span class=\"row has\"></span><span class=\"row "
           "gap\"></span></pre></div></div></div>"},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.text), c.page) << c.what;
}

TEST(ListBlobText, RunsAroundBlocksKeepTheirLineNumbersAndBlankRunsVanish) {
  const std::string page = listed(
      "top\n<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n\n  \n<<<<<<< c\nz\n=======\nw\n>>>>>>> d\nend\n");
  // Position 0 means the note comes before any listing or panel.
  EXPECT_EQ(page.find("<p class=\"note\">2 unresolved conflicts in this file."), 0u) << page;
  EXPECT_NE(page.find("<pre class=\"code\"><span class=\"ln\">1</span>top\n</pre><div class=\"conflict\">"),
            std::string::npos);
  EXPECT_NE(page.find("<span>line 2</span>"), std::string::npos);
  // The first panel's closing tags touch the second panel's opening tag, so nothing at all was
  // written for the run between them.
  EXPECT_NE(page.find("</div></div><div class=\"conflict\">"), std::string::npos) << "blank lines 7-8 not shown";
  EXPECT_NE(page.find("<span>line 9</span>"), std::string::npos);
  EXPECT_NE(page.find("<pre class=\"code\"><span class=\"ln\">14</span>end\n</pre>"), std::string::npos);
  EXPECT_EQ(page.find("<span class=\"ln\">7</span>"), std::string::npos);
}

TEST(ListBlobText, PlainTextIsANumberedListing) {
  struct Case {
    const char* what;
    std::string text;
    std::string page;
  } cases[] = {
      {"a final newline opens no empty line; blank lines are listed", "a\n\nb<\n",
       "<pre class=\"code\"><span class=\"ln\">1</span>a\n<span class=\"ln\">2</span>\n<span "
       "class=\"ln\">3</span>b&lt;\n</pre>"},
      {"crlf endings", "a\r\nb\r\n", "<pre class=\"code\"><span class=\"ln\">1</span>a\n<span class=\"ln\">2</span>b\n</pre>"},
      {"an empty file lists no lines", "", "<pre class=\"code\"></pre>"},
      {"an unclosed block is plain text with no note", "<<<<<<< o\na\n",
       "<pre class=\"code\"><span class=\"ln\">1</span>&lt;&lt;&lt;&lt;&lt;&lt;&lt; o\n<span class=\"ln\">2</span>a\n</pre>"},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.text), c.page) << c.what;
}

TEST(FormatByteSize, UnitsAndTextsThatAreNotNumbers) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"0", "0 B"},           {"1023", "1023 B"},           {"1024", "1.0 KiB"},
      {"1536", "1.5 KiB"},    {"1048575", "1024.0 KiB"},    {"1048576", "1.0 MiB"},
      {" 12 \n", "12 B"},     {"+7", "7 B"},                {"-", "-"},
      {"", ""},               {"12a", "12a"},               {"18446744073709551616", "18446744073709551616"},
      {"524289", "512.0 KiB"}, {"18446744073709551615", "17592186044416.0 MiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_byte_size(c.in), c.out) << c.in;
}

// Only a carriage return right before the line feed is removed; the one inside "a\rb" stays in its
// line. The count is compared too, because "" and "\n" both join to "" yet hold 0 and 1 lines.
TEST(SplitTextLines, LineFeedsCarriageReturnsAndTheFinalLine) {
  struct Case {
    std::string in, joined;
    size_t count;
  } cases[] = {
      {"", "", 0}, {"\n", "", 1}, {"a", "a", 1}, {"a\r\nb\n", "a,b", 2}, {"a\n\nb", "a,,b", 3}, {"a\rb\n", "a\rb", 1},
  };
  for (const Case& c : cases) {
    const auto lines = split_text_lines(c.in);
    EXPECT_EQ(lines.size(), c.count) << c.in;
    EXPECT_EQ(join(lines), c.joined) << c.in;
  }
}

}  // namespace
}  // namespace orvel
