// The pieces every repository page shares, rendered in process: the header
// and its revision rules, the validator, the repository list and its
// sources (the directory walk, the open review counts).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "node/browse/browse_repo_fixture.h"
#include "node/browse/browse_server.h"
#include "node/browse/page_validator.h"
#include "node/browse/repo_header.h"
#include "node/platform/platform_cells.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;

// 40 hex digits, long enough to show that the pill is cut to the first 12 while links carry the
// whole id.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

std::string header_of(const RepoHeader& h) {
  std::string page;
  render_repo_header(page, h);
  return page;
}

// Without a base URL the clone text starts at the path; with one it is the full address. The
// word-break tags after slashes are part of the expected text.
TEST(RepoHeaderTest, PillsAndClone) {
  const ShownRevision main{"main", "main"};
  const std::string root = header_of({"team/tools", main, kCommit, "", "tree", std::nullopt});
  EXPECT_NE(root.find("<h1><a href=\"/r/team/tools\">team/tools</a></h1>"), std::string::npos);
  EXPECT_NE(root.find("<span class=\"pill mono\">0123456789ab</span>"), std::string::npos);
  EXPECT_NE(root.find("<a href=\"/r/team/tools/commits/main\">history</a>"), std::string::npos);
  EXPECT_NE(root.find("<span class=\"pill mono clone\">clone /<wbr>team/<wbr>tools.git</span></div></header><main id=\"main\">"),
            std::string::npos)
      << root;
  // An empty path means the root of the tree, where there are no parents to link, so no crumbs are
  // written.
  EXPECT_EQ(root.find("<nav"), std::string::npos);

  // 40 plus 24 characters make a 64-digit id, the length of a SHA-256 object name. The pill must
  // still show 12 digits. This page is the history itself, so the link to it is left out.
  const std::string commits = header_of({"team/tools", main, kCommit + kCommit.substr(0, 24), "", "commits",
                                         std::string_view("https://node.example:8417")});
  EXPECT_EQ(commits.find(">history<"), std::string::npos);
  EXPECT_NE(commits.find("clone https://<wbr>node.example:8417/<wbr>team/<wbr>tools.git"), std::string::npos);
  EXPECT_NE(commits.find("<span class=\"pill mono\">0123456789ab</span>"), std::string::npos);
}

// A ref name with a slash could not be told from a path in the address, so the label keeps the
// name and the links use the commit. Each parent directory in the crumbs links to its own tree and
// the last part is plain text. "a b" is shown as it is but becomes a%20b in the href.
TEST(RepoHeaderTest, ARefWithASlashIsShownByNameAndLinkedByCommit) {
  const std::string page =
      header_of({"team/tools", ShownRevision{"feature/x", kCommit}, kCommit, "src/a b/c.txt", "blob", std::nullopt});
  EXPECT_NE(page.find("<span class=\"pill\">feature/x</span>"), std::string::npos);
  EXPECT_NE(page.find("href=\"/r/team/tools/commits/" + kCommit + "\""), std::string::npos);
  EXPECT_NE(page.find("<nav class=\"crumbs\"><a href=\"/r/team/tools/tree/" + kCommit + "\">root</a> / <a href=\"/r/"
                      "team/tools/tree/" + kCommit + "/src\">src</a> / <a href=\"/r/team/tools/tree/" + kCommit +
                      "/src/a%20b\">a b</a> / c.txt</nav>"),
            std::string::npos)
      << page;
  // A name that can stand as one address part is kept, so its links follow the branch. The other
  // two fall back to the commit, the ".." one because git reads it as a range.
  EXPECT_EQ(linkable_revision("main", kCommit), "main");
  EXPECT_EQ(linkable_revision("feature/x", kCommit), kCommit);
  EXPECT_EQ(linkable_revision("a..b", kCommit), kCommit);
}

