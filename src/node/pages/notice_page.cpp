/*
 * Composes whole notice pages and the HTTP responses that carry them. A request and its reader
 * become a RequestChrome, page_chrome_of turns that into the form the site bar takes, and
 * render_notice_page appends head, bar, pills, lede, optional table and callout to one string in
 * document order. html_page_response wraps a finished body in its headers and send_html_page
 * passes the result to the sender. Plain text is escaped as it is appended; append_next_callout
 * alone takes ready markup.
 */
#include "node/pages/notice_page.h"

#include "node/http/request_headers.h"
#include "node/http/site_links.h"

namespace orvel {

void append_next_callout(std::string& page, std::string_view html) {
  page += "<div class=\"callout callout-note\"><span class=\"ico\">next</span><p>";
  page += html;
  page += "</p></div>";
}

void render_kv_row(std::string& page, std::string_view label, std::string_view value) {
  page += "<tr><td>";
  page += escape_html(label);
  page += "</td><td class=\"mono\">";
  page += escape_html(value);
  page += "</td></tr>";
}

RequestChrome reader_chrome(const http::HttpRequest& request, const std::string& root, const ChromeReader& reader) {
  RequestChrome chrome;
  chrome.theme = http::theme_from_cookie(request.headers());
  chrome.docs_url = http::read_docs_url(root);
  const std::string& target = request.target();
  // With neither '?' nor '#' present, find_first_of gives npos and substr keeps the whole target;
  // "/r/core?q=x" gives "/r/core".
  chrome.here = target.substr(0, target.find_first_of("?#"));
  chrome.session = !reader.user.empty() && reader.user != "anon" ? 1 : 0;
  chrome.account_page = reader.passkeys;
  // The null test must stay first, because the call dereferences the grants.
  chrome.operator_view = reader.grants != nullptr && holds_node_write(reader.user, *reader.grants);
  return chrome;
}

PageChrome page_chrome_of(const RequestChrome& chrome) {
  PageChrome bar;
  if (chrome.theme) bar.theme = *chrome.theme;
  if (chrome.docs_url) bar.docs_url = *chrome.docs_url;
  bar.here = chrome.here;
  bar.session = chrome.session;
  bar.account_page = chrome.account_page;
  bar.operator_view = chrome.operator_view;
  return bar;
}

void render_request_chrome(std::string& page, const RequestChrome& chrome) { render_chrome(page, page_chrome_of(chrome)); }

std::string render_notice_page(std::string_view title, uint16_t status, const Notice& notice,
                               const std::vector<NoticeLink>& links, const RequestChrome& chrome) {
  std::string page;
  page.reserve(4096 + kStyleSheet.size());
  // Built from the unescaped title, since append_page_head escapes the whole of it.
  std::string full_title = "orvel: ";
  full_title += title;
  std::optional<std::string_view> theme;
  if (chrome.theme) theme = *chrome.theme;
  append_page_head(page, full_title, theme);
  page += "<body><a class=\"skip\" href=\"#main\">Skip to content</a>";
  render_request_chrome(page, chrome);

  page += "<header class=\"top\"><h1>";
  page += escape_html(title);
  page += "</h1><div class=\"sub\"><span class=\"pill\">";
  page += std::to_string(status);
  page += "</span><span class=\"pill\">";
  page += escape_html(notice.code);
  page += "</span>";
  for (const NoticeLink& link : links) {
    page += "<span class=\"pill\"><a href=\"";
    page += escape_html(link.href);
    page += "\">";
    page += escape_html(link.label);
    page += "</a></span>";
  }
  page += "</div></header><main id=\"main\"><section>";

  page += "<p class=\"lede\">";
  page += escape_html(notice.what_happened);
  page += "</p>";
  // One table serves either or both rows; with neither, no empty table is written.
  if (notice.expected || notice.found) {
    page += "<table><tbody>";
    if (notice.expected) render_kv_row(page, "expected", *notice.expected);
    if (notice.found) render_kv_row(page, "found", *notice.found);
    page += "</tbody></table>";
  }
  // Escaped here because append_next_callout adds its argument unchanged.
  append_next_callout(page, escape_html(notice.what_to_do));
  page += "</section></main><footer>";
  page += kNoticeFooter;
  page += "</footer></body></html>";
  return page;
}

http::Response html_page_response(uint16_t status, std::string body, std::optional<uint64_t> retry_after_secs) {
  http::Response response;
  response.status = status;
  response.headers = {
      {"Content-Type", std::string(http::kHtmlContentType)},
      {"Cache-Control", std::string(http::kPrivateNoCache)},
      {"Content-Security-Policy", std::string(http::kPagePolicy)},
      {"Referrer-Policy", std::string(http::kSameOrigin)},
      {"Vary", "Cookie"},
  };
  // The test is for presence, not for a nonzero value, so a given 0 still sends the header.
  if (retry_after_secs) response.headers.push_back({"Retry-After", std::to_string(*retry_after_secs)});
  response.body = std::move(body);
  return response;
}

http::SendOutcome send_html_page(http::RequestPtr request, uint16_t status, std::string body,
                                 std::optional<uint64_t> retry_after_secs) {
  http::Response response = html_page_response(status, std::move(body), retry_after_secs);
  // The size is read in its own statement because the call below moves the response, and the order
  // in which arguments are evaluated is not fixed.
  const uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), status, length);
}

}  // namespace orvel
