// The front, directory and empty pages as a running orvel-node serves them:
// statuses, the validator and its 304, and a site repository at "/".
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "node/browse/history_builder.h"
#include "node/http/http_test_support.h"
#include "support/devtools_client.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// A root with o/n (a history with a README and a directory) and o/empty (no
// commits), served by one git-only node per suite.
class ServedTreePages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new http::testing::TempDir();
    const fs::path root = dir_->path() / "repos";
    testing::HistoryBuilder h;
    h.commit("main", 1000, "first", {{"README.md", "# Hello\n\n[docs](docs/a.md)\n"}, {"docs/a.md", "a"}});
    h.commit("main", 2000, "second", {{"docs/a.md", "b"}});
    testing::make_history_repo(root / "o" / "n.git", h);
    testing::make_bare_repo(root / "o" / "empty.git");
    testing::HistoryBuilder hostile;
    hostile.commit("main", 1000, "readme",
                   {{"README.md",
                     "# Hostile\n\n<script>window.ran = 1</script>\n\n<img src=x onerror=\"window.ran = 2\">\n\n"
                     "Text <iframe src=\"https://example.invalid/\"></iframe> [go](javascript:window.ran=3) "
                     "[ok](notes.md) ![pic](https://example.invalid/p.png)\n"}});
    testing::make_history_repo(root / "o" / "hostile.git", hostile);
    // One node per root: the site node serves a copy.
    const fs::path site_root = dir_->path() / "site-repos";
    fs::copy(root, site_root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    node_ = new testing::ServingNode({root.string(), "0"}, "");
    site_ = new testing::ServingNode({site_root.string(), "0", "--site-repo", "o/n"}, "");
  }
  static void TearDownTestSuite() {
    delete site_;
    delete node_;
    delete dir_;
  }
  static testing::HttpReply get(testing::ServingNode& node, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return testing::http_request(node.port(), "GET", target, headers);
  }
  static http::testing::TempDir* dir_;
  static testing::ServingNode* node_;
  static testing::ServingNode* site_;
};
http::testing::TempDir* ServedTreePages::dir_ = nullptr;
testing::ServingNode* ServedTreePages::node_ = nullptr;
testing::ServingNode* ServedTreePages::site_ = nullptr;

TEST_F(ServedTreePages, FrontPageCarriesAValidatorThatAnswers304) {
  ASSERT_NE(node_->port(), 0) << node_->err();
  const testing::HttpReply page = get(*node_, "/r/o/n");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("<h2>README.md</h2><h1>Hello</h1>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<a href=\"/r/o/n/blob/main/docs/a.md\">docs</a>"), std::string::npos);
  const std::optional<std::string> etag = page.header("ETag");
  ASSERT_TRUE(etag.has_value());
  EXPECT_EQ(etag->rfind("W/\"", 0), 0u) << *etag;

  const testing::HttpReply again = get(*node_, "/r/o/n", {{"If-None-Match", *etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.header("ETag"), etag);

  // The directory page is another page with a validator of its own.
  const testing::HttpReply docs = get(*node_, "/r/o/n/tree/main/docs", {{"If-None-Match", *etag}});
  EXPECT_EQ(docs.status, 200);
  EXPECT_NE(docs.header("ETag"), etag);
  EXPECT_NE(docs.body.find("<td class=\"subject muted\">second</td>"), std::string::npos) << docs.body;
}

TEST_F(ServedTreePages, EmptyRepositoryAnswers200WithoutValidatorAndNamedRevision404) {
  const testing::HttpReply empty = get(*node_, "/r/o/empty");
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_FALSE(empty.header("ETag").has_value());
  EXPECT_NE(empty.body.find("No commits yet."), std::string::npos);
  EXPECT_EQ(get(*node_, "/r/o/empty/tree/main").status, 404);
}

TEST_F(ServedTreePages, SiteRepositoryIsTheFrontPageAtRoot) {
  ASSERT_NE(site_->port(), 0) << site_->err();
  const testing::HttpReply page = get(*site_, "/");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("<h2>README.md</h2>"), std::string::npos);
  EXPECT_EQ(get(*site_, "/r/o/empty").status, 404);
}

