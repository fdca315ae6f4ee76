// /account as the real orvel-node serves it, read over raw HTTP: the header
// list and the sections of each of the page's three courses, the sign-out
// section only for a session, the passkey table and the token state of an
// issued account, and the 503 notice of a node without passkeys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "common/base64.h"
#include "common/hex.h"
#include "node/http/response_senders.h"
#include "support/es256_passkey.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::basic_auth;
using nlohmann::json;
using testing::http_request;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers a page is judged by: everything but framing and the date.
Headers page_headers(const HttpReply& r) {
  Headers out;
  for (const auto& [name, value] : r.headers) {
    if (name == "Date" || name == "Content-Length" || name == "Connection" || name == "Server" ||
        name == "Transfer-Encoding" || name == "Keep-Alive") {
      continue;
    }
    out.emplace_back(name, value);
  }
  return out;
}

const Headers kAccountHeaders = {{"Content-Type", "text/html; charset=utf-8"},
                                 {"Cache-Control", "private, no-cache"},
                                 {"Content-Security-Policy", std::string(http::kScriptedPagePolicy)},
                                 {"X-Content-Type-Options", "nosniff"}};

// The <h2> headings of the page's sections, in order.
std::vector<std::string> headings(const std::string& page) {
  std::vector<std::string> out;
  for (size_t at = page.find("<h2>"); at != std::string::npos; at = page.find("<h2>", at + 1)) {
    out.push_back(page.substr(at + 4, page.find("</h2>", at) - at - 4));
  }
  return out;
}

bool holds(const std::string& page, std::string_view text) { return page.find(text) != std::string::npos; }

constexpr std::string_view kFooter = "</main><footer>Every write here is a signed operation.</footer></body></html>";
constexpr std::string_view kSignOut =
    "<section><h2>This browser</h2><p class=\"note\">Signed in. Signing out forgets the session on the node, so this "
    "browser stops being you.</p><form method=\"post\" action=\"/api/signout\"><button type=\"submit\">Sign out"
    "</button></form></section>";

class AccountPageNode : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& extra) {
    write_file(dir.file("auth"), "root:op-token\nplain:plain-token\n");
    write_file(dir.file("acl"), "root @node write\nplain * read\n");
    std::vector<std::string> args = {dir.file("repos"), "0", "--auth-file", dir.file("auth")};
    args.insert(args.end(), extra.begin(), extra.end());
    node = std::make_unique<ServingNode>(args, dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
  }
  std::vector<std::string> accounts_args() const {
    return {"--acl-file", dir.file("acl"), "--accounts-file", dir.file("accounts.json")};
  }

