// The common ground of every HTML page the node sends: the page skeleton,
// the site bar, the escaping and URL-encoding every renderer uses, and the
// one style sheet that every page carries inline.
//
// A page is one text built by appending fixed markup and escaped values;
// there is no template engine. Every value that comes from a request, a file
// or a user goes through escape_html before it reaches markup or an
// attribute. Pages carry no inline script: the only script a page may load is
// the client script /static/webauthn.js, under the scripted page policy.
//
// Two frames exist. Tool pages (browse, status, account, people, notices)
// start with begin_page, which ends with the site bar; task pages (sign-in,
// join, invite) build their own head with the same style sheet, carry no site
// bar and set class="task" on body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

// Per-request context of the site bar. The texts are borrowed and must stay
// alive while the page is being rendered.
struct PageChrome {
  std::optional<std::string_view> repo;      // "owner/name" shown; absent outside a repository
  std::string_view rev;                      // revision the search box searches; read only with repo
  std::optional<std::string_view> theme;     // "dark" or "light" from the theme cookie; absent: system
  std::optional<std::string_view> docs_url;  // the operator's documentation link; absent hides "docs"
  std::string_view query;                    // text already in the search box
  std::string_view here;                     // path of this page, where the theme switch returns; empty is "/"
  // 0: not signed in ("sign in"); 1: a named reader ("reviews", "account"
  // with account_page, and the "sign out" form posting to /api/signout);
  // 2: not stated (none of them).
  int session = 2;
  bool site_mode = false;      // brand links to "/" and, with repo, reads the repository's name
  bool account_page = false;   // the account page exists on this node (passkeys are on)
  bool operator_view = false;  // the reader may open the people page
};

// The style sheet, from <style> to </style>: the token block, the marker
// kStyleSheetMarker, then the component block, which uses only var() of
// tokens defined above the marker.
extern const std::string_view kStyleSheet;
inline constexpr std::string_view kStyleSheetMarker = "/*--- components: tokens only below ---*/";

// The footer sentences.
inline constexpr std::string_view kNoticeFooter = "Read-only. Every write goes through the signed-op API.";
inline constexpr std::string_view kPageFooter = "Every write here is a signed operation.";

// A new text in which &, <, >, " and ' become &amp;, &lt;, &gt;, &quot; and
// &#39;; every other byte is copied unchanged, except that a text that is not
// UTF-8 has each ill-formed sequence written as U+FFFD first (utf8_lossy).
std::string escape_html(std::string_view text);

// The first n code points of a UTF-8 text (the whole text when shorter). A
// stray continuation byte counts with the character before it, so a cut
// never splits a sequence.
std::string take_chars(std::string_view text, std::size_t n);

// Every byte other than A-Z a-z 0-9 - . / _ ~ becomes "%" and two upper-case
// hex digits; a path stays a path.
std::string percent_encode_path(std::string_view text);

// The address of the profile page of `channel`: "/p/" and the channel as
// percent_encode_path writes it, except that a channel that would make the
// address a request of git's own (http::is_git_service_path: the channel
// "ops.git/HEAD" gives "/p/ops.git/HEAD", the repository p/ops) has the '.'
// of each ".git/" written "%2E". The git routes win over the pages for such
// an address; the profile route decodes the escape back.
std::string profile_address(std::string_view channel);

// Appends ` data-theme="{}"` with the escaped theme when one is given.
void append_theme_attr(std::string& page, std::optional<std::string_view> theme);

// Appends the site bar.
void render_chrome(std::string& page, const PageChrome& chrome);

// A new page from the doctype to the end of the site bar. The title is
// written as given (escaped); callers that want the product prefix pass
// "orvel: " and the page name. The caller appends the header, main, footer
// and </body></html>.
std::string begin_page(std::string_view title, const PageChrome& chrome);

// The head shared by the pages: doctype, html with the theme, meta tags,
// the escaped title, the style sheet and "</head>". Both begin_page and the
// task pages start with it.
void append_page_head(std::string& page, std::string_view title, std::optional<std::string_view> theme);

}  // namespace orvel
