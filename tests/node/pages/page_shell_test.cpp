// The shared page pieces: escaping and encoding, the site bar's cases, the
// theme attribute, and the style sheet's own rules (the component half uses
// only tokens, and every token it uses is defined).
#include "node/pages/page_shell.h"

#include "node/browse/browse_route.h"
#include "node/http/request_paths.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace orvel {
namespace {

TEST(EscapeHtml, ReplacesTheFiveCharactersAndKeepsTheRest) {
  // The fields are std::string so that the last case can hold a zero byte: its length of 8 is
  // given explicitly, as the literal alone would end after "nul".
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"<a href='x'>go</a> &", "&lt;a href=&#39;x&#39;&gt;go&lt;/a&gt; &amp;"},
      {"\"quoted\"", "&quot;quoted&quot;"},
      {"&amp; already", "&amp;amp; already"},  // escaping twice is visible, never undone
      {"plain text, café ünïcødé 日本", "plain text, café ünïcødé 日本"},
      {"", ""},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_html(c.in), c.out) << c.in;
}

// The encoding works on bytes, not characters: é is two bytes in UTF-8 and becomes %C3%A9. A
// percent sign is encoded as well, so "%41" turns into "%2541" and decodes back to the text it
// was, not to "A". Question marks and hashes are encoded so that a name cannot start a query or a
// fragment.
TEST(PercentEncodePath, KeepsPathCharactersAndEncodesEveryOtherByte) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"/r/a b/é", "/r/a%20b/%C3%A9"},
      {"~user/x-y_z.git", "~user/x-y_z.git"},
      {"a?b#c", "a%3Fb%23c"},
      {"\"<'&>", "%22%3C%27%26%3E"},
      {"%41", "%2541"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode_path(c.in), c.out) << c.in;
}

// A profile's address is never one the git routes take, and the profile
// route reads the channel back from it.
TEST(ProfileAddress, NeverAGitRequestAndDecodesToTheChannel) {
  // The dot of ".git" is written as %2E only where the rest of the address would name a file that
  // git asks for. That is enough to keep the git routes from matching, and it decodes to the same
  // channel.
  struct Case {
    const char* channel;
    const char* address;
  } cases[] = {
      {"ops/agent", "/p/ops/agent"},
      {"a b", "/p/a%20b"},
      {"ops.git/x", "/p/ops.git/x"},  // no file git asks for: left as it is
      {"ops.git/HEAD", "/p/ops%2Egit/HEAD"},
      {"x.git/info/refs", "/p/x%2Egit/info/refs"},
      {"ops/x.git/git-upload-pack", "/p/ops/x%2Egit/git-upload-pack"},
      {"x.git/y.git/git-upload-pack", "/p/x.git/y.git/git-upload-pack"},  // git's path would end at x.git/
  };
  for (const Case& c : cases) {
    const std::string address = profile_address(c.channel);
    EXPECT_EQ(address, c.address) << c.channel;
    // The check runs on the encoded address, the form in which a request would carry it.
    EXPECT_FALSE(http::is_git_service_path(address)) << c.channel;
    // Dropping three characters removes "/p/" and leaves the encoded channel. The view points into
    // the named string above, which lives until the end of the loop body.
    EXPECT_EQ(decode_channel_path(std::string_view(address).substr(3)), c.channel) << c.channel;
  }
}

// The literal in the last check is in two pieces because a hex escape takes in every hex digit
// that follows, and "b" is one.
TEST(TakeChars, CountsCodePointsNotBytes) {
  EXPECT_EQ(take_chars("éàü", 2), "éà");
  // Two characters of two bytes each. A cut by bytes would have stopped after the first é.
  EXPECT_EQ(take_chars("éàü", 2).size(), 4u);
  // A limit beyond the end gives the whole text, without padding or an error.
  EXPECT_EQ(take_chars("éàü", 10), "éàü");
  EXPECT_EQ(take_chars("abc", 0), "");
  EXPECT_EQ(take_chars("日本語", 1), "日");
  // A stray continuation byte stays with what precedes it; no cut inside it.
  EXPECT_EQ(take_chars(std::string("a\x80" "b"), 1), std::string("a\x80"));
}

TEST(AppendThemeAttr, WritesTheEscapedThemeOnlyWhenGiven) {
  std::string page;
  // Without a theme no attribute is written, which leaves the choice to the sheet's media query
  // for the system setting.
  append_theme_attr(page, std::nullopt);
  EXPECT_EQ(page, "");
  // The attribute begins with its own space, so a caller can append it directly after the tag's
  // other attributes.
  append_theme_attr(page, "dark");
  EXPECT_EQ(page, " data-theme=\"dark\"");
  page.clear();
  append_theme_attr(page, "x\"><script>");
  EXPECT_EQ(page, " data-theme=\"x&quot;&gt;&lt;script&gt;\"");
}

