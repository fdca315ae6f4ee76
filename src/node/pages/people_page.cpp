/*
 * Serves the page on which an operator answers access requests, mints invites, sees the accounts
 * and sets the contact line. GET and POST pass the same gate first: an account store must exist
 * and the reader must hold write on the node. A POST then performs one action and normally ends in
 * a redirect carrying an outcome word, which the following GET turns into a fixed sentence. A
 * minted invite is the exception, since its link has to be shown in the direct answer. A GET
 * gathers requests, accounts and contact line first, then renders them into one string. Account
 * state lives in the store, the contact line under the root.
 */
#include "node/pages/people_page.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/json_members.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "node/accounts/access_requests.h"
#include "node/accounts/account_management.h"
#include "node/accounts/invites.h"
#include "node/http/form_field.h"
#include "node/http/limited_body.h"
#include "node/http/percent_decoding.h"
#include "node/http/request_headers.h"
#include "node/http/site_links.h"
#include "node/pages/cross_origin_notice.h"
#include "node/pages/operator_lines.h"
#include "node/pages/page_shell.h"

namespace orvel {

using Json = nlohmann::json;

namespace {

struct Outcome {
  std::string_view word;
  std::string_view lede;
};
// The words are the contract between the POST and the GET after it: redirect_people_said puts one
// in the address and people_lede looks it up here. A word without a row still redirects, but the
// page then shows no sentence.
constexpr Outcome kOutcomes[] = {
    {"granted", "Let in. The link they already hold now works."},
    {"declined", "Declined. Their link says only that it is not valid."},
    {"contact", "Saved. The front page offers it to anybody who arrives with nothing."},
    {"bad", "That did not work. Nothing changed."},
};

// The status is used twice, once inside the rendered notice and once as the response status, so
// the two agree.
http::SendOutcome send_refusal(http::RequestPtr request, uint16_t status, std::string_view title,
                               const Notice& notice, const RequestChrome& chrome) {
  std::string page = render_notice_page(title, status, notice, {}, chrome);
  return send_html_page(std::move(request), status, std::move(page));
}

// The grants text of an account or invite row: its text grants without any
// ".git", joined with ", ".
std::string grants_text(const Json& row) {
  std::string out;
  auto it = row.find("grants");
  if (it == row.end() || !it->is_array()) return out;
  bool first = true;
  for (const Json& grant : *it) {
    // Skipped before the separator logic, so an entry that is not text leaves no stray comma
    // behind.
    if (!grant.is_string()) continue;
    if (!first) out += ", ";
    first = false;
    std::string_view text = grant.get_ref<const std::string&>();
    // Each turn copies the text before a ".git" and drops it together with those four characters.
    // For "ops/tools.git write" the match is at 9: "ops/tools" is written, 13 characters go, and
    // the remaining " write" is appended after the loop.
    for (size_t at; (at = text.find(".git")) != std::string_view::npos; text.remove_prefix(at + 4)) {
      out += text.substr(0, at);
    }
    out += text;
  }
  return out;
}

// The array member of that name, or a shared empty array when it is missing or of another type, so
// callers can loop without checking. The result refers into the object passed in, which must
// outlive it.
const Json& list_member(const Json& object, const char* name) {
  // Static because a reference to it is returned; a local array would be gone by the time the
  // caller reads it.
  static const Json kEmpty = Json::array();
  auto it = object.find(name);
  return it != object.end() && it->is_array() ? *it : kEmpty;
}

// Copies the unexpired requests out of the store as rows for the page, oldest first. The rows are
// the page's own, so sorting and rendering happen after the read has ended.
std::vector<PendingRequest> live_requests(const AccountStore& store, uint64_t now) {
  std::vector<PendingRequest> rows = store.read([&](const AccountsState& state) {
    std::vector<PendingRequest> out;
    out.reserve(state.requests.size());
    for (const auto& [id, request] : state.requests) {
      // The expiry moment itself already counts as expired: a request with expires_at 100 is
      // listed at 99 and gone at 100.
      if (request.expires_at <= now) continue;
      out.push_back(PendingRequest{id, request.display_name, request.about, request.asked_at, request.expires_at});
    }
    return out;
  });
  // The state is walked in its container's order, so the display order has to be established here.
  std::sort(rows.begin(), rows.end(), people_row_less);
  return rows;
}

// A form field as the page's forms send it. form_field passes over a value
// it cannot use (one holding a control character, or blank), which for the
// contact would read as "remove it": so a field is also told apart as sent
// but unusable, which the actions answer "bad".
struct SentField {
  bool sent = false;                 // some piece of the form has this name
  std::optional<std::string> value;  // form_field's value
  // Tells "could not be read" from "left empty". Both have no value, but for the contact an empty
  // field means clear it, while an unreadable one must change nothing.
  bool unusable = false;             // sent, no value, and not blank either
};

// Asks form_field for the value, then walks the raw pieces between '&' signs to learn what
// form_field does not report. With "contact=+" the field is sent, blank and usable as empty; with
// "contact=%01x" it is sent and unusable.
SentField sent_field(std::string_view body, std::string_view name) {
  SentField field;
  field.value = http::form_field(body, name);
  for (std::string_view rest = body; !rest.empty();) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = piece.find('=');
    // A piece without '=' does not count as sent. The name is compared as it stands in the body,
    // without decoding, which suits the plain names these forms use.
    if (eq == std::string_view::npos || piece.substr(0, eq) != name) continue;
    field.sent = true;
    // A usable value settles the matter. Without one the walk goes on, so that any later piece of
    // the same name is judged as well.
    if (field.value) break;
    std::string raw(piece.substr(eq + 1));
    // Must come before percent-decoding: '+' stands for a space in form data, while a literal plus
    // arrives as "%2B" and would be turned into a space if the order were swapped.
    std::replace(raw.begin(), raw.end(), '+', ' ');
    std::optional<std::string> decoded = http::percent_decode(raw);
    // Reached only when form_field gave no value. A broken escape or any text beyond white space
    // means something was typed that cannot be used; pure white space stays an ordinary empty
    // field.
    if (!decoded || !trim_unicode_white_space(*decoded).empty()) field.unusable = true;
  }
  return field;
}

// The POST half: one action, answered by a redirect word or the link page.
http::SendOutcome handle_people_post(http::RequestPtr request, const PeoplePageInputs& in,
                                     const RequestChrome& chrome) {
  // A true result here means refusal. It is tested before the body is read, so a cross-origin form
  // costs no reading and reaches no action.
  if (http::check_same_origin(request->headers(), in.scheme)) return send_cross_origin_notice(std::move(request));
  http::LimitedBody read = http::read_limited_body(request->body(), in.body_limit);
  if (const auto* too_large = read.too_large()) {
    return http::body_too_large_reply(std::move(request), too_large->limit, too_large->actual);
  }
  if (const auto* failed = read.read_error()) return http::SendOutcome::failed(failed->error);
  // Ill-formed UTF-8 in the raw body is replaced before any field is looked up, so every action
  // below works on the same repaired text.
  const std::string body = utf8_lossy(read.body()->bytes);
  AccountStore& store = *in.store;

  // An absent action is an empty optional, which equals none of the texts below and so ends in the
  // final "bad", as does an unknown one.
  const std::optional<std::string> action = http::form_field(body, "action");
  if (action == "grant") {
    std::optional<std::string> id = http::form_field(body, "request_id");
    std::optional<std::string> grant = read_grant_form(body);
    if (!id || !grant) return redirect_people_said(std::move(request), "bad");
    // The store's own rules decide whether the request still exists and the grant is acceptable.
    // Any status but 200 is reported with the one word "bad".
    const ApiReply reply = grant_access_request(store, in.user, Json{{"request_id", *id}, {"grants", {*grant}}});
    return redirect_people_said(std::move(request), reply.status == 200 ? "granted" : "bad");
  }
  if (action == "decline") {
    std::optional<std::string> id = http::form_field(body, "request_id");
    if (!id) return redirect_people_said(std::move(request), "bad");
    const ApiReply reply = decline_access_request(store, Json{{"request_id", *id}});
    return redirect_people_said(std::move(request), reply.status == 200 ? "declined" : "bad");
  }
  if (action == "invite") {
    std::optional<std::string> grant = read_grant_form(body);
    // The link is the only place the secret is ever shown: without a host to
    // put in it, no invite is minted at all, so "Nothing changed" holds.
    const std::optional<std::string> host = http::header_value(request->headers(), "Host");
    // Worked out before the invite is issued, because the link is built from it afterwards.
    const std::optional<std::string> base = http::plain_base_url(in.scheme, host);
    if (!grant || !base) return redirect_people_said(std::move(request), "bad");
    // A display name sent empty still counts as sent; the store keeps or
    // refuses it by its own rules.
    const SentField name = sent_field(body, "display_name");
    if (name.unusable) return redirect_people_said(std::move(request), "bad");
    Json invite_body = {{"grants", {*grant}}};
    if (name.sent) invite_body["display_name"] = name.value.value_or("");
    // Issuing and link building are chained: the reply of issue_invite is passed on to
    // add_join_url, and the join_url read below comes from the combined reply.
    const ApiReply reply = add_join_url(issue_invite(store, in.user, invite_body), base, "invite");
    // Parsed with exceptions off, so a body that is not JSON gives a discarded value, which fails
    // the is_object test below instead of throwing.
    const Json answer = Json::parse(reply.body, nullptr, false);
    // The pointer refers into the parsed answer, which therefore has to stay alive until the link
    // page has been rendered.
    const std::string* link = reply.status == 200 && answer.is_object() ? json_text_member(answer, "join_url") : nullptr;
    if (!link) return redirect_people_said(std::move(request), "bad");
    const std::string shown_name = name.sent ? name.value.value_or("") : std::string("whoever opens it");
    // Answered with the page itself rather than a redirect: the link is shown once, and a redirect
    // would have to carry it in an address or lose it.
    return send_people_response(std::move(request), render_invite_link(*link, shown_name, chrome), 200);
  }
  if (action == "contact") {
    const SentField contact = sent_field(body, "contact");
    if (contact.unusable) return redirect_people_said(std::move(request), "bad");
    // A blank field arrives here without a value and is saved as the empty text, which is how the
    // operator withdraws the contact.
    const Status<std::string> saved = save_contact_line(in.root, contact.value.value_or(""));
    return redirect_people_said(std::move(request), saved ? "contact" : "bad");
  }
  return redirect_people_said(std::move(request), "bad");
}

}  // namespace

