// The way in, as a newcomer and an operator do it in headless chromium
// against a running orvel-node on localhost (a secure context, so WebAuthn
// works): ask on the front door, paying the node's real proof-of-work stamp,
// and land on the asked page at the join link; the operator grants it on
// /people; the same link then shows the invite, whose claim ceremony
// creates a passkey on a virtual authenticator and signs the browser in,
// and /account lists that passkey. The password route shows a token that
// real git clones with. With script off the pages say what the script would
// have done; every page renders with no policy violation, and is
// photographed in both themes under the build directory
// (screenshots/<page>-<theme>.png).
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "node/pages/curl_fetch.h"
#include "support/devtools_client.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using http::testing::read_file;
using http::testing::run_program;
using http::testing::TempDir;
using http::testing::write_file;
using nlohmann::json;
using testing::Browser;
using testing::Tab;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the screenshots go: beside the node binary, in the build directory.
// A node with passkeys and accounts, an operator "root" and a repository
// holding one commit; one browser for the whole suite.
class PeopleJoinBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    browser_ = new std::optional<Browser>(Browser::launch(dir_->path() / "profile"));
    if (!*browser_) return;
    const fs::path d = dir_->path();
    fs::create_directories(d / "repos" / "acme");
    const std::string bare = (d / "repos/acme/site.git").string();
    const std::string work = (d / "work").string();
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"git", "init", "-q", "--bare", bare},
             {"git", "init", "-q", "-b", "main", work},
             {"git", "-C", work, "-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m",
              "first"},
             {"git", "-C", work, "push", "-q", bare, "main"}}) {
      ASSERT_EQ(run_program(argv).status, 0) << argv[1];
    }
    write_file(d / "auth", "root:op-token\n");
    write_file(d / "acl", "root @node write\n");
    node_ = new testing::ServingNode({(d / "repos").string(), "0", "--auth-file", (d / "auth").string(),
                                      "--acl-file", (d / "acl").string(), "--accounts-file",
                                      (d / "accounts.json").string(), "--passkeys"},
                                     d.string());
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
    delete browser_;
    delete dir_;
  }
  void SetUp() override {
    if (!*browser_) GTEST_SKIP() << "chromium is not installed";
    ASSERT_NE(node_->port(), 0) << node_->err();
  }

  // The browser's address of the node: localhost, which browsers treat as a
  // secure origin.
  static std::string url(std::string_view path) {
    return "http://localhost:" + std::to_string(node_->port()) + std::string(path);
  }
  static Browser& browser() { return **browser_; }

  static std::string text_of(Tab& tab, const std::string& selector) {
    json v = tab.evaluate("(document.querySelector(" + json(selector).dump() + ") || {}).textContent || ''");
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  // Curl, as the operator, against the node.
  Fetched as_root(const std::string& path, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-u", "root:op-token"});
    extra.push_back("http://localhost:" + std::to_string(node_->port()) + path);
    return fetch(extra, scratch_);
  }
  // A fresh open-seat invite's link, minted on /people.
  std::string mint_invite(const std::string& name) {
    Fetched f = as_root("/people", {"--data-raw", "action=invite&display_name=" + name + "&repo=acme%2Fsite&level=write"});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(f.body, m, std::regex("<pre class=\"cmd\">(http://[^<]+)</pre>"))) << f.body;
    return std::regex_replace(std::string(m[1]), std::regex("&amp;"), "&");
  }
  // A tab of a visitor without credentials: the browser's cookies (a
  // session an earlier case's redemption made) are cleared first.
  static Tab visitor_tab() {
    Tab tab = browser().open_tab();
    tab.call("Network.enable");
    tab.call("Network.clearBrowserCookies");
    return tab;
  }
  // A platform authenticator with resident keys and user verification; its id.
  static std::string add_authenticator(Tab& tab) {
    tab.call("WebAuthn.enable");
    return tab.call("WebAuthn.addVirtualAuthenticator",
             {{"options",
               {{"protocol", "ctap2"},
                {"transport", "internal"},
                {"hasResidentKey", true},
                {"hasUserVerification", true},
                {"isUserVerified", true},
                {"automaticPresenceSimulation", true}}}})
        .at("authenticatorId");
  }

  static TempDir* dir_;
  static std::optional<Browser>* browser_;
  static testing::ServingNode* node_;
  TempDir scratch_;
};

TempDir* PeopleJoinBrowser::dir_ = nullptr;
std::optional<Browser>* PeopleJoinBrowser::browser_ = nullptr;
testing::ServingNode* PeopleJoinBrowser::node_ = nullptr;

