/*
 * Builds the signed-in user's account page as one string, with a body that depends on how the
 * credential is held. Without an account store it says there is nothing to manage, for a user who
 * is not an issued account it explains why passkeys do not apply, and for an issued account it
 * shows passkeys, enrolment and tokens. The helpers append to the same string and some leave
 * elements open for a later one to close, so their order matters. All three variants answer 200.
 */
#include "node/pages/account_page.h"

#include <nlohmann/json.hpp>

#include "node/accounts/account_lookups.h"
#include "node/accounts/account_store.h"
#include "node/pages/page_shell.h"

namespace orvel {

namespace {

constexpr std::string_view kAccountFooter = "</main><footer>Every write here is a signed operation.</footer></body></html>";

// Looks the user up inside the store's read callback and passes out just a bool, so no reference
// to the state escapes. An unknown user counts as having no token.
bool account_holds_token(const AccountStore& store, const std::string& user) {
  return store.read([&](const AccountsState& state) {
    auto it = state.accounts.find(user);
    return it != state.accounts.end() && it->second.token_hash.has_value();
  });
}

void append_passkey_rows(std::string& page, const nlohmann::json& rows) {
  page += "<table><thead><tr><th>name</th><th>credential</th><th>added</th></tr></thead><tbody>";
  for (const nlohmann::json& row : rows) {
    // Gives a pointer into the row rather than a copy, and null when the key is absent or its
    // value is not a string, so a malformed row still renders.
    auto text_of = [&](const char* key) -> const std::string* {
      auto it = row.find(key);
      return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* label = text_of("label");
    const std::string* credential = text_of("credential_id");
    auto added = row.find("created_at");
    page += "<tr><td>";
    page += label ? escape_html(*label) : std::string("passkey");
    page += "</td><td class=\"mono\">";
    // The credential id is cut to 16 for display, so two rows can look alike here while their full
    // ids differ.
    if (credential) page += escape_html(take_chars(*credential, 16));
    page += "</td><td class=\"mono muted\">";
    // dump() writes the value as JSON whatever its type: a number 1700000000 appears as those
    // digits, while a string would keep its quotes, hence the escaping.
    if (added != row.end()) page += escape_html(added->dump());
    page += "</td></tr>";
  }
  page += "</tbody></table>";
}

// Closes the section that render_account_page opened for passkeys, so it must come after the table
// or the empty note. The form starts hidden, and a browser without scripting shows the noscript
// text instead.
void append_enrolment_block(std::string& page, const std::string& user) {
  page += "<noscript><p class=\"note\">Enrolling a passkey needs the browser to create a key pair, which it will only "
          "do with scripting enabled. With it off, POST a credential you already hold to "
          "<code>/api/accounts/passkey</code>.</p></noscript>";
  page += "<div id=\"enrol\" hidden data-user=\"";
  // The name lands inside a double-quoted attribute, so the escaping has to cover quotes as well
  // as angle brackets.
  page += escape_html(user);
  page += "\"><p><label for=\"enrol-label\">What to call this device</label><br><input id=\"enrol-label\" "
          "maxlength=\"64\" placeholder=\"this laptop\"></p><p><button class=\"go\" id=\"enrol-go\">Add a passkey"
          "</button></p><p id=\"enrol-said\" class=\"note\" hidden></p></div>";
  page += "<script src=\"/static/webauthn.js\" defer></script></section>";
}

void append_token_section(std::string& page, bool holds_token) {
  // The wording follows holds_token, but both cases post to the same address; the existing token
  // is never shown, only the fact that there is one.
  page += "<section><h2>Tokens</h2><p>Git and the <code>orvel</code> command line authenticate with a password, "
          "because neither can present a passkey. This is that password, and it is the only thing it is for.</p>";
  if (holds_token) {
    page += "<p class=\"note\">You have one. Making another replaces it, and whatever is using the old one stops "
            "working until you paste the new one in.</p>";
  } else {
    page += "<p class=\"empty\">None. Nothing needs one until you clone or push.</p>";
  }
  page += "<form method=\"post\" action=\"/account/token\"><p><button type=\"submit\">";
  page += holds_token ? "Replace my token" : "Make a token";
  page += "</button></p></form></section>";
}

}  // namespace

// Writes everything up to and including the opening main tag, which stays open until
// kAccountFooter closes it. The operator flag here adds a link and nothing else, so it is no
// access check for the people page.
void begin_account_page(std::string& page, const std::string& user, bool operator_view, const RequestChrome& chrome) {
  std::optional<std::string_view> theme;
  if (chrome.theme) theme = *chrome.theme;
  append_page_head(page, "orvel: your account", theme);
  page += "<body><a class=\"skip\" href=\"#main\">Skip to content</a>";
  render_request_chrome(page, chrome);
  page += "<header class=\"top\"><h1>";
  page += escape_html(user);
  page += "</h1><div class=\"sub\"><span class=\"pill\"><a href=\"/r/\">repositories</a></span>"
          "<span class=\"pill\"><a href=\"/\">node</a></span>";
  if (operator_view) page += "<span class=\"pill\"><a href=\"/people\">people</a></span>";
  page += "</div></header><main id=\"main\">";
}

void render_this_browser_section(std::string& page, bool via_session) {
  // A request that did not come through a session has none to sign out of, so the section is left
  // out entirely.
  if (!via_session) return;
  page += "<section><h2>This browser</h2><p class=\"note\">Signed in. Signing out forgets the session on the node, so "
          "this browser stops being you.</p><form method=\"post\" action=\"/api/signout\"><button type=\"submit\">"
          "Sign out</button></form></section>";
}

RenderedPage render_account_page(const AccountStore* store, const std::string& user, bool via_session,
                                 bool operator_view, const RequestChrome& chrome) {
  std::string page;
  // Reserves room for the style sheet plus 4096 bytes of markup to spare repeated regrowth; a
  // longer page still grows as needed.
  page.reserve(4096 + kStyleSheet.size());
  begin_account_page(page, user, operator_view, chrome);
  // The null test has to come first, because both later branches dereference the store.
  if (!store) {
    render_this_browser_section(page, via_session);
    page += "<section><p class=\"note\">This node does not run account self-service, so there is nothing here to "
            "manage. Credentials are whatever the operator wrote in the node's auth file.</p></section>";
  } else if (!is_issued_account(*store, user)) {
    page += "<section><h2>Passkeys</h2><p class=\"note\">This credential was written by the operator into the node's "
            "auth file rather than issued as an account, so it cannot hold a passkey. Passkeys are enrolled on "
            "issued accounts.</p><p class=\"note\">Your write path is the CLI, signed with your actor key. That is "
            "unchanged and stays available whatever anyone enrols.</p></section>";
    render_this_browser_section(page, via_session);
  } else {
    page += "<section><h2>Passkeys</h2>";
    // Rows are fetched before choosing between note and table, so an account without passkeys gets
    // no empty table; the enrolment block follows in either case.
    const nlohmann::json rows = account_passkey_rows(*store, user);
    if (rows.empty()) {
      page += "<p class=\"empty\">None yet. Add one now and you will not type that password again: your browser will "
              "ask for a fingerprint, face or hardware key instead. The password keeps working for git and the CLI "
              "either way.</p>";
    } else {
      append_passkey_rows(page, rows);
    }
    append_enrolment_block(page, user);
    append_token_section(page, account_holds_token(*store, user));
    render_this_browser_section(page, via_session);
  }
  page += kAccountFooter;
  return RenderedPage{std::move(page), 200};
}

}  // namespace orvel
