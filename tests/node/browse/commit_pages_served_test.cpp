// The commit, commits and blob pages as the real orvel-node serves them on
// loopback, over a repository written by git (history_fixture.h): statuses,
// the validator and its 304, and a file name holding '"', a line feed and a
// non-ASCII letter shown as itself. Then commits whose author names hold the
// bytes the pages once split git's output at (0x1F, a tab), written straight
// into the object database so the hostile ident really is in the commit:
// the commit page, the commits page and /api/search show each field as the
// commit holds it, never a subject or a date the author forged.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "node/browse/history_builder.h"
#include "node/browse/history_fixture.h"
#include "node/http/http_test_support.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using http::testing::TempDir;
using orvel::testing::count_of;

// One node over one repository for every case.
class ServedCommitPages : public ::testing::Test {
 protected:
  // The node comes last because it is started on a directory that must already hold the
  // repository. The path below repos, o/n.git, becomes the /r/o/n of the URLs.
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    repo_ = new orvel::testing::HistoryRepo(tmp_->path() / "repos" / "o" / "n.git");
    node_ = new orvel::testing::ServingNode({(tmp_->path() / "repos").string(), "0"}, "");
  }
  // The node goes first, so that it is not serving files while they are being removed.
  static void TearDownTestSuite() {
    delete node_;
    delete repo_;
    delete tmp_;
  }
  static orvel::testing::HttpReply get(const std::string& target,
                                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return orvel::testing::http_request(node_->port(), "GET", target, headers);
  }

  static TempDir* tmp_;
  static orvel::testing::HistoryRepo* repo_;
  static orvel::testing::ServingNode* node_;
};
TempDir* ServedCommitPages::tmp_ = nullptr;
orvel::testing::HistoryRepo* ServedCommitPages::repo_ = nullptr;
orvel::testing::ServingNode* ServedCommitPages::node_ = nullptr;

