/*
 * Builds the two pages a reader can meet at sign-in: the credential form, with a passkey box in
 * front of it when the node offers passkeys, and a page that says there is nothing to sign in to.
 * Both functions only build a string and return it with the status to send; neither checks a
 * credential nor starts a session. The return path runs through both pages, escaped wherever it
 * enters markup and passed through local_redirect_target where the page itself sends the reader
 * on.
 */
#include "node/pages/signin_page.h"

#include "node/http/signin_redirect.h"
#include "node/pages/page_shell.h"

namespace orvel {

RenderedPage render_signin_page(bool passkeys_enabled, std::string_view next, bool failed,
                                const std::optional<std::string>& theme) {
  std::string page;
  page.reserve(4096 + kStyleSheet.size());
  std::optional<std::string_view> theme_view;
  // The view borrows the caller's string, which outlives it here. An absent theme stays absent
  // rather than becoming an empty one.
  if (theme) theme_view = *theme;
  append_page_head(page, "orvel: sign in", theme_view);
  page += "<body class=\"task\"><a class=\"skip\" href=\"#main\">Skip to content</a>";
  page += "<header class=\"top\"><h1>Sign in</h1><div class=\"sub\">"
          "<span class=\"pill\"><a href=\"/\">node</a></span></div></header><main id=\"main\"><section>";
  // The note does not say which of the two was wrong, so it does not tell whether the username
  // exists.
  if (failed) page += "<p class=\"note\">That username and password did not match. Check them and try again.</p>";
  // Escaping keeps a quote in next from ending the value attribute. The browser undoes it when
  // parsing, so the form posts next back as it came in.
  const std::string escaped_next = escape_html(next);
  if (passkeys_enabled) {
    page += "<p>If you have enrolled a passkey here, use it. There is nothing to type: your browser will ask for the "
            "fingerprint, face, or device PIN it is held behind.</p>";
    // The passkey sign-in goes wherever data-next says, so it holds only a
    // path on this node: the check a sign-in form's return path gets.
    page += "<div id=\"signin\" hidden data-next=\"";
    // The target is resolved first and escaped second, because the check has to see the raw path
    // and not its escaped form.
    page += escape_html(http::local_redirect_target(next));
    page += "\"><button id=\"signin-go\">Use a passkey</button><p id=\"signin-said\" class=\"note\" hidden></p></div>";
    page += "<h2>Or with the credential you were issued</h2>";
  }
  page += "<form method=\"post\" action=\"/signin\"><input type=\"hidden\" name=\"next\" value=\"";
  page += escaped_next;
  page += "\"><p><label for=\"signin-user\">Username</label><br><input id=\"signin-user\" name=\"user\" "
          "autocomplete=\"username\" autocapitalize=\"none\" spellcheck=\"false\" required></p>"
          "<p><label for=\"signin-secret\">Password</label><br><input id=\"signin-secret\" name=\"secret\" "
          "type=\"password\" autocomplete=\"current-password\" required></p>"
          "<p><button class=\"go\" type=\"submit\">Sign in</button></p></form>";
  if (passkeys_enabled) {
    page += "<p class=\"note\">First time? Sign in with the username and password you were given, and this node will "
            "take you straight to the page that enrols a passkey. After that there is nothing to type.</p>"
            "<noscript><p class=\"note\">The passkey button needs scripting, which is off in this browser. The form "
            "above does not, and works exactly as well.</p></noscript>";
  }
  page += "</section></main><footer>";
  page += kPageFooter;
  page += "</footer>";
  if (passkeys_enabled) page += "<script src=\"/static/webauthn.js\" defer></script>";
  page += "</body></html>";
  // The 401 holds for a first visit too: failed changes the note, not the status.
  return RenderedPage{std::move(page), 401};
}

RenderedPage render_no_credential_page(std::string_view next, const std::optional<std::string>& theme) {
  std::string page;
  page.reserve(2048 + kStyleSheet.size());
  std::optional<std::string_view> theme_view;
  if (theme) theme_view = *theme;
  append_page_head(page, "orvel: sign in", theme_view);
  page += "<body class=\"task\"><a class=\"skip\" href=\"#main\">Skip to content</a>";
  page += "<header class=\"top\"><h1>Sign in</h1><div class=\"sub\">"
          "<span class=\"pill\"><a href=\"/\">node</a></span></div></header><main id=\"main\"><section>";
  page += "<p>This node asks for no credential: every request acts as the anonymous user, <code>anon</code>, so "
          "there is nothing to sign in to.</p>";
  // One checked target serves as both the address and the link's text, so the reader sees where
  // the link leads.
  const std::string target = http::local_redirect_target(next);
  page += "<p><a href=\"";
  page += escape_html(target);
  page += "\">Go on to ";
  page += escape_html(target);
  page += "</a></p>";
  page += "<p class=\"note\">To ask for credentials, the operator starts the node with <code>--auth-file</code>.</p>";
  page += "</section></main><footer>";
  page += kPageFooter;
  page += "</footer></body></html>";
  return RenderedPage{std::move(page), 200};
}

}  // namespace orvel