// Orders by time asked, oldest first, then by id. The second key keeps requests of the same moment
// in a fixed order, so rows do not swap places between two loads.
bool people_row_less(const PendingRequest& a, const PendingRequest& b) {
  if (a.asked_at != b.asked_at) return a.asked_at < b.asked_at;
  return a.request_id < b.request_id;
}

// Maps the outcome word in the address to its fixed sentence. Only text from the table is
// returned, so nothing from the address itself reaches the page, and the view stays valid for the
// life of the program.
std::optional<std::string_view> people_lede(std::string_view target) {
  const size_t at = target.find("?said=");
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the six characters of "?said=" and then cuts at the next '&': "/people?said=granted&x=1"
  // gives "granted". Without an '&' the find yields npos and the whole rest is the word.
  std::string_view word = target.substr(at + 6);
  word = word.substr(0, word.find('&'));
  for (const Outcome& outcome : kOutcomes) {
    if (outcome.word == word) return outcome.lede;
  }
  return std::nullopt;
}

// Writes everything up to and including the opening of main. The caller has to close main and add
// the footer and the ends of body and html, as both renderers below do.
void begin_people_page(std::string& page, const RequestChrome& chrome) {
  std::optional<std::string_view> theme;
  // Turns the context's theme into the optional view that append_theme_attr takes; the text stays
  // borrowed from the context.
  if (chrome.theme) theme = *chrome.theme;
  page += "<!doctype html><html lang=\"en\"";
  append_theme_attr(page, theme);
  page += "><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
          "<title>orvel: people</title>";
  page += kStyleSheet;
  page += "</head><body><a class=\"skip\" href=\"#main\">Skip to content</a>";
  render_request_chrome(page, chrome);
  page += "<header class=\"top\"><h1>People</h1><div class=\"sub\"><span class=\"pill\"><a "
          "href=\"/r/\">repositories</a></span><span class=\"pill\"><a href=\"/account\">your account</a></span>"
          "</div></header><main id=\"main\">";
}

