// The client script's ceremonies in headless chromium against a real
// orvel-node with accounts, passkeys and an op log: enrolment on /account and
// the new row it shows, sign-out, passkey sign-in to the box's data-next and
// never off the node, verdicts and comments signed by a virtual authenticator
// that land as real ops, the access stamp at 0 and 12 bits, the noscript
// sentences with script off, the passkey boxes hidden without WebAuthn, and
// the account and sign-in pages in both themes without a policy violation.
//
// Pages the node does not render itself (the review page's verdict and
// comment boxes, the join page's ask form) are fixture pages served at the
// node's own origin by request interception, so the script runs under the
// same origin and policy as on a real page. The browser talks to
// http://localhost:<port>, an origin WebAuthn accepts. The tests skip when
// chromium is not installed.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "node/http/response_senders.h"
#include "node/platform/api_helpers.h"
#include "oplog/signatures.h"
#include "support/devtools_client.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "view/op_encode.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::basic_auth;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Browser;
using testing::http_request;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Tab;
using testing::write_file;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One node for the whole suite: an operator "root" (auth file, @node write),
// the accounts "ada", "bob" and "cy" redeemed with passwords, the repository
// team/app, and the agent key "ops/agent" that opens the review "rev-1" with
// bob as its reviewer.
class Site {
 public:
  Site() : agent_(node_signing_key(std::string(32, '\x07'))) {
    write_file(dir_.file("auth"), "root:op-token\n");
    write_file(dir_.file("acl"), "root @node write\nroot * own\n");
    write_file(dir_.file("keys"), "ops/agent " + hex_lower(agent_.public_key()) + "\n");
    node_ = std::make_unique<ServingNode>(
        std::vector<std::string>{dir_.file("repos"), "0", "--auth-file", dir_.file("auth"), "--acl-file",
                                 dir_.file("acl"), "--accounts-file", dir_.file("accounts.json"), "--keys-file",
                                 dir_.file("keys"), "--passkeys", "--create", "team/app.git"},
        dir_.path());
    if (node_->port() == 0) return;
    for (const char* user : {"ada", "bob", "cy"}) tokens_[user] = redeem(user);
    ViewOp review;
    review.kind = op::RequestReview{"rev-1", ContentHash{kCodecGitSha1, std::string(20, '\x2a')}, {"bob"},
                                    std::string("team/app.git:refs/heads/main")};
    const std::string payload = encode_view_op(review);
    const Witness w = sign_payload(agent_, "ops/agent", payload);
    const json envelope = {{"channel", "ops/agent"},
                           {"payload_hex", hex_lower(payload)},
                           {"key_id", w.key_id},
                           {"signature_hex", hex_lower(w.signature)}};
    HttpReply opened = call("POST", "/api/submit", basic_auth("root", "op-token"), envelope.dump());
    review_status_ = opened.status;
    if (opened.status != 200) problem_ = "the review was not opened: " + opened.body;
  }

  bool ready() const {
    return node_->port() != 0 && review_status_ == 200 &&
           std::all_of(tokens_.begin(), tokens_.end(), [](const auto& t) { return !t.second.empty(); });
  }
  std::string log() { return problem_ + "\n" + node_->err(); }
  std::string base() const { return "http://localhost:" + std::to_string(node_->port()); }
  std::string token_of(const std::string& user) const { return tokens_.at(user); }
  const fs::path dir() const { return dir_.path(); }

  HttpReply call(const std::string& method, const std::string& target, const Headers& headers,
                 const std::string& body = {}) {
    return http_request(node_->port(), method, target, headers, body);
  }
  json view() {
    HttpReply r = call("GET", "/api/view", basic_auth("root", "op-token"));
    return json::parse(r.body, nullptr, false);
  }
  json accounts() {
    HttpReply r = call("GET", "/api/accounts", basic_auth("root", "op-token"));
    return json::parse(r.body, nullptr, false);
  }

