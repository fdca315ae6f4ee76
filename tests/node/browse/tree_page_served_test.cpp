// The front, directory and empty pages as a running orvel-node serves them:
// statuses, the validator and its 304, and a site repository at "/".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "node/browse/history_builder.h"
#include "node/browse/readme_moments.h"
#include "node/http/http_test_support.h"
#include "support/child_process.h"
#include "support/devtools_client.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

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
    // A README of one 5,000-column header over 10,000 one-cell rows (40 KB).
    std::string bomb;
    for (int i = 0; i < 5000; ++i) bomb += "|a";
    bomb += "|\n";
    for (int i = 0; i < 5000; ++i) bomb += "|-";
    bomb += "|\n";
    for (int i = 0; i < 10000; ++i) bomb += "x\n";
    testing::HistoryBuilder bombed;
    bombed.commit("main", 1000, "table", {{"README.md", bomb}, {"docs/README.md", bomb}});
    testing::make_history_repo(root / "o" / "bomb.git", bombed);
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
  // A loaded machine may run the README's first render out of time: that
  // view says so, and the view after the node's back-off renders it.
  const testing::ReadmeViews views =
      testing::view_readme_until_shown([] { return get(*node_, "/r/o/n"); }, "<h2>README.md</h2><h1>Hello</h1>");
  if (views.renderer_too_slow) GTEST_SKIP() << testing::kRendererTooSlowNow;
  const testing::HttpReply& page = views.last;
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

