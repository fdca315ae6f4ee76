// Signing out, as a person does it in headless chromium on a node that asks
// for credentials and offers no passkeys (so it has no account page): sign
// in with the password form, press "sign out" in the site bar, and the
// session is gone on the node, not only from this browser.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "node/http/http_test_support.h"
#include "support/devtools_client.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using http::testing::TempDir;
using http::testing::write_file;
using nlohmann::json;
using testing::Browser;
using testing::Tab;
namespace fs = std::filesystem;
using namespace std::chrono_literals;


TEST(SiteBarSignout, APasswordSessionEndsFromTheSiteBar) {
  TempDir dir;
  std::optional<Browser> browser = Browser::launch(dir.path() / "profile");
  if (!browser) GTEST_SKIP() << "chromium is not installed";
  fs::create_directories(dir.path() / "repos");
  write_file(dir.path() / "auth", "ann:s3cret\n");
  testing::ServingNode node({(dir.path() / "repos").string(), "0", "--auth-file", (dir.path() / "auth").string()},
                            dir.path().string());
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(node.port());

  Tab tab = browser->open_tab();
  tab.call("Network.enable");
  tab.navigate(base + "/signin?next=/r/");
  ASSERT_TRUE(settle(tab, "!!document.getElementById('signin-user')"));
  tab.evaluate("document.getElementById('signin-user').value = 'ann';"
               "document.getElementById('signin-secret').value = 's3cret';"
               "document.querySelector('form[action=\"/signin\"] button[type=\"submit\"]').click(); 1");
  const std::string button = "document.querySelector('.chrome-nav form.signout button')";
  ASSERT_TRUE(settle(tab, "location.pathname === '/r/' && !!" + button))
      << tab.evaluate("document.body.innerHTML").dump();

  std::string session;
  for (const json& cookie : tab.call("Network.getCookies").value("cookies", json::array())) {
    if (cookie.value("name", "") == "orvel_session") session = cookie.value("value", "");
  }
  ASSERT_FALSE(session.empty());
  const std::vector<std::pair<std::string, std::string>> with_session = {{"Cookie", "orvel_session=" + session},
                                                                         {"Accept", "text/html"}};
  EXPECT_EQ(testing::http_request(node.port(), "GET", "/r/", with_session).status, 200);

  tab.evaluate(button + ".click(); 1");
  ASSERT_TRUE(settle(tab, "location.pathname === '/' && !document.querySelector('.chrome-nav form.signout')"))
      << tab.evaluate("document.body.innerHTML").dump();

  // The node forgot the session: the cookie the browser held opens nothing.
  const testing::HttpReply after = testing::http_request(node.port(), "GET", "/r/", with_session);
  EXPECT_EQ(after.status, 401);
  EXPECT_NE(after.body.find("<title>orvel: sign in</title>"), std::string::npos);
  tab.navigate(base + "/r/");
  EXPECT_TRUE(settle(tab, "document.title === 'orvel: sign in'"));
  for (const std::string& violation : tab.policy_violations()) ADD_FAILURE() << violation;
}

}  // namespace
}  // namespace orvel
