// Notice pages: the whole page for a router notice, escaping of texts that
// come from the request, the optional fact table, and the headers that
// send_html_page writes.
#include "node/pages/notice_page.h"

#include <gtest/gtest.h>

#include "node/pages/golden_pages.h"

namespace orvel {
namespace {

// The wording here has to agree with kNoSuchPage byte for byte, so a change to either text needs
// the same change in the other. The hostile test also starts from this notice and overwrites the
// other fields.
Notice no_such_page(std::string found) {
  // The fields are filled by position: code, what happened, what to do, expected, found. The first
  // four are plain text, and swapping two of them would still compile.
  return Notice{"no_such_page", "This node answers on a small, fixed set of addresses, and that is not one of them.",
                "Start from one of the two links above and follow links from there: every page this node serves is "
                "reachable from them. A clone URL is different — it ends in .git.",
                std::string("/r/ for repositories, /status for node state, /api/… for the JSON surface"),
                std::move(found)};
}

// Each entry is an address followed by its label. The golden shows them as pills after the status
// and the code, in this order.
const std::vector<NoticeLink> kRouterLinks = {{"/r/", "repositories"}, {"/status", "node state"}};

// The empty chrome gives a page with no theme attribute, "auto" marked as current and theme links
// that return to "/". The address in the found row does not feed those links.
TEST(NoticePage, RouterNoticeMatchesGolden) {
  const std::string page =
      render_notice_page("Nothing is served at that address", 404, no_such_page("/nowhere"), kRouterLinks, {});
  EXPECT_EQ(page, golden::with_style(golden::kNoSuchPage));
}

TEST(NoticePage, HostileTextsAreEscapedEverywhere) {
  // All five characters that need escaping occur here. The text that already looks like an entity
  // must have its ampersand escaped again, so a renderer that skips such text fails.
  const std::string hostile = "/r/<script>alert(\"x\")</script>'&amp;";
  Notice n = no_such_page(hostile);
  n.code = "a<b";
  n.what_happened = "<img src=x onerror=alert(1)>";
  // This text would close the callout's paragraph first and then open a script, if it were written
  // out as it is.
  n.what_to_do = "</p><script>bad()</script>";
  n.expected = "\"quoted\" & 'single'";
  RequestChrome chrome;
  chrome.theme = "dark\"><script>";
  chrome.docs_url = "javascript:\"<x>";
  // The quote in the link's address would end the href attribute and start an onclick one; the
  // label carries an element of its own.
  const std::string page = render_notice_page("Title <b> & more", 404, n,
                                              {{"/x\" onclick=\"y", "<i>label</i>"}}, chrome);
  // No markup from the inputs survives: every <script> in the page would be ours, and there are none.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  // The closing bracket is part of the search because the bar has an input element, which a search
  // for the first two characters alone would hit.
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  // The searches above would also pass if the renderer dropped the texts. This list shows that
  // each one arrived at its place in escaped form, the title in both the head and the heading.
  const char* escaped[] = {
      "<title>orvel: Title &lt;b&gt; &amp; more</title>",
      "<h1>Title &lt;b&gt; &amp; more</h1>",
      "<span class=\"pill\">a&lt;b</span>",
      "<span class=\"pill\"><a href=\"/x&quot; onclick=&quot;y\">&lt;i&gt;label&lt;/i&gt;</a></span>",
      "<p class=\"lede\">&lt;img src=x onerror=alert(1)&gt;</p>",
      "<td class=\"mono\">/r/&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&#39;&amp;amp;</td>",
      "<td class=\"mono\">&quot;quoted&quot; &amp; &#39;single&#39;</td>",
      "<p>&lt;/p&gt;&lt;script&gt;bad()&lt;/script&gt;</p>",
      "data-theme=\"dark&quot;&gt;&lt;script&gt;\"",
      "href=\"javascript:&quot;&lt;x&gt;\">docs</a>",
  };
  for (const char* s : escaped) EXPECT_NE(page.find(s), std::string::npos) << s;
}

// With neither fact there is no table at all, not an empty one. The case with both rows is covered
// by the golden page.
TEST(NoticePage, FactTableHoldsOnlyTheGivenRows) {
  struct Case {
    std::optional<std::string> expected;
    std::optional<std::string> found;
    std::string between;  // what stands between the lede and the callout
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, std::string("/a"), "<table><tbody><tr><td>found</td><td class=\"mono\">/a</td></tr></tbody></table>"},
      {std::string("b"), std::nullopt,
       "<table><tbody><tr><td>expected</td><td class=\"mono\">b</td></tr></tbody></table>"},
  };
  for (const Case& c : cases) {
    const Notice n{"code", "what", "todo", c.expected, c.found};
    const std::string page = render_notice_page("T", 503, n, {}, {});
    const std::string lede_end = "<p class=\"lede\">what</p>";
    // The slice starts just past the lede and ends where the callout starts, so it holds exactly
    // what the renderer put between them.
    const size_t from = page.find(lede_end) + lede_end.size();
    const size_t to = page.find("<div class=\"callout callout-note\"><span class=\"ico\">next</span><p>todo</p></div>");
    // A fatal check, because the position is used as the end of the slice below; with npos the
    // slice would run to the end of the page.
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(page.substr(from, to - from), c.between);
  }
}

TEST(NoticePage, HeadWithoutLinksHasStatusAndCodeOnly) {
  const Notice n{"rate_limited", "w", "t", std::nullopt, std::nullopt};
  const std::string page = render_notice_page("Too many requests, briefly", 429, n, {}, {});
  // The closing tags belong to the searched text, so an additional or empty pill after the code
  // would break the match.
  EXPECT_NE(page.find("<div class=\"sub\"><span class=\"pill\">429</span><span class=\"pill\">rate_limited</span>"
                      "</div></header>"),
            std::string::npos);
}

TEST(NoticePage, ChromeCarriesThemeAndDocsLinkFromCaller) {
  RequestChrome chrome;
  chrome.theme = "light";
  chrome.docs_url = "https://docs.example/guide";
  const std::string page = render_notice_page("No actor here", 404, Notice{"no_such_actor", "a", "b", {}, {}}, {}, chrome);
  EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"en\" data-theme=\"light\"><head>"));
  EXPECT_NE(page.find("<a class=\"docs\" rel=\"external\" href=\"https://docs.example/guide\">docs</a>"),
            std::string::npos);
  EXPECT_NE(page.find("<b class=\"theme here\" aria-current=\"true\">light</b>"), std::string::npos);
  // session 2: nothing that depends on the reader.
  EXPECT_EQ(page.find("sign in</a>"), std::string::npos);
  // The navigation test in page_shell_test.cpp shows a sign-in link for session 0 and a reviews
  // link for session 1, so the absence of both tells this page from those two.
  EXPECT_EQ(page.find("/reviews"), std::string::npos);
}

