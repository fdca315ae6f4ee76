// README rendering: the link policy as a table of destinations, and whole
// Markdown documents rendered to the HTML a page shows.
#include "node/readme/readme.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orvel {
namespace {

// One row of the link table. The row puts directory before revision, while ReadmeLinkContext takes
// the revision first. All four fields are plain C strings, so a destination with an embedded NUL
// would be cut short there and cannot be tested from this table.
struct LinkCase {
  const char* directory;
  const char* revision;
  const char* destination;
  const char* expected;
};

// Each row compares the whole returned string. For example, "../img/caf\xC3\xA9.png#top" listed in
// docs/guide drops "guide", leaving docs/img. The two bytes of the accented letter become %C3%A9,
// "#top" is carried over untouched, and the result is put behind /r/o/n/blob/main/. An empty
// expectation means the target was refused, whereas an expectation equal to the input means it was
// left alone.
TEST(RewriteReadmeLink, AppliesThePolicyToEachKindOfDestination) {
  // One literal below is split after \x01 because a hex escape takes in as many hex digits as
  // follow: joined up, the 'a' of "ascript" would become part of the escape and the control
  // character under test would be lost.
  const LinkCase cases[] = {
      // Schemes outside http, https and mailto are emptied, however written.
      {"", "main", "javascript:alert(1)", ""},
      {"", "main", "JavaScript:alert(1)", ""},
      {"", "main", "java\tscript:alert(1)", ""},
      {"", "main", " jav\x01" "ascript:x", ""},
      {"", "main", "java\xC2\x85script:x", ""},  // U+0085, a C1 control
      {"", "main", "data:text/html;base64,PHNjcmlwdD4=", ""},
      {"", "main", "file:///etc/passwd", ""},
      {"", "main", "vbscript:x", ""},
      {"", "main", ":x", ""},
      {"", "main", "\t:x", ""},
      // Absolute addresses with an allowed scheme, rooted paths, fragments
      // and queries stay exactly as written.
      {"", "main", "HTTPS://Example.com/A", "HTTPS://Example.com/A"},
      {"", "main", "http://x.y/a b", "http://x.y/a b"},
      {"", "main", "mailto:a@b.c", "mailto:a@b.c"},
      {"", "main", "/r/o/n", "/r/o/n"},
      {"", "main", "//evil.example/x", "//evil.example/x"},
      {"", "main", "#Top", "#Top"},
      {"", "main", "?q=1", "?q=1"},
      {"", "main", "", ""},
      // Relative paths resolve against the listed directory.
      {"docs/guide", "main", "../img/caf\xC3\xA9.png#top", "/r/o/n/blob/main/docs/img/caf%C3%A9.png#top"},
      {"docs/guide", "main", "./setup.md", "/r/o/n/blob/main/docs/guide/setup.md"},
      {"docs/guide", "main", "../../README.md", "/r/o/n/blob/main/README.md"},
      {"docs/guide", "main", "a//b/./c", "/r/o/n/blob/main/docs/guide/a/b/c"},
      {"", "main", "src/main.cpp", "/r/o/n/blob/main/src/main.cpp"},
      // Leaving the root, or naming nothing, keeps the destination.
      {"", "main", "../x", "../x"},
      {"docs", "main", "../../x", "../../x"},
      {"", "main", ".", "."},
      {"docs", "main", "..", ".."},
      // A colon after '/', '#' or '?' is no scheme.
      {"", "main", "dir/a:b.md", "/r/o/n/blob/main/dir/a%3Ab.md"},
      {"", "main", "notes.md#x:y z", "/r/o/n/blob/main/notes.md#x:y z"},
      {"", "main", "notes.md?a=b:c", "/r/o/n/blob/main/notes.md?a=b:c"},
      // Encoding: the revision keeps its '/'; an escape the README already
      // wrote is kept, and a '%' that starts none is encoded.
      {"", "release/1.0", "a b.md", "/r/o/n/blob/release/1.0/a%20b.md"},
      {"", "v1+x", "a%20b.md", "/r/o/n/blob/v1%2Bx/a%20b.md"},
      {"docs", "main", "caf%c3%A9 x.md", "/r/o/n/blob/main/docs/caf%c3%A9%20x.md"},
      {"", "main", "100%.md", "/r/o/n/blob/main/100%25.md"},
      {"", "main", "a%2.md", "/r/o/n/blob/main/a%252.md"},
      {"", "main", "a%zz%", "/r/o/n/blob/main/a%25zz%25"},
      {"", "main", "%25.md", "/r/o/n/blob/main/%25.md"},
      // An escaped dot is a dot, as the browser would read the kept escape.
      {"docs/guide", "main", "%2e%2E/x.md", "/r/o/n/blob/main/docs/x.md"},
      {"docs", "main", "%2e/.%2e/y.md", "/r/o/n/blob/main/y.md"},
      {"", "main", "%2e%2e/x", "%2e%2e/x"},
      {"", "main", "%2e%2e%2e/x", "/r/o/n/blob/main/%2e%2e%2e/x"},
  };
  for (const LinkCase& c : cases) {
    // The order here is repository, revision, directory. Revision and directory have the same
    // type, so swapping them would still compile and would only show as wrong paths.
    const ReadmeLinkContext context{"o/n", c.revision, c.directory};
    EXPECT_EQ(rewrite_readme_link(c.destination, context), c.expected)
        << "destination " << c.destination << " in '" << c.directory << "'";
  }
}

// One Markdown document and the complete HTML expected for it; the name only labels a failure.
struct RenderCase {
  const char* name;
  const char* markdown;
  const char* expected;
};

// The expected HTML is compared byte for byte, newlines between blocks included, so a change to
// the parser's options or to its output format shows up here even when the page would look the
// same. Rows for links, images and autolinks all pass through the link policy, and a refused
// target leaves an empty href rather than removing the element.
TEST(RenderReadme, DropsRawHtmlTurnsImagesIntoLinksAndRewritesLinks) {
  const RenderCase cases[] = {
      {"an HTML block vanishes whole, its text too",
       "# Title\n\n<div onclick=\"evil()\">\nhidden\n</div>\n\nafter\n",
       "<h1>Title</h1>\n<p>after</p>\n"},
      {"a script block vanishes", "<script>alert(1)</script>\n\ntext\n", "<p>text</p>\n"},
      {"inline HTML vanishes, the Markdown around it stays",
       "a <b onmouseover=\"x()\">bold</b> *word* <!-- note -->\n",
       "<p>a bold <em>word</em> </p>\n"},
      {"a javascript link keeps its text and loses its target", "[click](javascript:alert(1))\n",
       "<p><a href=\"\">click</a></p>\n"},
      {"an autolink with a forbidden scheme", "<javascript:alert(1)>\n",
       "<p><a href=\"\">javascript:alert(1)</a></p>\n"},
      {"a reference link goes through the same policy", "[x][r]\n\n[r]: data:text/html,hi \"T\"\n",
       "<p><a href=\"\" title=\"T\">x</a></p>\n"},
      {"an image becomes a link holding its description",
       "![logo](../img/logo.png \"The logo\")\n",
       "<p><a href=\"/r/o/n/blob/main/img/logo.png\" title=\"The logo\">logo</a></p>\n"},
      {"an image without a description becomes an empty link", "![](x.png)\n",
       "<p><a href=\"/r/o/n/blob/main/docs/x.png\"></a></p>\n"},
      {"an image with a forbidden scheme loads nothing", "![pic](data:image/png;base64,AAAA)\n",
       "<p><a href=\"\">pic</a></p>\n"},
      {"an image inside a link: both are links", "[![badge](b.svg)](https://ci.example/)\n",
       "<p><a href=\"https://ci.example/\"><a href=\"/r/o/n/blob/main/docs/b.svg\">badge</a></a></p>\n"},
      {"a relative link opens the file at the revision", "[setup](setup.md#install)\n",
       "<p><a href=\"/r/o/n/blob/main/docs/setup.md#install\">setup</a></p>\n"},
      {"an e-mail autolink keeps its mailto target", "<a@b.example>\n",
       "<p><a href=\"mailto:a@b.example\">a@b.example</a></p>\n"},
      {"a title cannot break out of its attribute", "[x](https://a.example \"q\\\" onclick=\\\"y\")\n",
       "<p><a href=\"https://a.example\" title=\"q&quot; onclick=&quot;y\">x</a></p>\n"},
      {"bare addresses stay text (no autolink extension)", "see www.example.com\n",
       "<p>see www.example.com</p>\n"},
      {"strikethrough and smart punctuation", "~~old~~ \"new\" -- it's\n",
       "<p><del>old</del> \xE2\x80\x9Cnew\xE2\x80\x9D \xE2\x80\x93 it\xE2\x80\x99s</p>\n"},
      {"task lists", "- [ ] todo\n- [x] done\n",
       "<ul>\n<li><input type=\"checkbox\" disabled=\"\" /> todo</li>\n"
       "<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n</ul>\n"},
      {"tables", "| a | b |\n|---|--:|\n| 1 | 2 |\n",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th align=\"right\">b</th>\n</tr>\n</thead>\n"
       "<tbody>\n<tr>\n<td>1</td>\n<td align=\"right\">2</td>\n</tr>\n</tbody>\n</table>\n"},
      {"invalid UTF-8 is replaced", "caf\xC3 x\n", "<p>caf\xEF\xBF\xBD x</p>\n"},
  };
  // A directory other than the root lets the rows tell resolved paths from merely prefixed ones:
  // "x.png" has to become docs/x.png, and "../img/logo.png" has to climb out to img/logo.png.
  const ReadmeLinkContext context{"o/n", "main", "docs"};
  for (const RenderCase& c : cases) {
    EXPECT_EQ(render_readme(c.markdown, context), c.expected) << c.name;
  }
}

// The reference and the definition must agree on the anchor fn-1, or the link leads nowhere. The
// first search stops before the end of the tag, so further attributes after href do not matter.
// The <b> inside the definition checks that raw HTML is dropped from footnote text too.
TEST(RenderReadme, FootnotesRenderWithTheirOwnAnchors) {
  const std::string html = render_readme("claim[^1]\n\n[^1]: source <b>x</b>\n", {"o/n", "main", ""});
  EXPECT_NE(html.find("<sup class=\"footnote-ref\"><a href=\"#fn-1\""), std::string::npos) << html;
  EXPECT_NE(html.find("<li id=\"fn-1\">"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
}

// Markdown whose table extension pads every row to its header's width: a
// header of `columns` cells, its delimiter row, then `rows` one-cell rows.
std::string table_bomb(int columns, int rows) {
  // For 5,000 columns and 10,000 rows the header and the delimiter row take 10,002 bytes each and
  // the body 20,000, 40,004 bytes in all.
  std::string md;
  for (int i = 0; i < columns; ++i) md += "|a";
  md += "|\n";
  for (int i = 0; i < columns; ++i) md += "|-";
  md += "|\n";
  // A line without any pipe still continues the table, since only a blank line or another block
  // ends it. Two bytes therefore cost a full row of `columns` cells.
  for (int i = 0; i < rows; ++i) md += "x\n";
  return md;
}

std::string repeated(const std::string& unit, size_t n) {
  std::string out;
  // The final size is known up front, so the string is allocated once even for hundreds of
  // thousands of units. With n of zero the result is empty.
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Only the part common to every reason; the tests append the reason and the closing sentence, so
// that the match covers the whole note up to the opening of the code block.
const std::string kPlainNote = "<p class=\"note\">This README is shown as plain text: ";

// Expected costs are listed as table cells, widest row, reference bytes, nesting, delimiters. A
// line's written cells are its pipes plus one, outer pipes included. In the first table three rows
// of three columns give 9, and the lines add 5, 5 and 3, so 22 with a widest row of 5; the
// delimiter row itself adds nothing. Nesting is the deepest single line, not a sum. Among
// delimiters, "[x]" counts one for its pair and each '*', '_' and '~' counts one, even the
// underscore within snake_case, which makes 10.
TEST(ScanReadmeSource, CountsWhatTheParserWouldBuild) {
  struct Case {
    const char* name;
    std::string markdown;
    ReadmeSourceCost cost;
  } cases[] = {
      // Each row counts the delimiter's columns and the cells it writes.
      {"a table of three columns", "| a | b | c |\n|---|:-:|--:|\n| 1 | 2 | 3 |\n| 4 |\n",
       {3 * 3 + 5 + 5 + 3, 5, 0, 0, 0}},
      {"a blank line ends the table", "a | b\n--- | ---\n1 | 2\n\nafter\nmore\n", {2 * 2 + 2 + 2, 2, 0, 0, 0}},
      {"a table in a blockquote, ended by a bare '>'", "> a | b\n> -|-\n> 1\n>\n> text\n",
       {2 * 2 + 1 + 2, 2, 0, 1, 0}},
      {"a rule or a setext underline without a pipe is no table", "Title\n---\ntext\n\n***\n", {0, 0, 0, 0, 3}},
      {"a line with anything else is no delimiter row", "a | b\n-- x --|--\n", {0, 0, 0, 0, 0}},
      // Every ']' counts as a use of the longest definition, whose title may
      // run to the next definition or blank line.
      {"references", "[a] [b]\n\n[a]: /x\n[b]: /yyyy 'multi\nline'\n", {0, 0, 4 * 19, 0, 4}},
      {"nesting", "> - > 1. * x\n- not - nested\n", {0, 0, 0, 5, 1}},
      {"delimiters", "[x] *a* _b_ ~~c~~ snake_case\n", {0, 0, 0, 0, 10}},
      // Lines end where the parser ends them, and a delimiter row may hold
      // what the table extension reads as spaces.
      {"a delimiter row ending in a vertical tab", "a|b\n-|-|\v\n1\n", {2 * 2 + 1 + 2, 2, 0, 0, 0}},
      {"a delimiter row holding form feeds", "a|b\n|-\f|-\f|\n1\n", {2 * 2 + 1 + 2, 2, 0, 0, 0}},
      {"lines ending in a lone CR", "a|b\r-|-\r1\r", {2 * 2 + 1 + 2, 2, 0, 0, 0}},
      {"a CRLF ends one line, and a blank one the table", "a|b\r\n-|-\r\n\r\n1\r\n", {2 * 1 + 2, 2, 0, 0, 0}},
      {"a line of vertical tabs is no blank line", "a|b\n-|-\n\v\n1\n", {2 * 3 + 2 + 2, 2, 0, 0, 0}},
      {"quotes after a lone CR", "x\r>>> a\n", {0, 0, 0, 3, 0}},
  };
  for (const Case& c : cases) {
    // The fields are compared one at a time so that a failure shows which count is off.
    const ReadmeSourceCost cost = scan_readme_source(c.markdown);
    EXPECT_EQ(cost.table_cells, c.cost.table_cells) << c.name;
    EXPECT_EQ(cost.widest_row, c.cost.widest_row) << c.name;
    EXPECT_EQ(cost.reference_bytes, c.cost.reference_bytes) << c.name;
    EXPECT_EQ(cost.nesting, c.cost.nesting) << c.name;
    EXPECT_EQ(cost.delimiters, c.cost.delimiters) << c.name;
  }
}

// Each document must fail for the stated reason, so where several limits are passed the order of
// the checks matters. The first has about 50 million cells and also rows of 5,002 written cells,
// yet the cell total is what gets reported. The 20,000-cell rows stay below 100,000 in total and
// so reach the row limit. The destination case comes to 12,500 times 20 KB, some 250 MB against 32
// MiB. The footnote case has 40,001 opening brackets, under the 50,000 allowed, so only the size
// of its HTML can stop it.
TEST(RenderReadme, WhatWouldCostTooMuchIsPlainTextWithItsReason) {
  struct Case {
    const char* name;
    std::string markdown;
    std::string reason;
  } cases[] = {
      {"one 5,000-column header over 10,000 one-cell rows", table_bomb(5000, 10000),
       "its tables would make more than the 100000 cells a page shows"},
      {"a header of 20,000 cells over a one-column delimiter row", repeated("|a", 20000) + "|\n|-|\n",
       "a table row would hold more than the 128 cells a page shows"},
      {"a body row of 20,000 cells", "a|b\n-|-\n" + repeated("|a", 20000) + "|\n",
       "a table row would hold more than the 128 cells a page shows"},
      {"a 20 KB destination used 12,500 times",
       "[a]: https://example.invalid/" + std::string(20'000, 'x') + "\n\n" + repeated("[a] ", 12'500),
       "its link references would expand past the 32 MiB a page reads"},
      {"100,000 nested quotes", std::string(100'000, '>') + " deep\n",
       "its quotes and lists nest deeper than the 100 levels a page shows"},
      {"50,000 nested lists", repeated("- ", 50'000) + "a\n",
       "its quotes and lists nest deeper than the 100 levels a page shows"},
      {"40,000 footnote references", repeated("[^a]", 40'000) + "\n\n[^a]: x\n",
       "rendered, it would pass the 8 MiB of HTML a page shows"},
      {"250,000 unclosed image brackets", repeated("![", 250'000),
       "it holds more than the 50000 brackets and emphasis marks a page parses"},
      {"mixed emphasis marks", repeated("*a_", 160'000),
       "it holds more than the 50000 brackets and emphasis marks a page parses"},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // The script goes at the very end, so finding it escaped shows both that the text is escaped
    // and that it is shown through to its last line.
    const std::string html = render_readme(c.markdown + "<script>x</script>\n", {"o/n", "main", ""});
    // Bounds a hang only: rendered, these would take minutes and gigabytes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << c.name;
    // Searching backwards from position 0 can only match at the start, so this is a test for a
    // prefix: it gives 0 on a match and npos otherwise.
    EXPECT_EQ(html.rfind(kPlainNote + c.reason + ". Clone the repository to read it formatted.</p><pre class=\"code\">",
                         0),
              0u)
        << c.name << ": " << html.substr(0, 300);
    EXPECT_NE(html.find("&lt;script&gt;x&lt;/script&gt;\n</pre>"), std::string::npos) << c.name;
    EXPECT_EQ(html.find("<script>"), std::string::npos) << c.name;
  }
}

TEST(RenderReadme, ATableBombIsShownAsPlainTextAtOnce) {
  // 40 KB that the table extension would turn into 50 million cells.
  const std::string md = table_bomb(5000, 10000) + "<script>x</script>\n";
  const auto started = std::chrono::steady_clock::now();
  const std::string html = render_readme(md, {"o/n", "main", ""});
  // Bounds a hang only: 50 million cells would take minutes and gigabytes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // The first header cells follow the opening tag directly, so the source is shown from its first
  // byte with its pipes intact.
  EXPECT_EQ(html.rfind(kPlainNote + "its tables would make more than the 100000 cells a page shows. Clone the "
                                    "repository to read it formatted.</p><pre class=\"code\">|a|a|",
                       0),
            0u)
      << html.substr(0, 300);
  EXPECT_EQ(html.find("<table"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;x&lt;/script&gt;\n</pre>"), std::string::npos);
  // The source is 40,023 bytes and escaping adds only 3 bytes for each of its four angle brackets.
  // The rest of the 1,000 bytes is room for the note and the tags around the text.
  EXPECT_LT(html.size(), md.size() + 1000);
}

// The counterpart of the limit tests: these documents come near a limit or are simply large, and
// must still be rendered. Lowering a limit or counting more strictly can break this test first.
TEST(RenderReadme, BigButOrdinaryReadmesAreStillRendered) {
  // A wide, long real table: 12 columns, 1,000 rows.
  std::string table = "## Support matrix\n\n|";
  for (int c = 0; c < 12; ++c) table += " col" + std::to_string(c) + " |";
  table += "\n|";
  for (int c = 0; c < 12; ++c) table += " --- |";
  table += "\n";
  // Each of the 1,001 counted rows has 12 columns and 13 pipes, so it costs 12 plus 14 cells. The
  // total is 26,026, about a quarter of what a page may show.
  for (int r = 0; r < 1000; ++r) {
    table += "|";
    for (int c = 0; c < 12; ++c) table += " v" + std::to_string(r * c) + " |";
    table += "\n";
  }
  // Near the size limit: 400 KB of sections, lists, code and links.
  std::string prose;
  // The loop stops on size, not on a count, and may overshoot by one section. A section is about
  // 129 bytes with three counted marks, so some 3,100 sections hold roughly 9,300 marks, well
  // under 50,000.
  for (int i = 0; prose.size() < 400'000; ++i) {
    prose += "## Section " + std::to_string(i) + "\n\nSome *text* with a [link](docs/page" + std::to_string(i) +
             ".md) and `code` & more.\n\n- one\n- two\n  - nested\n\n```sh\nmake install\n```\n\n";
  }
  // A table as wide as a row may be: 126 columns between outer pipes.
  const std::string wide = repeated("|c", 126) + "|\n" + repeated("|-", 126) + "|\n" +
                           repeated(repeated("|v", 126) + "|\n", 20);
  // A README of badges and links by reference: 2,000 uses of 40 definitions.
  std::string badges = "# Links\n\n";
  // Every use has two closing brackets, and each one is charged with the longest definition. About
  // 4,040 brackets at some 113 bytes make under half a megabyte, far from the 32 MiB limit.
  for (int i = 0; i < 2000; ++i) badges += "[link " + std::to_string(i) + "][ref" + std::to_string(i % 40) + "] ";
  badges += "\n\n";
  for (int i = 0; i < 40; ++i) {
    badges += "[ref" + std::to_string(i) + "]: https://example.invalid/" + std::string(80, 'p') + " \"title\"\n";
  }
  badges += "\n## End\n";
  // The wide table has 127 pipes to a line, which counts as 128 cells, exactly the most a row may
  // hold; one more column would turn it into plain text. The newline between table and prose makes
  // the blank line that ends the table.
  for (const std::string& md : {table, prose, table + "\n" + prose, "# Wide\n\n## Table\n\n" + wide, badges}) {
    const std::string html = render_readme(md, {"o/n", "main", ""});
    EXPECT_EQ(html.find("shown as plain text"), std::string::npos) << html.substr(0, 300);
    // Every document above carries a second-level heading for this check. As plain text it would
    // still read "##", so the tag shows that the Markdown was really parsed.
    EXPECT_NE(html.find("<h2>"), std::string::npos);
  }
  // Cells hold row times column, so v11 comes from row 1, column 11 and from row 11, column 1.
  // Finding it as a cell shows that body rows were rendered, not just the heading.
  EXPECT_NE(render_readme(table, {"o/n", "main", ""}).find("<td>v11</td>"), std::string::npos);
}

}  // namespace
}  // namespace orvel
