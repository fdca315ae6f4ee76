// The commits, commit and blob pages over a real repository written by git
// (history_fixture.h): the 100-commit page with and without its note, ids
// that are no commit, the patch of a commit (also one too large to read
// whole), the blob page's size limit, binary test and listings, and the
// validators.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "node/browse/blob_page.h"
#include "node/browse/browse_pages.h"
#include "node/browse/history_fixture.h"
#include "node/http/http_test_support.h"
#include "node/pages/page_shell.h"

namespace orvel {
namespace {

using http::testing::TempDir;
using orvel::testing::count_of;

// The helpers call the render functions directly, without a server, on one repository that the
// cases share and only read. A case that needs another history builds its own repository beside it
// under tmp_.
class CommitAndBlobPages : public ::testing::Test {
 protected:
  // The directory must exist before the repository is written into it. The o/n.git layout mirrors
  // the repository name "o/n" that the helpers pass to the pages.
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    repo_ = new orvel::testing::HistoryRepo(tmp_->path() / "o" / "n.git");
  }
  // Reverse order of creation, so the repository object goes while its directory is still there.
  static void TearDownTestSuite() {
    delete repo_;
    delete tmp_;
  }

  // The body_request keeps its default here, which yields a full page. The case on HEAD and
  // matching tags sets it itself.
  static BrowseContext context(std::string here) {
    BrowseContext ctx;
    ctx.user = "anon";
    ctx.here = std::move(here);
    return ctx;
  }
  static BrowsePage commits(const std::string& rev) {
    return render_commits_page(repo_->dir(), {"o/n", rev}, context("/r/o/n/commits/" + rev));
  }
  static BrowsePage commit(const std::string& oid) {
    return render_commit_page(repo_->dir(), {"o/n", oid}, context("/r/o/n/commit/" + oid));
  }
  static BrowsePage blob(const std::string& rev, const std::string& path) {
    return render_blob_page(repo_->dir(), {"o/n", rev, path}, context("/r/o/n/blob/" + rev + "/" + path));
  }