 private:
  std::string redeem(const std::string& user) {
    const json invite = {{"user", user}, {"grants", {"team/app write"}}};
    HttpReply issued = call("POST", "/api/accounts/invite", basic_auth("root", "op-token"), invite.dump());
    const std::string credential = json::parse(issued.body, nullptr, false).value("invite", "");
    const size_t colon = credential.find(':');
    if (colon == std::string::npos) {
      problem_ += "no invite for " + user + ": " + issued.body + "\n";
      return {};
    }
    HttpReply redeemed = call("POST", "/api/accounts/redeem",
                              basic_auth(credential.substr(0, colon), credential.substr(colon + 1)), "{}");
    std::string token = json::parse(redeemed.body, nullptr, false).value("token", "");
    if (token.empty()) problem_ += "no token for " + user + ": " + redeemed.body + "\n";
    return token;
  }

  ScratchDir dir_;
  NodeKeyPair agent_;
  std::unique_ptr<ServingNode> node_;
  std::map<std::string, std::string> tokens_;  // user -> the token redemption gave
  int review_status_ = 0;
  std::string problem_;  // what went wrong while setting up, for the failure message
};

class PasskeyCeremonies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Site();
    browser_ = new std::optional<Browser>(Browser::launch(site_->dir() / "profile"));
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete site_;
    browser_ = nullptr;
    site_ = nullptr;
  }
  void SetUp() override {
    if (!*browser_) GTEST_SKIP() << "chromium is not installed";
    ASSERT_TRUE(site_->ready()) << site_->log();
  }

  Browser& browser() { return **browser_; }
  Site& site() { return *site_; }
  std::string url(const std::string& path) const { return site_->base() + path; }

  // Evaluates until the expression is truthy, riding out the moments of a
  // navigation when the page has no context to evaluate in.
  static bool settle(Tab& tab, const std::string& expression, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        json v = tab.evaluate("!!(" + expression + ")", 5s);
        if (v.is_boolean() && v.get<bool>()) return true;
      } catch (const std::runtime_error&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  static std::string text(Tab& tab, const std::string& expression) {
    json v = tab.evaluate("String(" + expression + ")");
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  // A tab with a virtual authenticator that holds discoverable credentials
  // and verifies its user; gives the authenticator's id.
  static std::string add_authenticator(Tab& tab) {
    tab.call("WebAuthn.enable", {{"enableUI", false}});
    json added = tab.call("WebAuthn.addVirtualAuthenticator",
                          {{"options",
                            {{"protocol", "ctap2"},
                             {"transport", "internal"},
                             {"hasResidentKey", true},
                             {"hasUserVerification", true},
                             {"isUserVerified", true},
                             {"automaticPresenceSimulation", true}}}});
    return added.at("authenticatorId");
  }

  // Signs in with the password form; the node sends a first sign-in without
  // a passkey to /account.
  void password_sign_in(Tab& tab, const std::string& user) {
    tab.navigate(url("/signin?next=/account"));
    tab.evaluate("document.getElementById('signin-user').value = '" + user + "'");
    tab.evaluate("document.getElementById('signin-secret').value = '" + site().token_of(user) + "'");
    tab.evaluate("document.querySelector('form[action=\"/signin\"]').submit()");
    ASSERT_TRUE(settle(tab, "location.pathname === '/account' && document.getElementById('enrol')"));
  }

  // Enrols a passkey on the account page the tab shows and waits for the
  // reloaded page to list one more.
  void enrol(Tab& tab, const std::string& label) {
    ASSERT_TRUE(settle(tab, "!document.getElementById('enrol').hidden"));
    const int before = tab.evaluate("document.querySelectorAll('main table tbody tr').length").get<int>();
    tab.evaluate("document.getElementById('enrol-label').value = '" + label + "'");
    tab.evaluate("document.getElementById('enrol-go').click()");
    ASSERT_TRUE(settle(tab, "document.querySelectorAll('main table tbody tr').length === " +
                                std::to_string(before + 1)))
        << text(tab, "(document.getElementById('enrol-said') || {}).textContent");
  }

  static Site* site_;
  static std::optional<Browser>* browser_;
};

Site* PasskeyCeremonies::site_ = nullptr;
std::optional<Browser>* PasskeyCeremonies::browser_ = nullptr;

// Serves fixture pages and canned answers at the node's origin: requests that
// match the patterns pause in the browser and are answered here.
class Interceptor {
 public:
  Interceptor(Tab& tab, const std::vector<std::string>& patterns) : tab_(tab) {
    json list = json::array();
    for (const std::string& p : patterns) list.push_back({{"urlPattern", p}, {"requestStage", "Request"}});
    tab_.call("Fetch.enable", {{"patterns", list}});
  }
  ~Interceptor() {
    try {
      tab_.call("Fetch.disable");
    } catch (const std::runtime_error&) {
    }
  }

  // The next paused request whose URL holds `part`, or nothing within the time.
  std::optional<json> next(const std::string& part, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const json& e : tab_.events("Fetch.requestPaused")) {
        const std::string id = e["params"]["requestId"];
        const std::string request_url = e["params"]["request"]["url"];
        if (seen_.count(id) || request_url.find(part) == std::string::npos) continue;
        seen_.insert(id);
        return e["params"];
      }
    }
    return std::nullopt;
  }

  void fulfil(const json& paused, int status, const std::string& content_type, const std::string& body,
              bool scripted_policy = false) {
    json headers = json::array({{{"name", "Content-Type"}, {"value", content_type}}});
    if (scripted_policy) {
      headers.push_back({{"name", "Content-Security-Policy"}, {"value", std::string(http::kScriptedPagePolicy)}});
    }
    tab_.call("Fetch.fulfillRequest", {{"requestId", paused["requestId"]},
                                       {"responseCode", status},
                                       {"responseHeaders", headers},
                                       {"body", base64_encode(body)}});
  }

  // Navigates to a fixture address and serves `html` there as a page that
  // loads the client script under the scripted page policy.
  void open_page(const std::string& address, const std::string& html) {
    tab_.evaluate("location.href = '" + address + "'; true");
    std::optional<json> paused = next(address);
    if (!paused) throw std::runtime_error("the fixture page was never requested: " + address);
    serve_page(*paused, html);
  }
  void serve_page(const json& paused, const std::string& html) {
    fulfil(paused, 200, "text/html; charset=utf-8",
           "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>fixture</title></head><body>" +
               html + "<script src=\"/static/webauthn.js\" defer></script></body></html>",
           true);
  }

 private:
  Tab& tab_;
  std::set<std::string> seen_;
};

