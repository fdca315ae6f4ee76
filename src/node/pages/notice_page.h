// Notice pages: the one shape of every refusal or dead end the node shows a
// browser. A notice names what happened, what to do next, optionally what
// the node expected beside what it found, and a few links onward, under a
// code pill that is the same word the JSON surfaces use.
//
// A missing thing and a thing the reader may not see are given the same
// notice, so a notice never tells a credential what it cannot read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/access/grant_table.h"
#include "node/http/http_request.h"
#include "node/http/response_senders.h"
#include "node/pages/page_shell.h"

namespace orvel {

// One refusal or dead end. Plain texts; the renderer escapes them.
struct Notice {
  std::string code;  // the machine-readable word, e.g. "no_such_page"
  std::string what_happened;
  std::string what_to_do;
  std::optional<std::string> expected;
  std::optional<std::string> found;
};

// One link pill in the notice's head.
struct NoticeLink {
  std::string href;
  std::string label;
};

// The compact site-bar context notice callers pass: reader_chrome's for a
// reader the node knows, or the theme alone (session 2, both flags off) for a
// request answered before anybody is established, so that its bar shows
// nothing that depends on who is reading.
struct RequestChrome {
  // The repository a node started with --site-repo presents at "/"; carried
  // for the repository pages, not shown by notices.
  std::optional<std::string> site_repo;
  std::optional<std::string> theme;  // "light" or "dark", from the theme cookie
  std::optional<std::string> docs_url;
  std::string here;
  int session = 2;
  bool account_page = false;
  bool operator_view = false;
};

// Who reads a page, as far as the site bar tells.
struct ChromeReader {
  std::string_view user;               // as authentication settled it; "" and "anon" name nobody
  const GrantTable* grants = nullptr;  // the grants in force; null: none configured
  bool passkeys = false;               // the node offers the account page
};

// The site bar of every page the node sends a reader: the theme from the
// request's theme cookie, the operator's documentation link read under
// `root`, `here` the request target before its first '?' or '#', session 1
// ("reviews" and "sign out") for a named reader and 0 ("sign in") for nobody,
// the account link with passkeys, and the people link for a holder of write
// on @node. A page that must not echo its address (a notice shared by what is
// missing and what is refused) clears `here`.
RequestChrome reader_chrome(const http::HttpRequest& request, const std::string& root, const ChromeReader& reader);

// The chrome bar (page_shell.h PageChrome) a request's chrome asks for: its
// theme, documentation link, place, session mark and links; never site mode.
// Views into `chrome`: it must outlive the result.
PageChrome page_chrome_of(const RequestChrome& chrome);

// Appends that chrome bar (page_shell.h render_chrome).
void render_request_chrome(std::string& page, const RequestChrome& chrome);

// A whole page, from the doctype to </html>. Cannot fail.
std::string render_notice_page(std::string_view title, uint16_t status, const Notice& notice,
                               const std::vector<NoticeLink>& links, const RequestChrome& chrome);

// Sends a finished page with the headers, in order, Content-Type, Cache-Control
// "private, no-cache", the page policy (no script at all), Referrer-Policy
// "same-origin", Vary "Cookie" and, when given, Retry-After; send_response
// adds nosniff.
http::SendOutcome send_html_page(http::RequestPtr request, uint16_t status, std::string body,
                                 std::optional<uint64_t> retry_after_secs = std::nullopt);
// The response send_html_page sends, for a caller that adds a header of its own.
http::Response html_page_response(uint16_t status, std::string body,
                                  std::optional<uint64_t> retry_after_secs = std::nullopt);

// Appends the "next" callout around a fragment that is already markup
// (callers escape plain text first).
void append_next_callout(std::string& page, std::string_view html);

// Appends one two-cell row; both texts are escaped.
void render_kv_row(std::string& page, std::string_view label, std::string_view value);

}  // namespace orvel