  // Plain pointers, since the objects are made in SetUpTestSuite and must be gone by the end of
  // the suite, not at static initialization and exit.
  static TempDir* tmp_;
  static orvel::testing::HistoryRepo* repo_;
};
TempDir* CommitAndBlobPages::tmp_ = nullptr;
orvel::testing::HistoryRepo* CommitAndBlobPages::repo_ = nullptr;

// The fixed start of a row, cut off right before the commit id, so counting it counts rows. It
// contains /r/o/n, so cases on other repositories spell out their own.
const std::string kRowOpen = "<tr><td class=\"mono\"><a href=\"/r/o/n/commit/";
const std::string kMoreNote =
    "<p class=\"muted\">\u2026 only the latest 100 commits are shown. Clone /o/n.git for the full history.</p>";

TEST_F(CommitAndBlobPages, CommitsPageShowsAtMostAHundredAndNotesTheRest) {
  // The "hundred" branch is the boundary: it fills the page exactly, so nothing is left out and
  // the note must be absent. "main" also gives 100 rows but has older commits beyond them, so only
  // the note tells the two apart.
  struct Case {
    std::string rev;
    size_t rows;
    bool note;
  } cases[] = {{"hundred", 100, false}, {"main", 100, true}, {"HEAD", 100, true}, {"v1", 1, false}};
  for (const Case& c : cases) {
    const BrowsePage page = commits(c.rev);
    EXPECT_EQ(page.status, 200) << c.rev;
    EXPECT_EQ(count_of(page.html, kRowOpen), c.rows) << c.rev;
    EXPECT_EQ(page.html.find(kMoreNote) != std::string::npos, c.note) << c.rev;
    EXPECT_TRUE(page.etag.has_value()) << c.rev;
  }
  // Newest first; the date column shows the calendar date of a +02:00 date.
  const std::string newest = repo_->commit(101);
  // The link carries the full id while its text is cut to 12 characters. The whole row is matched
  // in one string, which also pins the order of the columns.
  EXPECT_NE(commits("main").html.find(kRowOpen + newest + "\">" + newest.substr(0, 12) +
                                      "</a></td><td>odd name</td><td class=\"muted\">T</td><td class=\"when "
                                      "muted mono\">2024-05-01</td></tr>"),
            std::string::npos);
  EXPECT_NE(commits("hundred").html.find("<td>count &lt;100&gt;</td>"), std::string::npos) << "subjects escaped";
}

TEST_F(CommitAndBlobPages, UnresolvableRevisionsAndNonCommitIdsGetTheRevisionNotice) {
  // Both ids name objects that do exist in the repository, so these cases show that existing is
  // not enough: the id must lead to a commit.
  const std::string tree_id = repo_->object(repo_->commit(1) + "^{tree}");
  const std::string blob_id = repo_->object(repo_->commit(1) + ":empty.txt");
  // Without a full id the cases below would test a misspelled name instead of a real object of the
  // wrong type.
  ASSERT_EQ(tree_id.size(), 40u);
  // The pages are rendered while this array is built, before the loop runs. The last row has both
  // a bad revision and a bad path, and the revision is the one that must be reported.
  struct Case {
    const char* what;
    BrowsePage page;
    std::string named;
  } cases[] = {
      {"commits of an unknown branch", commits("nope"), "nope"},
      {"commit page of a tree id", commit(tree_id), tree_id},
      {"commit page of a blob id", commit(blob_id), blob_id},
      {"commit page of an unknown id", commit(std::string(40, 'e')), std::string(40, 'e')},
      {"blob of an unknown branch", blob("nope", "empty.txt"), "nope"},
      {"blob of an unknown branch at a path no revision holds", blob("nope", "missing.txt"), "nope"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.page.status, 404) << c.what;
    EXPECT_FALSE(c.page.etag.has_value()) << c.what;
    EXPECT_NE(c.page.html.find("no_such_revision"), std::string::npos) << c.what;
    // The notice has to quote the name that was asked for, followed by git's own message, whose
    // wording is left open because it belongs to git.
    EXPECT_NE(c.page.html.find(c.named + " \u2014 git says: "), std::string::npos) << c.what;
  }
}

// A revision that resolves but does not hold the path: the repository's page
// for that path, naming it, never the notice about the revision.
TEST_F(CommitAndBlobPages, APathTheRevisionDoesNotHoldIsNamedOnTheRepositorysPage) {
  const std::string main = repo_->commit(101);
  // Besides plain missing names, the rows cover a path that goes on below a regular file, a name
  // that needs escaping, and a full commit id in place of a branch. In the breadcrumbs the last
  // part is plain text, and the parts before it are links.
  struct Case {
    std::string rev;
    std::string path;
    std::string crumbs;  // the breadcrumbs' end, which walk back up
  } cases[] = {
      {"main", "missing.txt", "root</a> / missing.txt</nav>"},
      {"main", "dir/gone.txt", "<a href=\"/r/o/n/tree/main/dir\">dir</a> / gone.txt</nav>"},
      {"main", "empty.txt/below", "<a href=\"/r/o/n/tree/main/empty.txt\">empty.txt</a> / below</nav>"},
      {"v1", "count.txt/x<y>", "count.txt</a> / x&lt;y&gt;</nav>"},
      {main, "missing.txt", "root</a> / missing.txt</nav>"},
  };
  for (const Case& c : cases) {
    const BrowsePage page = blob(c.rev, c.path);
    const std::string what = c.rev + " " + c.path;
    EXPECT_EQ(page.status, 404) << what;
    EXPECT_FALSE(page.etag.has_value()) << what;
    // Both the error code and its wording in prose are ruled out, since either would blame the
    // revision.
    EXPECT_EQ(page.html.find("no_such_revision"), std::string::npos) << what;
    EXPECT_EQ(page.html.find("no such revision"), std::string::npos) << what;
    // The expected path goes through escape_html, so "count.txt/x<y>" is looked for as
    // "count.txt/x&lt;y&gt;".
    EXPECT_NE(page.html.find("<p class=\"lede\">Nothing at <code>" + escape_html(c.path) + "</code> in this revision."),
              std::string::npos)
        << what << "\n" << page.html;
    EXPECT_NE(page.html.find(c.crumbs), std::string::npos) << what << "\n" << page.html;
    EXPECT_NE(page.html.find("<span class=\"pill\">" + c.rev + "</span>"), std::string::npos) << what;
  }
}

TEST_F(CommitAndBlobPages, CommitPageShowsHeaderAndPatchWithNamesAsThemselves) {
  const std::string id = repo_->commit(101);
  const BrowsePage page = commit(id);
  ASSERT_EQ(page.status, 200) << page.html;
  EXPECT_NE(page.html.find("<title>o/n: " + id.substr(0, 12) + "</title>"), std::string::npos);
  // The header keeps the full time with the commit's own +02:00 offset, whereas the commits page
  // cuts the same date down to the day.
  EXPECT_NE(page.html.find("<section><h2>odd name</h2><p class=\"muted\">T \u00b7 2024-05-01T10:01:41+02:00</p>"),
            std::string::npos);
  EXPECT_NE(page.html.find("1 file changed, <span class=\"plus\">+1</span>"), std::string::npos);
  // The line feed in the name reaches the page as a real line feed, and of its characters only the
  // double quote is turned into an entity.
  EXPECT_NE(page.html.find("<a href=\"#f0\">q&quot;u\nné</a>"), std::string::npos) << "the name as itself";
  EXPECT_NE(page.html.find("<span class=\"add\">+quoted</span>"), std::string::npos);
  EXPECT_EQ(page.html.find("more lines not shown"), std::string::npos);

  // A root commit lists every file it adds.
  const BrowsePage root = commit(repo_->commit(1));
  // A commit without a parent has nothing to be compared with, so its whole tree counts as added.
  // Binary files have no line counts, and one cell spans both number columns instead.
  EXPECT_NE(root.html.find("9 files changed"), std::string::npos);
  EXPECT_NE(root.html.find("<td class=\"num muted\" colspan=\"2\">binary</td>"), std::string::npos);

  // Same page, same validator; another commit, another one.
  EXPECT_EQ(commit(id).etag, page.etag);
  EXPECT_NE(root.etag, page.etag);
  ASSERT_TRUE(page.etag);
  // The validator is a weak one and starts with the full commit id, so two commits cannot share a
  // tag.
  EXPECT_TRUE(page.etag->starts_with("W/\"" + id + "-")) << *page.etag;
}

TEST_F(CommitAndBlobPages, AHugePatchIsReadOnlyUpToTheCapAndSaysSo) {
  const BrowsePage page = commit(repo_->commit(102));
  ASSERT_EQ(page.status, 200);
  // Generated lines are numbered from 0, so the 1,994 that fit are 0 to 1993, and 1994 is the
  // first one that must be missing.
  EXPECT_NE(page.html.find("<span class=\"add\">+generated line 1993 of a vendored file</span>"), std::string::npos);
  EXPECT_EQ(page.html.find("generated line 1994 of"), std::string::npos) << "2,000 patch lines at most: 6 header lines, then 1,994";
  // The number is matched loosely and worded as "at least", because reading stopped before the end
  // of the patch and the true count is not known. Parentheses and dots are escaped to be taken
  // literally.
  const std::regex note("\u2026 at least [0-9]+ more lines not shown \\(the patch is longer than this page reads\\)\\. "
                        "Clone /o/n\\.git and run git show " + repo_->commit(102) + " to read it all\\.");
  EXPECT_TRUE(std::regex_search(page.html, note));
}

TEST_F(CommitAndBlobPages, ACommitOfManyFilesShowsItsTrueTotalsAndSomeDiff) {
  // 100,000 one-line files: their numstat records alone are far longer than
  // the page reads of a patch.
  std::string stream = orvel::testing::HistoryRepo::commit_head(1, "refs/heads/main", "vendor everything");
  // The names spread over 100 directories of 1,000 files each. "data 5" covers "line" and its line
  // feed; the second line feed is the optional separator that fast-import allows after the data.
  for (int i = 0; i < 100000; ++i) {
    const std::string name = "vendor/pkg" + std::to_string(i / 1000) + "/file" + std::to_string(i) + ".txt";
    stream += "M 100644 inline " + name + "\ndata 5\nline\n\n";
  }
  const auto dir = tmp_->path() / "o" / "wide-commit.git";
  // The entry at 1 belongs to the commit numbered 1 in commit_head above, the only one in this
  // stream.
  const std::string id = orvel::testing::HistoryRepo::fast_import(dir, stream).at(1);
  const BrowsePage page = render_commit_page(dir, {"o/wide-commit", id}, context("/r/o/wide-commit/commit/" + id));
  ASSERT_EQ(page.status, 200);
  // The totals cover all the files although the table stops early, so they cannot come from adding
  // up the rows shown. The minus is U+2212, not a hyphen, and is printed even for zero.
  EXPECT_NE(page.html.find("<p class=\"muted\">100000 files changed, <span class=\"plus\">+100000</span> "
                           "<span class=\"minus\">\u2212" "0</span></p>"),
            std::string::npos)
      << page.html.substr(0, 4000);
  // The table lists what half the read allows and says how many more there are.
  const size_t rows = count_of(page.html, "<td class=\"num plus\">+1</td>");
  // Only loose bounds, because the exact number of rows depends on how many bytes the records
  // take. The next check ties the note to the rows really counted: with 5,000 listed it would have
  // to say 95,000 more.
  EXPECT_GT(rows, 1000u);
  EXPECT_LT(rows, 100000u);
  EXPECT_NE(page.html.find("<p class=\"muted\">\u2026 " + std::to_string(100000 - rows) +
                           " more files changed than this table lists. Clone /o/wide-commit.git and run git show " +
                           id + " to read it all.</p>"),
            std::string::npos);
  // And the patch shows its first files.
  EXPECT_NE(page.html.find("<span class=\"file\" id=\"f0\">diff --git a/vendor/pkg0/file0.txt b/vendor/pkg0/file0.txt"),
            std::string::npos);
  // An added line must be visible as well, which shows that the long table did not use up the room
  // meant for the patch.
  EXPECT_NE(page.html.find("<span class=\"add\">+line</span>"), std::string::npos);
}

TEST_F(CommitAndBlobPages, AHeadOrAMatchingTagGetsTheCommitPagesWithoutTheirBodies) {
  const std::string id = repo_->commit(102);  // the 1.6 MB patch
  // The full pages come first, because their tags are the input of the cases and the reference
  // that the later replies are compared with.
  const BrowsePage full_commit = commit(id);
  const BrowsePage full_commits = commits("main");
  ASSERT_TRUE(full_commit.etag && full_commits.etag);
  struct Case {
    const char* name;
    BodyRequest request;
    bool omitted;
  } cases[] = {
      {"a HEAD", BodyRequest{true, std::nullopt}, true},
      {"the commit page's tag", BodyRequest{false, full_commit.etag}, true},
      {"the commits page's tag", BodyRequest{false, full_commits.etag}, true},
      {"another tag", BodyRequest{false, std::string("W/\"x\"")}, false},
  };
  // Each request goes to both pages, so that a tag belonging to one page is also tried on the
  // other.
  for (const Case& c : cases) {
    BrowseContext one_ctx = context("/r/o/n/commit/" + id);
    one_ctx.body_request = c.request;
    BrowseContext list_ctx = context("/r/o/n/commits/main");
    list_ctx.body_request = c.request;
    const BrowsePage one = render_commit_page(repo_->dir(), {"o/n", id}, one_ctx);
    const BrowsePage list = render_commits_page(repo_->dir(), {"o/n", "main"}, list_ctx);
    // A HEAD drops both bodies, but a tag drops only the body of the page it came from. With the
    // commit page's tag, one_omitted is true and list_omitted is false. An unset if_none_match
    // equals neither tag.
    const bool one_omitted = c.omitted && (c.request.head || c.request.if_none_match == full_commit.etag);
    const bool list_omitted = c.omitted && (c.request.head || c.request.if_none_match == full_commits.etag);
    EXPECT_EQ(one.body_omitted, one_omitted) << c.name;
    EXPECT_EQ(one.html.empty(), one_omitted) << c.name;
    // The tag is there with or without a body, so a client that gets no body still learns the
    // current validator.
    EXPECT_EQ(one.etag, full_commit.etag) << c.name;
    EXPECT_EQ(list.body_omitted, list_omitted) << c.name;
    EXPECT_EQ(list.etag, full_commits.etag) << c.name;
  }
}

TEST_F(CommitAndBlobPages, AHistoryTooLargeToReadSaysItStopsEarly) {
  // 101 commits with 100 KB subjects: the log is about 10 MB, past the
  // runner's byte cap, so the page shows what it read and says so.
  std::string stream;
  // The letter changes with n, from 'b' for commit 1 round to 'a' for 26, so neighbouring commits
  // have different subjects.
  for (int n = 1; n <= 101; ++n)
    stream += orvel::testing::HistoryRepo::commit_head(n, "refs/heads/main", std::string(100000, 'a' + n % 26));
  const auto dir = tmp_->path() / "o" / "wide.git";
  orvel::testing::HistoryRepo::fast_import(dir, stream);
  const BrowsePage page = render_commits_page(dir, {"o/wide", "main"}, context("/r/o/wide/commits/main"));
  EXPECT_EQ(page.status, 200);
  const size_t rows = count_of(page.html, "<tr><td class=\"mono\"><a href=\"/r/o/wide/commit/");
  // The cut falls by bytes, not by commits, so the row count is only bounded: something is shown,
  // but fewer than the usual 100. The note also differs from the one for a history of more than
  // 100 commits.
  EXPECT_GT(rows, 0u);
  EXPECT_LT(rows, 100u);
  EXPECT_NE(page.html.find("<p class=\"muted\">\u2026 the list stops early: git printed more than this page reads. "
                           "Clone /o/wide.git for the full history.</p>"),
            std::string::npos);
}

TEST_F(CommitAndBlobPages, BlobPageSizeLimitBinaryTestAndListings) {
  // The pairs sit at the limits. zero7999.bin counts as binary, while zero8000.txt has its zero
  // byte after 8,000 letters, at offset 8000, just beyond the probe, and is listed with that byte
  // in place. In latin1.txt a byte that is not valid UTF-8 becomes U+FFFD. An empty file gives an
  // empty listing, not a notice.
  struct Case {
    const char* path;
    std::string fragment;
  } cases[] = {
      {"exact.txt", "<span class=\"ln\">8192</span>0123456789abcdef"},
      {"over.txt", "<section><p class=\"note\">512.0 KiB \u2014 too large to show. Clone the repository to read it.</p>"},
      {"zero7999.bin", "<section><p class=\"note\">Binary file, 7.8 KiB.</p></section>"},
      {"zero8000.txt", "<span class=\"ln\">1</span>" + std::string(8000, 'a') + std::string(1, '\0') + "\n"},
      {"empty.txt", "<section><pre class=\"code\"></pre></section>"},
      {"latin1.txt", "<span class=\"ln\">1</span>caf\uFFFD\n"},
      {"conflict.txt", "<p class=\"note\">1 unresolved conflict in this file."},
      {"dir/inner.txt", "<span class=\"ln\">1</span>inner\n"},
  };
  for (const Case& c : cases) {
    const BrowsePage page = blob("main", c.path);
    EXPECT_EQ(page.status, 200) << c.path;
    EXPECT_NE(page.html.find(c.fragment), std::string::npos) << c.path;
    EXPECT_NE(page.html.find("<title>o/n: " + std::string(c.path) + "</title>"), std::string::npos) << c.path;
  }
  // Beyond the limit there is only the notice, not a shortened listing.
  EXPECT_EQ(blob("main", "over.txt").html.find("<span class=\"ln\">"), std::string::npos);
}

TEST_F(CommitAndBlobPages, ADirectoryAskedForAsAFileKeepsThePageWithGitsMessage) {
  // Unlike a path that does not exist, which gives 404 without a tag, a directory is really there,
  // so the page keeps status 200 and a validator.
  const BrowsePage page = blob("main", "dir");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.etag.has_value());
  EXPECT_NE(page.html.find("<p class=\"lede\">This revision holds nothing readable at that path. A directory asked "
                           "for as a file lands here.</p><p class=\"note\">git says: "),
            std::string::npos)
      << page.html;
  EXPECT_NE(page.html.find("Use the breadcrumb above to walk to it as a directory"), std::string::npos);
}