TEST_F(PasskeyCeremonies, EnrolSignOutAndSignInWithThePasskeyToDataNext) {
  Tab tab = browser().open_tab();
  const std::string authenticator = add_authenticator(tab);
  ASSERT_NO_FATAL_FAILURE(password_sign_in(tab, "ada"));
  EXPECT_EQ(text(tab, "document.querySelector('main .empty').textContent").substr(0, 9), "None yet.");
  ASSERT_NO_FATAL_FAILURE(enrol(tab, "work laptop"));

  // The new row: the label, the credential's first 16 characters, the time.
  const json listed = site().accounts();
  json passkeys;
  for (const json& a : listed["accounts"]) {
    if (a["user"] == "ada") passkeys = a["passkeys"];
  }
  ASSERT_EQ(passkeys.size(), 1u) << listed.dump();
  const std::string credential = passkeys[0]["credential_id"];
  EXPECT_EQ(text(tab, "document.querySelector('main tbody tr td').textContent"), "work laptop");
  EXPECT_EQ(text(tab, "document.querySelectorAll('main tbody tr td')[1].textContent"), credential.substr(0, 16));
  EXPECT_EQ(text(tab, "document.querySelectorAll('main tbody tr td')[2].textContent"),
            std::to_string(passkeys[0]["created_at"].get<uint64_t>()));
  EXPECT_TRUE(tab.evaluate("document.getElementById('enrol-said').hidden").get<bool>());

  // The credential was made discoverable under the account's own name.
  json held = tab.call("WebAuthn.getCredentials", {{"authenticatorId", authenticator}});
  ASSERT_EQ(held["credentials"].size(), 1u) << held.dump();
  EXPECT_TRUE(held["credentials"][0]["isResidentCredential"].get<bool>());
  EXPECT_EQ(base64_decode_core(held["credentials"][0]["userHandle"].get<std::string>()), "ada");
  EXPECT_EQ(held["credentials"][0]["rpId"], "localhost");

  // Sign out: the session is gone and /account asks for a credential again.
  tab.evaluate("document.querySelector('form[action=\"/api/signout\"] button').click()");
  ASSERT_TRUE(settle(tab, "location.pathname === '/' && document.readyState === 'complete'"));
  tab.navigate(url("/account"));
  EXPECT_TRUE(settle(tab, "location.pathname === '/account' && document.title === 'orvel: sign in'"))
      << text(tab, "document.title");

  // Passkey sign-in: nothing typed, and the browser lands on data-next.
  tab.navigate(url("/signin?next=/account"));
  ASSERT_TRUE(settle(tab, "!document.getElementById('signin').hidden"));
  EXPECT_EQ(text(tab, "document.getElementById('signin').dataset.next"), "/account");
  tab.evaluate("document.getElementById('signin-go').click()");
  ASSERT_TRUE(settle(tab, "location.pathname === '/account' && document.querySelector('h1')"))
      << text(tab, "(document.getElementById('signin-said') || {}).textContent");
  EXPECT_EQ(text(tab, "document.querySelector('header.top h1').textContent"), "ada");
  EXPECT_TRUE(tab.policy_violations().empty());
}