// Both branches sit on the same commit, yet only feature/x is linked by id; the choice depends on
// the name and not on where the ref points.
TEST(RepoHeaderTest, PickerLinksEveryRefToATreeARouteCanOpen) {
  std::string page;
  render_revision_picker(page, "team/tools", "feature/x", {{"feature/x", kCommit}, {"main", kCommit}},
                         {{"v1.0", kCommit}});
  EXPECT_EQ(page,
            "<details class=\"picker\"><summary>feature/x</summary><h3>Branches</h3><ul><li><a href=\"/r/team/tools/"
            "tree/" + kCommit + "\">feature/x</a></li><li><a href=\"/r/team/tools/tree/main\">main</a></li></ul>"
            "<h3>Tags</h3><ul><li><a href=\"/r/team/tools/tree/v1.0\">v1.0</a></li></ul></details>");
  // An empty list drops its heading as well, so the picker never shows a title with nothing under
  // it.
  std::string empty;
  render_revision_picker(empty, "team/tools", "main", {{"main", kCommit}}, {});
  EXPECT_EQ(empty.find("Tags"), std::string::npos);
}

// The revision comes from the address and git's message may repeat it, so the message has to be
// escaped before it goes into the page.
TEST(RepoHeaderTest, NoSuchRevisionNotice) {
  RequestChrome chrome;
  BrowsePage page = render_no_such_revision("team/tools", "nope", "fatal: <bad> & worse", chrome);
  EXPECT_EQ(page.status, 404);
  // With no etag the client gets no validator to send back for this notice, which names a revision
  // that a later push could create.
  EXPECT_FALSE(page.etag);
  EXPECT_NE(page.html.find("<title>orvel: team/tools: no such revision</title>"), std::string::npos);
  EXPECT_NE(page.html.find("nope \u2014 git says: fatal: &lt;bad&gt; &amp; worse"), std::string::npos);
  EXPECT_NE(page.html.find("href=\"/r/team/tools\""), std::string::npos);
}

class ShownRevisionTest : public ::testing::Test {
 protected:
  // tmp must stay above root: members are initialized in the order of declaration, and root's
  // initializer reads tmp's path.
  http::testing::TempDir tmp;
  fs::path root = tmp.path() / "root";
};

// Each branch tip is a commit of its own, so a link to x_id can only come from feature/x. In the
// last case HEAD names a branch that does not exist, and the label must be the branch that was
// really shown, not the one HEAD asked for.
TEST_F(ShownRevisionTest, HeadNamesTheBranchWhoseCommitIsShown) {
  TestRepo repo(root, "team/tools");
  const std::string main_id = repo.commit({{"a", "1"}}, "one");
  repo.branch("feature/x");
  const std::string x_id = repo.commit({{"a", "2"}}, "two");
  repo.branch("dev");
  const std::string dev_id = repo.commit({{"a", "3"}}, "three");

  struct Case {
    std::string head;  // what the bare repository's HEAD names
    ShownRevision want;
  };
  const Case cases[] = {
      {"refs/heads/dev", {"dev", "dev"}},
      {"refs/heads/feature/x", {"feature/x", x_id}},
      {"refs/heads/master", {"main", "main"}},  // HEAD names nothing: fell back
  };
  for (const Case& c : cases) {
    // This overwrites HEAD in the one shared repository, so a case depends only on its own value,
    // but the last one stays in force after the loop.
    repo.set_head(c.head);
    Result<ResolvedRevision, std::string> resolved = resolve_revision(repo.bare(), "HEAD");
    ASSERT_TRUE(resolved) << c.head;
    const ShownRevision shown = shown_revision("HEAD", *resolved);
    EXPECT_EQ(shown.label, c.want.label) << c.head;
    EXPECT_EQ(shown.link, c.want.link) << c.head;
  }
  // Detached: the commit is all HEAD names.
  testing::must_git("", {"--git-dir", repo.bare().string(), "update-ref", "--no-deref", "HEAD", main_id});
  // HEAD still named refs/heads/master after the loop. Without --no-deref, git would have created
  // that branch and left HEAD symbolic, and the detached case would not be reached.
  Result<ResolvedRevision, std::string> detached = resolve_revision(repo.bare(), "HEAD");
  ASSERT_TRUE(detached);
  EXPECT_EQ(shown_revision("HEAD", *detached).label, main_id);
  // A revision other than HEAD is shown as the address named it.
  EXPECT_EQ(shown_revision("dev", ResolvedRevision{dev_id, std::nullopt}).label, "dev");
}

