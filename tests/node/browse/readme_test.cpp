// README rendering: the link policy as a table of destinations, and whole
// Markdown documents rendered to the HTML a page shows.
#include "node/readme/readme.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

struct LinkCase {
  const char* directory;
  const char* revision;
  const char* destination;
  const char* expected;
};

TEST(RewriteReadmeLink, AppliesThePolicyToEachKindOfDestination) {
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
      // Encoding: the revision keeps its '/', a '%' is encoded again.
      {"", "release/1.0", "a b.md", "/r/o/n/blob/release/1.0/a%20b.md"},
      {"", "v1+x", "a%20b.md", "/r/o/n/blob/v1%2Bx/a%2520b.md"},
  };
  for (const LinkCase& c : cases) {
    const ReadmeLinkContext context{"o/n", c.revision, c.directory};
    EXPECT_EQ(rewrite_readme_link(c.destination, context), c.expected)
        << "destination " << c.destination << " in '" << c.directory << "'";
  }
}

struct RenderCase {
  const char* name;
  const char* markdown;
  const char* expected;
};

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
  const ReadmeLinkContext context{"o/n", "main", "docs"};
  for (const RenderCase& c : cases) {
    EXPECT_EQ(render_readme(c.markdown, context), c.expected) << c.name;
  }
}

TEST(RenderReadme, FootnotesRenderWithTheirOwnAnchors) {
  const std::string html = render_readme("claim[^1]\n\n[^1]: source <b>x</b>\n", {"o/n", "main", ""});
  EXPECT_NE(html.find("<sup class=\"footnote-ref\"><a href=\"#fn-1\""), std::string::npos) << html;
  EXPECT_NE(html.find("<li id=\"fn-1\">"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
}

}  // namespace
}  // namespace orvel