TEST_F(CommitAndBlobPages, BlobValidatorFollowsCommitAndPath) {
  const BrowsePage a = blob("main", "empty.txt");
  ASSERT_TRUE(a.etag);
  EXPECT_EQ(blob("main", "empty.txt").etag, a.etag);
  EXPECT_NE(blob("main", "latin1.txt").etag, a.etag);
  // The same path at another commit gets another tag: the tag follows the commit a branch resolves
  // to, so it changes when the branch moves.
  EXPECT_NE(blob("hundred", "empty.txt").etag, a.etag);
  EXPECT_TRUE(a.etag->starts_with("W/\"" + repo_->commit(101) + "-"));
}

TEST(BlobPageHelpers, SizeTextAndBinaryProbe) {
  // Leading space, a plus sign and the trailing line feed are accepted. Other text after the
  // digits, or a number above the 64-bit maximum, gives 0, so a caller cannot tell such a failure
  // from an empty file.
  EXPECT_EQ(parse_git_size(" 524289\n"), 524289u);
  EXPECT_EQ(parse_git_size("+12"), 12u);
  EXPECT_EQ(parse_git_size("12 KiB"), 0u);
  EXPECT_EQ(parse_git_size("99999999999999999999"), 0u);
  // One byte longer than the probe, so that the last index is the first one outside it. The zero
  // byte is put there first, then one place earlier, where it must be seen.
  std::string probe(kBinaryProbeBytes + 1, 'a');
  EXPECT_FALSE(looks_binary(probe));
  probe[kBinaryProbeBytes] = '\0';
  EXPECT_FALSE(looks_binary(probe)) << "bytes past the probe are not looked at";
  probe[kBinaryProbeBytes - 1] = '\0';
  EXPECT_TRUE(looks_binary(probe));
}

}  // namespace
}  // namespace orvel
