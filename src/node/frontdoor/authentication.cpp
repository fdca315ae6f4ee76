/*
 * Works out whom a request speaks for, and answers requests left without a usable credential. A
 * cookie that leads to no valid session falls through to the Basic credentials instead of ending
 * the attempt. The result is filled in only after a check succeeds, and an invite fills in the
 * user name too, so callers must look at the credential kind and not at the name alone.
 */
#include "node/frontdoor/authentication.h"

#include "common/constant_time.h"
#include "node/http/request_headers.h"
#include "node/pages/notice_page.h"
#include "node/pages/signin_page.h"

namespace orvel {

Authenticated authenticate(const http::Headers& headers, const http::OperatorTokens* auth_users,
                           const AccountService* accounts, http::SessionStore& sessions) {
  Authenticated out;
  // This leaves Credential::None, the same result as a failed attempt, so the caller has to tell
  // the two apart.
  if (!auth_users) return out;
  if (std::optional<std::string> token = http::session_cookie_value(http::header_value(headers, "Cookie"))) {
    if (std::optional<std::string> user = sessions.find_session(*token)) {
      // A session speaks for its user only while the credential it was
      // opened with still exists: revocation ends an account's sessions,
      // and one left behind by any other path is ended here.
      if (auth_users->contains(*user) || (accounts && accounts->is_issued_account(*user))) {
        out.user = std::move(*user);
        out.credential = Authenticated::Credential::User;
        return out;
      }
      sessions.remove_session(*token);
    }
  }
  std::optional<http::Credentials> basic = http::basic_credentials(headers);
  if (!basic) return out;
  // An operator's name with a wrong secret is not refused here; the pair still goes on to the
  // accounts store.
  if (auto it = auth_users->find(basic->user); it != auth_users->end() && secrets_equal(it->second, basic->secret)) {
    out.user = std::move(basic->user);
    out.credential = Authenticated::Credential::User;
    return out;
  }
  if (accounts) {
    http::AccountTokenCheck check = accounts->authenticate_account_token(basic->user, basic->secret);
    if (check.kind == http::AccountTokenCheck::Kind::Account) {
      out.user = std::move(check.name);
      out.credential = Authenticated::Credential::User;
    } else if (check.kind == http::AccountTokenCheck::Kind::Invite) {
      out.user = std::move(basic->user);
      out.credential = Authenticated::Credential::Invite;
      out.invite_secret = std::move(basic->secret);
    }
  }
  return out;
}

http::SendOutcome answer_unauthenticated(http::RequestPtr request, bool passkeys_enabled) {
  const std::string& target = request->target();
  std::optional<std::string> accept = http::header_value(request->headers(), "Accept");
  if (target.find(".git") == std::string::npos && accept && http::accepts_html(*accept)) {
    // The query is cut off, so /r/x?tab=1 becomes /r/x; a target left empty or not starting with a
    // slash becomes /.
    std::string next = target.substr(0, target.find('?'));
    if (next.empty() || next.front() != '/') next = "/";
    RenderedPage page = render_signin_page(passkeys_enabled, next, false, http::theme_from_cookie(request->headers()));
    return http::send_html_with_script(std::move(request), page.status, std::move(page.html));
  }
  http::Response response;
  response.status = 401;
  response.headers = {{"Content-Type", "text/plain; charset=UTF-8"}, {"WWW-Authenticate", "Basic realm=\"orvel\""}};
  response.body = "unauthorized\n";
  // 13 is the byte length of the body, twelve letters and the newline, and must change with it.
  return http::send_response(std::move(request), std::move(response), 401, 13);
}

}  // namespace orvel