  HttpReply call(const std::string& method, const std::string& target, const Headers& headers,
                 const std::string& body = {}) {
    return http_request(node->port(), method, target, headers, body);
  }
  HttpReply account(const Headers& headers, const std::string& method = "GET") {
    return call(method, "/account", headers);
  }
  // A session cookie ("orvel_session=...") from a form sign-in.
  Headers session_of(const std::string& user, const std::string& secret) {
    HttpReply r = call("POST", "/signin", {{"Content-Type", "application/x-www-form-urlencoded"}},
                       "user=" + user + "&secret=" + secret + "&next=/");
    std::string cookie = r.header("Set-Cookie").value_or("");
    EXPECT_EQ(r.status, 303) << r.body;
    return {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  }
  // Redeems an invite for `user` with the redemption body and gives the reply.
  json redeem(const std::string& user, const json& body) {
    HttpReply issued = call("POST", "/api/accounts/invite", basic_auth("root", "op-token"),
                            json{{"user", user}, {"grants", {"* read"}}}.dump());
    const std::string credential = json::parse(issued.body, nullptr, false).value("invite", "");
    const size_t colon = credential.find(':');
    EXPECT_NE(colon, std::string::npos) << issued.body;
    HttpReply r = call("POST", "/api/accounts/redeem",
                       basic_auth(credential.substr(0, colon), credential.substr(colon + 1)), body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  ScratchDir dir;
  std::unique_ptr<ServingNode> node;
};

// Passkeys belong to accounts: a node asked for passkeys without an accounts
// store would offer an enrolment page that could never enrol, so it does not
// start, and says what it needs.
TEST_F(AccountPageNode, WithoutAStorePasskeysDoNotStart) {
  write_file(dir.file("auth"), "root:op-token\nplain:plain-token\n");
  ServingNode refused({dir.file("repos"), "0", "--auth-file", dir.file("auth"), "--passkeys"}, dir.path());
  EXPECT_EQ(refused.port(), 0);
  EXPECT_EQ(refused.wait_exit(std::chrono::seconds(30)), 1);
  EXPECT_NE(refused.err().find("orvel-node: --passkeys needs --accounts-file"), std::string::npos) << refused.err();
  EXPECT_FALSE(std::filesystem::exists(dir.file("repos")));
}

// An operator's auth-file credential is no account: two notes under
// "Passkeys", no enrolment and no token section; the people pill for an
// operator only. POST gets the same page as GET.
TEST_F(AccountPageNode, AnAuthFileCredentialGetsTheTwoNotes) {
  ASSERT_NO_FATAL_FAILURE(start([&] {
    std::vector<std::string> a = accounts_args();
    a.push_back("--passkeys");
    return a;
  }()));
  HttpReply root = account(basic_auth("root", "op-token"));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(page_headers(root), kAccountHeaders);
  EXPECT_EQ(headings(root.body), std::vector<std::string>{"Passkeys"});
  EXPECT_TRUE(holds(root.body, "<p class=\"note\">This credential was written by the operator into the node's auth "
                               "file rather than issued as an account, so it cannot hold a passkey. Passkeys are "
                               "enrolled on issued accounts.</p><p class=\"note\">Your write path is the CLI, signed "
                               "with your actor key. That is unchanged and stays available whatever anyone enrols."
                               "</p></section>" + std::string(kFooter)));
  EXPECT_FALSE(holds(root.body, "id=\"enrol\""));
  EXPECT_FALSE(holds(root.body, "webauthn.js"));
  EXPECT_TRUE(holds(root.body, "<header class=\"top\"><h1>root</h1><div class=\"sub\"><span class=\"pill\"><a "
                               "href=\"/r/\">repositories</a></span><span class=\"pill\"><a href=\"/\">node</a></span>"
                               "<span class=\"pill\"><a href=\"/people\">people</a></span></div></header>"));

  HttpReply plain = account(basic_auth("plain", "plain-token"));
  EXPECT_FALSE(holds(plain.body, "/people"));
  HttpReply posted = account(session_of("plain", "plain-token"), "POST");
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(page_headers(posted), kAccountHeaders);
  EXPECT_EQ(headings(posted.body), (std::vector<std::string>{"Passkeys", "This browser"}));
  EXPECT_TRUE(holds(posted.body, std::string(kSignOut) + std::string(kFooter)));
}

// An issued account: its passkeys (or "None yet."), the enrolment block with
// its user, the token section by whether a token is held, and the sign-out
// section last for a session.
TEST_F(AccountPageNode, AnIssuedAccountListsPasskeysAndItsTokenState) {
  ASSERT_NO_FATAL_FAILURE(start([&] {
    std::vector<std::string> a = accounts_args();
    a.push_back("--passkeys");
    return a;
  }()));
  const std::string token = redeem("ada", json::object()).value("token", "");
  ASSERT_FALSE(token.empty());
  HttpReply fresh = account(basic_auth("ada", token));
  EXPECT_EQ(page_headers(fresh), kAccountHeaders);
  EXPECT_EQ(headings(fresh.body), (std::vector<std::string>{"Passkeys", "Tokens"}));
  EXPECT_TRUE(holds(fresh.body, "<p class=\"empty\">None yet. Add one now"));
  EXPECT_FALSE(holds(fresh.body, "<table>"));
  EXPECT_TRUE(holds(fresh.body, "</p><noscript><p class=\"note\">Enrolling a passkey needs"));
  EXPECT_TRUE(holds(fresh.body,
                    "<div id=\"enrol\" hidden data-user=\"ada\"><p><label for=\"enrol-label\">What to call this "
                    "device</label><br><input id=\"enrol-label\" maxlength=\"64\" placeholder=\"this laptop\"></p><p>"
                    "<button class=\"go\" id=\"enrol-go\">Add a passkey</button></p><p id=\"enrol-said\" "
                    "class=\"note\" hidden></p></div><script src=\"/static/webauthn.js\" defer></script></section>"));
  EXPECT_TRUE(holds(fresh.body, "<p class=\"note\">You have one. Making another replaces it"));
  EXPECT_TRUE(holds(fresh.body, "<button type=\"submit\">Replace my token</button></p></form></section>" +
                                    std::string(kFooter)));

  // Two passkeys: a long credential id shows its first 16 characters, and
  // one enrolled without a label is listed as "passkey".
  testing::Es256Passkey first;
  testing::Es256Passkey second;
  const std::string long_id = std::string(24, 'A') + std::string(16, 'b');
  const json enrolments[] = {
      {{"credential_id", long_id}, {"public_key", base64url_encode(first.spki())}, {"label", "<laptop>"}},
      {{"credential_id", "short-id"}, {"public_key", base64url_encode(second.spki())}},
  };
  for (const json& e : enrolments) {
    HttpReply r = call("POST", "/api/accounts/passkey", basic_auth("ada", token), e.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  HttpReply listed = account(session_of("ada", token));
  EXPECT_EQ(headings(listed.body), (std::vector<std::string>{"Passkeys", "Tokens", "This browser"}));
  const size_t table = listed.body.find("<table>");
  ASSERT_NE(table, std::string::npos);
  const std::string rows = listed.body.substr(table, listed.body.find("</table>") - table);
  EXPECT_TRUE(holds(rows, "<thead><tr><th>name</th><th>credential</th><th>added</th></tr></thead>"));
  EXPECT_TRUE(holds(rows, "<tr><td>&lt;laptop&gt;</td><td class=\"mono\">" + std::string(16, 'A') +
                              "</td><td class=\"mono muted\">"));
  EXPECT_TRUE(holds(rows, "<tr><td>passkey</td><td class=\"mono\">short-id</td><td class=\"mono muted\">"));
  EXPECT_FALSE(holds(listed.body, "None yet."));
  EXPECT_TRUE(holds(listed.body, std::string(kSignOut) + std::string(kFooter)));
}

// An account made with a passkey holds no token: "None." and "Make a token".
// It signs in with that passkey, so its page carries the sign-out section.
TEST_F(AccountPageNode, AnAccountWithoutATokenOffersToMakeOne) {
  ASSERT_NO_FATAL_FAILURE(start([&] {
    std::vector<std::string> a = accounts_args();
    a.push_back("--passkeys");
    return a;
  }()));
  testing::Es256Passkey passkey;
  const json made = redeem(
      "bo", {{"passkey", {{"credential_id", "cred-bo"}, {"public_key", base64url_encode(passkey.spki())}}}});
  EXPECT_TRUE(made.value("token", json()).is_null()) << made.dump();
  const std::string challenge = json::parse(call("POST", "/api/signin/challenge", {}).body)["challenge"];
  const testing::PasskeyAssertion a = passkey.assert_challenge(challenge, testing::node_origin(node->port()));
  HttpReply signed_in = call("POST", "/api/signin", {},
                             json{{"key_id", "cred-bo"},
                                  {"scheme", 2},
                                  {"signature_hex", hex_lower(a.signature)},
                                  {"authenticator_data_hex", hex_lower(a.authenticator_data)},
                                  {"client_data_json_hex", hex_lower(a.client_data_json)}}
                                 .dump());
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  std::string cookie = signed_in.header("Set-Cookie").value_or("");
  HttpReply page = account({{"Cookie", cookie.substr(0, cookie.find(';'))}});
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(holds(page.body, "<p class=\"empty\">None. Nothing needs one until you clone or push.</p><form "
                               "method=\"post\" action=\"/account/token\"><p><button type=\"submit\">Make a token"
                               "</button></p></form></section>" + std::string(kSignOut) + std::string(kFooter)));
  EXPECT_TRUE(holds(page.body, "<tr><td>passkey</td><td class=\"mono\">cred-bo</td>"));
}

// Without --passkeys every method on /account gets the 503 notice.
TEST_F(AccountPageNode, WithoutPasskeysTheNoticeSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start(accounts_args()));
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    HttpReply r = account(basic_auth("root", "op-token"), method);
    EXPECT_EQ(r.status, 503);
    const Headers want = {{"Content-Type", "text/html; charset=utf-8"},
                          {"Cache-Control", "private, no-cache"},
                          {"Content-Security-Policy", std::string(http::kPagePolicy)},
                          {"Referrer-Policy", "same-origin"},
                          {"Vary", "Cookie"},
                          {"X-Content-Type-Options", "nosniff"}};
    EXPECT_EQ(page_headers(r), want);
    EXPECT_TRUE(holds(r.body, "<title>orvel: Passkeys are not enabled</title>"));
    EXPECT_TRUE(holds(r.body, "<span class=\"pill\">503</span><span class=\"pill\">passkeys_disabled</span>"));
    EXPECT_TRUE(holds(r.body, "This node does not offer passkeys."));
    EXPECT_TRUE(holds(r.body, "Ask the operator to start the node with --passkeys; until then, sign in with the "
                              "credential you were given."));
    EXPECT_TRUE(holds(r.body, "<td>expected</td><td class=\"mono\">a node with passkeys enabled</td>"));
    EXPECT_TRUE(holds(r.body, "<td>found</td><td class=\"mono\">a passkey enrollment page</td>"));
  }
}

// The site bar's sign-out form, from the page as served: its method and action.
std::pair<std::string, std::string> signout_form_of(const std::string& page) {
  const size_t nav = page.find("<nav class=\"chrome-nav\">");
  const size_t end = page.find("</nav>", nav);
  if (nav == std::string::npos || end == std::string::npos) return {};
  const std::string bar = page.substr(nav, end - nav);
  const size_t form = bar.find("<form class=\"signout\"");
  if (form == std::string::npos || bar.find(">sign out</button>", form) == std::string::npos) return {};
  auto attribute = [&](const std::string& name) {
    const size_t at = bar.find(name + "=\"", form);
    if (at == std::string::npos) return std::string();
    const size_t from = at + name.size() + 2;
    return bar.substr(from, bar.find('"', from) - from);
  };
  return {attribute("method"), attribute("action")};
}

// A node without passkeys has no account page, so the bar of every page a
// session reads carries the way out; the form ends the session, and the
// cookie opens nothing after it.
TEST_F(AccountPageNode, WithoutPasskeysTheSiteBarSignsOut) {
  ASSERT_NO_FATAL_FAILURE(start(accounts_args()));
  const Headers cookie = session_of("plain", "plain-token");
  Headers browser = cookie;
  browser.emplace_back("Accept", "text/html");
  for (const std::string page : {"/r/", "/reviews"}) {
    SCOPED_TRACE(page);
    HttpReply r = call("GET", page, browser);
    EXPECT_NE(r.status, 401) << r.body;
    EXPECT_EQ(signout_form_of(r.body), (std::pair<std::string, std::string>{"post", "/api/signout"}));
  }
  // The form as a browser posts it: from the node's own origin.
  Headers post = cookie;
  post.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(node->port()));
  post.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  HttpReply out = call("POST", "/api/signout", post);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Location").value_or(""), "/");
  EXPECT_TRUE(out.header("Set-Cookie").value_or("").starts_with("orvel_session=;")) << out.header("Set-Cookie").value_or("");

  // The old cookie no longer names anybody: the page asks to sign in.
  HttpReply after = call("GET", "/r/", browser);
  EXPECT_EQ(after.status, 401);
  EXPECT_TRUE(holds(after.body, "<title>orvel: sign in</title>")) << after.body.substr(0, 400);
}

// "sign out" is in the bar of every page a signed-in reader opens, the
// not-found page and an actor's profile among them, and on none a visitor
// without a session opens; the not-found page and the profile carry the same
// bar the repository pages do (the people link for an operator, sign-in for
// a visitor).
TEST_F(AccountPageNode, EveryPageASignedInReaderOpensHasSignOutInItsBar) {
  write_file(dir.file("keys"), std::string("ops ") + testing::kOperatorKey + "\n");
  start({"--acl-file", dir.file("acl"), "--keys-file", dir.file("keys"), "--create", "acme/app.git"});
  const std::string sign_out =
      "<form class=\"signout\" method=\"post\" action=\"/api/signout\"><button type=\"submit\">sign out</button>"
      "</form>";
  const struct {
    const char* path;
    int status;
  } pages[] = {
      {"/r/", 200},           {"/r/acme/app", 200},   {"/status", 200},        {"/reviews", 200},
      {"/p/ops", 200},        {"/p/ops/agent", 200},  {"/nothing/here", 404},  {"/r/acme/nosuch", 404},
      {"/p/%zz", 404},        {"/people", 503},
  };
  const Headers plain = session_of("plain", "plain-token");
  const Headers root = session_of("root", "op-token");
  for (const auto& page : pages) {
    SCOPED_TRACE(page.path);
    const HttpReply as_plain = call("GET", page.path, plain);
    EXPECT_EQ(as_plain.status, page.status);
    EXPECT_NE(as_plain.body.find(sign_out), std::string::npos) << as_plain.body;
    EXPECT_NE(as_plain.body.find("<a href=\"/reviews\">reviews</a>"), std::string::npos);
    EXPECT_EQ(as_plain.body.find("<a href=\"/people\">people</a>"), std::string::npos);
    EXPECT_EQ(as_plain.body.find(">sign in</a>"), std::string::npos);
    const HttpReply as_root = call("GET", page.path, root);
    EXPECT_NE(as_root.body.find(sign_out), std::string::npos);
    EXPECT_NE(as_root.body.find("<a href=\"/people\">people</a>"), std::string::npos);
  }
  // Without a session the sign-in page answers, and it offers no sign-out.
  const HttpReply visitor = call("GET", "/nothing/here", {{"Accept", "text/html"}});
  EXPECT_EQ(visitor.body.find(sign_out), std::string::npos);
}

}  // namespace
}  // namespace orvel
