// The directory listing: ls-tree records to sorted entries, the history scan
// to last commits (recorded output), the same against real git with a
// history older than the scan and names git would read as patterns, and the
// two forms of the table.
#include "node/browse/tree_listing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "node/http/http_test_support.h"
#include "node/browse/history_builder.h"

namespace orvel {
namespace {

using namespace std::string_literals;

// Prints a listing as one line per entry, in the order given, so an expected string checks the
// sorting as well as the contents. A submodule has is_tree false and prints as F; its "-" size
// tells it apart.
std::string describe(const std::vector<ListingEntry>& entries) {
  std::string out;
  for (const ListingEntry& e : entries) out += (e.is_tree ? "T " : "F ") + e.path + " [" + e.size_text + "]\n";
  return out;
}

TEST(ParseTreeListing, SortsTreesFirstThenBytesAndKeepsNamesAsTheyAre) {
  const std::string oid(40, 'a');
  // The s suffix keeps the NUL that ends each record inside the string; a plain literal would stop
  // there when converted. The last two records are malformed on purpose, one without a size field
  // and one without a tab, and neither may appear in the result.
  const std::string z = "100644 blob " + oid + "      12\tb\0"s +                   //
                        "100644 blob " + oid + "    2048\tC\0"s +                   //
                        "040000 tree " + oid + "       -\ta\0"s +                   //
                        "160000 commit " + oid + "       -\tsub\0"s +               //
                        "100644 blob " + oid + "       1\tq\"uote\nnew line\0"s +   //
                        "100644 blob " + oid + "       3\tcaf\xC3\xA9 a\tb\0"s +    // a tab inside the name
                        "100644 blob " + oid + "\tthree-fields\0"s +                //
                        "no tab at all\0"s;
  // The tree a comes first though its record is third. The rest go by byte value, so C (0x43)
  // precedes b (0x62), and the submodule sorts among the files. The name ends at the NUL and
  // starts after the first tab, so the second tab in the café name stays part of it. 2048 bytes
  // print as 2.0 KiB.
  EXPECT_EQ(describe(parse_tree_listing(z)),
            "T a []\n"
            "F C [2.0 KiB]\n"
            "F b [12 B]\n"
            "F caf\xC3\xA9 a\tb [3 B]\n"
            "F q\"uote\nnew line [1 B]\n"
            "F sub [-]\n");
}

// One commit of the walk's `--format=%x01%H%x00%at%x00%s --name-status -z` output.
std::string scanned(const std::string& time, const std::string& subject, const std::vector<std::string>& paths) {
  // With no paths the commit ends at the NUL after its subject, and the next header's 0x01 follows
  // directly. The 40 c's stand in the id's place and are the same for each commit built here.
  std::string out = "\x01" + std::string(40, 'c') + "\0"s + time + "\0"s + subject + "\0"s;
  // The line feed comes once, before the first status letter only. Each path then takes two
  // NUL-ended fields, the status M and the path itself, which is how a reader can tell a path from
  // a header whatever bytes the path begins with.
  for (size_t i = 0; i < paths.size(); ++i) out += (i == 0 ? "\n" : "") + "M\0"s + paths[i] + "\0"s;
  return out;
}

// Matching needs the path and whether it is a directory, so the size text stays empty.
std::vector<ListingEntry> entries_of(const std::vector<std::pair<std::string, bool>>& paths) {
  std::vector<ListingEntry> out;
  for (const auto& [path, tree] : paths) out.push_back(ListingEntry{path, tree, ""});
  return out;
}

// The lines come out in the map's iteration order, which the expected strings below rely on.
std::string describe(const LastCommitMap& found) {
  std::string out;
  for (const auto& [path, c] : found) out += path + "=" + std::to_string(c.time) + " " + c.subject + "\n";
  return out;
}

// A cell may exist and hold no commit. It prints as "none", so that it differs from a path that
// has no cell yet, which prints nothing.
std::string describe(const LastCommitCells& cells) {
  std::string out;
  for (const auto& [path, c] : cells) {
    out += path + "=" + (c ? std::to_string(c->time) + " " + c->subject : std::string("none")) + "\n";
  }
  return out;
}

TEST(MatchHistoryScan, GivesEachEntryTheNewestCommitThatTouchedIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> listing;
    std::string log;
    const char* expected;
    bool all_found;
  };
  // Logs run from newest to oldest, and the first commit to touch an entry settles it. In the
  // first case a.txt is settled at 300, so its change at 200 is ignored; b is settled at 200; the
  // directory a waits for a/deep/x at 100, because a.txt does not lie below a/. In the last case
  // the bytes after the header are neither a line feed nor 0x01, so the later commit that changes
  // x is not used.
  const Case cases[] = {
      {"the newest commit wins; a directory counts changes below it, not a sibling named like it",
       {{"a", true}, {"a.txt", false}, {"b", false}},
       scanned("300", "third", {"a.txt"}) + scanned("200", "second", {"b", "a.txt"}) +
           scanned("100", "first", {"a/deep/x", "b"}),
       "a=100 first\na.txt=300 third\nb=200 second\n", true},
      {"a header whose time is no number makes its paths count for nothing",
       {{"x", false}, {"y", false}},
       scanned("12ab", "broken", {"x", "y"}) + scanned("50", "good", {"y"}),
       "y=50 good\n", false},
      {"a commit that changed nothing is followed directly by the next header",
       {{"x", false}}, scanned("90", "empty", {}) + scanned("80", "real", {"x"}), "x=80 real\n", true},
      {"signed times and a plus sign parse",
       {{"x", false}, {"y", false}}, scanned("+70", "plus", {"x"}) + scanned("-5", "before the epoch", {"y"}),
       "x=70 plus\ny=-5 before the epoch\n", true},
      {"below the root only paths inside the listed directory count",
       {{"docs/a", true}, {"docs/b.md", false}},
       scanned("40", "elsewhere", {"other/docs/a/x", "docs/b.md.orig"}) + scanned("30", "inside", {"docs/a/x/y"}),
       "docs/a=30 inside\n", false},
      {"a first path that itself begins with a line feed keeps it",
       {{"\nodd", false}}, scanned("10", "odd", {"\nodd"}), "\nodd=10 odd\n", true},
      {"a path that begins with 0x01 is a path, never the next commit's header",
       {{"\x01" "4102444800", false}, {"README", false}},
       scanned("10", "real", {"\x01" "4102444800", "\x01" "5FORGED"}) + scanned("5", "older", {"README"}),
       "\x01" "4102444800=10 real\nREADME=5 older\n", true},
      {"output of another shape ends the reading",
       {{"x", false}}, scanned("10", "real", {}) + "x\0"s + scanned("5", "later", {"x"}), "", false},
  };
  for (const Case& c : cases) {
    LastCommitCells found;
    // The result is true only when each listed entry got a commit. The broken-time case returns
    // false because x was named only under the header whose time is "12ab".
    const bool all = match_history_scan(c.log, entries_of(c.listing), found);
    EXPECT_EQ(describe(found_last_commits(found)), c.expected) << c.name;
    EXPECT_EQ(all, c.all_found) << c.name;
    // Fed in pieces of every size, the output gives the same cells.
    for (size_t step : {1, 2, 3, 7, 64}) {
      // Each piece size starts with its own empty cells and a new reader, since a reader carries
      // unfinished input from one feed to the next. A size of 1 splits each header field and path
      // across calls.
      LastCommitCells pieces;
      HistoryWalkReader reader(entries_of(c.listing), pieces);
      bool go_on = true;
      // A false result from feed means that the reader wants no more input, so the loop must stop
      // there. substr shortens the last piece when the log's length is no multiple of step.
      for (size_t at = 0; at < c.log.size() && go_on; at += step) go_on = reader.feed(c.log.substr(at, step));
      // finish tells the reader that the output has ended, so it is called only if feed did not
      // stop the reading first.
      if (go_on) reader.finish();
      EXPECT_EQ(describe(pieces), describe(found)) << c.name << ", pieces of " << step;
    }
  }
}

// The cell for x is filled before the scan starts. The log's commit at time 5 must not replace the
// one at 999, and the scan still returns true because nothing was open.
TEST(MatchHistoryScan, KeepsCommitsFoundEarlier) {
  LastCommitCells found = {{"x", LastCommit{999, "kept"}}};
  EXPECT_TRUE(match_history_scan(scanned("5", "older", {"x"}), entries_of({{"x", false}}), found));
  EXPECT_EQ(describe(found), "x=999 kept\n");
}

TEST(HistoryWalkReader, TakesTheOpenEntriesFromAKeptCommitAndStopsThere) {
  const std::string kept_id(40, 'k');
  // b has a cell without a commit. That is an answer too: it must be copied as it is and must not
  // leave b open.
  const LastCommitCells kept = {{"a", LastCommit{10, "old a"}}, {"b", std::nullopt}};
  LastCommitCells cells;
  // The third argument is asked for the cells kept under a commit's id. A null answer means that
  // none are kept and the walk reads that commit as usual, which is how c gets its commit here.
  HistoryWalkReader reader(entries_of({{"a", false}, {"b", false}, {"c", false}}), cells,
                           [&](std::string_view id) -> std::shared_ptr<const LastCommitCells> {
                             if (id != kept_id) return nullptr;
                             return std::make_shared<const LastCommitCells>(kept);
                           });
  // c is changed by the newest commit; the next commit's cells are kept and
  // give a and b theirs, whatever that commit itself changed.
  std::string log = scanned("30", "newest", {"c"});
  // This commit also changes a at time 20, yet the expected cell is the kept "10 old a". The kept
  // cells therefore win over the commit's own list of paths.
  log += "\x01" + kept_id + "\0"s + "20\0kept\0\nM\0a\0"s;
  EXPECT_FALSE(reader.feed(log)) << "nothing is open once the kept commit is reached";
  EXPECT_EQ(describe(cells), "a=10 old a\nb=none\nc=30 newest\n");
}

TEST(HistoryWalkReader, HandsFewOpenEntriesToFollowUpsAfterEnoughCommits) {
  LastCommitCells cells;
  // The null lookup means no kept cells, and the 2 is the number of commits read before open
  // entries are handed over. The first commit settles a, the second changes nothing, and b is
  // still open when the third begins. That commit does change b, but the cells must not show it.
  HistoryWalkReader reader(entries_of({{"a", false}, {"b", false}}), cells, nullptr, 2);
  std::string log = scanned("30", "one", {"a"}) + scanned("20", "two", {}) + scanned("10", "three", {"b"});
  EXPECT_FALSE(reader.feed(log));
  EXPECT_EQ(describe(cells), "a=30 one\n");
  EXPECT_EQ(reader.stopped_at(), std::string(40, 'c')) << "the third commit is not read: its follow-up reads it";
  // The one entry still open is b.
  EXPECT_EQ(reader.open().size(), 1u);
}

TEST(ParseFollowUp, ReadsTimeAndSubjectOfTheFirstLine) {
  // The time ends at the first NUL and the subject at the line feed, so a second NUL stays in the
  // subject and "rest" is dropped. The expected string needs the s suffix for that inner NUL.
  EXPECT_EQ(describe(LastCommitMap{{"p", *parse_follow_up("1700000000\0fix: a\0b\nrest"s)}}), "p=1700000000 fix: a\0b\n"s);
  // Nothing is returned for empty output, for a line without a NUL, or for a time that is not a
  // number.
  EXPECT_FALSE(parse_follow_up("").has_value());
  EXPECT_FALSE(parse_follow_up("1700000000 no nul\n").has_value());
  EXPECT_FALSE(parse_follow_up("soon\0subject\n"s).has_value());
}

// A repository whose history is longer than the walk reads before it hands
// what is open to follow-ups: names that git would read as patterns or magic
// (a*b, :x) sit beside the files those patterns would match (ab, x), which
// change in every recent commit.
class LastCommitsAgainstGit : public ::testing::Test {
 protected:
  // The repository is built once for the suite because it holds kWalkBeforeFollowUps + 23 commits.
  // The tests share it and must only read it.
  static void SetUpTestSuite() {
    dir_ = new http::testing::TempDir();
    testing::HistoryBuilder h;
    std::vector<testing::FileChange> first = {{"old/keep.txt", "k"}, {"a*b", "1"}, {":x", "1"}, {"ab", "1"},
                                              {"x", "1"}, {"recent.txt", "0"}};
    // With these nine files, twelve root entries are left untouched by the recent commits: old,
    // a*b, :x and f1 to f9.
    for (int i = 1; i <= 9; ++i) first.push_back({"f" + std::to_string(i), "f"});
    h.commit("main", 1000, "ancient", first);
    h.commit("main", 2000, "star change", {{"a*b", "2"}});
    h.commit("main", 3000, "colon change", {{":x", "2"}});
    // The 20 extra commits put the three old ones beyond the part that the walk reads. Times start
    // at 10000, so a recent commit cannot be mistaken for one dated 1000 to 3000.
    for (size_t i = 0; i < kWalkBeforeFollowUps + 20; ++i) {
      const std::string n = std::to_string(i);
      h.commit("main", 10000 + static_cast<int64_t>(i), "recent " + n, {{"ab", n}, {"x", n}, {"recent.txt", n}});
    }
    repo_ = new std::filesystem::path(testing::make_history_repo(dir_->path() / "o" / "n.git", h));
    head_ = new std::string(testing::rev_of(*repo_, "main"));
  }
  // The repository lies inside dir_, so dir_ is deleted last.
  static void TearDownTestSuite() {
    delete head_;
    delete repo_;
    delete dir_;
  }
  static LastCommitMap last_commits(std::string_view dir_path, const std::vector<ListingEntry>& entries) {
    // A new cache for each call makes the answer come from git and not from an earlier test. The
    // weigher counts each value as 1, far below the budget of 1 << 20.
    LastCommitCache cache(size_t{1} << 20, [](const LastCommitCells&) { return size_t{1}; });
    return found_last_commits(*find_last_commits(*repo_, *head_, dir_path, entries, cache));
  }
  static http::testing::TempDir* dir_;
  static std::filesystem::path* repo_;
  static std::string* head_;
};
http::testing::TempDir* LastCommitsAgainstGit::dir_ = nullptr;
std::filesystem::path* LastCommitsAgainstGit::repo_ = nullptr;
std::string* LastCommitsAgainstGit::head_ = nullptr;

TEST_F(LastCommitsAgainstGit, FollowUpsFindOldEntriesByTheirLiteralNames) {
  auto listing = list_tree_entries(*repo_, *head_, "");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_FALSE(listing->cut);
  // The loop in SetUpTestSuite ends at i = kWalkBeforeFollowUps + 19, and both the time and the
  // subject of the newest commit follow from that i.
  const std::string last = std::to_string(10000 + kWalkBeforeFollowUps + 19);
  const std::string subject = "recent " + std::to_string(kWalkBeforeFollowUps + 19);
  // ab, x and recent.txt are settled by the walk, the others by follow-ups. If a*b were taken as a
  // pattern it would also match ab and show a recent commit in place of "star change". The
  // directory old takes its commit from old/keep.txt.
  EXPECT_EQ(describe(last_commits("", listing->entries)),
            ":x=3000 colon change\n"
            "a*b=2000 star change\n"
            "ab=" + last + " " + subject + "\n"
            "f1=1000 ancient\nf2=1000 ancient\nf3=1000 ancient\nf4=1000 ancient\nf5=1000 ancient\n"
            "f6=1000 ancient\nf7=1000 ancient\nf8=1000 ancient\nf9=1000 ancient\n"
            "old=1000 ancient\n"
            "recent.txt=" + last + " " + subject + "\n"
            "x=" + last + " " + subject + "\n");
}

TEST_F(LastCommitsAgainstGit, ListsASubdirectoryAndReportsGitErrors) {
  auto sub = list_tree_entries(*repo_, *head_, "old");
  ASSERT_TRUE(sub) << sub.error();
  // Entry paths are given from the repository's root and not from the listed directory. The last
  // commits are keyed by the same full paths, so the two can be joined.
  EXPECT_EQ(describe(sub->entries), "F old/keep.txt [1 B]\n");
  EXPECT_EQ(describe(last_commits("old", sub->entries)), "old/keep.txt=1000 ancient\n");

  // An id that names no tree must give an error with git's own message, not an empty listing.
  auto missing = list_tree_entries(*repo_, std::string(40, '0'), "");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("not a tree object"), std::string::npos) << missing.error();
}