TEST_F(ServedTreePages, ABrowserRunsNothingAndLoadsNothingAREADMENames) {
  std::optional<testing::Browser> browser = testing::Browser::launch(dir_->path() / "profile");
  if (!browser) GTEST_SKIP() << "chromium is not installed";
  testing::Tab tab = browser->open_tab();
  tab.navigate("http://127.0.0.1:" + std::to_string(node_->port()) + "/r/o/hostile");
  EXPECT_EQ(tab.evaluate("document.querySelector('.readme h1').textContent"), "Hostile");
  EXPECT_EQ(tab.evaluate("document.querySelectorAll('script, img, iframe').length"), 0);
  EXPECT_EQ(tab.evaluate("typeof window.ran"), "undefined");
  EXPECT_EQ(tab.evaluate("[...document.querySelectorAll('.readme a')].map(a => a.getAttribute('href')).join(' ')"),
            " /r/o/hostile/blob/main/notes.md https://example.invalid/p.png");
  EXPECT_EQ(tab.evaluate("performance.getEntriesByType('resource').length"), 0);
  EXPECT_TRUE(tab.policy_violations().empty());
}

// Every page kind of the browser in both themes, as a person would see it:
// the page renders its heading and main element, breaks no policy and
// fetches nothing from elsewhere. With ORVEL_SCREENSHOT_DIR set, a
// screenshot of each is left there.
TEST_F(ServedTreePages, EveryPageKindRendersInBothThemesWithoutPolicyViolations) {
  std::optional<testing::Browser> browser = testing::Browser::launch(dir_->path() / "profile-pages");
  if (!browser) GTEST_SKIP() << "chromium is not installed";
  const http::testing::ProgramResult head = http::testing::run_program(
      {"git", "--git-dir", (dir_->path() / "repos" / "o" / "n.git").string(), "rev-parse", "main"});
  ASSERT_EQ(head.status, 0) << head.err;
  const std::string commit = head.out.substr(0, head.out.find('\n'));
  const std::string base = "http://127.0.0.1:" + std::to_string(node_->port());
  struct Case {
    std::string name;
    std::string path;
    std::string heading;  // a text the page's main heading holds
  } cases[] = {
      {"list", "/r/", "repositories"},
      {"front", "/r/o/n", "o/n"},
      {"tree", "/r/o/n/tree/main/docs", "o/n"},
      {"blob", "/r/o/n/blob/main/docs/a.md", "o/n"},
      {"commits", "/r/o/n/commits/main", "o/n"},
      {"commit", "/r/o/n/commit/" + commit, "o/n"},
      {"empty", "/r/o/empty", "o/empty"},
      {"missing", "/r/o/nothing", "No repository here"},
  };
  const char* shots = std::getenv("ORVEL_SCREENSHOT_DIR");
  for (const std::string theme : {"light", "dark"}) {
    testing::Tab tab = browser->open_tab();
    tab.call("Network.setCookie", {{"name", "theme"}, {"value", theme}, {"url", base + "/"}});
    for (const Case& c : cases) {
      const std::string what = c.name + " (" + theme + ")";
      tab.navigate(base + c.path);
      EXPECT_EQ(tab.evaluate("document.documentElement.getAttribute('data-theme')"), theme) << what;
      EXPECT_EQ(tab.evaluate("document.querySelectorAll('main').length"), 1) << what;
      const nlohmann::json h1 = tab.evaluate("(document.querySelector('h1') || {}).textContent || ''");
      EXPECT_NE(h1.get<std::string>().find(c.heading), std::string::npos) << what << ": " << h1;
      EXPECT_EQ(tab.evaluate("performance.getEntriesByType('resource').length"), 0) << what;
      if (shots) tab.screenshot(fs::path(shots) / ("browse-" + c.name + "-" + theme + ".png"));
    }
    for (const std::string& violation : tab.policy_violations()) ADD_FAILURE() << theme << ": " << violation;
  }
}

}  // namespace
}  // namespace orvel