// The bar is appended to whatever the string holds, so each call starts from an empty one and
// returns the bar alone.
std::string chrome_of(const PageChrome& c) {
  std::string page;
  render_chrome(page, c);
  return page;
}

// What a caller gets without setting anything: no scope but all repositories, no sign-in or
// reviews link, "auto" as the theme and "/" as the address to return to.
TEST(RenderChrome, DefaultBarInFull) {
  PageChrome c;
  EXPECT_EQ(chrome_of(c),
            "<div class=\"chrome\"><div class=\"chrome-in\"><a class=\"brand\" href=\"/r/\">orvel</a>"
            "<form class=\"omni\" method=\"get\" action=\"/r/\" role=\"search\"><span class=\"scope\">all "
            "repositories</span><input type=\"search\" name=\"q\" autocomplete=\"off\" aria-label=\"Search all "
            "repositories\" placeholder=\"Search repositories\" value=\"\"></form>"
            "<nav class=\"chrome-nav\"><a href=\"/status\">node</a>"
            "<span class=\"themes\" role=\"group\" aria-label=\"Colour theme\">"
            "<b class=\"theme here\" aria-current=\"true\">auto</b>"
            "<a class=\"theme\" href=\"/theme?set=dark&amp;to=/\">dark</a>"
            "<a class=\"theme\" href=\"/theme?set=light&amp;to=/\">light</a></span></nav></div></div>");
}

TEST(RenderChrome, ThemeSwitchMarksTheCurrentChoiceAndReturnsHere) {
  // The current theme is bold text without a link, so its own "set=" must be absent while the
  // other two are offered. An empty return address becomes "/". In the last case the question
  // mark, ampersand and quotes of the address are percent-encoded; a bare ampersand would end the
  // "to" parameter early and lose the rest of the address.
  struct Case {
    std::optional<std::string_view> theme;
    std::string_view here;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {std::nullopt, "",
       {"<b class=\"theme here\" aria-current=\"true\">auto</b>", "href=\"/theme?set=dark&amp;to=/\">dark</a>",
        "href=\"/theme?set=light&amp;to=/\">light</a>"},
       {"set=auto"}},
      {"dark", "/r/a b/tree",
       {"<b class=\"theme here\" aria-current=\"true\">dark</b>",
        "href=\"/theme?set=auto&amp;to=/r/a%20b/tree\">auto</a>",
        "href=\"/theme?set=light&amp;to=/r/a%20b/tree\">light</a>"},
       {"set=dark"}},
      {"light", "/x?y=1&z=\"2\"",
       {"<b class=\"theme here\" aria-current=\"true\">light</b>", "to=/x%3Fy%3D1%26z%3D%222%22\">dark</a>"},
       {"set=light", "z=\""}},
  };
  for (const Case& c : cases) {
    PageChrome chrome;
    chrome.theme = c.theme;
    chrome.here = c.here;
    const std::string bar = chrome_of(chrome);
    for (const std::string& s : c.present) EXPECT_NE(bar.find(s), std::string::npos) << c.here << " lacks " << s;
    for (const std::string& s : c.absent) EXPECT_EQ(bar.find(s), std::string::npos) << c.here << " has " << s;
  }
}

TEST(RenderChrome, NavLinksFollowSessionAndFlags) {
  const std::string signin = "<a class=\"go\" href=\"/signin\">sign in</a>";
  const std::string reviews = "<a href=\"/reviews\">reviews</a>";
  const std::string node = "<a href=\"/status\">node</a>";
  const std::string account = "<a href=\"/account\">account</a>";
  const std::string people = "<a href=\"/people\">people</a>";
  const std::string signout =
      "<form class=\"signout\" method=\"post\" action=\"/api/signout\"><button type=\"submit\">sign out</button>"
      "</form>";
  // The rows fix which flag counts in which session. The account link needs session 1: the flag is
  // set in rows with sessions 0 and 2 too and shows nothing there. The people link follows the
  // operator flag in sessions 1 and 2. Sign out appears only with session 1, and the node link in
  // each row.
  struct Case {
    int session;
    bool account_page;
    bool op;
    std::vector<std::string> shown;
  } cases[] = {
      {0, true, false, {signin, node}},
      {1, false, false, {reviews, node, signout}},
      {1, true, true, {reviews, node, account, people, signout}},
      {2, true, false, {node}},
      {2, true, true, {node, people}},
  };
  for (const Case& c : cases) {
    PageChrome chrome;
    chrome.session = c.session;
    chrome.account_page = c.account_page;
    chrome.operator_view = c.op;
    const std::string bar = chrome_of(chrome);
    // Cuts the bar from the start of the nav to the theme switch. No docs address is set here, so
    // nothing but these links can stand in between.
    std::string nav = bar.substr(bar.find("<nav"), bar.find("<span class=\"themes\"") - bar.find("<nav"));
    std::string expected = "<nav class=\"chrome-nav\">";
    // The order of the list is the order on the page. Comparing the whole run instead of searching
    // for single links also catches a link that should not be there.
    for (const std::string& s : c.shown) expected += s;
    EXPECT_EQ(nav, expected) << "session " << c.session;
  }
}

