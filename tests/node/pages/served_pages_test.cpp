// The pages as a running orvel-node serves them, read with curl and looked at
// with headless chromium: the router's unknown-address notice and the
// sign-in page byte for byte with their headers, the page policies holding
// in a real browser (no inline style or script refused, the client script
// allowed), and the theme switch choosing the palette in a real browser.
// The chromium tests skip when chromium is not installed.
#include <gtest/gtest.h>

#include <chrono>

#include "node/http/http_test_support.h"
#include "node/pages/curl_fetch.h"
#include "node/pages/golden_pages.h"
#include "node/pages/notice_page.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using http::testing::ProgramResult;
using http::testing::run_program;
using http::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// orvel-node on port 0 over a fresh repository root, started by the test;
// the port is read from its serving line.
class Node {
 public:
  explicit Node(std::vector<std::string> extra) : node_(args_of(dir_, std::move(extra)), "") {}
  uint16_t port() const { return node_.port(); }
  std::string log() { return node_.err(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(node_.port()) + std::string(path);
  }

 private:
  static std::vector<std::string> args_of(const TempDir& dir, std::vector<std::string> extra) {
    const fs::path root = dir.path() / "repos";
    fs::create_directories(root);
    std::vector<std::string> args = {root.string(), "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  TempDir dir_;
  testing::ServingNode node_;
};

// An auth file in `dir`: a node without one asks for no credential and has
// no sign-in form to show.
std::string auth_file_in(const TempDir& dir) {
  const std::string path = (dir.path() / "auth").string();
  http::testing::write_file(path, "ann:s3cret\n");
  return path;
}

// What --passkeys needs besides the auth file: the ACL and the accounts file.
std::vector<std::string> passkeys_in(const TempDir& dir) {
  const std::string acl = (dir.path() / "acl").string();
  http::testing::write_file(acl, "ann * read\n");
  return {"--passkeys", "--auth-file", auth_file_in(dir), "--acl-file", acl, "--accounts-file",
          (dir.path() / "accounts.json").string()};
}

const std::string kPagePolicy(http::kPagePolicy);
const std::string kScriptedPolicy(http::kScriptedPagePolicy);

TEST(ServedPages, UnknownAddressIsTheGoldenNoticeWithPageHeaders) {
  Node node({});
  ASSERT_NE(node.port(), 0) << node.log();
  TempDir dir;
  Fetched f = fetch({"-H", "Accept: text/html", node.url("/nowhere?x=1")}, dir);
  EXPECT_EQ(f.status, 404);
  // Served, the notice carries the reader's bar as every page does: sign-in
  // for a visitor, and a theme switch that returns to the address asked for.
  std::string expected = golden::with_style(golden::kNoSuchPage);
  const std::string nav = "<nav class=\"chrome-nav\"><a href=\"/status\">node</a>";
  ASSERT_NE(expected.find(nav), std::string::npos);
  expected.replace(expected.find(nav), nav.size(),
                   "<nav class=\"chrome-nav\"><a class=\"go\" href=\"/signin\">sign in</a><a href=\"/status\">node</a>");
  const std::string back = "&amp;to=/\">";
  for (size_t at = 0; (at = expected.find(back, at)) != std::string::npos; at += back.size()) {
    expected.replace(at, back.size(), "&amp;to=/nowhere\">");
  }
  EXPECT_EQ(f.body, expected);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "private, no-cache"},
      {"Content-Security-Policy", kPagePolicy},     {"Referrer-Policy", "same-origin"},
      {"Vary", "Cookie"},                           {"X-Content-Type-Options", "nosniff"}};
  EXPECT_EQ(page_headers_of(f), want);
}

// What the unknown-address notice tells a reader holds on the node that
// says it: its two links stand above the text that points to them, and each
// leads to the page its label names.
TEST(ServedPages, UnknownAddressNoticeMapsTheNodeAsItIs) {
  TempDir dir;
  http::testing::write_file(dir.path() / "keys", "");
  Node node({"--keys-file", (dir.path() / "keys").string()});
  ASSERT_NE(node.port(), 0) << node.log();
  Fetched f = fetch({"-H", "Accept: text/html", node.url("/nowhere")}, dir);
  ASSERT_EQ(f.status, 404);
  const std::string& page = f.body;
  const size_t text = page.find("<main");
  ASSERT_NE(text, std::string::npos);
  EXPECT_NE(page.find("one of the two links above", text), std::string::npos) << page.substr(text);
  EXPECT_EQ(page.find("below", text), std::string::npos) << page.substr(text);

  struct Link {
    std::string label, href, title;  // the title of the page the link leads to
  };
  for (const Link& link : {Link{"repositories", "/r/", "<title>repositories</title>"},
                           Link{"node state", "/status", "<title>orvel</title>"}}) {
    SCOPED_TRACE(link.label);
    const std::string pill = "<span class=\"pill\"><a href=\"" + link.href + "\">" + link.label + "</a></span>";
    const size_t at = page.find(pill);
    ASSERT_NE(at, std::string::npos) << page.substr(page.find("<header"));
    EXPECT_LT(at, text);
    Fetched led = fetch({node.url(link.href)}, dir);
    EXPECT_EQ(led.status, 200);
    EXPECT_NE(led.body.find(link.title), std::string::npos);
  }
  // The expected row names those same addresses for the same things.
  EXPECT_NE(page.find("<td class=\"mono\">/r/ for repositories, /status for node state, /api/… for the JSON "
                      "surface</td>"),
            std::string::npos);
}

TEST(ServedPages, HostilePathIsEscapedInTheNotice) {
  Node node({});
  ASSERT_NE(node.port(), 0) << node.log();
  TempDir dir;
  // curl sends the path as given; the node reports it in the found row.
  Fetched f = fetch({"--path-as-is", node.url("/x<script>alert('1')</script>\"&y")}, dir);
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.body.find("<script"), std::string::npos);
  EXPECT_NE(f.body.find("<td>found</td><td class=\"mono\">/x&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;&quot;&amp;y"
                        "</td>"),
            std::string::npos)
      << f.body.substr(f.body.find("<main"));
}

