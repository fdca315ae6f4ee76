// The commit, commits and blob pages as the real orvel-node serves them on
// loopback, over a repository written by git (history_fixture.h): statuses,
// the validator and its 304, and a file name holding '"', a line feed and a
// non-ASCII letter shown as itself.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    repo_ = new orvel::testing::HistoryRepo(tmp_->path() / "repos" / "o" / "n.git");
    node_ = new orvel::testing::ServingNode({(tmp_->path() / "repos").string(), "0"}, "");
  }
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
  ASSERT_NE(node_->port(), 0) << node_->err();
  const std::string id = repo_->commit(101);
  const auto page = get("/r/o/n/commit/" + id);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("<a href=\"#f0\">q&quot;u\nn\xC3\xA9</a>"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("q\\\"u\\nn\\303\\251</a>"), std::string::npos) << "never git's quoted form";
  const auto etag = page.header("ETag");
  ASSERT_TRUE(etag);
  EXPECT_TRUE(etag->starts_with("W/\"" + id + "-")) << *etag;

  const auto again = get("/r/o/n/commit/" + id, {{"If-None-Match", *etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

TEST_F(ServedCommitPages, StatusesOfTheCommitAndBlobPages) {
  ASSERT_NE(node_->port(), 0) << node_->err();
  const std::string tree_id = repo_->object("main^{tree}");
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
  EXPECT_EQ(count_of(main_page.body, row), 100u);
  EXPECT_NE(main_page.body.find(note), std::string::npos);
  EXPECT_EQ(count_of(hundred_page.body, row), 100u);
  EXPECT_EQ(hundred_page.body.find(note), std::string::npos);
}

}  // namespace
}  // namespace orvel
