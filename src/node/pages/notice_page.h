// Notice pages and the sign-in page: the pages the front door itself sends.
//
// This is a small stand-in with the signatures the browser pages will keep:
// the page shell, its style sheet and site bar belong to the browser pages
// and replace these bodies. What a caller relies on is already fixed here:
// the texts of a Notice reach the page escaped, send_html_page sends the
// node's HTML headers, and the sign-in page posts `next`, `user` and
// `secret` to /signin and is always answered with status 401.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/http/http_request.h"
#include "node/http/response_senders.h"

namespace orvel {

// One refusal or dead end shown to a browser. Plain texts; the renderer escapes them.
struct Notice {
  std::string code;  // the machine-readable word, e.g. "no_such_page"
  std::string what_happened;
  std::string what_to_do;
  std::optional<std::string> expected;
  std::optional<std::string> found;
};

struct NoticeLink {
  std::string href;
  std::string label;
};

// The site-bar context a notice is rendered with.
struct RequestChrome {
  std::optional<std::string> theme;  // "light" or "dark", from the theme cookie
  std::optional<std::string> docs_url;
  std::string here;
  int session = 2;
  bool account_page = false;
  bool operator_view = false;
};

// A whole page, from the doctype to </html>.
std::string render_notice_page(std::string_view title, uint16_t status, const Notice& notice,
                               const std::vector<NoticeLink>& links, const RequestChrome& chrome);

// Sends a finished page with the headers, in order, Content-Type, Cache-Control
// "private, no-cache", the page policy, Referrer-Policy "same-origin", Vary
// "Cookie" and, when given, Retry-After; send_response adds nosniff.
http::SendOutcome send_html_page(http::RequestPtr request, uint16_t status, std::string body,
                                 std::optional<uint64_t> retry_after_secs = std::nullopt);

struct RenderedPage {
  std::string html;
  uint16_t status = 200;
};

// The sign-in page: the form (and the passkey box when passkeys are on),
// with `next` as the return path; `failed` adds the failed-attempt note.
// Always status 401.
RenderedPage render_signin_page(bool passkeys_enabled, std::string_view next, bool failed,
                                const std::optional<std::string>& theme);

// Text with &, <, >, " and ' replaced by their character references.
std::string escape_html(std::string_view text);

}  // namespace orvel
