#include "node/pages/notice_page.h"

namespace orvel {

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

void begin_page(std::string& page, std::string_view title, const std::optional<std::string>& theme) {
  page += "<!doctype html><html lang=\"en\"";
  if (theme) page += " data-theme=\"" + escape_html(*theme) + "\"";
  page += "><head><meta charset=\"utf-8\">";
  page += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  page += "<title>orvel: " + escape_html(title) + "</title></head>";
}

void kv_row(std::string& page, std::string_view label, std::string_view value) {
  page += "<tr><td>" + escape_html(label) + "</td><td class=\"mono\">" + escape_html(value) + "</td></tr>";
}

}  // namespace

std::string render_notice_page(std::string_view title, uint16_t status, const Notice& notice,
                               const std::vector<NoticeLink>& links, const RequestChrome& chrome) {
  std::string page;
  page.reserve(4096);
  begin_page(page, title, chrome.theme);
  page += "<body><a class=\"skip\" href=\"#main\">Skip to content</a>";
  page += "<header class=\"top\"><h1>" + escape_html(title) + "</h1><div class=\"sub\"><span class=\"pill\">" +
          std::to_string(status) + "</span><span class=\"pill\">" + escape_html(notice.code) + "</span>";
  for (const NoticeLink& link : links) {
    page += "<span class=\"pill\"><a href=\"" + escape_html(link.href) + "\">" + escape_html(link.label) +
            "</a></span>";
  }
  page += "</div></header><main id=\"main\"><section>";
  page += "<p class=\"lede\">" + escape_html(notice.what_happened) + "</p>";
  if (notice.expected || notice.found) {
    page += "<table><tbody>";
    if (notice.expected) kv_row(page, "expected", *notice.expected);
    if (notice.found) kv_row(page, "found", *notice.found);
    page += "</tbody></table>";
  }
  page += "<div class=\"callout callout-note\"><span class=\"ico\">next</span><p>" + escape_html(notice.what_to_do) +
          "</p></div>";
  page += "</section></main><footer>Read-only. Every write goes through the signed-op API.</footer></body></html>";
  return page;
}

http::SendOutcome send_html_page(http::RequestPtr request, uint16_t status, std::string body,
                                 std::optional<uint64_t> retry_after_secs) {
  http::Response response;
  response.status = status;
  response.headers = {
      {"Content-Type", std::string(http::kHtmlContentType)},
      {"Cache-Control", std::string(http::kPrivateNoCache)},
      {"Content-Security-Policy", std::string(http::kPagePolicy)},
      {"Referrer-Policy", std::string(http::kSameOrigin)},
      {"Vary", "Cookie"},
  };
  if (retry_after_secs) response.headers.push_back({"Retry-After", std::to_string(*retry_after_secs)});
  uint64_t length = body.size();
  response.body = std::move(body);
  return http::send_response(std::move(request), std::move(response), status, length);
}

RenderedPage render_signin_page(bool passkeys_enabled, std::string_view next, bool failed,
                                const std::optional<std::string>& theme) {
  std::string page;
  page.reserve(4096);
  begin_page(page, "sign in", theme);
  page += "<body class=\"task\"><a class=\"skip\" href=\"#main\">Skip to content</a>";
  page += "<header class=\"top\"><h1>Sign in</h1><div class=\"sub\"><span class=\"pill\"><a href=\"/\">node</a>"
          "</span></div></header><main id=\"main\"><section>";
  if (failed) page += "<p class=\"note\">That username and password did not match. Check them and try again.</p>";
  if (passkeys_enabled) {
    page += "<div id=\"signin\" hidden data-next=\"" + escape_html(next) +
            "\"><button id=\"signin-go\">Use a passkey</button><p id=\"signin-said\" class=\"note\" hidden></p></div>"
            "<h2>Or with the credential you were issued</h2>";
  }
  page += "<form method=\"post\" action=\"/signin\"><input type=\"hidden\" name=\"next\" value=\"" + escape_html(next) +
          "\"><p><label for=\"signin-user\">Username</label><br><input id=\"signin-user\" name=\"user\" "
          "autocomplete=\"username\" autocapitalize=\"none\" spellcheck=\"false\" required></p>"
          "<p><label for=\"signin-secret\">Password</label><br><input id=\"signin-secret\" name=\"secret\" "
          "type=\"password\" autocomplete=\"current-password\" required></p>"
          "<p><button class=\"go\" type=\"submit\">Sign in</button></p></form>";
  page += "</section></main><footer>Every write here is a signed operation.</footer>";
  if (passkeys_enabled) page += "<script src=\"/static/webauthn.js\" defer></script>";
  page += "</body></html>";
  return RenderedPage{std::move(page), 401};
}

}  // namespace orvel
