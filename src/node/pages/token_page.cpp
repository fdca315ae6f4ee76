/*
 * Replaces an account's token on a POST and answers with the page that shows the new one, or with
 * a notice saying why not. handle_account_token reads the theme, the documentation link and the
 * bar first, then runs its refusals in order; the store is touched after the method, origin and
 * store checks have passed. On success it may open a new session, then gives the token to
 * render_token_page, which adds the shell line from credential_approve_line when the Host allows
 * it. Each path moves the request into one send call, so later code must not read it.
 */
#include "node/pages/token_page.h"

#include "node/http/request_headers.h"
#include "node/http/signin_redirect.h"
#include "node/http/site_links.h"
#include "node/pages/account_page.h"
#include "node/pages/notice_page.h"

namespace orvel {

namespace {

// Every refusal: a notice with no links under the reader's bar.
http::SendOutcome send_token_notice(http::RequestPtr request, const RequestChrome& chrome, uint16_t status,
                                    std::string_view title, std::string what_happened, std::string what_to_do) {
  const Notice notice{"token", std::move(what_happened), std::move(what_to_do), std::nullopt, std::nullopt};
  return send_html_page(std::move(request), status, render_notice_page(title, status, notice, {}, chrome));
}

}  // namespace

// Joins the four values as the key=value lines git's credential protocol expects, each ended by a
// line break. The doubled backslashes leave a backslash and an n in the text, which the shell's
// printf turns into the break. For https, host h, user ann and token T the result is printf
// 'protocol=https\nhost=h\nusername=ann\npassword=T\n' | git credential approve.
std::string credential_approve_line(std::string_view scheme, std::string_view host, std::string_view user,
                                    std::string_view token) {
  std::string line = "printf 'protocol=";
  line += scheme;
  line += "\\nhost=";
  line += host;
  line += "\\nusername=";
  line += user;
  line += "\\npassword=";
  line += token;
  line += "\\n' | git credential approve";
  return line;
}

std::string render_token_page(std::string_view user, const NewAccountToken& made, std::optional<std::string_view> host,
                              std::string_view scheme, std::optional<std::string_view> theme,
                              std::optional<std::string_view> docs_url, bool operator_view) {
  RequestChrome chrome;
  if (theme) chrome.theme = std::string(*theme);
  if (docs_url) chrome.docs_url = std::string(*docs_url);
  chrome.here = "/account";
  chrome.session = 1;
  chrome.account_page = true;
  chrome.operator_view = operator_view;
  std::string page;
  // The reserve saves regrowing the string while the page is appended; a longer page still fits.
  page.reserve(8192 + kStyleSheet.size());
  // The account pages' head; the token page shows no "people" pill.
  begin_account_page(page, std::string(user), false, chrome);
  page += "<section><h2>Your token</h2>";
  page += "<p class=\"lede\">Copy it now. It is shown once and this node keeps only a hash of it, so nobody -- "
          "including the operator -- can show it to you again.</p>";
  page += "<pre class=\"cmd\">" + escape_html(made.token) + "</pre>";
  if (made.replaced) {
    page += "<p class=\"note\">This replaced the one you had. Anything still using that one is now refused.</p>";
  }
  // The line is pasted into a shell: a Host that is not a plain host name
  // could carry shell syntax, so such a request gets no line at all.
  if (host && http::is_plain_host(*host)) {
    page += "<h3>So git stops asking</h3><p>Git will ask for this on every push unless it has somewhere to keep it. "
            "macOS and Windows come with somewhere; on Linux, run <code>git config --global credential.helper</code> "
            "first to check you have one.</p>";
    // Escaping comes last, over the finished line. The browser turns the entities back, so the
    // reader copies the shell text itself, quotes included.
    page += "<pre class=\"cmd\">" + escape_html(credential_approve_line(scheme, *host, user, made.token)) + "</pre>";
  }
  append_next_callout(page, "Your token is kept now. <a href=\"/r/\">Open a repository</a> to read the reviews you "
                            "were granted.");
  page += "<p><span class=\"pill\"><a href=\"/account\">back to your account</a></span></p></section>";
  page += "</main><footer>";
  page += kPageFooter;
  page += "</footer></body></html>";
  return page;
}

http::SendOutcome handle_account_token(http::RequestPtr request, const TokenRequest& in) {
  const std::optional<std::string> theme = http::theme_from_cookie(request->headers());
  const std::optional<std::string> docs_url = http::read_docs_url(in.root);
  const bool operator_view = in.grants != nullptr && holds_node_write(in.user, *in.grants);
  // The account pages' bar (the token is asked for from the account page),
  // returning to /account rather than to this form's action.
  RequestChrome chrome = reader_chrome(*request, in.root, ChromeReader{in.user, in.grants, true});
  chrome.here = "/account";

  // The checks from here to the store test change nothing, so a refused request leaves the
  // account's token and sessions as they were.
  if (request->method() != "POST") {
    return send_token_notice(std::move(request), chrome, 405, "Not a page",
                             "A token is made by pressing the button on your account page.",
                             "Open /account and use the form there.");
  }
  // A set result means the origin was refused. This has to come before the replacement, or a form
  // on another site could make a signed-in browser throw away its token.
  if (http::check_same_origin(request->headers(), in.scheme)) {
    return send_token_notice(std::move(request), chrome, 403, "Cross-origin write refused",
                             "That form was submitted from another site.",
                             "Open this node's own account page and try again.");
  }
  if (!in.store) {
    return send_token_notice(std::move(request), chrome, 503, "Account self-service is off",
                             "This node was started without an accounts file.",
                             "Ask the operator to start the daemon with --accounts-file.");
  }
  // The old token stops working once this succeeds, so every later step must lead to the page that
  // shows the new one.
  Result<NewAccountToken, TokenRefusal> made = replace_account_token(*in.store, in.user);
  // Status 404 is the one refusal with a notice of its own. Any other error is answered with 500,
  // whatever status it carries, and its message is put into the notice below.
  if (!made && made.error().status == 404) {
    return send_token_notice(std::move(request), chrome, 404, "No token for this credential",
                             "Only an issued account can hold a token, and yours is not one.",
                             "An operator credential from the auth file already is a password; use it.");
  }
  if (!made) {
    return send_token_notice(std::move(request), chrome, 500, "The token was not replaced",
                             "This node could not write its accounts file, so it kept your old token and made no "
                             "new one: " +
                                 made.error().message,
                             "Your old token still works. Try again later, or tell the operator that the accounts "
                             "file cannot be written.");
  }
  // The optional strings own the text and the views only point into it, so the strings must stay
  // in scope until render_token_page has returned. An absent value leaves its view empty.
  const std::optional<std::string> host = http::header_value(request->headers(), "Host");
  std::optional<std::string_view> host_view, theme_view, docs_view;
  if (host) host_view = *host;
  if (theme) theme_view = *theme;
  if (docs_url) docs_view = *docs_url;
  http::Response response;
  response.status = 200;
  response.headers = {{"Content-Type", std::string(http::kHtmlContentType)},
                      {"Cache-Control", "private, no-store"},
                      {"Content-Security-Policy", std::string(http::kPagePolicy)},
                      {"Referrer-Policy", std::string(http::kSameOrigin)}};
  // The new session must be created after the replacement, which ends every session of the account
  // and would end this one too. A request that came without a session gets no cookie.
  if (in.via_session && in.sessions) {
    response.headers.push_back({"Set-Cookie", http::session_cookie(in.sessions->create_session(in.user), in.scheme)});
  }
  response.body = render_token_page(in.user, *made, host_view, in.scheme, theme_view, docs_view, operator_view);
  // The size is read before the send call because the arguments of one call may be evaluated in
  // any order, and the response is moved there.
  const uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), 200, length);
}

}  // namespace orvel