// One chrome object is changed step by step, so the revision and query set at the start still
// apply in the later parts.
TEST(RenderChrome, RepositoryAndSiteMode) {
  PageChrome c;
  c.repo = "ann/tools";
  // The revision becomes part of the search form's path: its slash stays and its space turns into
  // %20.
  c.rev = "feature/a b";
  c.query = "\"q\"<x>";
  std::string bar = chrome_of(c);
  EXPECT_NE(bar.find("<a class=\"brand\" href=\"/r/\">orvel</a>"), std::string::npos);
  EXPECT_NE(bar.find("<a href=\"/r/\">repositories</a>"), std::string::npos);
  EXPECT_NE(bar.find("action=\"/r/ann/tools/search/feature/a%20b\""), std::string::npos);
  EXPECT_NE(bar.find("<span class=\"scope\">ann/tools</span>"), std::string::npos);
  EXPECT_NE(bar.find("aria-label=\"Search ann/tools\" placeholder=\"Search files, code and commits\""),
            std::string::npos);
  // The query is put back into the field in escaped form, and a hidden field follows it that is
  // not in the default bar.
  EXPECT_NE(bar.find("value=\"&quot;q&quot;&lt;x&gt;\"><input type=\"hidden\" name=\"in\" value=\"files\"></form>"),
            std::string::npos);

  // In site mode the brand shows the repository's name and leads to "/", and the link to the list
  // of repositories goes away.
  c.site_mode = true;
  bar = chrome_of(c);
  EXPECT_NE(bar.find("<a class=\"brand\" href=\"/\">ann/tools</a>"), std::string::npos);
  EXPECT_EQ(bar.find("repositories</a>"), std::string::npos);

  c.repo = "<b>&";  // a hostile name is escaped in the brand, the action and the scope
  bar = chrome_of(c);
  EXPECT_EQ(bar.find("<b>&"), std::string::npos);
  EXPECT_NE(bar.find("href=\"/\">&lt;b&gt;&amp;</a>"), std::string::npos);
}

TEST(RenderChrome, DocsLinkIsEscaped) {
  PageChrome c;
  c.docs_url = "https://docs.example/\"onmouseover=\"x";
  const std::string bar = chrome_of(c);
  // The searched text runs on into the theme switch, which fixes the link's place as the last one
  // before it.
  EXPECT_NE(bar.find("<a class=\"docs\" rel=\"external\" href=\"https://docs.example/&quot;onmouseover=&quot;x\">docs"
                     "</a><span class=\"themes\""),
            std::string::npos);
}

TEST(BeginPage, HeadThenSkipLinkThenBar) {
  PageChrome c;
  c.theme = "light";
  const std::string page = begin_page("orvel: a <b> & c", c);
  const std::string head =
      "<!doctype html><html lang=\"en\" data-theme=\"light\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><title>orvel: a &lt;b&gt; &amp; c</title>";
  // Fatal, because substr below throws if the page is shorter than the expected head. Comparing
  // the head first also reports a mismatch there without printing the whole sheet.
  ASSERT_EQ(page.substr(0, head.size()), head);
  // The page stops right after the bar with the body still open, so the caller has to append the
  // content and the closing tags.
  const std::string rest = std::string(kStyleSheet) + "</head><body><a class=\"skip\" href=\"#main\">Skip to content</a>" +
                           chrome_of(c);
  EXPECT_EQ(page.substr(head.size()), rest);
}

// The style sheet: the two halves around the marker.
struct Halves {
  std::string tokens;
  std::string components;
};

// The marker goes into neither half. The first half still begins with the opening style tag and
// the second still ends with the closing one. The check is not fatal since the fatal macros return
// without a value and cannot be used in a function that returns one.
Halves split_sheet() {
  const std::string sheet(kStyleSheet);
  const size_t at = sheet.find(kStyleSheetMarker);
  EXPECT_NE(at, std::string::npos);
  return {sheet.substr(0, at), sheet.substr(at + kStyleSheetMarker.size())};
}