// The tag is the commit id followed by a hash of what else the page shows. If something visible
// were left out of the key, a client could be told that its stored page is still current when it
// is not.
TEST(PageValidator, TagShapeAndEverythingThePageShowsIsInTheKey) {
  // Empty input folds in no bytes and returns the FNV offset basis itself. The value for "a" also
  // fixes the order of the steps, xor before multiply, because FNV-1 with the reverse order gives
  // another result.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);

  RequestChrome base;
  base.theme = "light";
  base.here = "/r/team/tools";
  base.session = 0;
  const std::optional<std::string> url = "http://node.example";
  const std::string tag = page_etag(kCommit, "tree", base, url);
  // Both shape checks are fatal because the slice below relies on them: W/" and the dash take 4
  // characters around the commit id, and the closing quote makes 5 that are not hash.
  ASSERT_TRUE(tag.starts_with("W/\"" + kCommit + "-")) << tag;
  ASSERT_TRUE(tag.ends_with("\""));
  const std::string hex = tag.substr(4 + kCommit.size(), tag.size() - 5 - kCommit.size());
  EXPECT_FALSE(hex.empty());
  EXPECT_NE(hex.front(), '0');
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  // Equal input must give an equal tag. Without this check a tag that differed on each call would
  // pass all the inequality checks below.
  EXPECT_EQ(page_etag(kCommit, "tree", base, url), tag);

  std::vector<std::pair<std::string, RequestChrome>> variants;
  // Each variant starts from a fresh copy of base and changes one field, so a tag equal to the
  // first one points to the very field missing from the key.
  auto vary = [&](std::string what, auto change) {
    RequestChrome c = base;
    change(c);
    variants.emplace_back(std::move(what), std::move(c));
  };
  vary("theme", [](RequestChrome& c) { c.theme = "dark"; });
  vary("no theme", [](RequestChrome& c) { c.theme.reset(); });
  vary("signed in", [](RequestChrome& c) { c.session = 1; });
  vary("docs", [](RequestChrome& c) { c.docs_url = "https://docs.example"; });
  vary("account", [](RequestChrome& c) { c.account_page = true; });
  vary("operator", [](RequestChrome& c) { c.operator_view = true; });
  vary("here", [](RequestChrome& c) { c.here = "/"; });
  vary("site", [](RequestChrome& c) { c.site_repo = "team/tools"; });
  for (const auto& [what, chrome] : variants) EXPECT_NE(page_etag(kCommit, "tree", chrome, url), tag) << what;
  // The clone line prints the base URL, so both its absence and another host must change the tag.
  EXPECT_NE(page_etag(kCommit, "tree", base, std::nullopt), tag);
  EXPECT_NE(page_etag(kCommit, "tree", base, std::string("http://other.example")), tag);
  // The hex escape ends at "s" because that is not a hex digit. A path starting with a letter from
  // a to f would be swallowed by the escape and needs a split literal.
  EXPECT_NE(page_etag(kCommit, "tree\x1fsrc", base, url), tag);
}

class RepoListTest : public ::testing::Test {
 protected:
  http::testing::TempDir tmp;
  fs::path root = tmp.path();

  void dir(const std::string& path) { fs::create_directories(root / path); }
  // Parent directories are made first so that the write can succeed; the content does not matter,
  // only that the entry is a file.
  void file(const std::string& path) {
    fs::create_directories((root / path).parent_path());
    http::testing::write_file(root / path, "x");
  }
  // The filter admits every repository, so what is missing from the page was dropped by the walk
  // or by the search text. Without a view there are no review counts to show.
  BrowsePage list(std::string_view filter, const std::optional<ViewAccess>& view = std::nullopt) {
    BrowseContext ctx;
    return render_repo_list(root, filter, [](std::string_view) { return true; }, view, ctx);
  }
};

