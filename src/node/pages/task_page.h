// The task pages: what a person without an account sees on the way in (the
// join link's pages, the redemption's answer, the front door). They share
// one head and body frame without a site bar, one footer, one way of being
// sent and a few small texts (the expiry phrase, the operator's contact).
//
//   format_expiry_phrase(now + 3600, now)   -> "in about 60 minutes"
//   format_expiry_phrase(now + 7200, now)   -> "in about 2 hours"
//   render_contact_link("ops@example.org")  -> <a href="mailto:ops@example.org">ops@example.org</a>
//   url_query_field("/join?i=a&k=b%2B", "k") -> "b+"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "node/http/http_request.h"
#include "node/http/response_senders.h"
#include "node/http/session_store.h"

namespace orvel {

// What every page builder of the join family hands to send_join_result.
struct JoinPageResult {
  std::string body;                         // the whole page
  std::optional<std::string> session_user;  // sign this user in (a new session and its cookie)
  uint16_t status = 200;
  bool loads_script = false;  // the page loads the client script: its policy must allow it
  // The passkey that signs them in: removing it ends the session.
  std::optional<std::string> session_passkey = std::nullopt;
};

// Doctype, html with the theme, the head's meta elements, `head_extra` (markup
// the caller puts in front of the title: Open Graph and robots meta), the
// escaped title and the style sheet. The head is left open.
std::string begin_task_page(std::string_view title, std::optional<std::string_view> theme,
                            std::string_view head_extra = {});

// Closes the head and opens the body (class "task", or "task " and
// `extra_class`), the skip link, the header with the escaped heading and,
// when `pill` is not empty, the escaped pill; then opens main.
void begin_task_body(std::string& page, std::string_view heading, std::string_view pill,
                     std::string_view extra_class = {});

// "</main><footer>Every write here is a signed operation.</footer>", then
// the client script element when `script`, then "</body></html>".
void end_task_page(std::string& page, bool script = false);

// "expired" when the deadline is not after now; else, for s seconds left,
// "in about {s/86400} days" from two days up, "in about {s/3600} hours" from
// two hours up, otherwise "in about {max(1, s/60)} minutes".
std::string format_expiry_phrase(uint64_t deadline, uint64_t now);

// The contact escaped, as an http(s) link when it begins with "https://" or
// "http://", as a mailto link when it holds an "@" and no space, else as text.
std::string render_contact_link(std::string_view contact);

// The named field of the URL's query (after the first "?", up to a "#"),
// decoded as a form field (form_field's rules); nothing without a "?" or
// without a usable field of that name.
std::optional<std::string> url_query_field(std::string_view url, std::string_view name);

// The page shown on a node without an accounts file (status 200).
JoinPageResult render_invites_off(std::optional<std::string_view> theme);
// The one page for every link that does not work, whatever the reason.
JoinPageResult render_invite_invalid(uint16_t status, std::optional<std::string_view> theme);

// Sends a page of the family: Content-Type, Cache-Control "no-store", the page
// policy (with the script sources when the page loads the script),
// Referrer-Policy "same-origin", a new session cookie when the result names a
// session user (Secure when `scheme` is "https"), and X-Robots-Tag
// "noindex, nofollow" when `robots_tag` (the /join path).
http::SendOutcome send_join_result(http::RequestPtr request, JoinPageResult result, bool robots_tag,
                                   std::string_view scheme, http::SessionStore& sessions);

}  // namespace orvel