TEST_F(LastCommitsAgainstGit, ACutListingKeepsOnlyWholeRecordsAndSaysSo) {
  // The first record is about 64 bytes; the cap falls inside the second.
  auto cut = list_tree_entries(*repo_, *head_, "", GitLimits{kGitRunTimeLimit, 100});
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->cut);
  EXPECT_EQ(describe(cut->entries), "F :x [1 B]\n");
}

TEST(LastCommitsOfOddNames, NamesGitWouldQuoteAreListedAndMatchedAsThemselves) {
  http::testing::TempDir dir;
  testing::HistoryBuilder h;
  // Without -z, git prints names like these quoted and escaped, and a quoted name would match no
  // entry. The next two commits change one file each, so a mismatch would show up as the wrong
  // time; the tab name keeps 100.
  h.commit("main", 100, "add", {{"q\"uote\nline", "1"}, {"caf\xC3\xA9", "1"}, {"tab\there", "1"}});
  h.commit("main", 200, "quote", {{"q\"uote\nline", "2"}});
  h.commit("main", 300, "caf\xC3\xA9", {{"caf\xC3\xA9", "2"}});
  const auto repo = testing::make_history_repo(dir.path() / "o" / "n.git", h);
  const std::string head = testing::rev_of(repo, "main");
  auto listing = list_tree_entries(repo, head, "");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(describe(listing->entries), "F caf\xC3\xA9 [1 B]\nF q\"uote\nline [1 B]\nF tab\there [1 B]\n");
  LastCommitCache cache(size_t{1} << 20, [](const LastCommitCells&) { return size_t{1}; });
  EXPECT_EQ(describe(found_last_commits(*find_last_commits(repo, head, "", listing->entries, cache))),
            "caf\xC3\xA9=300 caf\xC3\xA9\nq\"uote\nline=200 quote\ntab\there=100 add\n");
}

