// The sign-in page: both forms whole, the return path escaped into both of
// its places, and the order of the failed-attempt note.
#include "node/pages/signin_page.h"

#include <gtest/gtest.h>

#include "node/pages/golden_pages.h"

namespace orvel {
namespace {

TEST(SigninPage, WithPasskeysMatchesGolden) {
  RenderedPage page = render_signin_page(true, "/r/ann/tools", true, std::string("dark"));
  EXPECT_EQ(page.status, 401);
  EXPECT_EQ(page.html, golden::with_style(golden::kSigninWithPasskeys));
}

TEST(SigninPage, WithoutPasskeysIsTheFormAlone) {
  RenderedPage page = render_signin_page(false, "/", false, std::nullopt);
  EXPECT_EQ(page.status, 401);
  EXPECT_EQ(page.html, golden::with_style(golden::kSigninPlain));
  for (const char* absent : {"id=\"signin\"", "Or with the credential", "First time?", "<noscript", "<script"}) {
    EXPECT_EQ(page.html.find(absent), std::string::npos) << absent;
  }
}

TEST(SigninPage, ReturnPathIsEscapedInBothPlaces) {
  const std::string next = "/r/\"><script>alert('x')</script>&y";
  const std::string escaped = "/r/&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;y";
  RenderedPage page = render_signin_page(true, next, false, std::string("light\"onload=\"x"));
  EXPECT_NE(page.html.find("data-next=\"" + escaped + "\""), std::string::npos);
  EXPECT_NE(page.html.find("<input type=\"hidden\" name=\"next\" value=\"" + escaped + "\">"), std::string::npos);
  EXPECT_NE(page.html.find("data-theme=\"light&quot;onload=&quot;x\""), std::string::npos);
  // The one script element is the client script, at the end.
  EXPECT_EQ(page.html.find("<script"), page.html.rfind("<script"));
  EXPECT_NE(page.html.find("<script src=\"/static/webauthn.js\" defer></script></body></html>"), std::string::npos);
}

// The passkey box sends the browser wherever data-next says, so it only ever
// holds a path on this node; the hidden field keeps the return path, which
// the form's own redirect check narrows when it is posted.
TEST(SigninPage, PasskeyBoxReturnPathNeverLeavesTheNode) {
  const struct {
    std::string next;
    std::string data_next;
  } cases[] = {
      {"/r/ann/tools?tab=1", "/r/ann/tools?tab=1"},
      {"/\\evil.com", "/"},
      {"//evil.com", "/"},
      {"https://evil.com/", "/"},
      {"", "/"},
      {"/a\tb", "/"},
      {"/a\x7f", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    RenderedPage page = render_signin_page(true, c.next, false, std::nullopt);
    EXPECT_NE(page.html.find("<div id=\"signin\" hidden data-next=\"" + c.data_next + "\">"), std::string::npos);
  }
}

TEST(SigninPage, FailedNoteStandsRightUnderTheHeaderAndAboveThePasskeyBox) {
  for (bool passkeys : {true, false}) {
    RenderedPage page = render_signin_page(passkeys, "/", true, std::nullopt);
    const std::string after_header = "</header><main id=\"main\"><section><p class=\"note\">That username and password "
                                     "did not match. Check them and try again.</p>";
    const size_t note = page.html.find(after_header);
    ASSERT_NE(note, std::string::npos);
    if (passkeys) {
      EXPECT_LT(note, page.html.find("<div id=\"signin\""));
    }
    EXPECT_LT(note, page.html.find("<form"));
  }
  RenderedPage first = render_signin_page(true, "/", false, std::nullopt);
  EXPECT_EQ(first.html.find("did not match"), std::string::npos);
}

}  // namespace
}  // namespace orvel
