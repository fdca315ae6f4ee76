/*
 * Answers visitors who have no account: it sends the front door, shows what a join link stands
 * for, or passes a claim form on to be redeemed. A join link is tried as an invite first and as a
 * waiting access request second, and whatever matches neither ends at one shared page. The request
 * handler works out the theme, base address and time, and the renderers build their pages from
 * those values and the store without touching the request. Each page is finished before the
 * request is moved into the sender.
 */
#include "node/pages/join_page.h"

#include <charconv>

#include "common/utf8.h"
#include "node/accounts/account_lookups.h"
#include "node/http/limited_body.h"
#include "node/http/request_headers.h"
#include "node/http/site_links.h"
#include "node/pages/cross_origin_notice.h"
#include "node/pages/front_door_page.h"
#include "node/pages/invite_redemption.h"
#include "node/pages/notice_page.h"
#include "node/pages/operator_lines.h"
#include "node/pages/page_shell.h"

namespace orvel {

namespace {

// The deadline of an "until=" word: decimal digits, optionally after one
// "+", that fit in 64 bits.
std::optional<uint64_t> until_deadline(std::string_view word) {
  if (!word.starts_with("until=")) return std::nullopt;
  std::string_view digits = word.substr(6);
  // from_chars accepts no plus sign, so one is taken off by hand. A second one still fails:
  // "until=+90" gives 90 and "until=++90" gives nothing.
  if (digits.starts_with("+")) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests are needed: the error code catches overflow and text without a leading digit, and
  // the end pointer catches trailing characters, as in "until=90x", where from_chars succeeds
  // after reading 90.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Fixed text that names neither the invited user nor a repository, so a link preview made from it
// gives away nothing about the invite. The robots line asks search engines to leave the page out,
// since its address carries the invite's secret.
constexpr std::string_view kInviteHead =
    "<meta property=\"og:type\" content=\"website\"><meta property=\"og:title\" content=\"You're invited to a orvel "
    "node\"><meta property=\"og:description\" content=\"An invite to a repository on a orvel node, where agents and "
    "people work together under one ordered log. Open the link to see what it gives you.\"><meta name=\"robots\" "
    "content=\"noindex, nofollow\">";

JoinPageResult render_invite_page(const LiveInvite& invite, std::string_view i, std::string_view k,
                                  const JoinLinkPage& in, uint64_t now) {
  std::string head(kInviteHead);
  // The preview image needs an absolute address, so without a usable base address the tag is left
  // out rather than written with a relative path.
  if (in.base_url) {
    head += "<meta property=\"og:image\" content=\"";
    head += escape_html(*in.base_url);
    head += "/static/card.png\">";
  }
  std::string page = begin_task_page("orvel: you're invited", in.theme, head);
  begin_task_body(page, "You're invited", "expires once used");
  page += "<section><h2>What this gives you</h2><table class=\"kv\"><tbody>";
  if (invite.user) page += "<tr><td>you will be</td><td class=\"mono\">" + escape_html(*invite.user) + "</td></tr>";
  if (invite.display_name) page += "<tr><td>shown as</td><td>" + escape_html(*invite.display_name) + "</td></tr>";
  page += "<tr><td>invited by</td><td class=\"mono\">" + escape_html(invite.issued_by) + "</td></tr>";
  page += "<tr><td>expires</td><td>" + escape_html(format_expiry_phrase(invite.expires_at, now)) + "</td></tr>";
  // Only the first grant's row carries the "you may" label; later rows leave that cell empty so
  // that the grants read as one list.
  bool first = true;
  for (const std::string& grant : invite.grants) {
    page += "<tr><td>";
    if (first) page += "you may";
    first = false;
    page += "</td><td>" + escape_html(grant_sentence(grant, now)) + "</td></tr>";
  }
  page += "</tbody></table><p class=\"note\">The link works a single time.</p>";
  // The link's id and secret travel on as hidden fields, because the POST arrives without the
  // link's query and handle_join_post authenticates them again from the body.
  page += "<form id=\"claim\" method=\"post\" action=\"/join\">";
  page += "<input type=\"hidden\" name=\"i\" value=\"" + escape_html(i) + "\">";
  page += "<input type=\"hidden\" name=\"k\" value=\"" + escape_html(k) + "\">";
  // An invite without a user is an open seat, so the visitor has to choose the name. When the
  // invite names one, the table above shows it and the form has no such field.
  if (!invite.user) {
    page += "<h2>Pick your username</h2><p class=\"note\">Letters, digits, <code>-</code> and <code>_</code>. It is "
            "what every change you make here will be signed as, and it cannot be changed or reused afterwards, "
            "because the log that records your work keeps it forever.</p>"
            "<p><input id=\"claim-user\" name=\"user\" maxlength=\"32\" required autocomplete=\"username\" "
            "autocapitalize=\"none\" spellcheck=\"false\" placeholder=\"ada_l\"></p>";
  }
  if (in.ssh_keys) {
    page += "<p><label for=\"sshkey\">Your SSH public key, if you want to push over ssh. Optional, and you can add "
            "one later.</label></p><textarea id=\"sshkey\" name=\"ssh_key\" rows=\"3\" placeholder=\"ssh-ed25519 "
            "AAAAC3NzaC1lZDI1NTE5AAAAI… you@laptop\"></textarea>";
  }
  // These fields start empty and are filled in by the claim script, whose values
  // redemption_request later reads under the same names. Renaming one here means renaming it there
  // too.
  if (in.passkeys) {
    page += "<input type=\"hidden\" id=\"claim-credential\" name=\"credential_id\">"
            "<input type=\"hidden\" id=\"claim-key\" name=\"public_key\">"
            "<input type=\"hidden\" id=\"claim-label\" name=\"label\">";
    // An invite that names its user carries the name, so the passkey is
    // created under that account's own user id; an open seat's script takes
    // the name typed into claim-user.
    page += "<div id=\"claim-passkey\" hidden";
    if (invite.user) page += " data-user=\"" + escape_html(*invite.user) + "\"";
    // The passkey button submits nothing by itself, and its block starts out hidden. The password
    // button sits outside that block, so the form can still be sent when no script runs.
    page += "><p><button class=\"go\" id=\"claim-go\" type=\"button\">Create my account with a passkey</button></p>"
            "<p class=\"note\">Your browser will ask for a fingerprint, face or device PIN, and that becomes how you "
            "sign in. No password is created and none is shown to you. If you later need one for git, the account "
            "page mints it.</p><p id=\"claim-said\" class=\"note\" hidden></p></div>"
            "<details><summary>Or create it with a password instead</summary><p class=\"note\">A password is one "
            "secret in one place, which is a thing to lose. Shown once, and there is no reset.</p>"
            "<p><button type=\"submit\">Create my account with a password</button></p></details>";
  } else {
    page += "<p><button class=\"go\" type=\"submit\">Accept and create my account</button></p>";
  }
  page += "</form></section>";
  // The same flag goes to the end of the page and into the result, so the two agree on whether the
  // passkey form is present.
  end_task_page(page, in.passkeys);
  return JoinPageResult{std::move(page), std::nullopt, 200, in.passkeys};
}

JoinPageResult render_asked_page(const PendingRequest& request, std::optional<std::string_view> theme,
                                 uint64_t now) {
  std::string page = begin_task_page("orvel: asked", theme);
  begin_task_body(page, "You asked", request.display_name);
  page += "<section><h2>Nobody has answered yet</h2><p class=\"lede\">Your request is on the operator's list. There "
          "is no automatic answer and no notification: a person reads it and decides.</p>";
  append_next_callout(page, "<b>Bookmark this page.</b> The address you are on is the only copy of your request, "
                            "and when it is granted this same page becomes your invite. Lose it and you start "
                            "again.");
  page += "</section><section><h2>What they see</h2><p class=\"mono\">" + escape_html(request.display_name);
  // The dash belongs to the optional text, so a request without one shows the display name alone.
  if (!request.about.empty()) page += " &mdash; " + escape_html(request.about);
  page += "</p><p>Nothing else. This node did not ask for an address and did not keep one.</p>";
  page += "<p class=\"mono\">expires " + escape_html(format_expiry_phrase(request.expires_at, now)) + "</p>";
  page += "</section>";
  end_task_page(page);
  return JoinPageResult{std::move(page), std::nullopt, 200, false};
}

}  // namespace

std::string grant_sentence(std::string_view grant, uint64_t now) {
  const std::vector<std::string_view> words = split_unicode_white_space(grant);
  // A grant with no level word cannot be phrased as a sentence, so it is shown as it stands.
  if (words.size() < 2) return std::string(grant);
  std::string_view target = words[0];
  if (target.ends_with(".git")) target.remove_suffix(4);
  // "* write" becomes "push to every repository on this node", while "acme/site.git read" becomes
  // "read acme/site".
  const std::string subject = target == "*" ? std::string("every repository on this node") : std::string(target);
  const std::string_view level = words[1];
  std::string sentence;
  if (level == "read") {
    sentence = "read " + subject;
  } else if (level == "write") {
    sentence = "push to " + subject;
  } else if (level == "propose") {
    sentence = "propose changes to " + subject;
  } else {
    // A level not listed above serves as its own verb, so a new kind of grant still shows up on
    // the invite page, if less smoothly worded.
    sentence = std::string(level) + " " + subject;
  }
  // Only the third word is looked at for a deadline. One that does not parse adds no clause, and
  // words after it are ignored.
  if (words.size() >= 3) {
    if (std::optional<uint64_t> deadline = until_deadline(words[2])) {
      sentence += ", until " + format_expiry_phrase(*deadline, now);
    }
  }
  return sentence;
}

JoinPageResult render_join_link_page(const AccountStore* store, std::string_view url, const JoinLinkPage& in,
                                     uint64_t now) {
  if (!store) return render_invites_off(in.theme);
  std::optional<std::string> i = url_query_field(url, "i");
  std::optional<std::string> k = url_query_field(url, "k");
  // A link that fails is answered with 200 here, while handle_join_post answers a failing form
  // with 403.
  if (!i || !k) return render_invite_invalid(200, in.theme);
  const AccountAuthentication who = authenticate_account_token(*store, *i, *k);
  if (who.kind == AccountAuthentication::Kind::Invite) {
    // Authenticating is not enough: a redeemed invite's credential can still pass, since the POST
    // route relies on that for retries. This lookup is what stops a used link from showing the
    // claim form again.
    std::optional<LiveInvite> invite = find_live_invite(*store, *i);
    if (!invite) return render_invite_invalid(200, in.theme);
    return render_invite_page(*invite, *i, *k, in, now);
  }
  // Reached only when the credential is not an invite's. A granted request has become an invite
  // under the same id and secret, so it is caught above and its bookmarked link changes pages by
  // itself.
  if (std::optional<PendingRequest> asked = find_pending_request(*store, *i, *k)) {
    return render_asked_page(*asked, in.theme, now);
  }
  return render_invite_invalid(200, in.theme);
}

http::SendOutcome handle_join_page(http::RequestPtr request, const JoinPageInputs& in) {
  // The view below points into this string, so it has to live until the page has been rendered.
  const std::optional<std::string> theme = http::theme_from_cookie(request->headers());
  std::optional<std::string_view> theme_view;
  if (theme) theme_view = *theme;
  // A Host that is not a plain host is treated as no Host at all: nothing of
  // it reaches a link, a clone line or a shell command on these pages.
  const std::optional<std::string> host = http::header_value(request->headers(), "Host");
  const std::optional<std::string> base = http::plain_base_url(in.scheme, host);
  // The store's clock is the one used to phrase expiry times. The 0 used without a store is never
  // read, because render_join_link_page returns before it needs the time.
  const uint64_t now = in.store ? in.store->now() : 0;

  // The method is not looked at here, so a path other than "/join" gets the front door whatever
  // the verb. The sessions pointer is dereferenced on this branch too, so it must be set even on a
  // node without an account store.
  if (in.path != "/join") {
    FrontDoorInputs door;
    door.theme = theme_view;
    door.accounts = in.store != nullptr;
    door.contact = read_contact_line(in.root);
    door.docs_url = http::read_docs_url(in.root);
    door.install_command = read_install_command(in.root);
    return send_join_result(std::move(request), render_front_door(door), false, in.scheme, *in.sessions);
  }

  if (request->method() == "POST") {
    // Like every other state-changing form: a claim posted from another site
    // redeems nothing and signs nobody in.
    if (http::check_same_origin(request->headers(), in.scheme)) return send_cross_origin_notice(std::move(request));
    http::LimitedBody read = http::read_limited_body(request->body(), kJoinFormLimitBytes);
    // A body that could not be read within the limit gets the same page and status as a bad
    // credential, and the store is not consulted.
    if (!read.body()) {
      return send_join_result(std::move(request), render_invite_invalid(403, theme_view), true, in.scheme,
                              *in.sessions);
    }
    // The cleaned-up text is a temporary that lives until this statement ends. That is long
    // enough, because the handler builds a result that owns its page.
    JoinPageResult result = handle_join_post(in.store.get(), utf8_lossy(read.body()->bytes), base, theme_view, in.passkeys);
    return send_join_result(std::move(request), std::move(result), true, in.scheme, *in.sessions);
  }

  // The values are matched to fields by position, and the last two are both bool, so swapping them
  // would compile and show the wrong parts of the form.
  JoinLinkPage page{theme_view, base, in.ssh_keys, in.passkeys};
  // Kept apart from the send below because the order in which arguments are evaluated is not
  // fixed: inside one call, the request could be moved away before its target is read.
  JoinPageResult result = render_join_link_page(in.store.get(), request->target(), page, now);
  return send_join_result(std::move(request), std::move(result), true, in.scheme, *in.sessions);
}

}  // namespace orvel