TEST(NextCalloutAndKvRow, Shapes) {
  std::string page;
  append_next_callout(page, "<a href=\"/x\">go</a>");  // already markup: passed through
  EXPECT_EQ(page, "<div class=\"callout callout-note\"><span class=\"ico\">next</span><p><a href=\"/x\">go</a></p></div>");
  // Both functions append to the string they are given, so it is emptied between the checks.
  page.clear();
  // Unlike the callout, the row escapes its label and value itself, so callers pass plain text;
  // escaping first would do it twice.
  render_kv_row(page, "<l>", "v&");
  EXPECT_EQ(page, "<tr><td>&lt;l&gt;</td><td class=\"mono\">v&amp;</td></tr>");
}

// send_html_page against a request that records what it was asked to write.
struct Recorded {
  // Kept outside the request, since the request is handed over to send_html_page and may be gone
  // when the test looks. It stays empty if no response was written.
  std::optional<http::Response> response;
};

class RecordingRequest final : public http::HttpRequest {
 public:
  // Only a reference is held, so the record has to outlive the request.
  explicit RecordingRequest(Recorded& rec) : rec_(rec) {}
  const std::string& method() const override { return text_; }
  const std::string& target() const override { return text_; }
  const http::Headers& headers() const override { return headers_; }
  const std::string& peer_address() const override { return text_; }
  // Reading a body or streaming an answer ends the test program, so a sender that took either way
  // could not pass unnoticed.
  http::BodyReader& body() override { std::abort(); }
  Status<IoError> respond(http::Response response) override {
    rec_.response = std::move(response);
    answered_ = true;
    // The write is reported as successful, which is the case the outcome checks below rely on.
    return Ok{};
  }
  Result<http::BodyWriter*, IoError> respond_streaming(std::uint16_t, http::Headers) override { std::abort(); }
  bool answered() const override { return answered_; }

 private:
  Recorded& rec_;
  std::string text_ = "GET";
  http::Headers headers_;
  bool answered_ = false;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

TEST(SendHtmlPage, HeadersInOrderWithOptionalRetryAfter) {
  // The order counts, since the lists are compared as vectors. The policy names 'unsafe-inline'
  // for styles because the sheet is a style element inside the page.
  const HeaderList base = {{"Content-Type", "text/html; charset=utf-8"},
                           {"Cache-Control", "private, no-cache"},
                           {"Content-Security-Policy",
                            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors "
                            "'none'; base-uri 'none'"},
                           {"Referrer-Policy", "same-origin"},
                           {"Vary", "Cookie"}};
  struct Case {
    uint16_t status;
    std::optional<uint64_t> retry;
    HeaderList extra;
  } cases[] = {
      {404, std::nullopt, {}},
      {429, 17, {{"Retry-After", "17"}}},
  };
  for (const Case& c : cases) {
    Recorded rec;
    const std::string body = "<!doctype html><p>x</p>";
    http::SendOutcome out = send_html_page(std::make_unique<RecordingRequest>(rec), c.status, body, c.retry);
    // Fatal, because the lines below read the response through the optional.
    ASSERT_TRUE(rec.response);
    EXPECT_EQ(rec.response->status, c.status);
    EXPECT_EQ(rec.response->body, body);
    HeaderList got;
    for (const http::Header& h : rec.response->headers) got.emplace_back(h.name, h.value);
    HeaderList want = base;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    // The optional header goes before this last one: a 404 without a retry time has six headers, a
    // 429 with 17 has seven.
    want.emplace_back("X-Content-Type-Options", "nosniff");
    EXPECT_EQ(got, want);
    EXPECT_TRUE(out.is_written());
    EXPECT_EQ(out.status(), c.status);
    // The outcome counts the body's bytes only, not those of the headers.
    EXPECT_EQ(out.bytes(), body.size());
  }
}

}  // namespace
}  // namespace orvel