TEST_F(ServedTreePages, ATableBombReadmeIsPlainTextAndAHeadOr304RendersNothing) {
  ASSERT_NE(node_->port(), 0) << node_->err();
  const std::string bomb_note =
      "<h2>README.md</h2><p class=\"note\">This README is shown as plain text: its tables would make more than the "
      "100000 cells a page shows.";
  for (const std::string target : {"/r/o/bomb", "/r/o/bomb/tree/main/docs"}) {
    // The renderer's check may not be reached before a loaded machine runs
    // the render out of time: that view says so, and the view after the
    // node's back-off comes to the check.
    const testing::ReadmeViews views = testing::view_readme_until_shown(
        [&target] {
          const auto started = std::chrono::steady_clock::now();
          testing::HttpReply page = get(*node_, target);
          EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << target;
          return page;
        },
        bomb_note);
    if (views.renderer_too_slow) GTEST_SKIP() << testing::kRendererTooSlowNow;
    const testing::HttpReply& page = views.last;
    ASSERT_EQ(page.status, 200) << target << "\n" << page.body.substr(0, 2000);
    EXPECT_NE(page.body.find(bomb_note), std::string::npos) << target;
    EXPECT_NE(page.body.find("<pre class=\"code\">|a|a|a|"), std::string::npos) << target;
    EXPECT_LT(page.body.size(), size_t{200'000}) << target;
    const std::optional<std::string> etag = page.header("ETag");
    ASSERT_TRUE(etag.has_value()) << target;

    const testing::HttpReply head = testing::http_request(node_->port(), "HEAD", target);
    EXPECT_EQ(head.status, 200) << target;
    EXPECT_EQ(head.header("ETag"), etag) << target;
    EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(head.header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(head.body.empty()) << target;

    const testing::HttpReply again = get(*node_, target, {{"If-None-Match", *etag}});
    EXPECT_EQ(again.status, 304) << target;
    EXPECT_TRUE(again.body.empty());
  }
  // The node lives on and serves its other pages.
  EXPECT_EQ(get(*node_, "/r/o/n").status, 200);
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
  // A loaded machine may run the README's render out of time, and the page
  // then shows it as plain text for the moment: the render the node keeps
  // once it has been made in time is what the browser is shown.
  const testing::ReadmeViews views =
      testing::view_readme_until_shown([] { return get(*node_, "/r/o/hostile"); }, "<h1>Hostile</h1>");
  if (views.renderer_too_slow) GTEST_SKIP() << testing::kRendererTooSlowNow;
  ASSERT_NE(views.last.body.find("<h1>Hostile</h1>"), std::string::npos) << views.last.body;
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

// `git [--git-dir <dir>] <args>` with `input` on its stdin; its output without
// the final line feed.
std::string git_in(const fs::path& git_dir, std::vector<std::string> args, const std::string& input = {}) {
  std::vector<std::string> argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
  if (!git_dir.empty()) argv.insert(argv.end(), {"--git-dir", git_dir.string()});
  argv.insert(argv.end(), args.begin(), args.end());
  http::testing::RunningProgram git(argv);
  EXPECT_TRUE(git.write_stdin(input));
  http::testing::ProgramResult r = git.wait();
  EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Names git keeps but no address can carry (a leading '-', control bytes,
// bytes that are not UTF-8) are listed as text; the others stay links.
TEST(ServedHostileNames, NamesNoRouteCanOpenAreShownUnlinked) {
  http::testing::TempDir dir;
  const fs::path root = dir.path() / "repos";
  const fs::path bare = root / "o" / "h.git";
  fs::create_directories(bare.parent_path());
  git_in("", {"init", "-q", "--bare", bare.string()});
  const std::string blob = git_in(bare, {"hash-object", "-w", "--stdin"}, "x\n");
  const std::string sub = git_in(bare, {"mktree", "-z"}, "100644 blob " + blob + "\tinner.txt" + std::string(1, '\0'));
  std::string entries;
  for (const std::string name : {"-lead.txt", "ctl\x01x.txt", "bad\xFF.txt", "tab\tname.txt", "ok \xC3\xA9.txt",
                                 "plain.txt"}) {
    entries += "100644 blob " + blob + "\t" + name + '\0';
  }
  entries += "040000 tree " + sub + "\t-dir" + '\0';
  const std::string tree = git_in(bare, {"mktree", "-z"}, entries);
  const std::string commit = git_in(bare, {"commit-tree", tree, "-m", "hostile"});
  git_in(bare, {"update-ref", "refs/heads/main", commit});
  git_in(bare, {"symbolic-ref", "HEAD", "refs/heads/main"});
  testing::ServingNode node({root.string(), "0"}, "");
  ASSERT_NE(node.port(), 0) << node.err();

  const struct {
    std::string shown;  // the escaped name as the listing shows it
    std::string link;   // the address a link to it would carry
  } hostile[] = {
      {"-lead.txt", "/r/o/h/blob/main/-lead.txt"},
      {"ctl\x01x.txt", "/r/o/h/blob/main/ctl%01x.txt"},
      {"bad\xEF\xBF\xBD.txt", "/r/o/h/blob/main/bad%EF%BF%BD.txt"},
      {"tab\tname.txt", "/r/o/h/blob/main/tab%09name.txt"},
      {"<span class=\"muted\">/</span>-dir", "/r/o/h/tree/main/-dir"},
  };
  const testing::HttpReply front = testing::http_request(node.port(), "GET", "/r/o/h");
  ASSERT_EQ(front.status, 200) << front.body;
  for (const auto& h : hostile) {
    EXPECT_EQ(front.body.find("href=\"" + h.link + "\""), std::string::npos) << h.link;
    EXPECT_NE(front.body.find("<tr><td>" + h.shown + " <span class=\"why muted\">"), std::string::npos) << h.shown;
    // The link it would have been leads nowhere.
    EXPECT_EQ(testing::http_request(node.port(), "GET", h.link).status, 404) << h.link;
  }
  for (const std::string link : {"/r/o/h/blob/main/ok%20%C3%A9.txt", "/r/o/h/blob/main/plain.txt"}) {
    EXPECT_NE(front.body.find("<tr><td><a href=\"" + link + "\">"), std::string::npos) << link;
    EXPECT_EQ(testing::http_request(node.port(), "GET", link).status, 200) << link;
  }

  // The search page lists the same paths and links only those a route opens.
  const testing::HttpReply search = testing::http_request(node.port(), "GET", "/r/o/h/search/main?q=txt");
  ASSERT_EQ(search.status, 200) << search.body;
  for (const auto& h : hostile) EXPECT_EQ(search.body.find("href=\"" + h.link), std::string::npos) << h.link;
  EXPECT_EQ(search.body.find("href=\"/r/o/h/blob/main/-dir/inner.txt\""), std::string::npos);
  EXPECT_NE(search.body.find("href=\"/r/o/h/blob/main/plain.txt\""), std::string::npos) << search.body;
  EXPECT_NE(search.body.find("href=\"/r/o/h/blob/main/ok%20%C3%A9.txt\""), std::string::npos);
}

// The empty repository's page tells a newcomer how to make the first push.
// Done exactly as printed, from a clone whose own git starts on yet another
// branch, a second clone checks out what was pushed: for a repository the
// node made (its HEAD is git's default where the node runs, master here) and
// for one it adopted with a HEAD of its own.
TEST(ServedEmptyRepository, ThePrintedPushLeavesARepositoryASecondCloneChecksOut) {
  http::testing::TempDir dir;
  const fs::path root = dir.path() / "repos";
  const fs::path node_home = dir.path() / "node-home";
  const fs::path reader_home = dir.path() / "reader-home";
  fs::create_directories(node_home);
  fs::create_directories(reader_home);
  http::testing::write_file(node_home / ".gitconfig", "[init]\n\tdefaultBranch = master\n");
  http::testing::write_file(reader_home / ".gitconfig",
                            "[user]\n\tname = Reader\n\temail = reader@example.invalid\n"
                            "[init]\n\tdefaultBranch = reader-default\n");
  fs::create_directories(root / "o");
  ASSERT_EQ(http::testing::run_program({"git", "init", "-q", "--bare", "--initial-branch=trunk",
                                        (root / "o" / "adopted.git").string()})
                .status,
            0);
  http::testing::write_file(dir.path() / "keys", std::string("ops ") + testing::kOperatorKey + "\n");

  // The node's git finds its user's configuration through HOME.
  const char* old_home = std::getenv("HOME");
  const std::string kept_home = old_home ? old_home : "";
  ::setenv("HOME", node_home.c_str(), 1);
  testing::ServingNode node({root.string(), "0", "--keys-file", (dir.path() / "keys").string(), "--create",
                             "o/made.git"},
                            dir.path().string());
  if (old_home) ::setenv("HOME", kept_home.c_str(), 1);
  else ::unsetenv("HOME");
  ASSERT_NE(node.port(), 0) << node.err();

  const std::vector<std::string> reader_env = testing::environment_with({{"HOME", reader_home.string()},
                                                                         {"GIT_CONFIG_NOSYSTEM", "1"},
                                                                         {"GIT_CONFIG_GLOBAL", std::nullopt},
                                                                         {"GIT_DIR", std::nullopt},
                                                                         {"GIT_TERMINAL_PROMPT", "0"}});
  auto reader = [&](const std::string& command, const fs::path& cwd) {
    testing::ChildSpec spec;
    spec.argv = {"bash", "-c", command};
    spec.env = reader_env;
    spec.cwd = cwd.string();
    return testing::run_child(spec);
  };

  const struct {
    std::string repo;
    std::string branch;  // the branch its HEAD names
  } cases[] = {{"o/made", "master"}, {"o/adopted", "trunk"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    const testing::HttpReply page = testing::http_request(node.port(), "GET", "/r/" + c.repo);
    ASSERT_EQ(page.status, 200) << page.body;
    const std::string open = "<code>git push origin ";
    const size_t at = page.body.find(open);
    ASSERT_NE(at, std::string::npos) << page.body;
    const size_t from = at + std::string("<code>").size();
    const std::string command = page.body.substr(from, page.body.find("</code>", from) - from);
    EXPECT_EQ(command, "git push origin HEAD:" + c.branch);

    const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/" + c.repo + ".git";
    const fs::path first = dir.path() / ("first-" + c.branch);
    const fs::path second = dir.path() / ("second-" + c.branch);
    testing::ChildRun cloned = reader("git clone -q " + url + " " + first.string(), dir.path());
    ASSERT_EQ(cloned.status, 0) << cloned.err;
    http::testing::write_file(first / "hello.txt", "hello\n");
    testing::ChildRun committed = reader("git add hello.txt && git commit -q -m first", first);
    ASSERT_EQ(committed.status, 0) << committed.err;
    testing::ChildRun pushed = reader(command, first);
    ASSERT_EQ(pushed.status, 0) << pushed.err;

    testing::ChildRun again = reader("git clone " + url + " " + second.string(), dir.path());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(testing::has(again.err, "warning")) << again.err;
    EXPECT_EQ(testing::read_all((second / "hello.txt").string()), "hello\n");
  }
}

}  // namespace
}  // namespace orvel
