// The front, directory and empty-repository pages rendered from real
// repositories: which revision they show and link, the README they choose,
// and when their validator changes.
#include "node/browse/tree_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "node/browse/browse_pages.h"
#include "node/browse/history_builder.h"
#include "node/http/http_test_support.h"
#include "node/platform/platform_cells.h"
#include "node/browse/browse_caches.h"
#include "node/browse/hostile_readmes.h"
#include "node/browse/readme_moments.h"
#include "node/readme/readme_renderer.h"

namespace orvel {
namespace {

using testing::FileChange;
using testing::HistoryBuilder;

bool page_holds(const std::string& page, const std::string& what) { return page.find(what) != std::string::npos; }

// How many times the node's pages have asked for a README, rendered or kept.
uint64_t readme_lookups() {
  // A lookup is counted whether it hit, shared a computation under way or started one, so a
  // difference between two calls says how often pages asked, not how often a README was rendered.
  const SharedResultCacheStats stats = node_browse_caches().readmes.stats();
  return stats.hits + stats.shared + stats.computations;
}

// The page is named "o/n" whatever path the repository has, which is why the expected links below
// start with /r/o/n/. Leaving out the view renders the page with no review data.
BrowsePage tree_page(const std::filesystem::path& repo, std::string_view rev, std::string_view path,
                     const std::optional<ViewAccess>& view = std::nullopt) {
  return render_tree_page(repo, "o/n", rev, path, view, RequestChrome{}, std::nullopt);
}

// The page as the node shows it once its README is rendered: a view that
// showed the README as plain text for a reason of the moment (a loaded
// machine ran the render out of time, or no render was free) is followed,
// once the node's own back-off has passed, by another, for as long as
// kReadmePatience lasts. Any other page is returned as it is.
BrowsePage tree_page_readme_shown(const std::filesystem::path& repo, std::string_view rev, std::string_view path) {
  // The deadline is set once, before the first view, so the retries share one allowance instead of
  // each getting a new one.
  const auto give_up = std::chrono::steady_clock::now() + testing::kReadmePatience;
  int in_a_row = 0;
  while (true) {
    BrowsePage page = tree_page(repo, rev, path);
    std::optional<ReadmeRenderEnd> end;
    // A complete page is never retried. That leaves alone a README shown as plain text for what
    // its bytes hold, since another view would give the same answer.
    if (!page.complete) {
      for (ReadmeRenderEnd e : {ReadmeRenderEnd::OverTime, ReadmeRenderEnd::Stopped, ReadmeRenderEnd::Busy}) {
        // The page does not carry the reason as a value, so it is recognised by the note printed
        // for it. A change to a note's wording reaches this loop through readme_plain_note.
        if (page_holds(page.html, testing::readme_plain_note(e))) end = e;
      }
    }
    if (!end) return page;
    // Busy leaves the count alone, because no render was tried. After OverTime, Busy, OverTime the
    // count stands at 2, and that is what the next back-off is worked out from.
    if (*end != ReadmeRenderEnd::Busy) ++in_a_row;
    // The wait is the back-off for this reason plus 200 ms, so that the next view falls after the
    // back-off has ended and not on its edge.
    const auto next = std::chrono::steady_clock::now() + testing::readme_retry_after(*end, in_a_row) +
                      std::chrono::milliseconds(200);
    // When the next try would come after the deadline, the plain page is returned at once without
    // sleeping. The caller's own expectation then fails and can print that page.
    if (next > give_up) return page;
    std::this_thread::sleep_until(next);
  }
}

class TreePage : public ::testing::Test {
 protected:
  // READMEs render in the built node, as the node renders them.
  TreePage() { set_readme_renderer_program(ORVEL_NODE_BINARY); }
  // A fresh directory for each test, since the fixture is built anew for each one; repositories
  // made under it do not meet those of another test.
  http::testing::TempDir dir_;
  // Builds the history at the fixed path o/n.git under dir_, so a test calls this once and makes
  // later changes with import_history on the path it got back.
  std::filesystem::path repo(const HistoryBuilder& h) {
    return testing::make_history_repo(dir_.path() / "o" / "n.git", h);
  }
  // Points HEAD at a branch by name. The branch need not exist: the empty-repository tests use
  // this to choose the name of a branch that has no commit yet.
  void set_head(const std::filesystem::path& repo, const std::string& branch) {
    testing::git_ok({"--git-dir", repo.string(), "symbolic-ref", "HEAD", "refs/heads/" + branch});
  }
};

TEST_F(TreePage, HeadOnDevBesideMainShowsAndLinksDev) {
  HistoryBuilder h;
  h.commit("main", 1000, "on main", {{"m.txt", "m"}});
  // dev starts from main's commit, so its history holds two commits while main's holds one. The "2
  // commits" link below therefore also shows that the count was taken along dev.
  h.branch("dev", "main").commit("dev", 2000, "on dev", {{"d.txt", "d"}, {"docs/x.md", "x"}});
  const auto r = repo(h);
  set_head(r, "dev");
  const std::string dev = testing::rev_of(r, "dev");

  const BrowsePage page = tree_page(r, "HEAD", "");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page_holds(page.html, "<span class=\"pill\">dev</span>")) << page.html;
  EXPECT_TRUE(page_holds(page.html, "<summary>dev</summary>"));
  EXPECT_TRUE(page_holds(page.html, "href=\"/r/o/n/blob/dev/d.txt\""));
  EXPECT_TRUE(page_holds(page.html, "href=\"/r/o/n/tree/dev/docs\""));
  EXPECT_TRUE(page_holds(page.html, "href=\"/r/o/n/commits/dev\">2 commits</a>"));
  EXPECT_TRUE(page_holds(page.html, dev.substr(0, 12)));
  // The slash at the end matters in these two patterns. The branch picker rightly links to
  // /tree/main, which has no slash after it, while a listing entry linked at the wrong revision
  // would have one.
  EXPECT_FALSE(page_holds(page.html, "/tree/main/"));
  EXPECT_FALSE(page_holds(page.html, "/blob/main/"));
  // The picker still offers both branches.
  EXPECT_TRUE(page_holds(page.html, "<a href=\"/r/o/n/tree/main\">main</a>"));
  EXPECT_TRUE(page_holds(page.html, "<a href=\"/r/o/n/tree/dev\">dev</a>"));
  EXPECT_TRUE(page_holds(page.html, "<span class=\"muted\">2 branches</span> <span class=\"muted\">0 tags</span>"));
}

// A slash in a branch name would make /tree/feature/x/a.txt ambiguous between revision and path.
// The links therefore carry the 40-digit commit id, while the pill and the picker still show the
// name. main and v1 hold no slash and stay linked by name.
TEST_F(TreePage, ABranchHoldingASlashIsLinkedByItsCommitAndShownByName) {
  HistoryBuilder h;
  h.commit("main", 1000, "base", {{"a.txt", "a"}});
  h.branch("feature/x", "main")
      .commit("feature/x", 2000, "feature", {{"README.md", "[guide](docs/guide.md)\n"}, {"docs/guide.md", "g"}});
  h.tag("v1", "main");
  const auto r = repo(h);
  set_head(r, "feature/x");
  const std::string id = testing::rev_of(r, "feature/x");

  // The README has to be rendered here, because the guide link checked below comes out of its
  // Markdown and would be missing from a plain-text view.
  const BrowsePage page = tree_page_readme_shown(r, "HEAD", "");
  EXPECT_TRUE(page_holds(page.html, "<span class=\"pill\">feature/x</span>")) << page.html;
  EXPECT_TRUE(page_holds(page.html, "<summary>feature/x</summary>"));
  EXPECT_TRUE(page_holds(page.html, "<a href=\"/r/o/n/tree/" + id + "\">feature/x</a>"));
  EXPECT_TRUE(page_holds(page.html, "<a href=\"/r/o/n/tree/main\">main</a>"));
  EXPECT_TRUE(page_holds(page.html, "<a href=\"/r/o/n/tree/v1\">v1</a>"));
  EXPECT_TRUE(page_holds(page.html, "href=\"/r/o/n/blob/" + id + "/a.txt\""));
  EXPECT_TRUE(page_holds(page.html, "href=\"/r/o/n/commits/" + id + "\""));
  EXPECT_TRUE(page_holds(page.html, "<a href=\"/r/o/n/blob/" + id + "/docs/guide.md\">guide</a>"));
  EXPECT_FALSE(page_holds(page.html, "/feature/x/")) << "no link may carry the slashed name";
  // The percent-encoded spelling is ruled out as well, so escaping the slash does not count as a
  // way to link the branch by name.
  EXPECT_FALSE(page_holds(page.html, "feature%2Fx"));

  // Followed from the picker, the commit id shows as itself.
  const BrowsePage followed = tree_page(r, id, "");
  EXPECT_EQ(followed.status, 200);
  EXPECT_TRUE(page_holds(followed.html, "href=\"/r/o/n/blob/" + id + "/a.txt\""));
}

// With no commit, HEAD resolves to nothing, yet the page answers 200 with instructions for a first
// push. Asking for main by name in the same repository is an ordinary unresolved revision and
// answers 404. Neither answer carries a validator.
TEST_F(TreePage, EmptyRepositoryGetsItsOwnPageOnlyAtHead) {
  const auto r = testing::make_bare_repo(dir_.path() / "o" / "n.git");
  const BrowsePage empty = tree_page(r, "HEAD", "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_FALSE(empty.etag.has_value());
  EXPECT_TRUE(page_holds(empty.html, "<title>o/n: empty</title>"));
  EXPECT_TRUE(page_holds(empty.html, "<span class=\"pill\">empty</span>"));
  EXPECT_TRUE(page_holds(empty.html, "No commits yet."));
  EXPECT_TRUE(page_holds(empty.html, "<code>git push origin HEAD:main</code>"));

  const BrowsePage named = tree_page(r, "main", "");
  EXPECT_EQ(named.status, 404);
  EXPECT_FALSE(named.etag.has_value());
  EXPECT_TRUE(page_holds(named.html, "no_such_revision"));
}

// The push command follows the branch that HEAD names, even though that branch does not exist yet.
// A slash goes into the command as it is, while a & must come out as &amp; because the command is
// HTML text.
TEST_F(TreePage, EmptyRepositoryPushCommandNamesTheBranchHeadNames) {
  const struct {
    std::string head;  // the branch HEAD names
    std::string command;
  } cases[] = {
      {"main", "<code>git push origin HEAD:main</code>"},
      {"master", "<code>git push origin HEAD:master</code>"},
      {"team/trunk", "<code>git push origin HEAD:team/trunk</code>"},
      {"a&b", "<code>git push origin HEAD:a&amp;b</code>"},
  };
  for (const auto& c : cases) {
    // The position of the case in the array, found by pointer difference, gives each case its own
    // directory: o-0 for main up to o-3 for a&b. This needs c to be a reference into the array and
    // not a copy.
    const auto r = testing::make_bare_repo(dir_.path() / ("o-" + std::to_string(&c - cases)) / "n.git");
    set_head(r, c.head);
    const BrowsePage empty = tree_page(r, "HEAD", "");
    EXPECT_EQ(empty.status, 200) << c.head;
    EXPECT_TRUE(page_holds(empty.html, c.command)) << c.head << "\n" << empty.html;
  }
}

TEST_F(TreePage, RootWithOneEntryAndAnEmptyTree) {
  HistoryBuilder h;
  h.commit("main", 1000, "one", {{"only.txt", "x"}});
  // A change with no content deletes the file, so main ends with two commits and an empty tree,
  // and main~1 is left with a single entry and a single commit.
  h.commit("main", 2000, "none", {{"only.txt", std::nullopt}});
  const auto r = repo(h);
  const BrowsePage one = tree_page(r, testing::rev_of(r, "main~1"), "");
  EXPECT_TRUE(page_holds(one.html, "<h2>1 entry <span class=\"mono muted\">")) << one.html;
  EXPECT_TRUE(page_holds(one.html, "No README at this revision."));
  EXPECT_TRUE(page_holds(one.html, ">1 commit</a>"));
  const BrowsePage none = tree_page(r, "main", "");
  EXPECT_TRUE(page_holds(none.html, "<h2>0 entries <span class=\"mono muted\">"));
  EXPECT_TRUE(page_holds(none.html, "This revision has no files in it."));
  // An empty tree is told by its sentence alone; no listing table without rows is left on the
  // page.
  EXPECT_FALSE(page_holds(none.html, "<table class=\"listing\">"));
}

// How many rows a listing table holds.
size_t listing_rows(const std::string& html) {
  // Counting stays between the first listing table and the </table> that follows it, so rows of
  // other tables are not counted. With no listing on the page both positions are npos and the
  // result is 0.
  const size_t start = html.find("<table class=\"listing\">");
  const size_t end = html.find("</table>", start);
  size_t rows = 0;
  // Only a bare <tr> is matched. A row written with an attribute would not be counted, so giving
  // listing rows a class would break the tests that use this count.
  for (size_t at = html.find("<tr>", start); at < end; at = html.find("<tr>", at + 1)) ++rows;
  return rows;
}

TEST_F(TreePage, ALongListingShowsItsFirstEntriesAndSaysHowManyAreLeftOut) {
  std::vector<FileChange> files;
  // Three files more than the page shows, numbered from 0: with the limit at 1,000 they run from
  // f0000 to f1002.
  for (size_t i = 0; i < kListingShownEntries + 3; ++i) {
    // Numbers are padded to four digits so that name order is number order: 7 becomes f0007 and 42
    // becomes f0042. Without the zeros f1000 would sort before f2, and the entries cut off would
    // not be the last three.
    files.push_back({"d/f" + std::string(i < 10 ? "000" : i < 100 ? "00" : i < 1000 ? "0" : "") + std::to_string(i),
                     "x"});
  }
  files.push_back({"README.md", "# hi\n"});
  HistoryBuilder h;
  h.commit("main", 1000, "many", files);
  // Touches one file of the directory, so that its row has to show this commit's subject while the
  // other files were last changed by "many".
  h.commit("main", 2000, "first file", {{"d/f0000", "y"}});
  const auto r = repo(h);

  const BrowsePage dir = tree_page(r, "main", "d");
  EXPECT_EQ(dir.status, 200);
  EXPECT_EQ(listing_rows(dir.html), kListingShownEntries);
  EXPECT_TRUE(page_holds(dir.html, "The first 1,000 of 1,003 entries are listed; 3 more are left out. Clone the repository "
                              "to see all of them."))
      << dir.html.substr(dir.html.size() - 600);
  // Since the numbering starts at 0, the thousandth entry is f0999 and the first one left out is
  // f1000.
  EXPECT_TRUE(page_holds(dir.html, "d/f0999\">f0999</a>"));
  EXPECT_FALSE(page_holds(dir.html, ">f1000</a>"));
  EXPECT_TRUE(page_holds(dir.html, "<td class=\"subject muted\">first file</td>"));

  // The root is short: no note.
  const BrowsePage root = tree_page(r, "main", "");
  // The two rows are the directory d and README.md; the files inside d do not count towards the
  // root's listing.
  EXPECT_EQ(listing_rows(root.html), 2u);
  EXPECT_FALSE(page_holds(root.html, "left out"));
}

// Four commits, from main~3 to main. README wins over readme.md, and README.md wins once all four
// spellings are in the tree. The last two commits change only the size of README.md, from exactly
// the limit to one byte more.
TEST_F(TreePage, ChoosesTheReadmeByNameOrderAndSizeLimit) {
  // The heading line "# big" with its newline is 6 bytes, so taking 6 off the filler makes the
  // file exactly kReadmeMaxBytes long.
  const std::string at_limit = "# big\n" + std::string(kReadmeMaxBytes - 6, 'x');
  HistoryBuilder h;
  h.commit("main", 1000, "a", {{"README", "plain readme\n"}, {"readme.md", "lower readme\n"}});
  h.commit("main", 2000, "b", {{"README.markdown", "markdown readme\n"}, {"README.md", "md readme\n"}});
  h.commit("main", 3000, "c", {{"README.md", at_limit}});
  h.commit("main", 4000, "d", {{"README.md", at_limit + "y"}});
  const auto r = repo(h);
  EXPECT_TRUE(page_holds(tree_page_readme_shown(r, testing::rev_of(r, "main~3"), "").html,
                    "<section class=\"readme\"><h2>README</h2><p>plain readme</p>"));
  EXPECT_TRUE(page_holds(tree_page_readme_shown(r, testing::rev_of(r, "main~2"), "").html,
                    "<section class=\"readme\"><h2>README.md</h2><p>md readme</p>"));
  const BrowsePage limit = tree_page_readme_shown(r, testing::rev_of(r, "main~1"), "");
  EXPECT_TRUE(page_holds(limit.html, "<h2>README.md</h2><h1>big</h1>"));
  // README, readme.md and README.markdown are still in this tree, yet no README is shown: a chosen
  // file that is too large is not replaced by the next name. Nothing is rendered, so the plain
  // helper is enough.
  const BrowsePage over = tree_page(r, "main", "");
  EXPECT_FALSE(page_holds(over.html, "class=\"readme\""));
  EXPECT_TRUE(page_holds(over.html, "No README at this revision."));
}

// Relative links in a README are resolved from the directory that holds it, not from the root:
// ./setup.md becomes docs/guide/setup.md, and ../img/l.png climbs one level to docs/img/l.png. The
// image comes out as a link with its alt text, never as an <img> element.
TEST_F(TreePage, DirectoryPageListsFourCellsAndItsReadmeResolvesInside) {
  HistoryBuilder h;
  h.commit("main", 1000, "docs", {{"docs/guide/README.md", "[setup](./setup.md) ![logo](../img/l.png)\n"},
                                  {"docs/guide/setup.md", "s"}, {"docs/guide/sub/x", "x"}});
  const auto r = repo(h);
  const BrowsePage page = tree_page_readme_shown(r, "main", "docs/guide");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page_holds(page.html, "<title>o/n: docs/guide</title>"));
  EXPECT_TRUE(page_holds(page.html, "<td class=\"subject muted\">docs</td>")) << page.html;
  // setup.md holds the single byte "s", hence 1 B in the size cell.
  EXPECT_TRUE(page_holds(page.html, "<td class=\"num muted\">1 B</td>"));
  EXPECT_TRUE(page_holds(page.html, "href=\"/r/o/n/tree/main/docs/guide/sub\""));
  EXPECT_TRUE(page_holds(page.html, "<a href=\"/r/o/n/blob/main/docs/guide/setup.md\">setup</a>"));
  EXPECT_TRUE(page_holds(page.html, "<a href=\"/r/o/n/blob/main/docs/img/l.png\">logo</a>"));
  EXPECT_FALSE(page_holds(page.html, "<img"));
  // The repository bar belongs to the front page, so a directory page must come without it.
  EXPECT_FALSE(page_holds(page.html, "class=\"repobar\""));

  // A path that is absent from a revision that does exist answers 200 with a sentence, unlike a
  // revision that cannot be resolved, which answers 404.
  const BrowsePage missing = tree_page(r, "main", "docs/nothing");
  EXPECT_EQ(missing.status, 200);
  EXPECT_TRUE(page_holds(missing.html, "Nothing here at this revision."));
}

TEST_F(TreePage, RevisionThatDoesNotResolveIsA404Notice) {
  HistoryBuilder h;
  h.commit("main", 1000, "a", {{"a", "a"}});
  const auto r = repo(h);
  const BrowsePage page = tree_page(r, "nope", "");
  EXPECT_EQ(page.status, 404);
  EXPECT_FALSE(page.etag.has_value());
  // The escaped bytes are an em dash in UTF-8. What git says after it is left unchecked, as its
  // wording can differ between git versions.
  EXPECT_TRUE(page_holds(page.html, "nope \xE2\x80\x94 git says: "));
}

// Makes a view with two reviews, one aimed at main of o/n and one at main of another repository. A
// page for o/n must list the first and leave out the second.
std::shared_ptr<ViewCell> view_with_review(uint64_t position, const std::string& target_commit) {
  MaterializedView view;
  view.position = position;
  ReviewRecord review;
  review.target = ContentHash{17, std::string(20, '\0')};
  // Turns the 40 hex digits of the commit id into 20 raw bytes, two digits at a time: "a3" becomes
  // the byte 0xA3. The id must be at least 40 digits long, or substr or stoi throws.
  for (size_t i = 0; i < 20; ++i) review.target.digest[i] = static_cast<char>(std::stoi(target_commit.substr(2 * i, 2), nullptr, 16));
  review.target_ref = "o/n:refs/heads/main";
  review.reviewers = {"ada"};
  view.reviews["for-main-topic"] = review;
  view.reviews["other"].target_ref = "o/other:refs/heads/main";
  return std::make_shared<ViewCell>(std::move(view));
}

TEST_F(TreePage, FrontPageValidatorFollowsCommitViewAndRefsButDirectoryIgnoresTheView) {
  HistoryBuilder h;
  h.commit("main", 1000, "a", {{"d/a", "a"}});
  h.commit("main", 2000, "b", {{"d/a", "b"}});
  const auto r = repo(h);
  const std::string old = testing::rev_of(r, "main~1");
  const std::optional<ViewAccess> v5 = ViewAccess{view_with_review(5, old), nullptr};
  // The same review as in v5 at another position, so a validator that differs between the two can
  // only come from the view's position.
  const std::optional<ViewAccess> v6 = ViewAccess{view_with_review(6, old), nullptr};

  const BrowsePage first = tree_page(r, "HEAD", "", v5);
  ASSERT_TRUE(first.etag.has_value());
  EXPECT_EQ(first.etag, tree_page(r, "HEAD", "", v5).etag);
  // The front page shows reviews, so its validator must change with the view; otherwise a browser
  // would keep a page with an outdated review pane. Leaving the view out altogether gives a third
  // validator.
  EXPECT_NE(first.etag, tree_page(r, "HEAD", "", v6).etag);
  EXPECT_NE(first.etag, tree_page(r, "HEAD", "").etag);
  // The pane lists the review of this repository and its lag.
  EXPECT_TRUE(page_holds(first.html, "<span class=\"count\">1</span>")) << first.html;
  // The review targets main~1 and main has one commit after it, hence one behind. The bytes before
  // the number are a downwards arrow in UTF-8.
  EXPECT_TRUE(page_holds(first.html, "\xE2\x86\x93 1 behind"));

  // A directory page must have the same validator for both views, so that new reviews do not make
  // browsers fetch directories again.
  EXPECT_EQ(tree_page(r, "HEAD", "d", v5).etag, tree_page(r, "HEAD", "d", v6).etag);

  // A new branch changes what the front page lists; a new commit changes both.
  testing::import_history(r, HistoryBuilder().branch("topic", "main"));
  const BrowsePage with_branch = tree_page(r, "HEAD", "", v5);
  // The new branch points at main's existing commit, so HEAD's commit and the view are unchanged
  // and the list of refs alone accounts for the new validator.
  EXPECT_NE(first.etag, with_branch.etag);
  testing::import_history(r, HistoryBuilder().resume("main").commit("main", 3000, "c", {{"d/a", "c"}}));
  EXPECT_NE(with_branch.etag, tree_page(r, "HEAD", "", v5).etag);
  EXPECT_NE(tree_page(r, old, "d", v5).etag, tree_page(r, "HEAD", "d", v5).etag);
}

TEST_F(TreePage, AHeadOrAMatchingConditionalRequestRendersNothing) {
  HistoryBuilder h;
  h.commit("main", 1000, "a", {{"README.md", "# Hi\n"}, {"d/README.md", "# Inner\n"}, {"d/x", "x"}});
  const auto r = repo(h);
  // The empty path is the front page and d is a directory page; both must skip the body by the
  // same rules.
  for (const std::string path : {"", "d"}) {
    // This view also has the README looked up, and perhaps kept, before the cases run. They
    // therefore count lookups: a count of renders could stay at 0 even for a full page.
    const BrowsePage full = tree_page(r, "HEAD", path);
    ASSERT_TRUE(full.etag.has_value()) << path;
    ASSERT_FALSE(full.body_omitted);
    struct Case {
      const char* name;
      BodyRequest request;
      bool omitted;
    } cases[] = {
        {"a matching If-None-Match", BodyRequest{false, full.etag}, true},
        {"a HEAD", BodyRequest{true, std::nullopt}, true},
        {"a HEAD with another tag", BodyRequest{true, std::string("W/\"x\"")}, true},
        {"a GET with another tag", BodyRequest{false, std::string("W/\"x\"")}, false},
    };
    // A HEAD request leaves out the body whatever tag it carries, and a GET leaves it out only on
    // a match. The status stays 200 and the validator is still reported, so it must be worked out
    // before the body is given up.
    for (const Case& c : cases) {
      const uint64_t asked = readme_lookups();
      const BrowsePage page = render_tree_page(r, "o/n", "HEAD", path, std::nullopt, RequestChrome{}, std::nullopt,
                                               c.request);
      EXPECT_EQ(page.body_omitted, c.omitted) << c.name << " at '" << path << "'";
      EXPECT_EQ(page.etag, full.etag) << c.name;
      EXPECT_EQ(page.status, 200) << c.name;
      // A full page asks for its README exactly once, and an omitted one not at all.
      EXPECT_EQ(readme_lookups() - asked, c.omitted ? 0u : 1u) << c.name << " at '" << path << "'";
      EXPECT_EQ(page.html.empty(), c.omitted) << c.name;
    }
  }
  // What has no validator is never cut short: a revision that does not
  // resolve still gets its notice.
  const BrowsePage missing =
      render_tree_page(r, "o/n", "nope", "", std::nullopt, RequestChrome{}, std::nullopt, BodyRequest{true, {}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.body_omitted);
}

// Renders are shared by README content, not by page: neither the revision, the directory nor the
// repository name in the address may start another one. The count is of renderers started by the
// whole process, so it is compared with a reading taken just before.
TEST_F(TreePage, AReadmeRendersOnceHoweverManyViewsAsk) {
  // Filled up to the size limit, so it is still chosen as a README, with text that takes the
  // renderer too long. The same bytes under slow and copy are one blob to git.
  const std::string slow = testing::repeated_to("a<?", kReadmeMaxBytes);
  HistoryBuilder h;
  h.commit("main", 1000, "a",
           {{"README.md", "# Hello\n\n[guide](docs/guide.md)\n"}, {"slow/README.md", slow}, {"copy/README.md", slow}});
  const auto r = repo(h);
  const std::string commit = testing::rev_of(r, "main");

  // Eight views at once and three after them: one render.
  uint64_t before = readme_renderers_started();
  std::vector<std::future<BrowsePage>> views;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async puts each view on a thread of its own, so the requests can overlap and
    // have to share the render in progress.
    views.push_back(std::async(std::launch::async, [&] { return tree_page(r, "HEAD", ""); }));
  }
  for (auto& view : views) EXPECT_TRUE(page_holds(view.get().html, "<h2>README.md</h2><h1>Hello</h1>"));
  // These ask for main where the first eight asked for HEAD. The links now name main, and the
  // render count checked next must still be 1.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(page_holds(tree_page(r, "main", "").html, "/r/o/n/blob/main/docs/guide.md"));
  EXPECT_EQ(readme_renderers_started() - before, 1u);
  // At a commit id, and in another repository, its links name that page's
  // own revision and repository, from the same render.
  EXPECT_TRUE(page_holds(tree_page(r, commit, "").html, "/r/o/n/blob/" + commit + "/docs/guide.md"));
  const BrowsePage elsewhere =
      render_tree_page(r, "team/fork", "main", "", std::nullopt, RequestChrome{}, std::nullopt);
  EXPECT_TRUE(page_holds(elsewhere.html, "<a href=\"/r/team/fork/blob/main/docs/guide.md\">guide</a>"));
  EXPECT_FALSE(page_holds(elsewhere.html, "orvelre"));  // no stand-in is left in a page
  EXPECT_EQ(readme_renderers_started() - before, 1u);

  // A README shown as plain text is so wherever it is shown: one render for
  // the blob, in two directories, at a branch and at a commit, four views
  // of it at once among them.
  before = readme_renderers_started();
  views.clear();
  for (int i = 0; i < 4; ++i) {
    views.push_back(std::async(std::launch::async, [&] { return tree_page(r, "main", "slow"); }));
  }
  for (auto& view : views) EXPECT_TRUE(page_holds(view.get().html, "shown as plain text: rendering it takes longer"));
  // The first pair fixes the element type as two C strings, which is why the commit id is passed
  // through c_str(); commit must outlive the loop.
  for (const auto& [rev, dir] : {std::pair{"main", "copy"}, {commit.c_str(), "slow"}, {commit.c_str(), "copy"}}) {
    const BrowsePage page = tree_page(r, rev, dir);
    EXPECT_TRUE(page_holds(page.html, "shown as plain text: rendering it takes longer")) << rev << " " << dir;
  }
  EXPECT_EQ(readme_renderers_started() - before, 1u);
}

// Here the plain text is a lasting result, not one of the moment: the page is complete, has a
// validator and is not rendered again. The cache keeps why it is plain, and the text is escaped
// anew for each view.
TEST_F(TreePage, APlainReadmeIsKeptAsItsReasonAndThePageHasRunItsGitBeforeItRenders) {
  // More emphasis marks than a page parses: plain text for its bytes, some
  // 1.3 MB of it escaped.
  const std::string marks = "# marks\n" + testing::repeated_to("*<", kReadmeMaxBytes - 8);
  HistoryBuilder h;
  h.commit("main", 1000, "a", {{"p/README.md", marks}, {"r/README.md", "# Ruled\n"}});
  const auto r = repo(h);

  // Both readings are baselines, since the cache and the render counter belong to the process and
  // may already hold the work of other tests.
  const size_t kept_before = node_browse_caches().readmes.stats().bytes;
  const uint64_t renders_before = readme_renderers_started();
  // The page is done with git before it starts a render.
  uint64_t renders_when_git_done = 0;
  int git_done_calls = 0;
  // The last argument is called when the page has finished with git. Noting the number of
  // renderers at that moment shows the order: if it has not grown yet, the render came afterwards.
  auto render = [&](std::string_view path) {
    return render_tree_page(r, "o/n", "main", path, std::nullopt, RequestChrome{}, std::nullopt, BodyRequest{},
                            [&] {
                              ++git_done_calls;
                              renders_when_git_done = readme_renderers_started();
                            });
  };
  const BrowsePage first = render("p");
  EXPECT_EQ(git_done_calls, 1);
  EXPECT_EQ(renders_when_git_done, renders_before);
  EXPECT_EQ(readme_renderers_started() - renders_before, 1u);
  EXPECT_TRUE(page_holds(first.html, "<h2>README.md</h2><p class=\"note\">This README is shown as plain text: it "
                                     "holds more than the 50000 brackets"));
  // Each < is escaped to &lt;, so a pair of 2 bytes grows to 5. That growth is why keeping the
  // escaped page would cost far more than keeping the reason.
  EXPECT_TRUE(page_holds(first.html, "<pre class=\"code\"># marks\n*&lt;*&lt;*&lt;"));
  EXPECT_TRUE(first.etag.has_value());
  EXPECT_TRUE(first.complete);
  // Kept as its reason: what the cache holds for it is far below its text.
  EXPECT_LT(node_browse_caches().readmes.stats().bytes - kept_before, size_t{4096});
  // Shown again, from what was kept, escaped again the same.
  const BrowsePage again = render("p");
  EXPECT_EQ(readme_renderers_started() - renders_before, 1u);
  EXPECT_EQ(again.html, first.html);

  const BrowsePage ruled = render("r");
  // Three pages, three calls: p twice and r once. The callback also ran for the second view of p,
  // which started no render.
  EXPECT_EQ(git_done_calls, 3);
  // When r was done with git, the one render so far was that of p; r's own had not begun.
  EXPECT_EQ(renders_when_git_done, renders_before + 1);
  EXPECT_TRUE(page_holds(ruled.html, "<h2>README.md</h2><h1>Ruled</h1>"));
}

}  // namespace
}  // namespace orvel