// Appends the repository and level choices, without the surrounding form or button, so that the
// grant and invite forms can share them. The prefix keeps the ids distinct on one page: "invite"
// gives "invite-repo" and "invite-level". It is written as it stands, so a caller must pass text
// that already fits an attribute. The field names must match those read_grant_form looks up.
void render_grant_form(std::string& page, const std::vector<std::string>& repositories, std::string_view id_prefix) {
  page += "<label for=\"";
  page += id_prefix;
  page += "-repo\">Repository</label> <select id=\"";
  page += id_prefix;
  page += "-repo\" name=\"repo\" required>";
  for (const std::string& repo : repositories) {
    // Escaped once and used twice, as the submitted value and as the visible label.
    const std::string escaped = escape_html(repo);
    page += "<option value=\"";
    page += escaped;
    page += "\">";
    page += escaped;
    page += "</option>";
  }
  page += "</select> <label for=\"";
  page += id_prefix;
  page += "-level\">may</label> <select id=\"";
  page += id_prefix;
  page += "-level\" name=\"level\"><option value=\"read\" selected>read</option><option value=\"write\">write</option>"
          "</select> ";
}

http::SendOutcome send_people_response(http::RequestPtr request, std::string page, uint16_t status) {
  http::Response response;
  response.status = status;
  // The page names people and may hold a one-time link, so it is marked private and not to be
  // stored.
  response.headers = {{"Content-Type", std::string(http::kHtmlContentType)},
                      {"Cache-Control", "private, no-store"},
                      {"Content-Security-Policy", std::string(http::kPagePolicy)},
                      {"Referrer-Policy", std::string(http::kSameOrigin)}};
  response.body = std::move(page);
  // Taken after the text has moved into the response and before the response itself is moved away,
  // the only stretch in which the response's body gives the right size.
  const uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), status, length);
}

