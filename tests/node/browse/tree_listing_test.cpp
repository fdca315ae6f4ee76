// The directory listing: ls-tree records to sorted entries, the history scan
// to last commits (recorded output), the same against real git with a
// history older than the scan and names git would read as patterns, and the
// two forms of the table.
#include "node/browse/tree_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/http/http_test_support.h"
#include "node/browse/history_builder.h"

namespace orvel {
namespace {

using namespace std::string_literals;

std::string describe(const std::vector<ListingEntry>& entries) {
  std::string out;
  for (const ListingEntry& e : entries) out += (e.is_tree ? "T " : "F ") + e.path + " [" + e.size_text + "]\n";
  return out;
}

TEST(ParseTreeListing, SortsTreesFirstThenBytesAndKeepsNamesAsTheyAre) {
  const std::string oid(40, 'a');
  const std::string z = "100644 blob " + oid + "      12\tb\0"s +                   //
                        "100644 blob " + oid + "    2048\tC\0"s +                   //
                        "040000 tree " + oid + "       -\ta\0"s +                   //
                        "160000 commit " + oid + "       -\tsub\0"s +               //
                        "100644 blob " + oid + "       1\tq\"uote\nnew line\0"s +   //
                        "100644 blob " + oid + "       3\tcaf\xC3\xA9 a\tb\0"s +    // a tab inside the name
                        "100644 blob " + oid + "\tthree-fields\0"s +                //
                        "no tab at all\0"s;
  EXPECT_EQ(describe(parse_tree_listing(z)),
            "T a []\n"
            "F C [2.0 KiB]\n"
            "F b [12 B]\n"
            "F caf\xC3\xA9 a\tb [3 B]\n"
            "F q\"uote\nnew line [1 B]\n"
            "F sub [-]\n");
}

// One commit of `log --format=%x01%at%x00%s --name-status --no-renames -z` output.
std::string scanned(const std::string& time, const std::string& subject, const std::vector<std::string>& paths) {
  std::string out = "\x01" + time + "\0"s + subject + "\0"s;
  for (size_t i = 0; i < paths.size(); ++i) out += (i == 0 ? "\n" : "") + "M\0"s + paths[i] + "\0"s;
  return out;
}

std::vector<ListingEntry> entries_of(const std::vector<std::pair<std::string, bool>>& paths) {
  std::vector<ListingEntry> out;
  for (const auto& [path, tree] : paths) out.push_back(ListingEntry{path, tree, ""});
  return out;
}

std::string describe(const LastCommitMap& found) {
  std::string out;
  for (const auto& [path, c] : found) out += path + "=" + std::to_string(c.time) + " " + c.subject + "\n";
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
    LastCommitMap found;
    const bool all = match_history_scan(c.log, entries_of(c.listing), found);
    EXPECT_EQ(describe(found), c.expected) << c.name;
    EXPECT_EQ(all, c.all_found) << c.name;
  }
}

TEST(MatchHistoryScan, KeepsCommitsFoundEarlier) {
  LastCommitMap found = {{"x", LastCommit{999, "kept"}}};
  EXPECT_TRUE(match_history_scan(scanned("5", "older", {"x"}), entries_of({{"x", false}}), found));
  EXPECT_EQ(describe(found), "x=999 kept\n");
}

TEST(ParseFollowUp, ReadsTimeAndSubjectOfTheFirstLine) {
  EXPECT_EQ(describe({{"p", *parse_follow_up("1700000000\0fix: a\0b\nrest"s)}}), "p=1700000000 fix: a\0b\n"s);
  EXPECT_FALSE(parse_follow_up("").has_value());
  EXPECT_FALSE(parse_follow_up("1700000000 no nul\n").has_value());
  EXPECT_FALSE(parse_follow_up("soon\0subject\n"s).has_value());
}

// A repository whose history is deeper than the scan: every name the scan
// misses costs a follow-up, and names that git would read as patterns or
// magic (a*b, :x) sit beside the files those patterns would match (ab, x),
// which change in every recent commit.
class LastCommitsAgainstGit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new http::testing::TempDir();
    testing::HistoryBuilder h;
    std::vector<testing::FileChange> first = {{"old/keep.txt", "k"}, {"a*b", "1"}, {":x", "1"}, {"ab", "1"},
                                              {"x", "1"}, {"recent.txt", "0"}};
    for (int i = 1; i <= 9; ++i) first.push_back({"f" + std::to_string(i), "f"});
    h.commit("main", 1000, "ancient", first);
    h.commit("main", 2000, "star change", {{"a*b", "2"}});
    h.commit("main", 3000, "colon change", {{":x", "2"}});
    for (int i = 0; i < kLastCommitScanDepth + 20; ++i) {
      const std::string n = std::to_string(i);
      h.commit("main", 10000 + i, "recent " + n, {{"ab", n}, {"x", n}, {"recent.txt", n}});
    }
    repo_ = new std::filesystem::path(testing::make_history_repo(dir_->path() / "o" / "n.git", h));
    head_ = new std::string(testing::rev_of(*repo_, "main"));
  }
  static void TearDownTestSuite() {
    delete head_;
    delete repo_;
    delete dir_;
  }
  static http::testing::TempDir* dir_;
  static std::filesystem::path* repo_;
  static std::string* head_;
};
http::testing::TempDir* LastCommitsAgainstGit::dir_ = nullptr;
std::filesystem::path* LastCommitsAgainstGit::repo_ = nullptr;
std::string* LastCommitsAgainstGit::head_ = nullptr;

