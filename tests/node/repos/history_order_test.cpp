// Which way pairs of commits are ordered, asked of one git for all of them,
// in a real repository: every answer git's own merge-base gives, and a
// history git cannot read named by its missing object.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "node/repos/history_order.h"
#include "repos_fixture.h"

namespace orvel {
void PrintTo(const HistoryOrderAnswer& answer, std::ostream* out) { *out << describe(answer); }
}  // namespace orvel

namespace orvel::testing {
namespace {

class HistoryOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = (tmp.path() / "site.git").string();
    git_ok("", {"init", "-q", "--bare", repo});
    work = (tmp.path() / "work").string();
    base = make_work_tree(work, 2);
    middle = add_commit(work, "middle");
    tip = add_commit(work, "tip");
    git_ok(work, {"checkout", "-q", "-b", "side", base});
    http::testing::write_file(fs::path(work) / "side.txt", "side\n");
    git_ok(work, {"add", "side.txt"});
    git_ok(work, {"commit", "-q", "-m", "side"});
    side = git_ok(work, {"rev-parse", "HEAD"});
    git_ok(work, {"merge", "-q", "--no-edit", "main"});
    merge = git_ok(work, {"rev-parse", "HEAD"});
    git_ok(work, {"checkout", "-q", "--orphan", "apart"});
    apart = add_commit(work, "another history");
    git_ok(work, {"tag", "-a", "-m", "t", "t1", tip});
    git_ok(work, {"tag", "-a", "-m", "t", "t2", "t1"});  // a tag of a tag
    t1 = git_ok(work, {"rev-parse", "t1"});
    t2 = git_ok(work, {"rev-parse", "t2"});
    blob = git_ok(work, {"rev-parse", base + ":file0.txt"});
    // A few objects: git keeps them loose, one file each.
    git_ok(work, {"push", "-q", repo, "main", "side", "apart", "refs/tags/t1", "refs/tags/t2"});
  }

  TempDir tmp;
  std::string repo, work, base, middle, tip, side, merge, apart, t1, t2, blob;
};

TEST_F(HistoryOrderTest, EveryPairIsOrderedAsGitsHistoryHasIt) {
  const HistoryOrderAnswer before{HistoryOrder::FirstBeforeSecond, ""};
  const HistoryOrderAnswer after{HistoryOrder::SecondBeforeFirst, ""};
  const HistoryOrderAnswer neither{HistoryOrder::Unordered, ""};
  const struct {
    const char* what;
    std::string first, second;
    HistoryOrderAnswer order;
  } cases[] = {
      {"one commit ahead", middle, tip, before},
      {"two commits ahead", base, tip, before},
      {"behind", tip, base, after},
      {"through a merge", tip, merge, before},
      {"a merge's other parent", side, merge, before},
      {"the merge behind", merge, side, after},
      {"side branches", side, tip, neither},
      {"another history", apart, tip, neither},
      {"one commit", tip, tip, neither},
      {"a tag peeled", base, t1, before},
      {"a tag of a tag peeled", t2, base, after},
      {"two tags of one commit", t1, t2, neither},
      {"a tag and its commit", t1, tip, neither},
      {"a blob", blob, tip, neither},
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& c : cases) pairs.emplace_back(c.first, c.second);
  Result<std::vector<HistoryOrderAnswer>, std::string> answers = history_order(repo, pairs);
  ASSERT_TRUE(answers) << answers.error();
  ASSERT_EQ(answers->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ((*answers)[i], cases[i].order);
    // git's own answer, one pair at a time.
    const bool git_before = git_in(repo, {"merge-base", "--is-ancestor", cases[i].first, cases[i].second}).status == 0;
    const bool git_after = git_in(repo, {"merge-base", "--is-ancestor", cases[i].second, cases[i].first}).status == 0;
    const HistoryOrder from_git = git_before && !git_after   ? HistoryOrder::FirstBeforeSecond
                                  : git_after && !git_before ? HistoryOrder::SecondBeforeFirst
                                                             : HistoryOrder::Unordered;
    EXPECT_EQ((*answers)[i].order, from_git);
  }
}

// A commit between two values that git no longer holds makes the pairs that
// need it unreadable, naming it, and a pair that does not need it is
// answered; so is a value git does not hold at all.
TEST_F(HistoryOrderTest, AMissingCommitIsNamedNotTakenForNoAncestor) {
  const std::string loose = repo + "/objects/" + middle.substr(0, 2) + "/" + middle.substr(2);
  ASSERT_TRUE(std::filesystem::exists(loose)) << "the push packed its objects";
  std::filesystem::remove(loose);
  const std::string absent = "0123456789abcdef0123456789abcdef01234567";
  const struct {
    const char* what;
    std::string first, second;
    HistoryOrderAnswer order;
  } cases[] = {
      {"across the missing commit", base, tip, {HistoryOrder::Unreadable, middle}},
      {"from the missing commit itself", middle, tip, {HistoryOrder::Unreadable, middle}},
      {"behind across it", tip, base, {HistoryOrder::Unreadable, middle}},
      {"beside it", base, side, {HistoryOrder::FirstBeforeSecond, ""}},
      {"a value git lacks", absent, tip, {HistoryOrder::Unreadable, absent}},
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& c : cases) pairs.emplace_back(c.first, c.second);
  Result<std::vector<HistoryOrderAnswer>, std::string> answers = history_order(repo, pairs);
  ASSERT_TRUE(answers) << answers.error();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ((*answers)[i], cases[i].order);
  }
}

// Many refs moved ahead of one base in one call, as a start after a window
// without keys asks: each answered, none confused with another's.
TEST_F(HistoryOrderTest, ManyPairsAreAnsweredEachOnItsOwn) {
  // A commit of its own on each of 300 branches, made by one git fast-import.
  constexpr int kBranches = 300;
  std::string stream;
  for (int i = 0; i < kBranches; ++i) {
    const std::string msg = "ahead " + std::to_string(i) + "\n";
    stream += "commit refs/heads/b" + std::to_string(i) + "\ncommitter Test <test@example.invalid> " +
              std::to_string(1700000000 + i) + " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "from " +
              tip + "\n\n";
  }
  http::testing::RunningProgram importer({"git", "-C", repo, "fast-import", "--quiet"});
  importer.write_stdin(stream);
  ASSERT_EQ(importer.wait().status, 0);
  std::map<std::string, std::string> heads;
  std::istringstream listed(git_ok(repo, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads/"}));
  for (std::string name, id; listed >> name >> id;) heads[name] = id;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<HistoryOrder> expected;
  for (int i = 0; i < kBranches; ++i) {
    const std::string ahead = heads["refs/heads/b" + std::to_string(i)];
    ASSERT_EQ(ahead.size(), 40u) << i;
    // Alternately git ahead of the log and behind it.
    if (i % 2 == 0) {
      pairs.emplace_back(tip, ahead);
      expected.push_back(HistoryOrder::FirstBeforeSecond);
    } else {
      pairs.emplace_back(ahead, tip);
      expected.push_back(HistoryOrder::SecondBeforeFirst);
    }
  }
  pairs.emplace_back(pairs[0].second, pairs[2].second);  // two of them side by side
  expected.push_back(HistoryOrder::Unordered);
  Result<std::vector<HistoryOrderAnswer>, std::string> answers = history_order(repo, pairs);
  ASSERT_TRUE(answers) << answers.error();
  ASSERT_EQ(answers->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*answers)[i].order, expected[i]) << i;
}

}  // namespace
}  // namespace orvel::testing
