// Repository search as a running orvel-node serves it (started on port 0,
// read over loopback), over repositories made with the real git: /api/search
// as a table of queries and answers, the limit shared across repositories,
// literal terms holding '/', '.', '*' and capitals, a path holding ':', read
// grants; and the search page's tabs, counts, cut notes, "Found in" and marks.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node/browse/browse_repo_fixture.h"
#include "node/pages/page_shell.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::count_of;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpReply;
using testing::TestRepo;
using testing::http_request;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kAnn = {{"Authorization", "Basic YW5uOnRvay1h"}};  // ann:tok-a, reads every repository
const Headers kBob = {{"Authorization", "Basic Ym9iOnRvay1i"}};  // bob:tok-b, reads team/gamma only

// `count` files "<prefix>NNN.txt" holding `text`.
std::map<std::string, std::string> numbered_files(const std::string& prefix, int count, const std::string& text) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%03d.txt", prefix.c_str(), i);
    files[name] = text;
  }
  return files;
}

bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

class ServedSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new http::testing::TempDir();
    const fs::path root = tmp_->path() / "root";
    // alpha: 150 files with one hit each; beta: the same, and 100 more files.
    TestRepo(root, "team/alpha").commit(numbered_files("n", 150, "one needle here\n"), "alpha");
    {
      TestRepo beta(root, "team/beta");
      std::map<std::string, std::string> files = numbered_files("n", 150, "needle\n");
      files.merge(numbered_files("g", 100, "plain\n"));
      beta.commit(files, "beta");
    }
    // empty: HEAD names a branch nobody pushed, and there is no other.
    TestRepo empty(root, "team/empty");
    // gamma: the literal terms, a path holding ':', texts whose lower-case
    // form changes size, long lines, a commit found by its body, and a
    // branch whose name holds '/'.
    TestRepo gamma(root, "team/gamma");
    gamma.commit({{"src/main.c", "x = a.b*c;\nFOO/bar\nint Main;\n"},
                  {"dir/a:b.txt", "Colon line\n"},
                  {"docs/\xC4\xB0stanbul.md", "\xC4\xB0\xE1\xBA\x9E x\n"},
                  {"long.txt", "zebra" + std::string(300, 'y') + "\n"},
                  {"exact.txt", "zebra" + std::string(195, 'y') + "   \n"}},
                 "Fix a.b* parsing");
    gamma.commit({}, "tidy\n\nfirst line\n   mentions Needle deep inside   \nlast");
    gamma.branch("feature/x");
    gamma.commit({{"only-on-feature.txt", "featureonly\n"}}, "feature");
    // delta: HEAD is a branch whose name holds '/'.
    TestRepo delta(root, "team/delta");
    delta.branch("feature/y");
    delta.commit({{"d.txt", "delta needle\n"}}, "delta");
    delta.set_head("refs/heads/feature/y");

    http::testing::write_file(tmp_->path() / "auth", "ann:tok-a\nbob:tok-b\n");
    http::testing::write_file(tmp_->path() / "acl", "ann * read\nbob team/gamma read\n");
    // One node per root: the guarded node serves a copy.
    const fs::path guarded_root = tmp_->path() / "guarded-root";
    fs::copy(root, guarded_root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path site_root = tmp_->path() / "site-root";
    fs::copy(root, site_root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    open_ = new testing::ServingNode({root.string(), "0"}, "");
    guarded_ = new testing::ServingNode({guarded_root.string(), "0", "--auth-file", (tmp_->path() / "auth").string(),
                                         "--acl-file", (tmp_->path() / "acl").string()},
                                        "");
    site_ = new testing::ServingNode({site_root.string(), "0", "--site-repo", "team/gamma"}, "");
  }
  static void TearDownTestSuite() {
    delete site_;
    delete guarded_;
    delete open_;
    delete tmp_;
  }
  void SetUp() override {
    ASSERT_NE(open_->port(), 0) << open_->err();
    ASSERT_NE(guarded_->port(), 0) << guarded_->err();
    ASSERT_NE(site_->port(), 0) << site_->err();
  }
  static HttpReply get(const std::string& target, const Headers& headers = {}) {
    return http_request(open_->port(), "GET", target, headers);
  }
  static json get_json(const std::string& target) {
    const HttpReply r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
    EXPECT_TRUE(r.body.ends_with("}\n")) << target;
    return json::parse(r.body, nullptr, false);
  }

  static http::testing::TempDir* tmp_;
  static testing::ServingNode* open_;
  static testing::ServingNode* guarded_;
  static testing::ServingNode* site_;  // --site-repo team/gamma
};