TEST_F(LastCommitsAgainstGit, FollowUpsFindOldEntriesByTheirLiteralNamesUpToTheCap) {
  ASSERT_EQ(kMaxLastCommitFollowUps, 8u) << "the expectations below list which entries the cap reaches";
  auto listing = list_tree_entries(*repo_, *head_, "");
  ASSERT_TRUE(listing) << listing.error();
  // Listing order: old/, then :x, a*b, ab, f1..f9, recent.txt, x. Twelve
  // entries are older than the scan; the first eight of them get a follow-up.
  EXPECT_FALSE(listing->cut);
  const LastCommitMap found = find_last_commits(*repo_, *head_, listing->entries);
  const std::string last = std::to_string(10000 + kLastCommitScanDepth + 19);
  const std::string subject = "recent " + std::to_string(kLastCommitScanDepth + 19);
  EXPECT_EQ(describe(found),
            ":x=3000 colon change\n"
            "a*b=2000 star change\n"
            "ab=" + last + " " + subject + "\n"
            "f1=1000 ancient\nf2=1000 ancient\nf3=1000 ancient\nf4=1000 ancient\nf5=1000 ancient\n"
            "old=1000 ancient\n"
            "recent.txt=" + last + " " + subject + "\n"
            "x=" + last + " " + subject + "\n");
}

TEST_F(LastCommitsAgainstGit, ListsASubdirectoryAndReportsGitErrors) {
  auto sub = list_tree_entries(*repo_, *head_, "old");
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ(describe(sub->entries), "F old/keep.txt [1 B]\n");
  EXPECT_EQ(describe(find_last_commits(*repo_, *head_, sub->entries)), "old/keep.txt=1000 ancient\n");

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
  h.commit("main", 100, "add", {{"q\"uote\nline", "1"}, {"caf\xC3\xA9", "1"}, {"tab\there", "1"}});
  h.commit("main", 200, "quote", {{"q\"uote\nline", "2"}});
  h.commit("main", 300, "caf\xC3\xA9", {{"caf\xC3\xA9", "2"}});
  const auto repo = testing::make_history_repo(dir.path() / "o" / "n.git", h);
  const std::string head = testing::rev_of(repo, "main");
  auto listing = list_tree_entries(repo, head, "");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(describe(listing->entries), "F caf\xC3\xA9 [1 B]\nF q\"uote\nline [1 B]\nF tab\there [1 B]\n");
  EXPECT_EQ(describe(find_last_commits(repo, head, listing->entries)),
            "caf\xC3\xA9=300 caf\xC3\xA9\nq\"uote\nline=200 quote\ntab\there=100 add\n");
}

TEST(LastCommitsOfOddNames, PathsShapedLikeACommitHeaderForgeNoCommit) {
  // Pushed paths that begin with 0x01 read, in a name-only scan, as a commit
  // header dated 2100 whose subject is the next path.
  http::testing::TempDir dir;
  testing::HistoryBuilder h;
  h.commit("main", 100, "older", {{"README", "1"}});
  h.commit("main", 200, "add",
           {{"\x01\x01", "1"}, {"\x01" "4102444800", "1"}, {"\x01" "5Security fix", "1"}, {"README", "2"}});
  const auto repo = testing::make_history_repo(dir.path() / "o" / "n.git", h);
  const std::string head = testing::rev_of(repo, "main");
  auto listing = list_tree_entries(repo, head, "");
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->entries.size(), 4u);
  const LastCommitMap found = find_last_commits(repo, head, listing->entries);
  ASSERT_EQ(found.size(), 4u) << describe(found);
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
  const int64_t now = 1'000'000;
  const LastCommitMap last = {{"docs", {now - 7200, "tidy <docs>"}}, {"caf\xC3\xA9", {now - 86400, "menu"}}};

  std::string front;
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