// A repository is listed only at owner/name.git, with the ending removed from the result. The walk
// follows the directory link, so the one repository under real shows up twice, as linked/r and
// real/r.
TEST_F(RepoListTest, OnlyWhatARouteOpensIsListed) {
  dir(".orvel/x.git");
  file("team.git");
  dir("team/tools.git");
  dir("team/notes");
  dir("team/b.git");
  dir("team/.dot.git");  // a route refuses a leading '.'
  file("a/b.git");       // a file, not a repository directory
  dir(".hidden/x.git");
  dir("x/y.git.git");    // would be addressed as x/y.git, a git path
  dir("own.git/z.git");  // owner ending in ".git": the git gateway's
  dir("sp ace/z.git");
  // Taking the ending off this one would leave an empty name.
  dir("team/.git");
  dir("real/r.git");
  fs::create_directory_symlink(root / "real", root / "linked");
  EXPECT_EQ(list_repositories(root, [](std::string_view) { return true; }),
            (std::vector<std::string>{"linked/r", "real/r", "team/b", "team/tools"}));
  EXPECT_EQ(list_repositories(root, [](std::string_view r) { return r.starts_with("team/"); }),
            (std::vector<std::string>{"team/b", "team/tools"}));
  // A root that does not exist counts as having no repositories and must not throw.
  EXPECT_EQ(list_repositories(root / "missing", [](std::string_view) { return true; }), std::vector<std::string>{});
}

// The search ignores case and looks at the whole owner/name: FOO matches Foo/x through the owner
// and owner/foobar through the name. The readable count, 3, is taken before the search and the
// matching count, 2, after it.
TEST_F(RepoListTest, FilterKeepsOrderAndCounts) {
  dir("owner/foobar.git");
  dir("Foo/x.git");
  dir("owner/bar.git");
  const std::string page = list("FOO").html;
  EXPECT_NE(page.find("<span class=\"pill\">3 readable</span><span class=\"pill\">2 matching</span>"),
            std::string::npos);
  const size_t foo = page.find("<a href=\"/r/Foo/x\">Foo/x</a>");
  const size_t foobar = page.find("<a href=\"/r/owner/foobar\">owner/foobar</a>");
  ASSERT_NE(foo, std::string::npos);
  // This has to be fatal: npos is the largest size_t, so a missing foobar would satisfy the order
  // check below.
  ASSERT_NE(foobar, std::string::npos);
  EXPECT_LT(foo, foobar);
  EXPECT_EQ(page.find("owner/bar<"), std::string::npos);
  // No view: the count cell stays empty.
  EXPECT_NE(page.find("<td class=\"num\"></td>"), std::string::npos);
  // U+212A KELVIN SIGN lower-cases to 'k'.
  dir("team/kit.git");
  // The directory is walked again on each call, so the new repository is found and the total
  // becomes 4, as the message below says. Lower-casing only ASCII bytes would leave the Kelvin
  // sign alone and miss kit.
  EXPECT_NE(list("\u212Ait").html.find("team/kit"), std::string::npos);

  const std::string none = list("<i>zz</i>").html;
  EXPECT_NE(none.find("<p class=\"empty\">No repository you can read matches <b>&lt;i&gt;zz&lt;/i&gt;</b>. <a "
                      "href=\"/r/\">Clear the filter</a> to see all 4.</p>"),
            std::string::npos)
      << none;
  EXPECT_NE(none.find("0 matching"), std::string::npos);
}

// When nothing is readable the search is not to blame, so the page shows the general text instead
// of offering to clear the filter.
TEST_F(RepoListTest, NothingReadableShowsTheLedeEvenWithAFilter) {
  const std::string page = list("x").html;
  EXPECT_NE(page.find("<p class=\"lede\">No repositories you can read."), std::string::npos);
  EXPECT_NE(page.find("0 readable"), std::string::npos);
  EXPECT_NE(page.find("0 matching"), std::string::npos);
  EXPECT_NE(page.find("callout"), std::string::npos);
}