http::testing::TempDir* ServedSearch::tmp_ = nullptr;
testing::ServingNode* ServedSearch::open_ = nullptr;
testing::ServingNode* ServedSearch::guarded_ = nullptr;
testing::ServingNode* ServedSearch::site_ = nullptr;

TEST_F(ServedSearch, BadParametersAndUnknownRepositoriesAreRefusedInOrder) {
  const std::string q_missing = "{\"error\":\"q is required and cannot be empty\"}\n";
  const std::string bad_in = "{\"error\":\"in must be one of files, code, commits\"}\n";
  const std::string bad_limit = "{\"error\":\"limit must be a whole number from 1 to 200\"}\n";
  const std::string rev_wide = "{\"error\":\"rev applies to a single repo= and not to a node-wide search\"}\n";
  const std::string no_repo = "{\"error\":\"no such repository\"}\n";
  // A term that was sent but is no one line of text says what it holds.
  const std::string q_control =
      "{\"error\":\"q holds a control character (a line feed, a tab or another below U+0020, or U+007F to "
      "U+009F); a search term is one line of text: search for the part before or after it\"}\n";
  const std::string q_escape =
      "{\"error\":\"q holds a '%' that is not followed by two hex digits; write a '%' that is part of the term as "
      "%25\"}\n";
  const std::string q_bytes =
      "{\"error\":\"q is not UTF-8 text once percent-decoded; send the term's UTF-8 bytes, percent-encoded\"}\n";
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"/api/search", 400, q_missing},
      {"/api/search?q=+%20+", 400, q_missing},
      {"/api/search?q=", 400, q_missing},
      {"/api/search?q=x%0Aneedle", 400, q_control},
      {"/api/search?q=%09", 400, q_control},
      {"/api/search?q=a%C2%85b&in=blob", 400, q_control},  // U+0085, and q is checked first
      {"/api/search?q=100%", 400, q_escape},
      {"/api/search?q=caf%C3", 400, q_bytes},
      {"/api/search?q=x&in=Code", 400, bad_in},
      {"/api/search?in=blob", 400, q_missing},  // q is checked first
      {"/api/search?q=x&limit=0", 400, bad_limit},
      {"/api/search?q=x&limit=201", 400, bad_limit},
      {"/api/search?q=x&limit=-1", 400, bad_limit},
      {"/api/search?q=x&limit=5x", 400, bad_limit},
      {"/api/search?q=x&in=blob&limit=0", 400, bad_in},
      {"/api/search?q=x&rev=HEAD", 400, rev_wide},
      {"/api/search?q=x&repo=", 404, no_repo},
      {"/api/search?q=x&repo=team%2Fgamma", 404, no_repo},
      {"/api/search?q=x&repo=team/.gamma", 404, no_repo},
      {"/api/search?q=x&repo=team/nosuch", 404, no_repo},
      {"/api/search?q=x&repo=team/gamma/x", 404, no_repo},
      {"/api/search?q=x&repo=team/gamma.git", 404, no_repo},
      {"/api/search?q=x&limit=0&repo=team/nosuch", 400, bad_limit},
  };
  for (const auto& [target, status, body] : cases) {
    const HttpReply r = get(target);
    EXPECT_EQ(r.status, status) << target;
    EXPECT_EQ(r.body, body) << target;
  }
}