TEST(LastCommitsOfOddNames, PathsShapedLikeACommitHeaderForgeNoCommit) {
  // Pushed paths that begin with 0x01 would read, in a name-only walk, as a
  // commit header dated 2100 whose subject is the next path.
  http::testing::TempDir dir;
  testing::HistoryBuilder h;
  h.commit("main", 100, "older", {{"README", "1"}});
  // The literals are split after \x01 because a hex escape takes in all the hex digits that follow
  // it; unsplit, the digits of the name would become part of the escape.
  h.commit("main", 200, "add",
           {{"\x01\x01", "1"}, {"\x01" "4102444800", "1"}, {"\x01" "5Security fix", "1"}, {"README", "2"}});
  const auto repo = testing::make_history_repo(dir.path() / "o" / "n.git", h);
  const std::string head = testing::rev_of(repo, "main");
  auto listing = list_tree_entries(repo, head, "");
  ASSERT_TRUE(listing) << listing.error();
  // All four names must be listed first, or the later check on the last commits would cover fewer
  // paths.
  ASSERT_EQ(listing->entries.size(), 4u);
  LastCommitCache cache(size_t{1} << 20, [](const LastCommitCells&) { return size_t{1}; });
  const LastCommitMap found = found_last_commits(*find_last_commits(repo, head, "", listing->entries, cache));
  ASSERT_EQ(found.size(), 4u) << describe(found);
  // One commit wrote all four paths, so each must show time 200 and "add". A path read as a header
  // would bring in another time or subject, or leave an entry without a commit.
  for (const auto& [path, commit] : found) {
    EXPECT_EQ(commit.time, 200) << path;
    EXPECT_EQ(commit.subject, "add") << path;
  }
}