// A hostile return path never takes a passkey sign-in off the node: the page
// renders it as "/", and the script itself refuses one that is not a path on
// this node even when a page carries it.
TEST_F(PasskeyCeremonies, HostileNextValuesStayOnTheNode) {
  Tab tab = browser().open_tab();
  add_authenticator(tab);
  ASSERT_NO_FATAL_FAILURE(password_sign_in(tab, "cy"));
  ASSERT_NO_FATAL_FAILURE(enrol(tab, "hostile test"));
  const std::string home = url("/");

  for (const std::string next : {"/\\evil.com", "//evil.com"}) {
    SCOPED_TRACE(next);
    tab.call("Network.clearBrowserCookies");
    tab.navigate(url("/signin?next=" + next));
    ASSERT_TRUE(settle(tab, "!document.getElementById('signin').hidden"));
    EXPECT_EQ(text(tab, "document.getElementById('signin').dataset.next"), "/");
    tab.evaluate("document.getElementById('signin-go').click()");
    EXPECT_TRUE(settle(tab, "location.href === '" + home + "'")) << text(tab, "location.href");
  }

  // The script's own check, on boxes the node would never render.
  Interceptor fixtures(tab, {"*/fixture/*"});
  for (const std::string next : {"/\\\\evil.com", "//evil.com", "https://evil.com/", "", "/a\\u0009b"}) {
    SCOPED_TRACE(next);
    tab.call("Network.clearBrowserCookies");
    tab.navigate(url("/signin"));
    fixtures.open_page("/fixture/signin",
                       "<div id=\"signin\" hidden data-next=\"\"><button id=\"signin-go\">Use a passkey</button>"
                       "<p id=\"signin-said\" hidden></p></div>");
    ASSERT_TRUE(settle(tab, "location.pathname === '/fixture/signin' && !document.getElementById('signin').hidden"));
    tab.evaluate("document.getElementById('signin').dataset.next = '" + next + "'");
    tab.evaluate("document.getElementById('signin-go').click()");
    EXPECT_TRUE(settle(tab, "location.href === '" + home + "'")) << text(tab, "location.href");
  }
}