TEST_F(ServedSearch, TheLimitIsSharedAcrossRepositoriesInOrder) {
  // Only q: file contents of every readable repository at HEAD, limit 200.
  const json doc = get_json("/api/search?q=needle");
  EXPECT_EQ(doc["in"], "code");
  EXPECT_EQ(doc["rev"], "HEAD");
  EXPECT_EQ(doc["limit"], 200);
  EXPECT_EQ(doc["repositories"], 5);
  EXPECT_EQ(doc["matches"], 301);  // alpha 150, beta 150, delta 1
  EXPECT_EQ(doc["truncated"], true);
  EXPECT_EQ(doc["time_budget_spent"], false);
  EXPECT_EQ(doc["not_searched"], 0);
  const json& results = doc["results"];
  ASSERT_EQ(results.size(), 5u);
  const std::vector<std::pair<std::string, size_t>> shown = {
      {"team/alpha", 150}, {"team/beta", 50}, {"team/delta", 0}, {"team/empty", 0}, {"team/gamma", 0}};
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(results[i]["repo"], shown[i].first);
    EXPECT_EQ(results[i]["matches"].size(), shown[i].second) << shown[i].first;
  }
  EXPECT_TRUE(results[0]["oid"].is_string());
  EXPECT_TRUE(results[3]["oid"].is_null());  // empty: HEAD does not resolve
  EXPECT_EQ(results[0]["matches"][0], (json{{"path", "n000.txt"}, {"line", 1}, {"text", "one needle here"}}));

  const json five = get_json("/api/search?q=needle&limit=%2B5");
  EXPECT_EQ(five["limit"], 5);
  EXPECT_EQ(five["results"][0]["matches"].size(), 5u);
  EXPECT_EQ(five["matches"], 301);

  // No hit anywhere: every repository listed, nothing truncated.
  const json none = get_json("/api/search?q=nowhere-at-all&in=files&limit=");
  EXPECT_EQ(none["repositories"], 5);
  EXPECT_EQ(none["matches"], 0);
  EXPECT_EQ(none["truncated"], false);
  for (const json& r : none["results"]) EXPECT_TRUE(r["matches"].empty());
}

TEST_F(ServedSearch, TermsAreLiteralCaseInsensitiveAndMayHoldSlashes) {
  struct Case {
    std::string query;
    json matches;
  };
  const std::string gamma = "/api/search?repo=team/gamma&";
  const std::vector<Case> cases = {
      {"q=A.B*", json::array({{{"path", "src/main.c"}, {"line", 1}, {"text", "x = a.b*c;"}}})},
      {"q=a.b%2A&in=files", json::array()},
      {"q=foo%2FBAR", json::array({{{"path", "src/main.c"}, {"line", 2}, {"text", "FOO/bar"}}})},
      {"q=SRC/MAIN&in=files", json::array({"src/main.c"})},
      {"q=.c&in=files", json::array({"src/main.c"})},
      {"q=*&in=files", json::array()},
      {"q=colon", json::array({{{"path", "dir/a:b.txt"}, {"line", 1}, {"text", "Colon line"}}})},
      {"q=a:b&in=files", json::array({"dir/a:b.txt"})},
      {"q=featureonly&rev=feature/x&in=files", json::array()},
      {"q=only-on&rev=feature%2Fx&in=files", json::array({"only-on-feature.txt"})},
  };
  for (const Case& c : cases) {
    const json doc = get_json(gamma + c.query);
    ASSERT_EQ(doc["results"].size(), 1u) << c.query;
    EXPECT_EQ(doc["results"][0]["matches"], c.matches) << c.query;
  }

  const json commits = get_json(gamma + "q=A.B*&in=commits");
  ASSERT_EQ(commits["results"][0]["matches"].size(), 1u);
  const json& hit = commits["results"][0]["matches"][0];
  EXPECT_EQ(hit["subject"], "Fix a.b* parsing");
  EXPECT_EQ(hit["author"], "T");
  EXPECT_EQ(hit["time"], 1704164645);  // 2024-01-02T03:04:05Z
  EXPECT_FALSE(hit.contains("body"));
  // Found by its body.
  const json by_body = get_json(gamma + "q=NEEDLE&in=commits");
  ASSERT_EQ(by_body["results"][0]["matches"].size(), 1u);
  EXPECT_EQ(by_body["results"][0]["matches"][0]["subject"], "tidy");

  // Each half of repo= is percent-decoded on its own.
  const json decoded = get_json("/api/search?repo=te%61m/gamm%61&q=colon");
  EXPECT_EQ(decoded["results"][0]["repo"], "team/gamma");
  EXPECT_EQ(decoded["matches"], 1);

  const json unresolved = get_json(gamma + "q=x&rev=nope");
  EXPECT_TRUE(unresolved["results"][0]["oid"].is_null());
  EXPECT_EQ(unresolved["rev"], "nope");
  EXPECT_EQ(unresolved["matches"], 0);
  EXPECT_EQ(unresolved["truncated"], false);
}