TEST(StyleSheet, IsOneStyleElementWithOneMarker) {
  EXPECT_TRUE(kStyleSheet.starts_with("<style>"));
  EXPECT_TRUE(kStyleSheet.ends_with("</style>"));
  const std::string sheet(kStyleSheet);
  // The closing tag has 8 characters, so its first occurrence must be exactly that far from the
  // end. An earlier one would end the element there and show the rest of the sheet as text.
  EXPECT_EQ(sheet.find("</style>"), sheet.size() - 8);  // no early close
  // Equal first and last positions mean there is no second marker. Both would also be equal with
  // no marker at all; split_sheet is what checks that there is one.
  EXPECT_EQ(sheet.find(kStyleSheetMarker), sheet.rfind(kStyleSheetMarker));
  EXPECT_EQ(sheet.find("@import"), std::string::npos);
  EXPECT_EQ(sheet.find("url("), std::string::npos);  // no font files or images from elsewhere
}

TEST(StyleSheet, ComponentHalfUsesOnlyDefinedTokens) {
  const Halves h = split_sheet();
  std::set<std::string> defined;
  // A definition is a name with two leading dashes followed by a colon. A use inside var() is
  // followed by a bracket, so it does not count as a definition.
  const std::regex def(R"((--[a-z0-9-]+)\s*:)");
  for (auto it = std::sregex_iterator(h.tokens.begin(), h.tokens.end(), def); it != std::sregex_iterator(); ++it) {
    defined.insert((*it)[1]);
  }
  // Uses are looked up in the whole sheet, so a token defined through another token is checked
  // too.
  const std::string sheet(kStyleSheet);
  const std::regex use(R"(var\((--[a-z0-9-]+)\))");
  // The iterators refer to the string and the regex without copying them, so both are named
  // variables that outlive the loop. A default-constructed iterator marks the end.
  for (auto it = std::sregex_iterator(sheet.begin(), sheet.end(), use); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(defined.count((*it)[1])) << "undefined token " << (*it)[1];
  }
  // Nothing below the marker defines a token.
  EXPECT_FALSE(std::regex_search(h.components, def));
  // The component half has no media query or breakpoint.
  EXPECT_EQ(h.components.find("@media"), std::string::npos);
}

TEST(StyleSheet, ComponentHalfAuthorsNoRawValue) {
  const Halves h = split_sheet();
  // Colours and lengths with a unit are tokens' business; bare numbers used as
  // multipliers or flex factors, fr tracks and percentages are not raw values.
  const std::regex raw(R"((#[0-9a-fA-F]{3,8}\b)|(rgba?\()|(hsla?\()|([0-9.]+(px|rem|em|ms|s|vh|vw|ch|pt)\b))");
  std::smatch m;
  std::string rest = h.components;
  while (std::regex_search(rest, m, raw)) {
    // Shows up to 40 characters before the match and enough after it to make 80. A match at
    // position 100 starts the excerpt at 60; one at 25 would give -15, which is raised to 0. The
    // failure is not fatal, so one run lists every raw value found.
    ADD_FAILURE() << "raw value " << m.str() << " near: " << rest.substr(std::max<long>(0, m.position() - 40), 80);
    // The search goes on behind the match, so the text gets shorter each time and the loop ends.
    // The match results point into the old text and are not used again until the next search fills
    // them.
    rest = m.suffix();
  }
}

TEST(StyleSheet, ThemeSelectorsAndPaletteAnchors) {
  const std::string sheet(kStyleSheet);
  // The texts must match the sheet's exact spelling, without spaces. The first selector makes
  // light the default, and the :not() in the second keeps a reader who chose light from getting
  // the dark palette of the system setting.
  const char* required[] = {
      ":root,:root[data-theme=\"light\"]{color-scheme:light;--ground:#faf9f7;",
      "@media (prefers-color-scheme:dark){:root:not([data-theme=\"light\"]){color-scheme:dark;--ground:#141311;",
      ":root[data-theme=\"dark\"]{color-scheme:dark;--ground:#141311;",
      "@media (prefers-reduced-motion:reduce){:root{--dur-1:0ms;--dur-2:0ms;--dur-3:0ms;--dur-4:0ms}",
      "::selection{background:var(--selection)}",
      "--fw-bold:600;",
      "--measure:36rem;",
  };
  for (const char* s : required) EXPECT_NE(sheet.find(s), std::string::npos) << s;
  // Both dark blocks hold the same palette, so the attribute and the system
  // setting give the same page.
  const std::string media_sel = ":root:not([data-theme=\"light\"]){";
  const std::string attr_sel = ":root[data-theme=\"dark\"]{";
  const size_t media = sheet.find(media_sel) + media_sel.size();
  const size_t attr = sheet.find(attr_sel) + attr_sel.size();
  // Takes the declarations between the braces. The first closing brace ends the block, as these
  // blocks have no nested ones.
  const std::string a = sheet.substr(media, sheet.find('}', media) - media);
  const std::string b = sheet.substr(attr, sheet.find('}', attr) - attr);
  // Comparing the blocks alone would also pass if both were empty; finding this token shows that
  // real declarations were cut out.
  EXPECT_NE(a.find("--syn-gutter:#938c81"), std::string::npos);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace orvel