// A verdict button carries a payload from the node's encoder and its
// challenge; a comment is prepared by /api/prepare. Both are signed by the
// virtual authenticator, submitted on the reviewer's channel and land.
TEST_F(PasskeyCeremonies, VerdictAndCommentCeremoniesLandRealOps) {
  Tab tab = browser().open_tab();
  add_authenticator(tab);
  ASSERT_NO_FATAL_FAILURE(password_sign_in(tab, "bob"));
  ASSERT_NO_FATAL_FAILURE(enrol(tab, "review key"));
  Interceptor fixtures(tab, {"*/fixture/*"});

  ViewOp verdict;
  verdict.kind = op::PostVerdict{"rev-1", "bob", Verdict::Approve, "looks right"};
  const SigningRequest signing = signing_request_for_op("bob", verdict);
  const std::string verdict_page =
      "<div id=\"verdict\" hidden data-user=\"bob\"><button class=\"verdict\" data-challenge=\"" + signing.challenge +
      "\" data-payload=\"" + signing.payload_hex + "\">Approve</button><p id=\"verdict-said\" hidden></p></div>";
  fixtures.open_page("/fixture/review", verdict_page);
  ASSERT_TRUE(settle(tab, "!document.getElementById('verdict').hidden"));
  tab.evaluate("document.querySelector('button.verdict').click()");
  // Success reloads the page, which asks for the fixture again.
  std::optional<json> reload = fixtures.next("/fixture/review");
  ASSERT_TRUE(reload) << text(tab, "document.getElementById('verdict-said').textContent");
  fixtures.serve_page(*reload, verdict_page);
  json review = site().view()["reviews"]["rev-1"];
  EXPECT_EQ(review["verdicts"]["bob"]["verdict"], "Approve") << review.dump();
  EXPECT_EQ(review["verdicts"]["bob"]["note"], "looks right");

  const std::string comment_page =
      "<div id=\"comment\" hidden data-review=\"rev-1\"><textarea id=\"comment-body\"></textarea>"
      "<button id=\"comment-go\">Post</button><p id=\"comment-said\" hidden></p></div>";
  fixtures.open_page("/fixture/comment", comment_page);
  ASSERT_TRUE(settle(tab, "!document.getElementById('comment').hidden"));
  // A blank comment is stopped in the page.
  tab.evaluate("document.getElementById('comment-body').value = '   '");
  tab.evaluate("document.getElementById('comment-go').click()");
  EXPECT_EQ(text(tab, "document.getElementById('comment-said').textContent"), "Nothing to say yet.");
  tab.evaluate("document.getElementById('comment-body').value = 'Ship it, after the <tests> pass.'");
  tab.evaluate("document.getElementById('comment-go').click()");
  reload = fixtures.next("/fixture/comment");
  ASSERT_TRUE(reload) << text(tab, "document.getElementById('comment-said').textContent");
  fixtures.serve_page(*reload, comment_page);
  review = site().view()["reviews"]["rev-1"];
  ASSERT_EQ(review["comments"].size(), 1u) << review.dump();
  EXPECT_EQ(review["comments"][0]["author"], "bob");
  EXPECT_EQ(review["comments"][0]["body"], "Ship it, after the <tests> pass.");

  // A refused submission shows the node's own answer after the prefix and
  // reloads nothing: a verdict on a review the view does not hold.
  ASSERT_TRUE(settle(tab, "!document.getElementById('comment').hidden"));
  ViewOp stray;
  stray.kind = op::PostVerdict{"rev-none", "bob", Verdict::Approve, ""};
  const SigningRequest stray_signing = signing_request_for_op("bob", stray);
  fixtures.open_page("/fixture/stray",
                     "<div id=\"verdict\" hidden data-user=\"bob\"><button class=\"verdict\" data-challenge=\"" +
                         stray_signing.challenge + "\" data-payload=\"" + stray_signing.payload_hex +
                         "\">Approve</button><p id=\"verdict-said\" hidden></p></div>");
  ASSERT_TRUE(settle(tab, "!document.getElementById('verdict').hidden"));
  tab.evaluate("document.querySelector('button.verdict').click()");
  EXPECT_TRUE(settle(tab, "document.getElementById('verdict-said').textContent.startsWith('The node refused it: ')"))
      << text(tab, "document.getElementById('verdict-said').textContent");
  EXPECT_TRUE(tab.policy_violations().empty());
}

