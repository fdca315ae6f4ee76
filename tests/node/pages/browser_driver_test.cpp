// The DevTools driver that the page tests rely on reports what they check:
// a policy violation shows up as one, a clean page shows none, and the DOM a
// script left behind is what evaluate reads. Without this, a driver that lost
// its console events would let every "no violation" check pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/devtools_client.h"
#include "node/http/http_test_support.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using http::testing::TempDir;
using testing::Browser;

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST(BrowserDriver, ReportsPolicyViolationsAndReadsTheDom) {
  TempDir dir;
  std::optional<Browser> browser = Browser::launch(dir.path() / "profile");
  if (!browser) GTEST_SKIP() << "chromium is not installed";

  const std::string policy =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'self'\">";
  struct Case {
    std::string name;
    std::string body;
    bool violation;
  } cases[] = {
      {"clean.html", "<p id=\"x\">plain</p>", false},
      {"inline.html", "<p id=\"x\">plain</p><script>document.getElementById('x').textContent='ran'</script>", true},
  };
  testing::Tab tab = browser->open_tab();
  for (const Case& c : cases) {
    write(dir.path() / c.name, "<!doctype html><html><head>" + policy + "</head><body>" + c.body + "</body></html>");
    testing::Tab fresh = browser->open_tab();
    fresh.navigate("file://" + (dir.path() / c.name).string());
    // The blocked script never ran, so the text is the page's own.
    EXPECT_EQ(fresh.evaluate("document.getElementById('x').textContent"), "plain") << c.name;
    EXPECT_EQ(!fresh.policy_violations().empty(), c.violation) << c.name;
  }

  // A page without a policy runs its script, and a screenshot is a PNG.
  write(dir.path() / "free.html", "<p id=\"x\">plain</p><script>document.getElementById('x').textContent='ran'</script>");
  tab.navigate("file://" + (dir.path() / "free.html").string());
  EXPECT_TRUE(tab.wait_for("document.getElementById('x').textContent === 'ran'"));
  tab.screenshot(dir.path() / "free.png");
  std::ifstream png(dir.path() / "free.png", std::ios::binary);
  std::string head(8, '\0');
  png.read(head.data(), 8);
  EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace orvel