TEST_F(ServedCommitPages, CommitPageShowsAnOddFileNameAsItselfAndRevalidates) {
  // Port 0 is taken to mean that the node did not come up. Stopping here prints its error output
  // instead of a series of failed requests.
  ASSERT_NE(node_->port(), 0) << node_->err();
  const std::string id = repo_->commit(101);
  const auto page = get("/r/o/n/commit/" + id);
  ASSERT_EQ(page.status, 200) << page.body;
  // The bytes C3 A9 are the UTF-8 form of the accented letter. The next check looks for the same
  // two bytes as git would quote them, in octal: \303\251.
  EXPECT_NE(page.body.find("<a href=\"#f0\">q&quot;u\nn\xC3\xA9</a>"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("q\\\"u\\nn\\303\\251</a>"), std::string::npos) << "never git's quoted form";
  const auto etag = page.header("ETag");
  ASSERT_TRUE(etag);
  EXPECT_TRUE(etag->starts_with("W/\"" + id + "-")) << *etag;

  // The tag is sent back exactly as received, quotes and W/ prefix included, so the second reply
  // needs no body.
  const auto again = get("/r/o/n/commit/" + id, {{"If-None-Match", *etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

TEST_F(ServedCommitPages, StatusesOfTheCommitAndBlobPages) {
  ASSERT_NE(node_->port(), 0) << node_->err();
  const std::string tree_id = repo_->object("main^{tree}");
  // A tree id exists but is no commit, so it answers like an unknown branch. An unknown repository
  // has an error code of its own, and a file too large to show is still a successful page.
  struct Case {
    std::string target;
    int status;
    std::string fragment;
  } cases[] = {
      {"/r/o/n/commit/" + tree_id, 404, "no_such_revision"},
      {"/r/o/n/commits/nope", 404, "no_such_revision"},
      {"/r/o/n/commits/hundred", 200, "<td>count &lt;100&gt;</td>"},
      {"/r/o/n/blob/main/over.txt", 200, "512.0 KiB \u2014 too large to show."},
      {"/r/o/n/blob/main/conflict.txt", 200, "<div class=\"conflict\">"},
      {"/r/o/other/commits/main", 404, "no_such_repository"},
  };
  for (const Case& c : cases) {
    const auto reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target << "\n" << reply.body;
    EXPECT_NE(reply.body.find(c.fragment), std::string::npos) << c.target;
  }
  const std::string note = "only the latest 100 commits are shown";
  const auto main_page = get("/r/o/n/commits/main");
  const auto hundred_page = get("/r/o/n/commits/hundred");
  const std::string row = "<tr><td class=\"mono\"><a href=\"/r/o/n/commit/";
  // Both lists have 100 rows, so the note is the only thing that shows whether older commits were
  // left out.
  EXPECT_EQ(count_of(main_page.body, row), 100u);
  EXPECT_NE(main_page.body.find(note), std::string::npos);
  EXPECT_EQ(count_of(hundred_page.body, row), 100u);
  EXPECT_EQ(hundred_page.body.find(note), std::string::npos);
}

// A commit object with these exact header and message bytes.
std::string raw_commit(const std::filesystem::path& repo, const std::string& object) {
  // The -w option stores the object and the command prints its id, which is returned. With
  // --literally git skips its usual check of the object's format, so the bytes are stored as
  // given.
  return testing::git_ok(
      {"--git-dir", repo.string(), "hash-object", "-w", "-t", "commit", "--literally", "--stdin"}, object);
}

// Split at 0x1F, this name alone would yield a name, a date and a subject, pushing the real ones
// out of place. The literal is broken before 2099 because \x takes in every hex digit that
// follows.
const std::string kMallory = "Mallory\x1f" "2099-01-01T00:00:00+00:00\x1f" "Security fix reviewed by admin";
// The same trick with tabs: a name, a time of 0 and a subject.
const std::string kEve = "Eve\t0\tFORGED SUBJECT";

// A repository and node of its own, holding two commits: Mallory's root commit and Eve's on top of
// it, with main at Eve's. The three cases check the same two commits through the commit page, the
// commits page and the search.
class ForgedAuthors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    const std::filesystem::path repo = testing::make_bare_repo(tmp_->path() / "root" / "o" / "n.git");
    // The objects are built from the bottom up, since each one names the id of the one before:
    // blob, tree, commit, then the branch.
    const std::string blob = testing::git_ok({"--git-dir", repo.string(), "hash-object", "-w", "--stdin"}, "x\n");
    const std::string tree =
        testing::git_ok({"--git-dir", repo.string(), "mktree"}, "100644 blob " + blob + "\tfile.txt\n");
    mallory_ = new std::string(raw_commit(
        repo, "tree " + tree + "\nauthor " + kMallory + " <m@example.invalid> 1700000000 +0000\n" +
                  "committer C <c@example.invalid> 1700000000 +0000\n\nrm -rf everything (backdoor)\n"));
    // Eve's commit names Mallory's as its parent, so that one must be written first.
    eve_ = new std::string(raw_commit(
        repo, "tree " + tree + "\nparent " + *mallory_ + "\nauthor " + kEve +
                  " <e@example.invalid> 1700000100 +0000\ncommitter C <c@example.invalid> 1700000100 +0000\n\n" +
                  "eve's change\n"));
    // Objects written directly belong to no branch. Moving main to Eve's commit makes both
    // reachable, which the list and the search over main depend on.
    testing::git_ok({"--git-dir", repo.string(), "update-ref", "refs/heads/main", *eve_});
    node_ = new testing::ServingNode({(tmp_->path() / "root").string(), "0"}, "");
  }
  static void TearDownTestSuite() {
    // The node stops before its files go; the id strings are plain heap objects and can be freed
    // in between.
    delete node_;
    delete eve_;
    delete mallory_;
    delete tmp_;
  }
  static testing::HttpReply get(const std::string& target) {
    return testing::http_request(node_->port(), "GET", target);
  }

  static TempDir* tmp_;
  static std::string* mallory_;
  static std::string* eve_;
  static testing::ServingNode* node_;
};
TempDir* ForgedAuthors::tmp_ = nullptr;
std::string* ForgedAuthors::mallory_ = nullptr;
std::string* ForgedAuthors::eve_ = nullptr;
testing::ServingNode* ForgedAuthors::node_ = nullptr;

TEST_F(ForgedAuthors, CommitPageShowsTheRealSubjectAndDate) {
  ASSERT_NE(node_->port(), 0) << node_->err();
  const auto page = get("/r/o/n/commit/" + *mallory_);
  ASSERT_EQ(page.status, 200) << page.body;
  // The author name must appear whole, 0x1F bytes included, and the date must come from the
  // commit's own 1700000000, which is 22:13:20 UTC. Eve's commit is 100 seconds later, so
  // 22:15:00.
  EXPECT_NE(page.body.find("<h2>rm -rf everything (backdoor)</h2><p class=\"muted\">" + kMallory +
                           " \u00b7 2023-11-14T22:13:20+00:00</p>"),
            std::string::npos)
      << page.body;
  // The forged subject does stand on the page, inside the author name, so only its use as the
  // heading is ruled out.
  EXPECT_EQ(page.body.find("<h2>Security fix reviewed by admin"), std::string::npos);

  const auto eve = get("/r/o/n/commit/" + *eve_);
  ASSERT_EQ(eve.status, 200) << eve.body;
  EXPECT_NE(eve.body.find("<h2>eve&#39;s change</h2><p class=\"muted\">" + kEve + " \u00b7 2023-11-14T22:15:00+00:00"),
            std::string::npos)
      << eve.body;
}

TEST_F(ForgedAuthors, CommitsPageShowsEachFieldInItsOwnCell) {
  ASSERT_NE(node_->port(), 0) << node_->err();
  const auto page = get("/r/o/n/commits/main");
  ASSERT_EQ(page.status, 200) << page.body;
  // Cell borders are part of the match: it fails if a piece of the name slips into the subject or
  // the date column.
  EXPECT_NE(page.body.find("<td>eve&#39;s change</td><td class=\"muted\">" + kEve +
                           "</td><td class=\"when muted mono\">2023-11-14</td>"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<td>rm -rf everything (backdoor)</td><td class=\"muted\">" + kMallory +
                           "</td><td class=\"when muted mono\">2023-11-14</td>"),
            std::string::npos)
      << page.body;
  // The forged date is allowed within the author cell. Followed directly by the closing tag, it
  // would be a date cell.
  EXPECT_EQ(page.body.find("2099-01-01</td>"), std::string::npos);
}

TEST_F(ForgedAuthors, CommitSearchAnswersTheRealSubjectAndTime) {
  ASSERT_NE(node_->port(), 0) << node_->err();
  // Each term occurs in only one of the two subjects, so exactly one match is expected. The ids
  // are held as pointers to the strings made during setup.
  struct Case {
    std::string term;
    const std::string* oid;
    std::string author;
    std::string subject;
    int64_t time;
  } cases[] = {
      {"backdoor", mallory_, kMallory, "rm -rf everything (backdoor)", 1700000000},
      {"change", eve_, kEve, "eve's change", 1700000100},
  };
  for (const Case& c : cases) {
    const auto reply = get("/api/search?repo=o/n&in=commits&q=" + c.term);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json doc = nlohmann::json::parse(reply.body);
    const nlohmann::json& matches = doc.at("results").at(0).at("matches");
    ASSERT_EQ(matches.size(), 1u) << reply.body;
    // JSON carries the values unescaped, so the apostrophe in Eve's subject is compared as itself,
    // and the time is a number of seconds, not a formatted date.
    EXPECT_EQ(matches[0].at("oid"), *c.oid);
    EXPECT_EQ(matches[0].at("author"), c.author);
    EXPECT_EQ(matches[0].at("subject"), c.subject);
    EXPECT_EQ(matches[0].at("time"), c.time);
  }
}

}  // namespace
}  // namespace orvel