// The claim ceremony creates each passkey under the account it claims: the
// invite's user name from data-user, or the name typed for an open seat. Two
// claims on one authenticator therefore keep two credentials, where one
// shared user id would have let the second replace the first. The form is
// submitted with the credential, its public key and the label.
TEST_F(PasskeyCeremonies, ClaimCreatesThePasskeyUnderTheClaimedName) {
  Tab tab = browser().open_tab();
  const std::string authenticator = add_authenticator(tab);
  tab.navigate(url("/signin"));
  Interceptor fixtures(tab, {"*/fixture/*"});
  const std::string hidden_fields =
      "<input type=\"hidden\" id=\"claim-credential\" name=\"credential_id\"><input type=\"hidden\" "
      "id=\"claim-key\" name=\"public_key\"><input type=\"hidden\" id=\"claim-label\" name=\"label\">";
  const std::string box =
      "<div id=\"claim-passkey\" hidden{ATTR}><p><button class=\"go\" id=\"claim-go\" type=\"button\">Create my "
      "account with a passkey</button></p><p id=\"claim-said\" class=\"note\" hidden></p></div>";
  auto page_of = [&](const std::string& field, const std::string& attr) {
    std::string b = box;
    b.replace(b.find("{ATTR}"), 6, attr);
    return "<form id=\"claim\" method=\"post\" action=\"/fixture/claimed\"><input type=\"hidden\" name=\"i\" "
           "value=\"invite-1\">" + field + hidden_fields + b + "</form>";
  };
  struct Case {
    std::string what;
    std::string html;
    std::string typed;  // into claim-user, when the page has one
    std::string user;   // the user handle the credential must carry
  } cases[] = {
      {"named invite", page_of("", " data-user=\"dee\""), "", "dee"},
      {"open seat", page_of("<input id=\"claim-user\" name=\"user\">", ""), "  erin ", "erin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures.open_page("/fixture/claim", c.html);
    ASSERT_TRUE(settle(tab, "!document.getElementById('claim-passkey').hidden"));
    if (!c.typed.empty()) {
      tab.evaluate("document.getElementById('claim-go').click()");
      EXPECT_EQ(text(tab, "document.getElementById('claim-said').textContent"), "Pick a username first.");
      tab.evaluate("document.getElementById('claim-user').value = '" + c.typed + "'");
    }
    tab.evaluate("document.getElementById('claim-go').click()");
    std::optional<json> posted = fixtures.next("/fixture/claimed");
    ASSERT_TRUE(posted) << text(tab, "document.getElementById('claim-said').textContent");
    const std::string form = (*posted)["request"].value("postData", "");
    fixtures.serve_page(*posted, "<p>claimed</p>");
    EXPECT_EQ((*posted)["request"]["method"], "POST");
    EXPECT_NE(form.find("i=invite-1&"), std::string::npos) << form;
    EXPECT_NE(form.find("&credential_id="), std::string::npos) << form;
    EXPECT_NE(form.find("&public_key=MFkw"), std::string::npos) << form;  // a P-256 SubjectPublicKeyInfo
    EXPECT_NE(form.find("&label=this+browser"), std::string::npos) << form;
  }
  json held = tab.call("WebAuthn.getCredentials", {{"authenticatorId", authenticator}});
  std::set<std::string> users;
  for (const json& c : held["credentials"]) {
    users.insert(base64_decode_core(c["userHandle"].get<std::string>()).value_or(""));
    EXPECT_TRUE(c["isResidentCredential"].get<bool>());
  }
  EXPECT_EQ(users, (std::set<std::string>{"dee", "erin"})) << held.dump();

  // A page that names no account creates nothing.
  fixtures.open_page("/fixture/claim", page_of("", ""));
  ASSERT_TRUE(settle(tab, "!document.getElementById('claim-passkey').hidden"));
  tab.evaluate("document.getElementById('claim-go').click()");
  EXPECT_TRUE(settle(tab, "document.getElementById('claim-said').textContent.startsWith('Not created: ')"));
  EXPECT_FALSE(tab.evaluate("document.getElementById('claim-go').disabled").get<bool>());
  EXPECT_EQ(tab.call("WebAuthn.getCredentials", {{"authenticatorId", authenticator}})["credentials"].size(), 2u);
  EXPECT_TRUE(tab.policy_violations().empty());
}

// The first nonce, counting from 0, whose SHA-256 of "{challenge}:{nonce}"
// starts with `bits` zero bits.
std::string first_stamp(const std::string& challenge, int bits) {
  for (uint64_t n = 0;; ++n) {
    const std::string input = challenge + ":" + std::to_string(n);
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
    int zero = 0;
    for (unsigned char byte : d) {
      if (byte == 0) {
        zero += 8;
        continue;
      }
      while ((byte & 0x80) == 0) {
        ++zero;
        byte = static_cast<unsigned char>(byte << 1);
      }
      break;
    }
    if (zero >= bits) return std::to_string(n);
  }
}

// The ask ceremony with the node's challenge answer intercepted: at 0 bits
// the stamp is "0", at 12 bits the first nonce whose digest starts with 12
// zero bits; the body keeps its key order; a join_url answer is followed and
// an error answer shown.
TEST_F(PasskeyCeremonies, AccessStampsAtZeroAndTwelveBits) {
  Tab tab = browser().open_tab();
  tab.navigate(url("/signin"));
  Interceptor fixtures(tab, {"*/fixture/*", "*/api/access/challenge", "*/api/access"});
  const std::string ask_page =
      "<form id=\"ask\" hidden><input id=\"ask-name\"><textarea id=\"ask-about\"></textarea>"
      "<button id=\"ask-go\">Ask</button></form><p id=\"ask-said\" hidden></p>";
  struct Case {
    int bits;
    std::string challenge;
  } cases[] = {{0, "1e-stamp-zero"}, {12, "1e-stamp-twelve"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    fixtures.open_page("/fixture/ask", ask_page);
    ASSERT_TRUE(settle(tab, "!document.getElementById('ask').hidden"));
    tab.evaluate("document.getElementById('ask-go').click()");
    EXPECT_EQ(text(tab, "document.getElementById('ask-said').textContent"), "Say what to call you.");
    tab.evaluate("document.getElementById('ask-name').value = '  Ada L.  '");
    tab.evaluate("document.getElementById('ask-about').value = ' maths '");
    tab.evaluate("document.getElementById('ask-go').click()");
    std::optional<json> challenge = fixtures.next("/api/access/challenge");
    ASSERT_TRUE(challenge);
    EXPECT_EQ((*challenge)["request"]["method"], "POST");
    fixtures.fulfil(*challenge, 200, "application/json",
                    json{{"bits", c.bits}, {"challenge", c.challenge}}.dump());
    std::optional<json> asked = fixtures.next("/api/access", 60s);
    ASSERT_TRUE(asked);
    const std::string want = "{\"display_name\":\"Ada L.\",\"about\":\" maths \",\"challenge\":\"" + c.challenge +
                             "\",\"nonce\":\"" + first_stamp(c.challenge, c.bits) + "\"}";
    EXPECT_EQ((*asked)["request"].value("postData", ""), want);
    if (c.bits == 0) {
      EXPECT_EQ(first_stamp(c.challenge, 0), "0");
      fixtures.fulfil(*asked, 200, "application/json", R"({"join_url":"/fixture/joined"})");
      std::optional<json> joined = fixtures.next("/fixture/joined");
      ASSERT_TRUE(joined);
      fixtures.serve_page(*joined, "<p id=\"joined\">claim link</p>");
      EXPECT_TRUE(settle(tab, "location.pathname === '/fixture/joined'"));
    } else {
      fixtures.fulfil(*asked, 400, "application/json", R"({"error":"that stamp was seen"})");
      EXPECT_TRUE(settle(tab, "document.getElementById('ask-said').textContent === 'that stamp was seen'"))
          << text(tab, "document.getElementById('ask-said').textContent");
      EXPECT_FALSE(tab.evaluate("document.getElementById('ask-go').disabled").get<bool>());
    }
  }
  EXPECT_TRUE(tab.policy_violations().empty());
}

// Without WebAuthn the passkey boxes stay hidden while the ask form still
// works; without subtle crypto the ask form stays hidden and says why; with
// script off the noscript sentences show.
TEST_F(PasskeyCeremonies, WithoutWebAuthnOrScriptThePasskeyBoxesStayHidden) {
  {
    Tab tab = browser().open_tab();
    tab.call("Page.addScriptToEvaluateOnNewDocument",
             {{"source", "delete window.PublicKeyCredential; delete Window.prototype.PublicKeyCredential;"}});
    ASSERT_NO_FATAL_FAILURE(password_sign_in(tab, "cy"));
    // The script has run (the ask fixture below shows it), yet the enrol box stays hidden.
    EXPECT_EQ(text(tab, "typeof window.PublicKeyCredential"), "undefined");
    EXPECT_TRUE(tab.evaluate("document.getElementById('enrol').hidden").get<bool>());
    tab.navigate(url("/signin"));
    EXPECT_TRUE(tab.evaluate("document.getElementById('signin').hidden").get<bool>());
    Interceptor fixtures(tab, {"*/fixture/*"});
    fixtures.open_page("/fixture/ask", "<form id=\"ask\" hidden><input id=\"ask-name\"><button id=\"ask-go\">Ask"
                                       "</button></form><p id=\"ask-said\" hidden></p><div id=\"comment\" hidden "
                                       "data-review=\"r\"><button id=\"comment-go\">Post</button></div>");
    EXPECT_TRUE(settle(tab, "!document.getElementById('ask').hidden"));
    EXPECT_TRUE(tab.evaluate("document.getElementById('comment').hidden").get<bool>());
    EXPECT_TRUE(tab.policy_violations().empty());
  }
  {
    Tab tab = browser().open_tab();
    tab.call("Page.addScriptToEvaluateOnNewDocument",
             {{"source", "Object.defineProperty(window.crypto, 'subtle', {value: undefined});"}});
    tab.navigate(url("/signin"));
    Interceptor fixtures(tab, {"*/fixture/*"});
    fixtures.open_page("/fixture/ask", "<form id=\"ask\" hidden><input id=\"ask-name\"><button id=\"ask-go\">Ask"
                                       "</button></form><p id=\"ask-said\" hidden></p>");
    EXPECT_TRUE(settle(tab, "!document.getElementById('ask-said').hidden"));
    EXPECT_EQ(text(tab, "document.getElementById('ask-said').textContent"),
              "This browser cannot do the arithmetic this node asks for. Use the address above.");
    EXPECT_TRUE(tab.evaluate("document.getElementById('ask').hidden").get<bool>());
  }
  {
    Tab tab = browser().open_tab();
    ASSERT_NO_FATAL_FAILURE(password_sign_in(tab, "cy"));
    tab.call("Emulation.setScriptExecutionDisabled", {{"value", true}});
    struct Case {
      std::string path;
      std::string box;
      std::string sentence;
    } cases[] = {
        {"/account", "enrol", "Enrolling a passkey needs the browser to create a key pair"},
        {"/signin", "signin", "The passkey button needs scripting, which is off in this browser."},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      tab.navigate(url(c.path));
      // With scripting off, noscript content is parsed as markup and shown.
      const std::string shown = text(tab, "(document.querySelector('noscript p') || {}).innerText");
      EXPECT_NE(shown.find(c.sentence), std::string::npos) << shown;
      EXPECT_TRUE(tab.evaluate("document.getElementById('" + c.box + "').hidden").get<bool>());
    }
  }
}

// The account and sign-in pages in both themes: the palette the cookie asks
// for, nothing refused by the page policy, and a screenshot of each.
TEST_F(PasskeyCeremonies, AccountAndSigninPagesInBothThemes) {
  const fs::path shots = testing::screenshot_dir();
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    Tab tab = browser().open_tab();
    add_authenticator(tab);
    tab.call("Network.setCookie", {{"name", "theme"}, {"value", theme}, {"url", url("/")}});
    tab.navigate(url("/signin?next=/account"));
    ASSERT_TRUE(settle(tab, "!document.getElementById('signin').hidden"));
    EXPECT_EQ(text(tab, "document.documentElement.getAttribute('data-theme')"), theme);
    tab.screenshot(shots / ("signin-" + theme + ".png"));
    ASSERT_NO_FATAL_FAILURE(password_sign_in(tab, "cy"));
    ASSERT_TRUE(settle(tab, "!document.getElementById('enrol').hidden"));
    EXPECT_EQ(text(tab, "document.documentElement.getAttribute('data-theme')"), theme);
    EXPECT_EQ(tab.evaluate("document.querySelectorAll('main').length"), 1);
    tab.screenshot(shots / ("account-" + theme + ".png"));
    for (const std::string& violation : tab.policy_violations()) ADD_FAILURE() << violation;
  }
}

}  // namespace
}  // namespace orvel