TEST_F(PeopleJoinBrowser, AskGrantClaimWithAPasskeyAndSeeItOnTheAccountPage) {
  Tab tab = visitor_tab();
  const std::string authenticator = add_authenticator(tab);
  tab.navigate(url("/"));
  ASSERT_TRUE(settle(tab, "!document.getElementById('ask').hidden")) << "the ask form stayed hidden";
  tab.evaluate("document.getElementById('ask-name').value = 'Newcomer'; "
               "document.getElementById('ask-about').value = 'I fix docs'; "
               "document.getElementById('ask-go').click(); true");
  // The stamp is paid at the node's own bits, then the browser goes to its link.
  ASSERT_TRUE(settle(tab, "location.pathname === '/join' && document.querySelector('h1').textContent === 'You asked'",
                     120s))
      << text_of(tab, "#ask-said");
  const std::string link = tab.evaluate("location.href").get<std::string>();
  EXPECT_EQ(text_of(tab, "header .pill"), "Newcomer");
  EXPECT_NE(text_of(tab, "main").find("Newcomer — I fix docs"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(link, m, std::regex("[?&]i=([^&]+)")));
  const std::string request_id = m[1];
  // The asked page in both themes.
  for (const char* theme : {"light", "dark"}) {
    tab.call("Network.setCookie", {{"name", "theme"}, {"value", theme}, {"url", url("/")}});
    tab.navigate(link);
    ASSERT_TRUE(settle(tab, "document.documentElement.getAttribute('data-theme') === '" + std::string(theme) + "'"));
    tab.screenshot(testing::screenshot_dir() / ("asked-" + std::string(theme) + ".png"));
  }
  tab.call("Network.deleteCookies", {{"name", "theme"}, {"url", url("/")}});

  // The operator lets them in on /people, with write on the repository.
  {
    Tab op = browser().open_tab();
    op.call("Network.enable");
    op.call("Network.setExtraHTTPHeaders",
            {{"headers", {{"Authorization", "Basic " + base64_encode("root:op-token")}}}});
    op.navigate(url("/people"));
    ASSERT_TRUE(settle(op, "!!document.getElementById(" + json(request_id + "-repo").dump() + ")")) << text_of(op, "main");
    op.evaluate("document.getElementById(" + json(request_id + "-level").dump() + ").value = 'write'; " +
                "document.getElementById(" + json(request_id + "-repo").dump() + ").form.submit(); true");
    ASSERT_TRUE(settle(op, "location.search === '?said=granted'")) << text_of(op, "main");
    EXPECT_EQ(text_of(op, "p.lede"), "Let in. The link they already hold now works.");
    EXPECT_TRUE(op.policy_violations().empty());
  }

  // The same link is the invite now; the claim ceremony makes the account
  // (WebAuthn asks for the focused page: the newcomer's again).
  tab.call("Page.bringToFront");
  tab.navigate(link);
  ASSERT_TRUE(settle(tab, "document.querySelector('h1').textContent === \"You're invited\" && "
                          "!document.getElementById('claim-passkey').hidden"));
  tab.evaluate("document.getElementById('claim-user').value = 'newcomer'; "
               "document.getElementById('claim-go').click(); true");
  ASSERT_TRUE(settle(tab, "document.querySelector('h1').textContent === \"You're in\"", 30s))
      << text_of(tab, "#claim-said");
  EXPECT_EQ(text_of(tab, "section h2"), "No password");
  EXPECT_NE(text_of(tab, "ol.steps").find("git clone http://newcomer@localhost:"), std::string::npos);

  // Signed in by the redemption: the account page lists the new passkey.
  tab.navigate(url("/account"));
  ASSERT_TRUE(settle(tab, "document.body.textContent.includes('this browser')")) << text_of(tab, "main");
  // One discoverable credential, made under the account's own user id.
  json creds = tab.call("WebAuthn.getCredentials", {{"authenticatorId", authenticator}}).at("credentials");
  ASSERT_EQ(creds.size(), 1u) << creds.dump();
  EXPECT_EQ(creds[0].value("isResidentCredential", false), true);
  EXPECT_EQ(base64_decode_core(creds[0].value("userHandle", "")), std::optional<std::string>("newcomer"));
  EXPECT_TRUE(tab.policy_violations().empty()) << tab.policy_violations().front();
}

TEST_F(PeopleJoinBrowser, PasswordRouteShowsATokenThatGitClonesWith) {
  const std::string link = mint_invite("Pat");
  Tab tab = visitor_tab();
  tab.navigate(link);
  ASSERT_TRUE(settle(tab, "document.querySelector('h1').textContent === \"You're invited\""));
  tab.evaluate("document.getElementById('claim-user').value = 'pat'; document.querySelector('details').open = true; "
               "document.querySelector('details button[type=submit]').click(); true");
  ASSERT_TRUE(settle(tab, "document.querySelector('h1').textContent === \"You're in\""));
  const std::string token = text_of(tab, "section pre.cmd");
  ASSERT_TRUE(token.starts_with("1e-")) << token;
  const fs::path clone = scratch_.path() / "clone";
  http::testing::ProgramResult r =
      run_program({"git", "-c", "credential.helper=", "clone", "-q",
                   "http://pat:" + token + "@127.0.0.1:" + std::to_string(node_->port()) + "/acme/site.git",
                   clone.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(clone / ".git"));
  EXPECT_TRUE(tab.policy_violations().empty());
}

TEST_F(PeopleJoinBrowser, WithScriptOffThePagesSayWhatTheScriptWouldDo) {
  Tab tab = visitor_tab();
  tab.call("Emulation.setScriptExecutionDisabled", {{"value", true}});
  tab.navigate(url("/"));
  const std::string body = tab.evaluate("document.body.innerText").get<std::string>();
  EXPECT_NE(body.find("Asking from this page needs JavaScript"), std::string::npos) << body;
  EXPECT_EQ(tab.evaluate("document.getElementById('ask').hidden"), true);
  tab.navigate(mint_invite("Quin"));
  // The passkey box stays hidden; the password route is there.
  EXPECT_EQ(tab.evaluate("document.getElementById('claim-passkey').hidden"), true);
  EXPECT_EQ(tab.evaluate("!!document.querySelector('details button[type=submit]')"), true);
}

TEST_F(PeopleJoinBrowser, EveryPageRendersInBothThemesWithoutPolicyViolations) {
  const fs::path shots = testing::screenshot_dir();
  const std::string invite = mint_invite("Rae");
  // Pages reached by a form: the failure page, "You're in" (a fresh invite
  // each time), the invite link page.
  struct Page {
    std::string name;
    std::string path;         // navigated to (absolute when it begins with http)
    std::string form_script;  // then run, to submit a form; empty for none
    std::string heading;
    bool as_operator = false;
  } pages[] = {
      {"front-door", "/", "", "orvel"},
      {"invite", invite, "", "You're invited"},
      {"invite-invalid", "/join?i=nothing&k=nothing", "", "This invite is not valid"},
      {"redeem-failed", invite,
       "document.getElementById('claim-user').value = 'no spaces allowed'; document.getElementById('claim').submit();",
       "That did not go through"},
      {"youre-in", "FRESH",
       "document.getElementById('claim-user').value = 'shot_' + Date.now(); document.getElementById('claim').submit();",
       "You're in"},
      {"people", "/people?said=granted", "", "People", true},
      {"invite-link", "/people",
       "document.getElementById('invite-name').value = 'Sam'; document.querySelector('#invite-name').form.submit();",
       "People", true},
  };
  for (const char* theme : {"light", "dark"}) {
    for (Page p : pages) {
      if (p.path == "FRESH") p.path = mint_invite("Tia");
      Tab tab = visitor_tab();
      const std::string origin = p.path.starts_with("http") ? p.path.substr(0, p.path.find('/', 8)) : url("");
      tab.call("Network.setCookie", {{"name", "theme"}, {"value", theme}, {"url", origin + "/"}});
      if (p.as_operator) {
        tab.call("Network.setExtraHTTPHeaders",
                 {{"headers", {{"Authorization", "Basic " + base64_encode("root:op-token")}}}});
      }
      tab.navigate(p.path.starts_with("http") ? p.path : url(p.path));
      if (!p.form_script.empty()) {
        tab.evaluate(p.form_script + " true");
        ASSERT_TRUE(settle(tab, "document.querySelector('h1') && document.querySelector('h1').textContent === " +
                                    json(p.heading).dump() + " && location.search.indexOf('said') < 0"))
            << p.name;
      }
      ASSERT_TRUE(settle(tab, "document.querySelector('h1').textContent === " + json(p.heading).dump()))
          << p.name << ": " << text_of(tab, "h1");
      EXPECT_EQ(tab.evaluate("document.documentElement.getAttribute('data-theme')"), theme) << p.name;
      tab.screenshot(shots / (p.name + "-" + theme + ".png"));
      EXPECT_EQ(read_file(shots / (p.name + "-" + theme + ".png")).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      const std::vector<std::string> violations = tab.policy_violations();
      EXPECT_TRUE(violations.empty()) << p.name << ": " << violations.front();
    }
  }
}

TEST_F(PeopleJoinBrowser, InvitesOffPageInBothThemes) {
  TempDir d;
  fs::create_directories(d.path() / "repos");
  testing::ServingNode plain({(d.path() / "repos").string(), "0"}, d.path().string());
  ASSERT_NE(plain.port(), 0) << plain.err();
  const std::string base = "http://localhost:" + std::to_string(plain.port());
  for (const char* theme : {"light", "dark"}) {
    Tab tab = visitor_tab();
    tab.call("Network.setCookie", {{"name", "theme"}, {"value", theme}, {"url", base + "/"}});
    tab.navigate(base + "/join?i=a&k=b");
    EXPECT_EQ(text_of(tab, "h1"), "This node does not accept invites");
    tab.screenshot(testing::screenshot_dir() / ("invites-off-" + std::string(theme) + ".png"));
    EXPECT_TRUE(tab.policy_violations().empty());
  }
}

}  // namespace
}  // namespace orvel