TEST_F(ServedSearch, ReadGrantsDecideWhatIsSearchedAndRefusedLooksMissing) {
  const HttpReply wide = http_request(guarded_->port(), "GET", "/api/search?q=needle", kBob);
  ASSERT_EQ(wide.status, 200) << wide.body;
  const json doc = json::parse(wide.body);
  EXPECT_EQ(doc["repositories"], 1);
  EXPECT_EQ(doc["results"][0]["repo"], "team/gamma");

  const HttpReply refused = http_request(guarded_->port(), "GET", "/api/search?q=x&repo=team/alpha", kBob);
  const HttpReply missing = http_request(guarded_->port(), "GET", "/api/search?q=x&repo=team/nosuch", kBob);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, missing.body);
  const HttpReply granted = http_request(guarded_->port(), "GET", "/api/search?q=x&repo=team/alpha", kAnn);
  EXPECT_EQ(granted.status, 200);
  // The page answers the same way.
  const HttpReply page = http_request(guarded_->port(), "GET", "/r/team/alpha/search/HEAD?q=x", kBob);
  EXPECT_EQ(page.status, 404);
  EXPECT_TRUE(holds(page.body, "No repository here"));
}

TEST_F(ServedSearch, ASiteRepositoryNodeSearchesOnlyItsRepository) {
  const std::string missing = "{\"error\":\"no such repository\"}\n";
  for (const std::string other : {"team/alpha", "team/beta", "team/nosuch"}) {
    const HttpReply r = http_request(site_->port(), "GET", "/api/search?q=needle&repo=" + other);
    EXPECT_EQ(r.status, 404) << other << ": " << r.body;
    EXPECT_EQ(r.body, missing) << other;
  }
  const HttpReply wide = http_request(site_->port(), "GET", "/api/search?q=needle&in=files");
  ASSERT_EQ(wide.status, 200) << wide.body;
  const json doc = json::parse(wide.body);
  EXPECT_EQ(doc["repositories"], 1);
  ASSERT_EQ(doc["results"].size(), 1u);
  EXPECT_EQ(doc["results"][0]["repo"], "team/gamma");
  EXPECT_FALSE(holds(wide.body, "team/alpha")) << wide.body;

  const HttpReply own = http_request(site_->port(), "GET", "/api/search?q=needle&repo=team/gamma&in=commits");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(json::parse(own.body)["results"][0]["repo"], "team/gamma");
  // The search page of another repository is the missing-repository notice.
  const HttpReply page = http_request(site_->port(), "GET", "/r/team/alpha/search/HEAD?q=needle");
  EXPECT_EQ(page.status, 404);
  EXPECT_TRUE(holds(page.body, "No repository here"));
}

TEST_F(ServedSearch, PageWithoutATermShowsTabsAndTheLede) {
  const HttpReply r = get("/r/team/gamma/search/HEAD");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(holds(r.body, "<nav class=\"tabs\"><b class=\"tab here\">file names</b>"
                            "<a class=\"tab\" href=\"/r/team/gamma/search/main?q=&amp;in=code\">file contents</a>"
                            "<a class=\"tab\" href=\"/r/team/gamma/search/main?q=&amp;in=commits\">commit messages"
                            "</a></nav><p class=\"lede\">Type a term above."));
  EXPECT_FALSE(holds(r.body, "class=\"count\""));
  EXPECT_FALSE(holds(r.body, "<table"));
  EXPECT_FALSE(r.header("ETag"));
}