TEST(ServedPages, FailedSigninIsTheGoldenPageWithScriptPolicy) {
  TempDir dir;
  Node node(passkeys_in(dir));
  ASSERT_NE(node.port(), 0) << node.log();
  Fetched f = fetch({"-H", "Cookie: theme=dark", "--data", "next=%2Fr%2Fann%2Ftools&user=ann&secret=wrong",
                     node.url("/signin")},
                    dir);
  EXPECT_EQ(f.status, 401);
  EXPECT_EQ(f.body, golden::with_style(golden::kSigninWithPasskeys));
  const std::vector<std::pair<std::string, std::string>> want = {{"Content-Type", "text/html; charset=utf-8"},
                                                                 {"Cache-Control", "no-store"},
                                                                 {"Referrer-Policy", "same-origin"},
                                                                 {"Content-Security-Policy", kScriptedPolicy},
                                                                 {"X-Content-Type-Options", "nosniff"}};
  EXPECT_EQ(page_headers_of(f), want);
}

TEST(ServedPages, SigninReturnPathFromQuery) {
  TempDir dir;
  Node node({"--auth-file", auth_file_in(dir)});
  ASSERT_NE(node.port(), 0) << node.log();
  struct Case {
    std::string query;
    std::string next;
  } cases[] = {
      {"?next=//evil.example/x", "/"},
      {"?next=/r/ann/tools&theme=x", "/r/ann/tools"},
      {"?next=/%22%3E", "/%22%3E"},  // kept raw, then escaped on the page
      {"", "/"},
  };
  for (const Case& c : cases) {
    Fetched f = fetch({node.url("/signin" + c.query)}, dir);
    EXPECT_EQ(f.status, 401) << c.query;
    EXPECT_NE(f.body.find("<input type=\"hidden\" name=\"next\" value=\"" + escape_html(c.next) + "\">"),
              std::string::npos)
        << c.query;
  }
  // The plain node's page is the form alone.
  Fetched plain = fetch({node.url("/signin")}, dir);
  EXPECT_EQ(plain.body, golden::with_style(golden::kSigninPlain));
}

