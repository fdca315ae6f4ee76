/*
 * Assembles task pages as one growing string and sends them. The frame has three steps that must
 * run in order: begin_task_page leaves the head open, begin_task_body closes it and opens main,
 * and end_task_page closes main and the document. The two invite pages here follow that path and
 * return a JoinPageResult, which send_join_result turns into headers, a new session where one is
 * asked for, and a response. The remaining functions word a deadline, format a contact or read a
 * query field.
 */
#include "node/pages/task_page.h"

#include <algorithm>

#include "node/http/form_field.h"
#include "node/http/signin_redirect.h"
#include "node/pages/notice_page.h"
#include "node/pages/page_shell.h"

namespace orvel {

std::string begin_task_page(std::string_view title, std::optional<std::string_view> theme,
                            std::string_view head_extra) {
  std::string page;
  page.reserve(8192 + kStyleSheet.size());
  page += "<!doctype html><html lang=\"en\"";
  append_theme_attr(page, theme);
  page += "><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  // Goes in unescaped because it is markup; a caller that puts outside text into it must escape
  // that text first.
  page += head_extra;
  page += "<title>";
  page += escape_html(title);
  page += "</title>";
  page += kStyleSheet;
  return page;
}

void begin_task_body(std::string& page, std::string_view heading, std::string_view pill,
                     std::string_view extra_class) {
  page += "</head><body class=\"task";
  if (!extra_class.empty()) {
    page += ' ';
    page += escape_html(extra_class);
  }
  page += "\"><a class=\"skip\" href=\"#main\">Skip to content</a><header class=\"top\"><h1>";
  page += escape_html(heading);
  page += "</h1>";
  // An empty pill leaves out the whole sub line rather than drawing an empty box.
  if (!pill.empty()) {
    page += "<div class=\"sub\"><span class=\"pill\">";
    page += escape_html(pill);
    page += "</span></div>";
  }
  page += "</header><main id=\"main\">";
}

void end_task_page(std::string& page, bool script) {
  page += "</main><footer>";
  page += kPageFooter;
  page += "</footer>";
  // The client script is the body's last element, so every element it looks
  // for exists when it runs.
  if (script) page += "<script src=\"/static/webauthn.js\" defer></script>";
  page += "</body></html>";
}

std::string format_expiry_phrase(uint64_t deadline, uint64_t now) {
  // Compared before subtracting: the values are unsigned, so a deadline in the past would wrap to
  // a huge remainder.
  if (deadline <= now) return "expired";
  const uint64_t s = deadline - now;
  // Days and hours start at two, so their plural fits. Division rounds down: 172800 seconds give 2
  // days, 172799 give 47 hours and 7199 give 119 minutes.
  if (s >= 172800) return "in about " + std::to_string(s / 86400) + " days";
  if (s >= 7200) return "in about " + std::to_string(s / 3600) + " hours";
  // Under a minute s / 60 is 0, so 30 seconds left reads as 1 rather than 0.
  return "in about " + std::to_string(std::max<uint64_t>(1, s / 60)) + " minutes";
}

std::string render_contact_link(std::string_view contact) {
  const std::string escaped = escape_html(contact);
  // Tested before the "@" rule, so a web address that contains an "@" stays a web link. The
  // prefixes match in lower case only. Whatever the contact holds, an href made here begins with
  // http, https or mailto.
  if (contact.starts_with("https://") || contact.starts_with("http://")) {
    return "<a href=\"" + escaped + "\">" + escaped + "</a>";
  }
  if (contact.find('@') != std::string_view::npos && contact.find(' ') == std::string_view::npos) {
    return "<a href=\"mailto:" + escaped + "\">" + escaped + "</a>";
  }
  return escaped;
}

std::optional<std::string> url_query_field(std::string_view url, std::string_view name) {
  const size_t question = url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(question + 1);
  // Without a "#" find returns npos and substr keeps the whole query. For "/join?i=a#k=b" the
  // query is "i=a", so k is not found.
  query = query.substr(0, query.find('#'));
  return http::form_field(query, name);
}

JoinPageResult render_invites_off(std::optional<std::string_view> theme) {
  std::string page = begin_task_page("orvel: invite", theme);
  begin_task_body(page, "This node does not accept invites", "");
  page += "<section><p class=\"lede\">Accounts here are issued by the operator directly rather than through a "
          "link.</p>";
  append_next_callout(page, "Ask whoever runs this node for a credential. There is nothing for you to do on this "
                            "page.");
  page += "</section>";
  end_task_page(page);
  return JoinPageResult{std::move(page), std::nullopt, 200, false};
}

// The caller picks the status, but the text stays the same, so the page does not tell an expired
// link from a used one.
JoinPageResult render_invite_invalid(uint16_t status, std::optional<std::string_view> theme) {
  std::string page = begin_task_page("orvel: invite", theme);
  begin_task_body(page, "This invite is not valid", "");
  page += "<section><p class=\"lede\">It may have expired, or it may already have been used. Invites work once and "
          "are not reusable.</p>";
  append_next_callout(page, "Ask the person who invited you for a fresh link. Nothing you did caused this, and "
                            "nothing about your link was recorded here.");
  page += "</section>";
  end_task_page(page);
  return JoinPageResult{std::move(page), std::nullopt, status, false};
}

http::SendOutcome send_join_result(http::RequestPtr request, JoinPageResult result, bool robots_tag,
                                   std::string_view scheme, http::SessionStore& sessions) {
  http::Response response;
  response.status = result.status;
  response.headers = {
      {"Content-Type", std::string(http::kHtmlContentType)},
      {"Cache-Control", std::string(http::kNoStore)},
      {"Content-Security-Policy",
       std::string(result.loads_script ? http::kScriptedPagePolicy : http::kPagePolicy)},
      {"Referrer-Policy", std::string(http::kSameOrigin)},
  };
  if (result.session_user) {
    // Created before the response is sent, because the cookie carries the new session's token.
    const std::string token = sessions.create_session(*result.session_user, result.session_passkey);
    response.headers.push_back({"Set-Cookie", http::session_cookie(token, scheme)});
  }
  if (robots_tag) response.headers.push_back({"X-Robots-Tag", "noindex, nofollow"});
  response.body = std::move(result.body);
  // Read into a local first: the send call below moves response, and the order in which its
  // arguments are evaluated is not fixed.
  const uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), result.status, length);
}

}  // namespace orvel