// Of the reviews aimed at team/tools, r2 is closed by its reviewer's verdict and r3 by being
// archived, which leaves r1. It counts as open although it lists no reviewers. A target with or
// without ".git" means the same repository.
TEST_F(RepoListTest, OpenReviewCounts) {
  dir("team/tools.git");
  dir("team/other.git");
  MaterializedView view;
  auto review = [&](std::string id, std::string target) -> ReviewRecord& {
    ReviewRecord& r = view.reviews[id];
    r.target_ref = std::move(target);
    return r;
  };
  review("r1", "team/tools.git:refs/heads/main");  // open
  ReviewRecord& done = review("r2", "team/tools:refs/heads/main");
  done.reviewers = {"ann"};
  done.verdicts["ann"] = StandingVerdict{};
  review("r3", "team/tools:refs/heads/main").archived = ArchiveOutcome{};
  review("r4", "team/tools");  // no ':': not a landing on a repository
  review("r5", "team/other:refs/heads/main");
  ViewAccess access{std::make_shared<ViewCell>(std::move(view)), nullptr};

  const std::string page = list("", access).html;
  EXPECT_NE(page.find("<a href=\"/r/team/tools/reviews\"><b class=\"tag pending\">1 open</b></a>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"/r/team/other/reviews\"><b class=\"tag pending\">1 open</b></a>"),
            std::string::npos);

  // This list is not limited to open reviews: r1, r2 and r3 are all returned, in id order. r4 has
  // no ref part and r5 belongs to the other repository.
  std::vector<std::pair<std::string, nlohmann::json>> reviews = list_repo_reviews(*access.view, "team/tools.git");
  // Fatal, because the lines below index up to element 2.
  ASSERT_EQ(reviews.size(), 3u);
  EXPECT_EQ(reviews[0].first, "r1");
  EXPECT_EQ(reviews[2].first, "r3");
}

// Only a and f remain: b waits for somebody else, c has ann's verdict, d is archived and e has no
// target. In f ann is one of two reviewers, which is enough. The repository name comes back
// without ".git".
TEST(ReviewsOwed, WalkYieldsOnlyWhatTheUserOwes) {
  MaterializedView view;
  auto add = [&](std::string id, std::vector<std::string> reviewers, std::optional<std::string> target) {
    ReviewRecord& r = view.reviews[id];
    r.reviewers = std::move(reviewers);
    r.target_ref = std::move(target);
    return &r;
  };
  add("a", {"ann"}, "team/tools.git:refs/heads/main");
  add("b", {"bob"}, "team/tools:refs/heads/main");
  add("c", {"ann"}, "team/tools:refs/heads/main")->verdicts["ann"] = StandingVerdict{};
  add("d", {"ann"}, "team/tools:refs/heads/main")->archived = ArchiveOutcome{};
  add("e", {"ann"}, std::nullopt);
  add("f", {"ann", "bob"}, "team/x:refs/heads/dev");
  std::vector<std::pair<std::string, std::string>> owed;
  ReviewCursor cursor = view.reviews.begin();
  // The call moves the cursor past what it returns, which is what makes the loop end. Passing a
  // new cursor each time would yield the first owed review forever.
  while (std::optional<OwedReview> next = next_review_owed(view, nullptr, "ann", cursor)) {
    owed.emplace_back(next->id, next->repo);
    EXPECT_TRUE(next->review.is_object());
  }
  EXPECT_EQ(owed, (std::vector<std::pair<std::string, std::string>>{{"a", "team/tools"}, {"f", "team/x"}}));
  // The view may be moved only now, since the cursor above points into it. A view built by hand
  // has applied no ops, so its sequence number is 0.
  ViewCell cell(std::move(view));
  EXPECT_EQ(current_view_seq(cell), 0u);
}