// A q that is no term (a line feed or a tab in it, a '%' without two hex
// digits, bytes that are not UTF-8) is refused by the page as /api/search
// refuses it: 400, in the API's words, and nothing searched.
TEST_F(ServedSearch, PageRefusesTheTermsTheApiRefusesInItsWords) {
  for (const std::string q : {"a%0Ab", "a%09b", "%ZZ", "%", "100%25%", "%FF", "caf%C3", "a%C2%85b"}) {
    const HttpReply api = get("/api/search?repo=team/gamma&q=" + q);
    ASSERT_EQ(api.status, 400) << q << ": " << api.body;
    const std::string said = json::parse(api.body, nullptr, false).value("error", "");
    ASSERT_TRUE(said.starts_with("q ")) << q << ": " << api.body;
    for (const std::string in : {"files", "code", "commits"}) {
      const HttpReply page = get("/r/team/gamma/search/HEAD?q=" + q + "&in=" + in);
      EXPECT_EQ(page.status, 400) << q << " " << in;
      EXPECT_TRUE(holds(page.body, "<p class=\"empty\">This term was not searched: " + escape_html(said) + ".</p>"))
          << q << " " << in << ": " << page.body;
      EXPECT_FALSE(holds(page.body, "Type a term above")) << q << " " << in;
      EXPECT_FALSE(holds(page.body, "<table")) << q << " " << in;
      EXPECT_FALSE(page.header("ETag")) << q << " " << in;
    }
  }
  // Blanks only are no term to either: the API asks for one, the page shows its lede.
  EXPECT_EQ(get("/api/search?repo=team/gamma&q=+%20").status, 400);
  const HttpReply blank = get("/r/team/gamma/search/HEAD?q=+%20");
  EXPECT_EQ(blank.status, 200);
  EXPECT_TRUE(holds(blank.body, "<p class=\"lede\">Type a term above."));
}

TEST_F(ServedSearch, PageTabsCountsAndFoundIn) {
  // "colon": no file name, one line of code, no commit message.
  const HttpReply r = get("/r/team/gamma/search/HEAD?q=colon&in=files");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(holds(r.body, "<b class=\"tab here\">file names <span class=\"count\">0</span></b>"));
  EXPECT_TRUE(holds(r.body, "<a class=\"tab\" href=\"/r/team/gamma/search/main?q=colon&amp;in=code\">file contents "
                            "<span class=\"count\">1</span></a>"));
  EXPECT_TRUE(holds(r.body, "<p class=\"empty\">No file name matches <b>colon</b> at this revision.</p>"
                            "<p class=\"note\">Found in <a href=\"/r/team/gamma/search/main?q=colon&amp;in=code\">"
                            "1 line of code</a> instead.</p>"));

  // "a.b*": file contents and commit messages, both named, in tab order.
  const HttpReply both = get("/r/team/gamma/search/HEAD?q=a.b*&in=files");
  EXPECT_TRUE(holds(both.body, "Found in <a href=\"/r/team/gamma/search/main?q=a.b%2A&amp;in=code\">1 line of code"
                               "</a> and <a href=\"/r/team/gamma/search/main?q=a.b%2A&amp;in=commits\">1 commit "
                               "message</a> instead."));
  // A term holding '/' is searched as written and kept in every tab link.
  const HttpReply slash = get("/r/team/gamma/search/HEAD?q=SRC%2Fmain&in=files");
  EXPECT_TRUE(holds(slash.body, "file names <span class=\"count\">1</span>"));
  EXPECT_TRUE(holds(slash.body, "href=\"/r/team/gamma/search/main?q=SRC%2Fmain&amp;in=code\""));
  EXPECT_TRUE(holds(slash.body, "><mark>src/main</mark>.c</a>"));
  // Nothing anywhere: the no-hits line alone.
  const HttpReply nothing = get("/r/team/gamma/search/HEAD?q=qqqq&in=code");
  EXPECT_TRUE(holds(nothing.body, "No file content matches <b>qqqq</b> at this revision.</p></section>"));
}

