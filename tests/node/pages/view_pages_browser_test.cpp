// The status, profile and token pages in headless chromium, in both themes:
// each renders its heading under the chosen palette, loads nothing and
// breaks no policy. Screenshots go to $ORVEL_SCREENSHOT_DIR when set, else
// to screenshots/ beside the node binary in the build directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/base64.h"
#include "node/http/http_test_support.h"
#include "support/devtools_client.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::kOperatorKey;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::http_request;
using testing::write_file;

// Runs one node and one headless browser through a single test in which state flows forward. The
// operator invites a second user, the invite is redeemed for a token, and that token later signs
// the user in inside the browser. Each theme pass opens its own tab, visits the pages as the
// operator, then posts to the token page as the second user. That post replaces the token, so the
// value read from the page in the first pass is the one the second pass must use. Basic headers
// come from one helper, for direct requests and browser tabs alike.
std::string basic(const std::string& user, const std::string& secret) {
  return "Basic " + base64_encode(user + ":" + secret);
}

TEST(ViewPagesInBrowser, StatusProfileAndTokenPagesRenderInBothThemes) {
  testing::ScratchDir dir;
  // Declared after the scratch directory and so destroyed before it, because the browser profile
  // lives inside that directory.
  std::optional<testing::Browser> browser = testing::Browser::launch(fs::path(dir.path()) / "profile");
  if (!browser) GTEST_SKIP() << "chromium is not installed";
  write_file(dir.file("keys"), std::string("ops ") + kOperatorKey + "\n");
  write_file(dir.file("auth"), "root:op-token\n");
  write_file(dir.file("acl"), "root @node write\nroot * write\n");
  testing::ServingNode node({dir.file("repos"), "0", "--keys-file", dir.file("keys"), "--auth-file", dir.file("auth"),
                             "--acl-file", dir.file("acl"), "--accounts-file", dir.file("accounts.json"), "--create",
                             "acme/app.git"},
                            dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const testing::HttpReply invited =
      http_request(node.port(), "POST", "/api/accounts/invite", {{"Authorization", basic("root", "op-token")}},
                   json{{"user", "ada"}, {"grants", {"* read"}}}.dump());
  ASSERT_EQ(invited.status, 200) << invited.body;
  // The invite is a name and a secret joined by a colon. Splitting at the first colon keeps a
  // secret that itself contains colons whole.
  const std::string credential = json::parse(invited.body)["invite"];
  const size_t colon = credential.find(':');
  const testing::HttpReply redeemed =
      http_request(node.port(), "POST", "/api/accounts/redeem",
                   {{"Authorization", basic(credential.substr(0, colon), credential.substr(colon + 1))}}, "{}");
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  std::string token = json::parse(redeemed.body)["token"];

  const fs::path shots = testing::screenshot_dir();
  const std::string base = "http://127.0.0.1:" + std::to_string(node.port());
  for (const std::string theme : {"light", "dark"}) {
    testing::Tab tab = browser->open_tab();
    tab.call("Network.enable");
    // Set before the first navigation, since the server picks the palette from this cookie while
    // rendering.
    tab.call("Network.setCookie", {{"name", "theme"}, {"value", theme}, {"url", base + "/"}});
    // The header sticks to the tab: each later request carries it until the next call names
    // another user.
    const auto as = [&](const std::string& user, const std::string& secret) {
      tab.call("Network.setExtraHTTPHeaders", {{"headers", {{"Authorization", basic(user, secret)}}}});
    };
    // Inspects whatever document the tab holds, so it must follow a finished navigation.
    const auto check = [&](const std::string& name, const std::string& heading) {
      const std::string what = name + " (" + theme + ")";
      EXPECT_EQ(tab.evaluate("document.documentElement.getAttribute('data-theme')"), theme) << what;
      EXPECT_EQ(tab.evaluate("document.querySelectorAll('main').length"), 1) << what;
      // With no h1 this yields an empty string, so the check fails as a plain mismatch and not as
      // a script error.
      EXPECT_EQ(tab.evaluate("(document.querySelector('h1') || {}).textContent || ''"), heading) << what;
      // Resource entries cover subresources only; the page's own load is a navigation entry and
      // does not count.
      EXPECT_EQ(tab.evaluate("performance.getEntriesByType('resource').length"), 0) << what;
      tab.screenshot(shots / (name + "-" + theme + ".png"));
    };

    as("root", "op-token");
    tab.navigate(base + "/status");
    check("status", "orvel");
    EXPECT_EQ(tab.evaluate("document.querySelectorAll('h2').length >= 3"), true);
    tab.navigate(base + "/p/ops");
    check("profile", "ops");
    tab.navigate(base + "/p/%ZZ");
    check("no-such-actor", "No actor here");

    // The token page is what the account page's form posts to.
    as("ada", token);
    tab.navigate(base + "/status");
    // A navigation can only GET, so a form built on a page of the same origin makes the POST. The
    // script returns 1 at once, while the submission is still under way.
    tab.evaluate("(() => { const f = document.createElement('form'); f.method = 'post'; f.action = '/account/token';"
                 " document.body.appendChild(f); f.submit(); return 1; })()");
    // The path can match before the new document is parsed, hence the other two conditions. It is
    // fatal because the token is read from that element next.
    ASSERT_TRUE(tab.wait_for("location.pathname === '/account/token' && document.readyState === 'complete' && "
                             "!!document.querySelector('pre.cmd')",
                             std::chrono::seconds(15)))
        << theme;
    check("token", "ada");
    token = tab.evaluate("document.querySelector('pre.cmd').textContent").get<std::string>();
    EXPECT_EQ(token.rfind("1e-", 0), 0u);
    EXPECT_EQ(tab.evaluate("document.body.textContent.includes('git credential approve')"), true);

    // Read last, so it covers the pages this tab visited in the pass.
    for (const std::string& violation : tab.policy_violations()) ADD_FAILURE() << theme << ": " << violation;
  }
}

}  // namespace
}  // namespace orvel
