// The review page in headless chromium against a real orvel-node (accounts,
// passkeys, an op log, a repository written by git): a reviewer signs in,
// enrols a passkey held by a virtual authenticator, casts a verdict with the
// page's own button and posts a comment with its comment box; both land as
// ops and the reloaded page shows them; then every page of the review flow in
// both themes. Skips when chromium is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "node/browse/browse_repo_fixture.h"
#include "node/http/http_test_support.h"
#include "oplog/signatures.h"
#include "support/devtools_client.h"
#include "support/serving_node.h"
#include "view/op_encode.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::basic_auth;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using http::testing::TempDir;
using testing::Browser;
using testing::HttpReply;
using testing::ServingNode;
using testing::Tab;

std::string text(Tab& tab, const std::string& expression) {
  const Json v = tab.evaluate("String(" + expression + ")");
  return v.is_string() ? v.get<std::string>() : std::string();
}

TEST(ReviewPageInBrowser, AReviewerCastsAVerdictAndPostsACommentWithAPasskey) {
  TempDir dir;
  std::optional<Browser> browser = Browser::launch(dir.path() / "profile");
  if (!browser) GTEST_SKIP() << "chromium is not installed";

  // The node: an operator, the repository team/app with a proposal on a
  // branch, and an agent key that opens the review with bob as reviewer.
  const fs::path root = dir.path() / "repos";
  testing::TestRepo app(root, "team/app");
  app.commit({{"README.md", "app\n"}}, "one");
  app.branch("fix");
  const std::string proposal = app.commit({{"fix.txt", "fixed\n"}}, "fix");
  const NodeKeyPair agent = node_signing_key(std::string(32, '\x07'));
  http::testing::write_file(dir.path() / "auth", "root:op-token\n");
  http::testing::write_file(dir.path() / "acl", "root @node write\nroot * write\n");
  http::testing::write_file(dir.path() / "keys", "ops/agent " + hex_lower(agent.public_key()) + "\n");
  ServingNode node({root.string(), "0", "--auth-file", (dir.path() / "auth").string(), "--acl-file",
                    (dir.path() / "acl").string(), "--accounts-file", (dir.path() / "accounts.json").string(),
                    "--keys-file", (dir.path() / "keys").string(), "--passkeys"},
                   dir.path().string());
  ASSERT_NE(node.port(), 0) << node.err();
  const uint16_t port = node.port();
  const Headers root_auth = basic_auth("root", "op-token");

  const Json invite = {{"user", "bob"}, {"grants", {"team/app read"}}};
  const HttpReply issued = testing::http_request(port, "POST", "/api/accounts/invite", root_auth, invite.dump());
  const std::string credential = Json::parse(issued.body, nullptr, false).value("invite", "");
  const size_t colon = credential.find(':');
  ASSERT_NE(colon, std::string::npos) << issued.body;
  const HttpReply redeemed = testing::http_request(
      port, "POST", "/api/accounts/redeem", basic_auth(credential.substr(0, colon), credential.substr(colon + 1)), "{}");
  const std::string token = Json::parse(redeemed.body, nullptr, false).value("token", "");
  ASSERT_FALSE(token.empty()) << redeemed.body;

  ViewOp review;
  review.kind = op::RequestReview{"rev-1", ContentHash{kCodecGitSha1, *hex_decode(proposal)}, {"bob"},
                                  std::string("team/app:refs/heads/main")};
  const std::string payload = encode_view_op(review);
  const Witness w = sign_payload(agent, "ops/agent", payload);
  const Json envelope = {{"channel", "ops/agent"},
                         {"payload_hex", hex_lower(payload)},
                         {"key_id", w.key_id},
                         {"signature_hex", hex_lower(w.signature)}};
  const HttpReply opened = testing::http_request(port, "POST", "/api/submit", root_auth, envelope.dump());
  ASSERT_EQ(opened.status, 200) << opened.body;

  // The browser: a virtual authenticator, a password sign-in, a passkey.
  const std::string base = "http://localhost:" + std::to_string(port);
  Tab tab = browser->open_tab();
  tab.call("WebAuthn.enable", {{"enableUI", false}});
  tab.call("WebAuthn.addVirtualAuthenticator", {{"options",
                                                 {{"protocol", "ctap2"},
                                                  {"transport", "internal"},
                                                  {"hasResidentKey", true},
                                                  {"hasUserVerification", true},
                                                  {"isUserVerified", true},
                                                  {"automaticPresenceSimulation", true}}}});
  tab.navigate(base + "/signin?next=/account");
  tab.evaluate("document.getElementById('signin-user').value = 'bob'");
  tab.evaluate("document.getElementById('signin-secret').value = '" + token + "'");
  tab.evaluate("document.querySelector('form[action=\"/signin\"]').submit()");
  ASSERT_TRUE(settle(tab, "location.pathname === '/account' && document.getElementById('enrol')"))
      << text(tab, "location.href");
  ASSERT_TRUE(settle(tab, "!document.getElementById('enrol').hidden"));
  tab.evaluate("document.getElementById('enrol-label').value = 'review key'");
  tab.evaluate("document.getElementById('enrol-go').click()");
  ASSERT_TRUE(settle(tab, "document.querySelectorAll('main table tbody tr').length === 1"))
      << text(tab, "(document.getElementById('enrol-said') || {}).textContent");

  // The verdict: the page's own Approve button.
  tab.navigate(base + "/r/team/app/review/rev-1");
  ASSERT_TRUE(settle(tab, "document.getElementById('verdict') && !document.getElementById('verdict').hidden"))
      << text(tab, "document.body.innerHTML");
  EXPECT_EQ(text(tab, "document.querySelector('td.said').textContent"), "waiting");
  tab.evaluate("document.querySelector('button.verdict.ok').click()");
  ASSERT_TRUE(settle(tab, "!document.getElementById('verdict') && document.querySelector('td.said b.tag.ok')"))
      << text(tab, "(document.getElementById('verdict-said') || {}).textContent");
  EXPECT_EQ(text(tab, "document.querySelector('td.said').textContent"), "approve");

  // The comment: typed into the box, prepared by the node, signed, posted.
  ASSERT_TRUE(settle(tab, "document.getElementById('comment') && !document.getElementById('comment').hidden"));
  tab.evaluate("document.getElementById('comment-body').value = 'Ship it, after the <tests> pass.'");
  tab.evaluate("document.getElementById('comment-go').click()");
  ASSERT_TRUE(settle(tab, "document.querySelector('ol.thread p.body')"))
      << text(tab, "(document.getElementById('comment-said') || {}).textContent");
  EXPECT_EQ(text(tab, "document.querySelector('ol.thread p.body').textContent"), "Ship it, after the <tests> pass.");
  EXPECT_EQ(text(tab, "document.querySelector('ol.thread span.name').textContent"), "bob");
  EXPECT_TRUE(tab.policy_violations().empty());

  // Both are ops in the view, signed on bob's channel.
  const Json doc = Json::parse(testing::http_request(port, "GET", "/api/view", root_auth).body, nullptr, false);
  const Json& landed = doc["reviews"]["rev-1"];
  EXPECT_EQ(landed["verdicts"]["bob"]["verdict"], "Approve") << landed.dump();
  ASSERT_EQ(landed["comments"].size(), 1u) << landed.dump();
  EXPECT_EQ(landed["comments"][0]["author"], "bob");

  // Every page of the review flow in both themes, signed in: it renders its
  // heading and main element, breaks no policy, and loads nothing but the
  // node's own script (the review page) or nothing at all. With
  // ORVEL_SCREENSHOT_DIR set, a screenshot of each is left there.
  struct Page {
    std::string name, path, heading;
    int resources;
  };
  const Page pages[] = {
      {"review", "/r/team/app/review/rev-1", "team/app", 1},
      {"repo-reviews", "/r/team/app/reviews", "team/app", 0},
      {"reviews-owed", "/reviews", "Reviews you owe", 0},
      {"contribute", "/r/team/app/contribute", "team/app", 0},
      {"no-such-review", "/r/team/app/review/nosuch", "team/app: no such review", 0},
  };
  const char* shots = std::getenv("ORVEL_SCREENSHOT_DIR");
  for (const std::string theme : {"light", "dark"}) {
    tab.call("Network.setCookie", {{"name", "theme"}, {"value", theme}, {"url", base + "/"}});
    for (const Page& p : pages) {
      const std::string what = p.name + " (" + theme + ")";
      tab.navigate(base + p.path);
      EXPECT_EQ(tab.evaluate("document.documentElement.getAttribute('data-theme')"), theme) << what;
      EXPECT_EQ(tab.evaluate("document.querySelectorAll('main').length"), 1) << what;
      EXPECT_NE(text(tab, "(document.querySelector('h1') || {}).textContent || ''").find(p.heading),
                std::string::npos)
          << what;
      EXPECT_EQ(tab.evaluate("performance.getEntriesByType('resource').length"), p.resources) << what;
      if (p.resources == 1) {
        EXPECT_EQ(text(tab, "performance.getEntriesByType('resource')[0].name"), base + "/static/webauthn.js");
      }
      if (shots) tab.screenshot(fs::path(shots) / ("review-" + p.name + "-" + theme + ".png"));
    }
  }
  for (const std::string& violation : tab.policy_violations()) ADD_FAILURE() << violation;
}

}  // namespace
}  // namespace orvel