TEST_F(ServedSearch, PageCutsTheListAt200Rows) {
  const HttpReply r = get("/r/team/beta/search/HEAD?q=.TXT");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(holds(r.body, "file names <span class=\"count\">250</span>"));
  EXPECT_TRUE(holds(r.body, "<p class=\"note\">200 files, and the list stopped there. Narrow the term to see the "
                            "rest.</p><table class=\"listing\"><tbody>"));
  EXPECT_EQ(count_of(r.body, "<tr>"), 200u);
  EXPECT_TRUE(holds(r.body, "<a class=\"mono\" href=\"/r/team/beta/blob/main/g000.txt\">g000<mark>.txt</mark></a>"));

  const HttpReply one = get("/r/team/gamma/search/HEAD?q=main.c");
  EXPECT_TRUE(holds(one.body, "<p class=\"note\">1 file.</p>"));
}

TEST_F(ServedSearch, PageRowsMarkTheTermAndLinkTheFile) {
  // A code hit in a path holding ':' links that file, and the link opens it.
  const HttpReply code = get("/r/team/gamma/search/HEAD?q=COLON&in=code");
  const std::string link = "/r/team/gamma/blob/main/dir/a%3Ab.txt";
  EXPECT_TRUE(holds(code.body, "<tr><td class=\"mono muted\"><a href=\"" + link + "\">dir/a:b.txt</a>:1</td>"
                               "<td><code><mark>Colon</mark> line</code></td></tr>"))
      << code.body;
  const HttpReply blob = get(link);
  EXPECT_EQ(blob.status, 200);
  EXPECT_TRUE(holds(blob.body, "Colon line"));

  // Long lines: cut to 200 characters with an ellipsis; exactly 200 after
  // the trailing blanks go, no ellipsis.
  const HttpReply zebra = get("/r/team/gamma/search/HEAD?q=zebra&in=code");
  EXPECT_TRUE(holds(zebra.body, "<code><mark>zebra</mark>" + std::string(195, 'y') + "\u2026</code>"));
  EXPECT_TRUE(holds(zebra.body, "<code><mark>zebra</mark>" + std::string(195, 'y') + "</code>"));

  // File names whose lower-case form changes size.
  const HttpReply grow = get("/r/team/gamma/search/HEAD?q=stanbul");
  EXPECT_TRUE(holds(grow.body, ">docs/\xC4\xB0stanbul.md</a>"));  // longer when lowered: no marks
  const HttpReply same = get("/r/team/gamma/search/HEAD?q=x&in=code");
  EXPECT_TRUE(holds(same.body, "<code>\xC4\xB0\xE1\xBA\x9E <mark>x</mark></code>"));

  // Commits: the subject marked; a body match shows its reason line.
  const HttpReply commits = get("/r/team/gamma/search/HEAD?q=needle&in=commits");
  EXPECT_TRUE(holds(commits.body, "\">tidy<span class=\"why\">mentions <mark>Needle</mark> deep inside</span></a>"))
      << commits.body;
  EXPECT_TRUE(holds(commits.body, "<p class=\"note\">1 commit.</p>"));
  const HttpReply subject = get("/r/team/gamma/search/HEAD?q=PARSING&in=commits");
  EXPECT_TRUE(holds(subject.body, "\">Fix a.b* <mark>parsing</mark></a></td><td class=\"mono muted\">"));
  EXPECT_FALSE(holds(subject.body, "class=\"why\""));
}

TEST_F(ServedSearch, PageLinksHeadByTheBranchItSearches) {
  // delta's HEAD is feature/y: shown by name, linked by its commit id.
  const HttpReply r = get("/r/team/delta/search/HEAD?q=needle&in=code");
  ASSERT_EQ(r.status, 200) << r.body;
  const size_t at = r.body.find("/r/team/delta/search/");
  ASSERT_NE(at, std::string::npos);
  const std::string rev = r.body.substr(at + 21, 40);
  EXPECT_EQ(rev.find_first_not_of("0123456789abcdef"), std::string::npos) << rev;
  EXPECT_TRUE(holds(r.body, "<a href=\"/r/team/delta/blob/" + rev + "/d.txt\">d.txt</a>:1"));
  EXPECT_TRUE(holds(r.body, ">feature/y</span>"));

  const HttpReply missing = get("/r/team/gamma/search/nope?q=x");
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(holds(missing.body, "class=\"tabs\""));
}