// Status 303 makes the browser fetch the page with GET, so reloading the result does not send the
// form again. The word goes into the address as it stands and has to be one that needs no
// encoding.
http::SendOutcome redirect_people_said(http::RequestPtr request, std::string_view word) {
  http::Response response;
  response.status = 303;
  response.headers = {{"Location", "/people?said=" + std::string(word)},
                      {"Cache-Control", std::string(http::kNoStore)}};
  return http::send_empty_response(std::move(request), std::move(response), 303);
}

// Joins the two choices into one grant text: repo "ops/tools" and level "write" give
// "ops/tools.git write". Neither is checked against the offered options here; the account calls
// that receive the grant judge it. A missing field gives nothing, which the actions answer with
// "bad".
std::optional<std::string> read_grant_form(std::string_view body) {
  std::optional<std::string> repo = http::form_field(body, "repo");
  std::optional<std::string> level = http::form_field(body, "level");
  if (!repo || !level) return std::nullopt;
  return *repo + ".git " + *level;
}

std::string render_invite_link(std::string_view join_link, std::string_view name, const RequestChrome& chrome) {
  std::string page;
  // Only an estimate to avoid regrowing while appending; a longer page still fits.
  page.reserve(4096 + kStyleSheet.size());
  begin_people_page(page, chrome);
  page += "<section><h2>A link for " + escape_html(name) + "</h2><pre class=\"cmd\">" + escape_html(join_link) +
          "</pre>";
  append_next_callout(page, "Send it however you already talk to them. It is shown once: this node kept only a hash "
                            "of it, so nobody -- you included -- can show it again. If it is lost, mint another.");
  page += "<p><span class=\"pill\"><a href=\"/people\">back to people</a></span></p></section>";
  page += "</main><footer>";
  page += kPageFooter;
  page += "</footer></body></html>";
  return page;
}