TEST(WriteListingTable, WritesTheFrontPageAndDirectoryForms) {
  const std::vector<ListingEntry> listing = {
      {"docs", true, ""},
      {"a b<c>.md", false, "1.5 KiB"},
      {"caf\xC3\xA9", false, "3 B"},
      {"sub", false, "-"},
  };
  // Passing the time in keeps the ages fixed: 7200 seconds back gives "2 hours ago" and 86400
  // gives "yesterday". The two entries missing from last get empty cells.
  const int64_t now = 1'000'000;
  const LastCommitMap last = {{"docs", {now - 7200, "tidy <docs>"}}, {"caf\xC3\xA9", {now - 86400, "menu"}}};

  std::string front;
  // The front page form puts the subject in the name's cell, leaves the element out when there is
  // no commit, and shows no sizes. A name is percent-encoded in the link but HTML-escaped in the
  // text, so a b<c>.md takes two different forms in one row.
  write_listing_table(front, "o/n", "main", listing, last, ListingForm::FrontPage, now);
  EXPECT_EQ(front,
            "<table class=\"listing\"><tbody>"
            "<tr><td><a href=\"/r/o/n/tree/main/docs\"><span class=\"muted\">/</span>docs</a>"
            " <span class=\"why muted\">tidy &lt;docs&gt;</span></td><td class=\"when muted\">2 hours ago</td></tr>"
            "<tr><td><a href=\"/r/o/n/blob/main/a%20b%3Cc%3E.md\">a b&lt;c&gt;.md</a></td>"
            "<td class=\"when muted\"></td></tr>"
            "<tr><td><a href=\"/r/o/n/blob/main/caf%C3%A9\">caf\xC3\xA9</a> <span class=\"why muted\">menu</span></td>"
            "<td class=\"when muted\">yesterday</td></tr>"
            "<tr><td><a href=\"/r/o/n/blob/main/sub\">sub</a></td><td class=\"when muted\"></td></tr>"
            "</tbody></table>");

  std::string dir;
  // The directory form has four cells in each row, empty ones included, so the columns stay
  // aligned. last still holds the café entry, which is not in this listing and must add no row.
  write_listing_table(dir, "o/n", "main", {listing[0], listing[3]}, last, ListingForm::Directory, now);
  EXPECT_EQ(dir,
            "<table class=\"listing\"><tbody>"
            "<tr><td><a href=\"/r/o/n/tree/main/docs\"><span class=\"muted\">/</span>docs</a></td>"
            "<td class=\"subject muted\">tidy &lt;docs&gt;</td><td class=\"when muted\">2 hours ago</td>"
            "<td class=\"num muted\"></td></tr>"
            "<tr><td><a href=\"/r/o/n/blob/main/sub\">sub</a></td><td class=\"subject muted\"></td>"
            "<td class=\"when muted\"></td><td class=\"num muted\">-</td></tr>"
            "</tbody></table>");
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

TEST(ListTreeEntriesThroughTheSession, GivesWhatLsTreeGives) {
  http::testing::TempDir dir;
  testing::HistoryBuilder h;
  // The modes cover the special kinds: 120000 is a symbolic link whose content is its target, and
  // 160000 is a submodule whose content is a commit id, so it has no blob to size.
  h.commit("main", 100, "add",
           {{"q\"uote\nline", "1"}, {"caf\xC3\xA9", "12345"}, {"tab\there", "1"}, {"docs/a.md", "a"},
            {"docs/deep/b", "bb"}, {"link", "docs/a.md", "120000"},
            {"sub", "0123456789012345678901234567890123456789", "160000"}, {"big", std::string(3000, 'x')}});
  const auto repo = testing::make_history_repo(dir.path() / "o" / "n.git", h);
  const std::string head = testing::rev_of(repo, "main");
  // The last two paths name nothing and a plain file. Neither is an error to either reader, and
  // both must give the same listing for them.
  for (const std::string path : {"", "docs", "docs/deep", "no such dir", "big"}) {
    auto by_ls_tree = list_tree_entries(repo, head, path);
    ASSERT_TRUE(by_ls_tree) << by_ls_tree.error();
    GitBatchReader batch(repo);
    // SIZE_MAX asks for the size of each entry, as the ls-tree form gives it; the same argument is
    // 0 below to ask for none.
    std::optional<TreeListing> by_session = list_tree_entries(batch, head, path, SIZE_MAX);
    ASSERT_TRUE(by_session.has_value()) << path;
    EXPECT_EQ(describe(by_session->entries), describe(by_ls_tree->entries)) << path;
  }
  // Unsized entries keep an empty size; a submodule shows "-" regardless.
  GitBatchReader batch(repo);
  std::optional<TreeListing> unsized = list_tree_entries(batch, head, "", 0);
  ASSERT_TRUE(unsized.has_value());
  EXPECT_EQ(describe(unsized->entries),
            "T docs []\nF big []\nF caf\xC3\xA9 []\nF link []\nF q\"uote\nline []\nF sub [-]\nF tab\there []\n");
}

// A listing asked for its first entries: both readers keep the same ones,
// count them all and find the README wherever it sorts.
TEST(ListTreeEntriesThroughTheSession, KeepsTheFirstEntriesCountsAllAndFindsTheReadmeBeyondThem) {
  http::testing::TempDir dir;
  testing::HistoryBuilder h;
  std::vector<testing::FileChange> files = {{"sub/x", "1"}, {"readme.md", "# hi\n"}};
  // Starting at 100 keeps the numbers at three digits, f100 to f129, so byte order is also number
  // order and the first two entries are certain.
  for (int i = 0; i < 30; ++i) files.push_back({"docs/f" + std::to_string(100 + i), std::to_string(i)});
  h.commit("main", 100, "add", files);
  const auto repo = testing::make_history_repo(dir.path() / "o" / "n.git", h);
  const std::string head = testing::rev_of(repo, "main");
  struct Case {
    std::string path;
    size_t keep;
    std::string entries;
    size_t total;
    std::string readme;
  };
  // At the root the trees docs and sub sort before readme.md, so keeping 1 or 2 entries cuts the
  // README from the list, yet it must still be found. The total counts the entries before the cut,
  // even when none are kept. docs holds no README, which is written here as an empty path.
  const std::vector<Case> cases = {
      {"", 1, "T docs []\n", 3, "readme.md"},
      {"", 2, "T docs []\nT sub []\n", 3, "readme.md"},
      {"", SIZE_MAX, "T docs []\nT sub []\nF readme.md [5 B]\n", 3, "readme.md"},
      {"docs", 2, "F docs/f100 [1 B]\nF docs/f101 [1 B]\n", 30, ""},
      {"docs", 0, "", 30, ""},
  };
  for (const Case& c : cases) {
    auto by_ls_tree = list_tree_entries(repo, head, c.path, GitLimits{}, c.keep);
    ASSERT_TRUE(by_ls_tree) << by_ls_tree.error();
    GitBatchReader batch(repo);
    std::optional<TreeListing> by_session = list_tree_entries(batch, head, c.path, SIZE_MAX, c.keep);
    ASSERT_TRUE(by_session.has_value()) << c.path;
    // Both readers are held to the written expectation and not just to each other, so a mistake
    // they share would still fail.
    for (const TreeListing* listing : {&*by_ls_tree, &*by_session}) {
      EXPECT_EQ(describe(listing->entries), c.entries) << c.path << " keep " << c.keep;
      EXPECT_EQ(listing->total, c.total) << c.path << " keep " << c.keep;
      EXPECT_EQ(listing->readme ? listing->readme->path : "", c.readme) << c.path << " keep " << c.keep;
    }
  }
}

// The listing of a large tree is read once: a second view of it (another
// session, another commit with the same tree) is answered from the cache.
TEST(ListTreeEntriesThroughTheSession, ALargeTreeIsListedOnceByItsId) {
  http::testing::TempDir dir;
  testing::HistoryBuilder h;
  std::vector<testing::FileChange> files;
  char name[48];
  for (int i = 0; i < 8000; ++i) {
    // A path takes 35 characters and a NUL, which fits in the 48 bytes. In the tree object an
    // entry takes 58 bytes (mode and space 7, name 30, NUL 1, id 20), so 8000 of them make about
    // 464,000 bytes.
    std::snprintf(name, sizeof name, "wide/entry-with-a-longer-name-%05d", i);
    files.push_back({name, "x"});
  }
  h.commit("main", 100, "add", files);
  // This commit changes nothing below wide, so wide has the same tree id in head and in its
  // parent.
  h.commit("main", 200, "outside", {{"other", "1"}});
  const auto repo = testing::make_history_repo(dir.path() / "o" / "n.git", h);
  const std::string head = testing::rev_of(repo, "main");
  const std::string parent = testing::rev_of(repo, "main~1");
  TreeListingCache cache(kTreeListingCacheBytes, tree_listing_bytes);
  auto list = [&](const std::string& commit, size_t keep) {
    // Each call opens its own session, so only the cache can carry a listing from one call to the
    // next.
    GitBatchReader batch(repo);
    // The 3 limits how many entries get a size and keep limits how many are returned. With keep at
    // 4 the fourth entry therefore prints with empty brackets.
    std::optional<TreeListing> listing = list_tree_entries(batch, commit, "wide", 3, keep, &cache);
    EXPECT_TRUE(listing.has_value());
    return listing ? describe(listing->entries) + std::to_string(listing->total) : "";
  };
  const std::string expected =
      "F wide/entry-with-a-longer-name-00000 [1 B]\nF wide/entry-with-a-longer-name-00001 [1 B]\n"
      "F wide/entry-with-a-longer-name-00002 [1 B]\nF wide/entry-with-a-longer-name-00003 []\n8000";
  EXPECT_EQ(list(head, 4), expected);
  EXPECT_EQ(list(parent, 4), expected);
  // Two calls with different commits cost one computation and one hit, so the listing is found by
  // the tree's id and not by the commit's.
  EXPECT_EQ(cache.stats().computations, 1u);
  EXPECT_EQ(cache.stats().hits, 1u);
  // Another cut is another listing.
  EXPECT_EQ(list(head, 1), "F wide/entry-with-a-longer-name-00000 [1 B]\n8000");
  // Keeping 1 entry could not reuse the listing cut at 4: how many are kept is part of what
  // identifies a cached listing.
  EXPECT_EQ(cache.stats().computations, 2u);
}

TEST(DecodeTreeObject, RefusesBytesOfAnotherShape) {
  const std::string id(20, '\x01');
  // In a tree object the id is 20 raw bytes, not hex, and a directory's mode is written 40000
  // without the leading zero that ls-tree prints. The string needs a name of its own because the
  // decoded entries point into it until the last check.
  const std::string bytes = "100644 a\0"s + id + "40000 d\0"s + id + "160000 s\0"s + id;
  auto ok = decode_tree_object(bytes, 20);  // views of `bytes`
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].name, "a");
  EXPECT_FALSE((*ok)[0].is_tree);
  EXPECT_TRUE((*ok)[1].is_tree);
  EXPECT_EQ((*ok)[1].id, id);
  EXPECT_TRUE((*ok)[2].is_submodule);
  // The refused shapes are an id cut to 5 of its 20 bytes, a mode with no space after it, and an
  // empty name. Each one fails the whole decoding, so no partial list comes back.
  EXPECT_FALSE(decode_tree_object("100644 a\0"s + id.substr(0, 5), 20).has_value());
  EXPECT_FALSE(decode_tree_object("100644a\0"s + id, 20).has_value());
  EXPECT_FALSE(decode_tree_object("100644 \0"s + id, 20).has_value());
}

}  // namespace
}  // namespace orvel