// git keeps at most 10 matching lines of a file; a file holding more is
// counted whole, so neither the answer nor the page passes 10 lines off as
// everything.
TEST(ServedSearchLinesPerFile, AFileWithMoreMatchingLinesIsCountedAndSaysSo) {
  http::testing::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  auto numbered = [](int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "needle " + std::to_string(i) + "\n";
    return text;
  };
  TestRepo(root, "team/many")
      .commit({{"big.txt", numbered(111)}, {"eleven.txt", numbered(11)}, {"ten.txt", numbered(10)},
               {"few.txt", numbered(3) + "haystack\n"}},
              "many");
  testing::ServingNode node({root.string(), "0"}, "");
  ASSERT_NE(node.port(), 0) << node.err();
  auto get = [&](const std::string& target) { return http_request(node.port(), "GET", target); };

  struct Case {
    std::string query;
    size_t sent;
    uint64_t matches;
    bool truncated;
    json files_cut;
  };
  const Case cases[] = {
      {"q=needle", 10 + 10 + 10 + 3, 111 + 11 + 10 + 3, true,
       json::array({{{"path", "big.txt"}, {"lines", 111}}, {{"path", "eleven.txt"}, {"lines", 11}}})},
      // The limit cuts the list; the files still count whole.
      {"q=needle&limit=5", 5, 135, true,
       json::array({{{"path", "big.txt"}, {"lines", 111}}, {{"path", "eleven.txt"}, {"lines", 11}}})},
      {"q=haystack", 1, 1, false, json::array()},
  };
  for (const Case& c : cases) {
    const HttpReply r = get("/api/search?repo=team/many&" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    const json doc = json::parse(r.body);
    EXPECT_EQ(doc["matches"], c.matches) << c.query;
    EXPECT_EQ(doc["truncated"], c.truncated) << c.query;
    ASSERT_EQ(doc["results"].size(), 1u);
    EXPECT_EQ(doc["results"][0]["matches"].size(), c.sent) << c.query;
    ASSERT_TRUE(doc["results"][0].contains("files_cut")) << c.query << ": " << r.body;
    EXPECT_EQ(doc["results"][0]["files_cut"], c.files_cut) << c.query;
  }
  // Only a code search keeps lines per file.
  EXPECT_FALSE(json::parse(get("/api/search?repo=team/many&q=big&in=files").body)["results"][0].contains("files_cut"));

  const HttpReply page = get("/r/team/many/search/HEAD?q=needle&in=code");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(holds(page.body, "file contents <span class=\"count\">135</span>")) << page.body;
  EXPECT_TRUE(holds(page.body, "<p class=\"note\">33 of 135 lines.</p><p class=\"note\">A file shows at most its "
                               "first 10 matching lines here"))
      << page.body;
  EXPECT_TRUE(holds(page.body, "<a href=\"/r/team/many/blob/main/big.txt\">big.txt</a>:10</td>"));
  EXPECT_FALSE(holds(page.body, "big.txt</a>:11</td>"));
  EXPECT_TRUE(holds(page.body, "<tr><td class=\"muted\" colspan=\"2\"><a href=\"/r/team/many/blob/main/big.txt\">101 "
                               "more matching lines in <span class=\"mono\">big.txt</span></a></td></tr>"))
      << page.body;
  EXPECT_TRUE(holds(page.body, "<a href=\"/r/team/many/blob/main/eleven.txt\">1 more matching line in "));
  EXPECT_FALSE(holds(page.body, "more matching lines in <span class=\"mono\">ten.txt"));
  // The file it opens holds every one of them.
  const HttpReply blob = get("/r/team/many/blob/main/big.txt");
  ASSERT_EQ(blob.status, 200);
  EXPECT_TRUE(holds(blob.body, "needle 111"));

  // A search in which no file holds more says nothing of the kind.
  const HttpReply few = get("/r/team/many/search/HEAD?q=haystack&in=code");
  EXPECT_TRUE(holds(few.body, "<p class=\"note\">1 line.</p>")) << few.body;
  EXPECT_FALSE(holds(few.body, "A file shows at most"));
}

}  // namespace
}  // namespace orvel