// Headless chromium; nullopt when it is not installed.
std::optional<std::string> chromium_binary() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

ProgramResult run_chromium(const std::string& binary, const fs::path& profile, std::vector<std::string> args) {
  std::vector<std::string> argv = {binary,           "--headless",          "--no-sandbox",
                                   "--disable-gpu",  "--no-first-run",      "--disable-extensions",
                                   "--enable-logging=stderr", "--v=0",      "--user-data-dir=" + profile.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, 60s);
}

TEST(ServedPagesInChromium, PagesRenderUnderTheirPolicies) {
  std::optional<std::string> chromium = chromium_binary();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  TempDir dir;
  // The sign-in form is on a node that asks for credentials; the notice on one that asks for none.
  Node node(passkeys_in(dir));
  ASSERT_NE(node.port(), 0) << node.log();
  Node open_node({});
  ASSERT_NE(open_node.port(), 0) << open_node.log();
  struct Case {
    const Node* on;
    std::string path;
    std::string must_show;
  } cases[] = {
      {&open_node, "/nowhere", "<h1>Nothing is served at that address</h1>"},
      {&node, "/signin?next=/r/ann/tools", "<button id=\"signin-go\">Use a passkey</button>"},
  };
  for (const Case& c : cases) {
    ProgramResult r = run_chromium(*chromium, dir.path() / "profile", {"--dump-dom", c.on->url(c.path)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.must_show), std::string::npos) << c.path;
    EXPECT_EQ(r.err.find("Content Security Policy"), std::string::npos) << c.path << "\n" << r.err;
    EXPECT_EQ(r.err.find("net::ERR"), std::string::npos) << c.path << "\n" << r.err;
  }
  // A screenshot for a person to look at, when asked for (one more browser start).
  if (const char* keep = std::getenv("ORVEL_SCREENSHOT_DIR")) {
    const fs::path shot = fs::path(keep) / "signin.png";
    ProgramResult r = run_chromium(*chromium, dir.path() / "profile",
                                   {"--window-size=1000,800", "--screenshot=" + shot.string(), node.url("/signin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(http::testing::read_file(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
}

// The notice page with a probe appended that reports the palette the browser
// chose: the ground colour with no theme, with "light" and with "dark".
std::string theme_probe_page() {
  std::string page = render_notice_page("Nothing is served at that address", 404,
                                        Notice{"no_such_page", "a", "b", std::nullopt, std::nullopt}, {}, {});
  const std::string probe =
      "<p id=\"probe\"></p><script>(function(){var d=document.documentElement,out=[];"
      "[null,'light','dark'].forEach(function(t){if(t)d.setAttribute('data-theme',t);else d.removeAttribute('data-theme');"
      "out.push(getComputedStyle(document.body).backgroundColor);});"
      "document.getElementById('probe').textContent=out.join('|');})();</script>";
  page.insert(page.rfind("</body>"), probe);
  return page;
}

TEST(ServedPagesInChromium, ThemeAttributeWinsOverTheSystemSetting) {
  std::optional<std::string> chromium = chromium_binary();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  TempDir dir;
  const fs::path page = dir.path() / "probe.html";
  http::testing::write_file(page, theme_probe_page());
  const std::string light = "rgb(250, 249, 247)";
  const std::string dark = "rgb(20, 19, 17)";
  struct Case {
    bool system_dark;
    std::string want;  // none | light | dark
  } cases[] = {
      {false, light + "|" + light + "|" + dark},
      {true, dark + "|" + light + "|" + dark},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--dump-dom", "file://" + page.string()};
    if (c.system_dark) args.insert(args.begin(), "--force-dark-mode");
    ProgramResult r = run_chromium(*chromium, dir.path() / "profile", args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("<p id=\"probe\">" + c.want + "</p>"), std::string::npos)
        << (c.system_dark ? "dark system: " : "light system: ") << r.out.substr(r.out.find("<p id=\"probe\""), 120);
  }
}

}  // namespace
}  // namespace orvel
