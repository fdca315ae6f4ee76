// A repository page some part of which a limit or a failure of the moment
// cut (the last-commit walk, the commit count, the commit list) goes out from a running
// orvel-node without a validator and with Cache-Control no-store, showing
// what it could; once git can answer, the reload shows the whole page with a
// validator that answers 304.
//
// The oldest commit of the history is held from git for one view: its loose
// object is replaced by a FIFO, which git waits on until the node's time
// limit (shortened for the test) ends the run, or taken away, so that git
// fails. Only the runs that walk the history read that commit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "node/browse/git_runner.h"
#include "node/browse/history_builder.h"
#include "node/http/http_test_support.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

bool page_shows(const std::string& page, const std::string& what) { return page.find(what) != std::string::npos; }

// How the oldest commit is held from git for the first view.
enum class Hold {
  Clock,    // a FIFO in its place: git waits on it until the time limit ends the run
  Missing,  // gone: git fails
};

// One repository o/n on main: "first" adds dir/old.txt, which nothing later
// touches; "second" and "third" touch a.txt and dir/new.txt, so the root's
// entries all have their last commit in "third".
class HeldHistoryNode {
 public:
  HeldHistoryNode() {
    testing::HistoryBuilder h;
    h.commit("main", 1000, "first", {{"dir/old.txt", "old\n"}, {"a.txt", "1\n"}});
    h.commit("main", 2000, "second", {{"dir/new.txt", "2\n"}, {"a.txt", "2\n"}});
    h.commit("main", 3000, "third", {{"dir/new.txt", "3\n"}, {"a.txt", "3\n"}});
    repo_ = testing::make_history_repo(dir_.path() / "repos" / "o" / "n.git", h);
    testing::unpack_to_loose_objects(repo_);
    object_ = testing::loose_object_path(repo_, testing::rev_of(repo_, "main~2"));
    // Every page git run of this node may take 1.5 s: a run that waits on the
    // FIFO is cut then, and the others end long before.
    node_ = std::make_unique<testing::ServingNode>(std::vector<std::string>{(dir_.path() / "repos").string(), "0"},
                                                   "",
                                                   std::vector<std::pair<std::string, std::string>>{
                                                       {std::string(kPageGitTimeLimitVariable), "1500"}});
  }
  testing::ServingNode& node() { return *node_; }

  void hold(Hold how) {
    fs::rename(object_, dir_.path() / "held-object");
    if (how == Hold::Clock) {
      ASSERT_EQ(::mkfifo(object_.c_str(), 0444), 0);
    }
  }
  void release() {
    fs::remove(object_);
    fs::rename(dir_.path() / "held-object", object_);
  }
  testing::HttpReply get(const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return testing::http_request(node_->port(), "GET", target, headers);
  }

 private:
  http::testing::TempDir dir_;
  fs::path repo_;
  fs::path object_;
  std::unique_ptr<testing::ServingNode> node_;
};

TEST(ServedPageWholeness, APageCutByTheMomentHasNoValidatorAndTheWholeOneAnswers304) {
  // Views of one page before a test gives up on seeing what it waits for.
  constexpr int kViews = 5;
  struct Case {
    std::string name;
    std::string target;
    Hold hold;
    std::string still;  // what the cut page shows too
    std::string whole;  // what the whole page shows and the cut one does not
  };
  const std::string old_cell = "old.txt</a></td><td class=\"subject muted\">first";
  const std::string root_cell = "a.txt</a> <span class=\"why muted\">third</span>";
  const std::vector<Case> cases = {
      // The directory's walk must reach "first" for old.txt.
      {"walk out of time", "/r/o/n/tree/main/dir", Hold::Clock, "new.txt</a>", old_cell},
      {"walk failed", "/r/o/n/tree/main/dir", Hold::Missing, "new.txt</a>", old_cell},
      // The root's walk ends at "third", whole; the count walks the whole history.
      {"count out of time", "/r/o/n", Hold::Clock, root_cell, ">3 commits</a>"},
      {"count failed", "/r/o/n", Hold::Missing, root_cell, ">3 commits</a>"},
      // git prints "third", then waits on "first" as the parent of "second".
      {"commit list out of time", "/r/o/n/commits/main", Hold::Clock, "<td>third</td>", "<td>first</td>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldHistoryNode served;
    ASSERT_NE(served.node().port(), 0) << served.node().err();

    // Every view while the commit is held is cut, and says so. On a loaded
    // machine the shortened limit may cut another of the page's git runs
    // too, which the page says the same way: the next view runs them again,
    // until one shows the rest of the page.
    served.hold(c.hold);
    testing::HttpReply cut;
    for (int view = 0; view < kViews; ++view) {
      cut = served.get(c.target);
      EXPECT_EQ(cut.status, 200);
      EXPECT_FALSE(page_shows(cut.body, c.whole)) << cut.body.substr(0, 3000);
      EXPECT_FALSE(cut.header("ETag").has_value());
      EXPECT_EQ(cut.header("Cache-Control").value_or(""), "no-store");
      if (page_shows(cut.body, c.still)) break;
    }
    // The rest of the page is there; the part git could not give is not.
    EXPECT_TRUE(page_shows(cut.body, c.still)) << cut.body.substr(0, 3000);

    // Once git can answer, a view shows the whole page; one that a loaded
    // machine cut once more says so, and the next view runs git again.
    served.release();
    testing::HttpReply whole;
    for (int view = 0; view < kViews; ++view) {
      whole = served.get(c.target);
      EXPECT_EQ(whole.status, 200);
      if (whole.header("ETag").has_value()) break;
      EXPECT_EQ(whole.header("Cache-Control").value_or(""), "no-store");
    }
    EXPECT_TRUE(page_shows(whole.body, c.whole)) << whole.body.substr(0, 3000);
    ASSERT_TRUE(whole.header("ETag").has_value());
    EXPECT_EQ(whole.header("Cache-Control").value_or(""), "private, no-cache");
    const testing::HttpReply again = served.get(c.target, {{"If-None-Match", *whole.header("ETag")}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
  }
}

}  // namespace
}  // namespace orvel
