/*
 * Turns a posted claim form into a redemption at the account store and renders the page that
 * answers it. The form's id and secret must authenticate as an invite before the other fields are
 * read into a JSON request, and the store's reply then picks between the welcome page and the
 * failure page. The welcome page's renderer also decides whether the browser is signed in, and the
 * POST handler adds the passkey's id to that result afterwards. Nothing is kept here between
 * calls: the account store holds the lasting state, and the rest travels in the form and the
 * reply.
 */
#include "node/pages/invite_redemption.h"

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "node/accounts/account_lookups.h"
#include "node/accounts/redeem_invite.h"
#include "node/http/form_field.h"
#include "node/pages/notice_page.h"
#include "node/pages/page_shell.h"

namespace orvel {

using Json = nlohmann::json;

namespace {

// `spent`: the invite was redeemed already, and this form asked for
// something else than that redemption did.
JoinPageResult render_redemption_failed(const Json& answer, bool spent, std::optional<std::string_view> theme) {
  std::string page = begin_task_page("orvel: invite", theme);
  begin_task_body(page, "That did not go through", "");
  std::string error = "that could not be accepted";
  // The answer may be a discarded value when the reply body was not JSON, so the fixed sentence
  // stands unless an object with a text "error" replaces it.
  if (answer.is_object()) {
    auto it = answer.find("error");
    if (it != answer.end() && it->is_string()) error = it->get<std::string>();
  }
  page += "<section><p class=\"lede\">" + escape_html(error) + "</p>";
  if (spent) {
    append_next_callout(page, "Your invite was used already. If you did not see the password it gave, send the form "
                              "again exactly as you sent it then: the same name and the same keys show it again.");
  } else {
    append_next_callout(page, "Your invite has not been used. Go back and try again, and leave the ssh key box empty "
                              "if you are not sure what belongs in it.");
  }
  page += "</section>";
  end_task_page(page);
  return JoinPageResult{std::move(page), std::nullopt, 400, false};
}

// A missing member and one of another type both read as empty text, so render_youre_in has to test
// the user name for emptiness before it signs anybody in.
std::string string_member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Leaves the list item open: the caller appends the step's body and the closing tag. The heading
// goes in as markup, so a caller must escape whatever it did not write itself, as the clone step
// does with the repository name.
void append_step_head(std::string& page, int n, std::string_view heading_html) {
  page += "<li><h3><span class=\"step\">" + std::to_string(n) + "</span>";
  page += heading_html;
  page += "</h3>";
}

}  // namespace

Json redemption_request(std::string_view body) {
  Json request = Json::object();
  if (std::optional<std::string> ssh_key = http::form_field(body, "ssh_key")) {
    // The key box is optional, so a value of nothing but white space counts as no key at all. Any
    // other value is passed on as it was typed, without trimming.
    if (!trim_unicode_white_space(*ssh_key).empty()) request["ssh_key"] = *ssh_key;
  }
  if (std::optional<std::string> user = http::form_field(body, "user")) request["user"] = *user;
  std::optional<std::string> credential_id = http::form_field(body, "credential_id");
  std::optional<std::string> public_key = http::form_field(body, "public_key");
  // One half of a passkey is of no use, so a lone credential id or public key adds no passkey
  // member, and a label without both is ignored.
  if (credential_id && public_key) {
    // The JSON library reads a braced list of pairs that each begin with a string as an object, so
    // this is an object with two members and not an array of arrays.
    Json passkey = {{"credential_id", *credential_id}, {"public_key", *public_key}};
    if (std::optional<std::string> label = http::form_field(body, "label")) passkey["label"] = *label;
    request["passkey"] = std::move(passkey);
  }
  return request;
}

JoinPageResult render_youre_in(const Json& answer, const std::optional<std::string>& base_url,
                               std::optional<std::string_view> theme, bool signs_in) {
  const std::string user = string_member(answer, "user");
  std::optional<std::string> token;
  if (auto it = answer.find("token"); it != answer.end() && it->is_string()) token = it->get<std::string>();
  // Splits the address for the clone lines and the credential command. With scheme http and host
  // box:8080, rest is box:8080 and user ada gives a clone base with ada@ in front of the host.
  // Without a base address the placeholder has no separator, so it serves whole as both rest and
  // clone base, no user name is put in, and the scheme falls back to https.
  const std::string address = base_url ? *base_url : std::string("<this node>");
  const size_t sep = address.find("://");
  const std::string scheme = sep == std::string::npos ? std::string("https") : address.substr(0, sep);
  const std::string rest = sep == std::string::npos ? address : address.substr(sep + 3);
  const std::string clone_base = sep == std::string::npos ? address : scheme + "://" + user + "@" + rest;

  std::string page = begin_task_page("orvel: you're in", theme);
  begin_task_body(page, "You're in", user);
  // The token is tested first, so signs_in matters only for an answer without one. A password
  // account therefore gets the same page from a retry as from the first redemption, password
  // included if the answer carries it.
  if (token) {
    page += "<section><h2>Your password</h2><p class=\"lede\">Copy this now. It is shown once and this node keeps "
            "only a hash of it, so nobody -- including the operator -- can show it to you again.</p>";
    page += "<pre class=\"cmd\">" + escape_html(*token) + "</pre>";
    append_next_callout(page, "Put it in your password manager before you close this tab. If you lose it, ask for a "
                              "new invite; there is no reset.");
    page += "</section>";
  } else if (!signs_in) {
    // A retry: the answer carries only what is public, so it signs nobody
    // in; the passkey does, with an assertion.
    page += "<section><h2>No password</h2><p class=\"lede\">This invite made your account already, with a passkey. "
            "Your passkey is your credential here: sign in with it on the <a href=\"/signin?next=/account\">sign-in "
            "page</a>. This page signs nobody in.</p>";
    append_next_callout(page, "If this browser does not hold that passkey, sign in on the device that made it, or ask "
                              "the person who invited you for a fresh link.");
    page += "</section>";
  } else {
    page += "<section><h2>No password</h2><p class=\"lede\">Your passkey is your credential here, and you are signed "
            "in on this browser already. There is nothing to copy and nothing to lose.</p>";
    append_next_callout(page, "Add a second passkey from your <a href=\"/account\">account page</a> if you use more "
                              "than one device -- a passkey lives on the device that made it, so one passkey is one "
                              "way in.");
    page += "</section>";
  }

  page += "<section><h2>Start working</h2><ol class=\"steps\">";
  // Counts the steps really printed, not the grants: two grants that name repositories give clone
  // steps 1 and 2, then 3 and 4 for the two fixed steps, while a lone "*" grant leaves the fixed
  // steps as 1 and 2.
  int n = 1;
  const std::string hint = token ? "the one above" : "make one on your account page, under Tokens";
  if (auto it = answer.find("grants"); it != answer.end() && it->is_array()) {
    for (const Json& grant : *it) {
      if (!grant.is_string()) continue;
      // The words are views into the grant's text, so it is taken by reference from the answer,
      // which outlives the loop. A copy made inside this expression would be gone before the words
      // are used.
      const std::vector<std::string_view> words = split_unicode_white_space(grant.get_ref<const std::string&>());
      // A "*" grant covers every repository and so names none that could be cloned.
      if (words.empty() || words[0] == "*") continue;
      std::string_view repo = words[0];
      // The suffix comes off for the heading and is put back in the command, so "acme/site" and
      // "acme/site.git" produce the same step.
      if (repo.ends_with(".git")) repo.remove_suffix(4);
      append_step_head(page, n, "Clone <code>" + escape_html(repo) + "</code>");
      page += "<pre class=\"cmd\">git clone " + escape_html(clone_base) + "/" + escape_html(repo) + ".git</pre>";
      page += "<p class=\"mono\">password: " + escape_html(hint) + "</p></li>";
      ++n;
    }
  }
  append_step_head(page, n, "Stop being asked");
  page += "<p>Git will ask for that password on every push unless it has somewhere to keep it. macOS and Windows come "
          "with somewhere; on Linux, run <code>git config --global credential.helper</code> first to check you have "
          "one.</p>";
  if (token) {
    // The doubled backslashes leave a literal \n in the command for printf to expand, because git
    // credential approve reads one key=value pair per line. The host value is rest, which keeps a
    // port if the address has one.
    const std::string command = "printf 'protocol=" + scheme + "\\nhost=" + rest + "\\nusername=" + user +
                                "\\npassword=" + *token + "\\n' | git credential approve";
    page += "<pre class=\"cmd\">" + escape_html(command) + "</pre>";
  } else {
    page += "<p class=\"note\">Make a token on your <a href=\"/account\">account page</a> first; that page prints this "
            "same line with it filled in.</p>";
  }
  page += "</li>";
  append_step_head(page, n + 1, "Teach your agent");
  // The escaped >> appends, so instructions already in the file stay. Given a user name alone,
  // curl prompts for the password, which keeps it out of the command line.
  page += "<p>This node describes itself in a form a coding agent can read.</p><pre class=\"cmd\">curl -u " +
          escape_html(user) + " " + escape_html(address) + "/sync.md &gt;&gt; " +
          std::string(kAgentInstructionFile) + "</pre></li>";
  page += "</ol></section>";

  page += "<section><h2>One more thing</h2>";
  if (token) {
    page += "<p>Add a passkey and you can approve reviews from this browser with your fingerprint, face or hardware "
            "key, instead of pasting that password.</p>";
  }
  page += "<p><span class=\"pill\"><a href=\"/account\">your account</a></span> <span class=\"pill\"><a "
          "href=\"/r/\">browse repositories</a></span></p></section>";
  end_task_page(page);
  // The session user stays unset unless the condition below holds, and handle_join_post takes a
  // set one as the sign that a passkey account was just made.
  JoinPageResult result{std::move(page), std::nullopt, 200, false};
  // A passkey redemption made no token: the browser is signed in instead.
  if (signs_in && !token && !user.empty()) result.session_user = user;
  return result;
}

JoinPageResult handle_join_post(AccountStore* store, std::string_view body, const std::optional<std::string>& base_url,
                                std::optional<std::string_view> theme, bool passkeys) {
  if (!store) return render_invites_off(theme);
  std::optional<std::string> i = http::form_field(body, "i");
  std::optional<std::string> k = http::form_field(body, "k");
  if (!i || !k) return render_invite_invalid(403, theme);
  const AccountAuthentication who = authenticate_account_token(*store, *i, *k);
  // A credential that authenticates as something other than an invite gets the same page as a
  // wrong secret, so the answer does not tell the two apart.
  if (who.kind != AccountAuthentication::Kind::Invite) return render_invite_invalid(403, theme);
  Json request = redemption_request(body);
  // Erasing a member that is absent does nothing, so a plain password form passes through
  // unchanged.
  if (!passkeys) request.erase("passkey");
  // Must be read before the redemption, because it tells how this form found the invite and not
  // what this call did to it. The credential of a used invite can still authenticate, which is
  // what lets a retry get this far.
  const bool spent = !find_live_invite(*store, who.name);
  const RedemptionOutcome outcome = redeem_invite_outcome(*store, who.name, *k, request);
  const ApiReply& reply = outcome.reply;
  // With exceptions turned off, a malformed body parses to a discarded value, which is not an
  // object and so takes the failure branch below.
  const Json answer = Json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || !answer.is_object()) return render_redemption_failed(answer, spent, theme);
  // Only the redemption that made the account signs a browser in: its
  // retry needs nothing but the link and the passkey's public data.
  JoinPageResult result = render_youre_in(answer, base_url, theme, !outcome.retry);
  if (result.session_user && request.contains("passkey")) {
    // Stored trimmed, as enrolment keeps it.
    result.session_passkey = std::string(trim_unicode_white_space(request["passkey"].value("credential_id", "")));
  }
  return result;
}

}  // namespace orvel