// A reviewer channel is the user's as the read filter counts it: an
// account's own bound channel (never another channel under its name), and
// for anybody else the channels of which it is the operator. Each listed
// channel of the user's is owed its own verdict.
TEST(ReviewsOwed, TheUsersOwnChannelsAreOwedEachTheirVerdict) {
  MaterializedView view;
  auto add = [&](std::string id, std::vector<std::string> reviewers) {
    ReviewRecord& r = view.reviews[id];
    r.reviewers = std::move(reviewers);
    r.target_ref = "team/tools:refs/heads/main";
    return &r;
  };
  add("bound", {"crew/agent"});
  add("other-key", {"crew/bot"});
  add("answered", {"crew/agent"})->verdicts["crew/agent"] = StandingVerdict{};
  add("name-left", {"crew", "crew/agent"})->verdicts["crew/agent"] = StandingVerdict{};
  add("agent", {"ops/agent"});
  const GrantTable grants({}, AccountChannels{{"crew", {"crew/agent"}}});
  // Each call starts its own cursor at the beginning, so one user's walk does not use up reviews
  // for the next.
  auto owed_by = [&](const GrantTable* table, std::string_view user) {
    std::vector<std::string> ids;
    ReviewCursor cursor = view.reviews.begin();
    while (std::optional<OwedReview> next = next_review_owed(view, table, user, cursor)) ids.push_back(next->id);
    return ids;
  };
  // In name-left the verdict of crew/agent does not cover the channel crew, so the review is still
  // owed. other-key stays out because crew/bot shares the account's name but is not bound to it.
  EXPECT_EQ(owed_by(&grants, "crew"), (std::vector<std::string>{"bound", "name-left"}));
  // ops is not an account in the table, so the operator part of ops/agent is enough to make that
  // channel theirs.
  EXPECT_EQ(owed_by(&grants, "ops"), (std::vector<std::string>{"agent"}));
  // Without grants in force no account is known: the name alone counts.
  EXPECT_EQ(owed_by(nullptr, "crew"), (std::vector<std::string>{"name-left"}));
  EXPECT_EQ(owed_by(nullptr, "ops"), (std::vector<std::string>{}));
}

// zed owns the repository through two grants and must appear once. A grant on every repository
// counts as owning this one, while bob's Write grant is below Own.
TEST(RepoOwnersTest, EachOwnerOnceSorted) {
  std::map<std::string, std::vector<LiveGrant>, std::less<>> users;
  users["zed"] = {{GrantTarget::repository("team/tools"), GrantLevel::Own},
                  {GrantTarget::every_repo(), GrantLevel::Own}};
  users["amy"] = {{GrantTarget::every_repo(), GrantLevel::Own}};
  users["bob"] = {{GrantTarget::repository("team/tools"), GrantLevel::Write}};
  users["cat"] = {{GrantTarget::node(), GrantLevel::Write}};
  GrantTable table(std::move(users));
  EXPECT_EQ(repo_owners(&table, "team/tools.git"), (std::vector<std::string>{"amy", "zed"}));
  EXPECT_EQ(repo_owners(nullptr, "team/tools"), std::vector<std::string>{});
  // Without a table reading is open to everyone, though there are no owners to name. With one,
  // Write includes reading, but cat's grant on the node gives no access to a repository.
  EXPECT_TRUE(repo_readable_filter(nullptr, "anon", "team/tools"));
  EXPECT_TRUE(repo_readable_filter(&table, "bob", "team/tools.git"));
  EXPECT_FALSE(repo_readable_filter(&table, "cat", "team/tools"));
  EXPECT_FALSE(repo_readable_filter(&table, "nobody", "team/tools"));
}