// Builds the whole page from data gathered beforehand and reads no store itself. Requests appear
// in the order given, so sorting is the caller's job. Without repositories the grant and invite
// forms are left out, as there would be nothing to choose, while declining and the contact form
// remain.
std::string render_people_page(const PeopleListing& listing, const Json& accounts, const RequestChrome& chrome) {
  std::string page;
  page.reserve(8192 + kStyleSheet.size() + listing.requests.size() * 1024);
  begin_people_page(page, chrome);
  if (listing.lede) page += "<p class=\"lede\">" + escape_html(*listing.lede) + "</p>";
  const bool have_repos = !listing.repositories.empty();

  page += "<section><h2>Waiting to be let in</h2>";
  if (listing.requests.empty()) {
    page += "<p>Nobody is asking. Requests arrive from the front page.</p>";
  } else {
    if (!have_repos) {
      page += "<p>There are no repositories on this node yet, so there is nothing to grant. Create one and these "
              "become answerable.</p>";
    }
    // Every row's grant form is the same but for its ids: rendered once
    // around a marker byte (repository names hold no control character) and
    // cut into the pieces between which each row's escaped id goes.
    std::string form;
    render_grant_form(form, listing.repositories, "\x01");
    // These are views into the form text, which must not change while the rows are written. The
    // prefix occurs four times in the form, so the cut gives five pieces.
    std::vector<std::string_view> pieces;
    for (std::string_view rest = form;;) {
      const size_t at = rest.find('\x01');
      pieces.push_back(rest.substr(0, at));
      // The last piece has no marker after it, so it is stored before the loop ends.
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
    page += "<table><thead><tr><th>who</th><th>what they said</th><th>answer</th></tr></thead><tbody>";
    for (const PendingRequest& row : listing.requests) {
      // Escaped once per row, for both the hidden input and the element ids.
      const std::string id = escape_html(row.request_id);
      page += "<tr><td>" + escape_html(row.display_name) + "</td><td>";
      if (row.about.empty()) {
        page += "<span class=\"muted\">They wrote nothing.</span>";
      } else {
        page += escape_html(row.about);
      }
      page += "</td><td>";
      const std::string id_input = "<input type=\"hidden\" name=\"request_id\" value=\"" + id + "\">";
      if (have_repos) {
        page += "<form method=\"post\" action=\"/people\"><p><input type=\"hidden\" name=\"action\" value=\"grant\">";
        page += id_input;
        for (size_t p = 0; p < pieces.size(); ++p) {
          // The id goes between pieces, not before the first: five pieces take it four times,
          // exactly where the markers stood.
          if (p != 0) page += id;
          page += pieces[p];
        }
        page += "<button type=\"submit\">Let them in</button></p></form>";
      }
      page += "<form method=\"post\" action=\"/people\"><p><input type=\"hidden\" name=\"action\" value=\"decline\">";
      page += id_input;
      page += "<button type=\"submit\">Decline</button> <span class=\"muted\">their link stops working, and says only "
              "that it is not valid</span></p></form></td></tr>";
    }
    page += "</tbody></table>";
  }
  page += "</section>";

  page += "<section><h2>Invite somebody directly</h2><p>Mints a link to send. Use this when you already know who they "
          "are; the queue above is for people who found the node on their own.</p>";
  if (have_repos) {
    page += "<form method=\"post\" action=\"/people\"><input type=\"hidden\" name=\"action\" value=\"invite\">"
            "<p><label for=\"invite-name\">What to call them</label><br><input id=\"invite-name\" "
            "name=\"display_name\" maxlength=\"64\" required></p><p>";
    render_grant_form(page, listing.repositories, "invite");
    page += "</p><p><button type=\"submit\">Mint a link</button></p></form>";
  } else {
    page += "<p>No repositories on this node yet.</p>";
  }
  page += "</section>";

  page += "<section><h2>Accounts</h2>";
  const Json& rows = list_member(accounts, "accounts");
  if (rows.empty()) {
    page += "<p>Nobody has redeemed an invite yet.</p>";
  } else {
    page += "<table><thead><tr><th>who</th><th>handle</th><th>may reach</th><th>passkeys</th></tr></thead><tbody>";
    for (const Json& row : rows) {
      // Either name may be missing from a row. The first column falls back from display name to
      // handle, and both cells stay empty when neither is there.
      const std::string* user = json_text_member(row, "user");
      const std::string* display = json_text_member(row, "display_name");
      const std::string user_text = user ? *user : std::string();
      auto passkeys = row.find("passkeys");
      // A missing or differently typed member counts as no passkeys instead of failing the page.
      const size_t passkey_count = passkeys != row.end() && passkeys->is_array() ? passkeys->size() : 0;
      page += "<tr><td>" + escape_html(display ? *display : user_text) + "</td><td class=\"mono\">" +
              escape_html(user_text) + "</td><td class=\"mono\">" + escape_html(grants_text(row)) +
              "</td><td class=\"mono\">" + std::to_string(passkey_count) + "</td></tr>";
    }
    page += "</tbody></table>";
  }
  const Json& invites = list_member(accounts, "invites");
  // Unlike the accounts, an empty invite list leaves out its heading too.
  if (!invites.empty()) {
    page += "<h2>Invited, not yet arrived</h2><table><thead><tr><th>who</th><th>may reach</th></tr></thead><tbody>";
    for (const Json& row : invites) {
      const std::string* display = json_text_member(row, "display_name");
      const std::string* user = json_text_member(row, "user");
      page += "<tr><td>";
      if (display) {
        page += escape_html(*display);
      } else if (user) {
        page += escape_html(*user);
      }
      page += "</td><td class=\"mono\">" + escape_html(grants_text(row)) + "</td></tr>";
    }
    page += "</tbody></table>";
  }
  page += "</section>";

  page += "<section><h2>How strangers reach you</h2><p>Offered on the front page to anybody who arrives with no "
          "invite, beside the form that puts them in the queue above. An address, a link, or a handle; leave it empty "
          "and the front page offers nothing.</p><form method=\"post\" action=\"/people\"><p><input type=\"hidden\" "
          "name=\"action\" value=\"contact\"><label for=\"contact\">Contact</label> <input id=\"contact\" "
          "name=\"contact\" maxlength=\"200\" value=\"";
  if (listing.contact) page += escape_html(*listing.contact);
  page += "\"> <button type=\"submit\">Save</button></p></form></section>";
  page += "</main><footer>";
  page += kPageFooter;
  page += "</footer></body></html>";
  return page;
}

// The entry point for both methods. The store and the permission are checked before the method is
// looked at, so an action cannot be reached by a reader who may not see the page.
http::SendOutcome handle_people_page(http::RequestPtr request, const PeoplePageInputs& in) {
  // Built first because the refusals below also render with it, and while the request is still
  // held here, since each reply moves it away.
  const RequestChrome chrome = reader_chrome(*request, in.root, ChromeReader{in.user, in.grants, in.passkeys});

  // Has to precede everything that dereferences the store, including the POST branch.
  if (!in.store) {
    return send_refusal(std::move(request), 503, "Account self-service is off",
                        Notice{"accounts_disabled", "This node was started without an accounts file.",
                               "Start the daemon with --accounts-file to issue and answer invites here.",
                               std::string("a node that issues credentials"), std::string("the operator's console")},
                        chrome);
  }
  // Without a grants table nobody can be shown to be an operator, so nobody is.
  uint16_t refused = 0;
  if (!in.grants) {
    // Without a table there is no check to take a status from, so it is set here; otherwise the
    // failed check supplies its own.
    refused = 403;
  } else if (Status<GrantRefusal> ok = require_grant(*in.grants, in.user, GrantTarget::node(), GrantLevel::Write);
             !ok) {
    refused = ok.error().status;
  }
  if (refused != 0) {
    return send_refusal(std::move(request), refused, "Not yours to see",
                        Notice{"forbidden", "This page shows and changes who may reach this node.",
                               "Ask the operator, who is whoever holds the node's own credential.",
                               std::string("@node write"), std::string("the grants you hold")},
                        chrome);
  }
  PeopleListing listing;
  if (in.repositories) listing.repositories = in.repositories();
  // Leaves before the listing is completed: an action needs none of it, and the GET that follows a
  // redirect reads the state afresh.
  if (request->method() == "POST") return handle_people_post(std::move(request), in, chrome);

  listing.lede = people_lede(request->target());
  listing.contact = read_contact_line(in.root);
  // Expiry is judged by the store's own clock.
  listing.requests = live_requests(*in.store, in.store->now());
  // The account list is a temporary that lives until the call returns, which is long enough
  // because the page copies everything it shows.
  std::string page = render_people_page(listing, list_accounts(*in.store), chrome);
  return send_people_response(std::move(request), std::move(page), 200);
}

}  // namespace orvel