// One rule for every list, link and search: the node presents the repository
// (all of them, or only the site repository) and the credential may read it.
TEST(RepoVisibleTest, SiteRepositoryAndReadGrantsBothDecide) {
  // Both conditions must hold. amy may read everything, yet team/other stays hidden while the node
  // presents only team/web; cat passes the site rule but has no grant. team/webx makes sure the
  // site is compared as a whole name and not as a prefix, and team/web.git that the ending is
  // ignored.
  std::map<std::string, std::vector<LiveGrant>, std::less<>> users;
  users["bob"] = {{GrantTarget::repository("team/web"), GrantLevel::Read}};
  users["amy"] = {{GrantTarget::every_repo(), GrantLevel::Read}};
  auto table = std::make_shared<const GrantTable>(std::move(users));
  const std::optional<std::string> site = "team/web";
  const struct {
    std::optional<std::string> site;
    std::shared_ptr<const GrantTable> grants;
    std::string user, repo;
    bool visible;
  } cases[] = {
      {std::nullopt, nullptr, "anon", "team/other", true},
      {site, nullptr, "anon", "team/web", true},
      {site, nullptr, "anon", "team/web.git", true},
      {site, nullptr, "anon", "team/other", false},
      {site, nullptr, "anon", "team/webx", false},
      {site, table, "amy", "team/other", false},
      {site, table, "amy", "team/web", true},
      {site, table, "cat", "team/web", false},
      {std::nullopt, table, "bob", "team/other", false},
      {std::nullopt, table, "bob", "team/web", true},
  };
  for (const auto& c : cases) {
    const RepoViewer viewer{c.site, c.grants, c.user};
    EXPECT_EQ(repo_visible(viewer, c.repo), c.visible) << c.site.value_or("-") << " " << c.user << " " << c.repo;
    // The filter built once for a list must agree with the single check, or a page could list a
    // repository whose link is then refused.
    EXPECT_EQ(make_repo_filter(viewer)(c.repo), c.visible) << c.repo;
  }
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// A request that is only read: method, target and headers.
class ReadOnlyRequest : public http::HttpRequest {
 public:
  ReadOnlyRequest(std::string target, http::Headers headers) : target_(std::move(target)), headers_(std::move(headers)) {}
  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const http::Headers& headers() const override { return headers_; }
  const std::string& peer_address() const override { return peer_; }
  // Reading the body or answering ends the whole test process, so a context built from this
  // request is known to have used only its method, target, headers and peer address.
  http::BodyReader& body() override { std::abort(); }
  Status<IoError> respond(http::Response) override { std::abort(); }
  Result<http::BodyWriter*, IoError> respond_streaming(std::uint16_t, http::Headers) override { std::abort(); }
  bool answered() const override { return false; }

 private:
  std::string method_ = "GET";
  std::string target_;
  http::Headers headers_;
  std::string peer_ = "127.0.0.1";
};

// The scheme comes from the serving values and the host from the first Host header, whose name is
// matched without regard to case. A first value that is not a plain host gives no base URL even if
// a good one follows, since the result is printed in the clone line.
TEST(BrowseContextTest, BaseUrlOnlyFromAPlainFirstHostAndWhoIsReading) {
  http::testing::TempDir tmp;
  BrowseServing values;
  values.root = tmp.path();
  values.scheme = "https";
  struct Case {
    http::Headers headers;
    std::optional<std::string> base_url;
  };
  const Case cases[] = {
      {{{"Host", "node.example:8417"}}, "https://node.example:8417"},
      {{{"host", "a.example"}, {"Host", "b.example"}}, "https://a.example"},
      {{{"Host", "a.example\"><script>x</script>"}}, std::nullopt},
      {{{"Host", "evil.example/path"}, {"Host", "a.example"}}, std::nullopt},  // the first decides
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The query and fragment are there to be cut off: here must end before the "?", leaving
    // /r/team/tools.
    ReadOnlyRequest request("/r/team/tools?x#y", c.headers);
    BrowseContext ctx = make_browse_context(request, values);
    EXPECT_EQ(ctx.base_url, c.base_url);
    EXPECT_EQ(ctx.here, "/r/team/tools");
  }
  ReadOnlyRequest request("/", {});
  // Both the name anon and an empty name mean that nobody is signed in; the one values object is
  // reused, with only its user changed.
  for (const auto& [user, signed_in] : {std::pair{"anon", false}, std::pair{"", false}, std::pair{"ann", true}}) {
    values.user = user;
    EXPECT_EQ(make_browse_context(request, values).signed_in, signed_in) << user;
  }
}

}  // namespace
}  // namespace orvel
