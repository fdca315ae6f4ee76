// Which way pairs of commits are ordered, asked of one git for all of them,
// in a real repository: every answer git's own merge-base gives, and a
// history git cannot read named by its missing object.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include "node/repos/history_order.h"
#include "node/repos/git_child.h"
#include "node/repos/history_order_keeper.h"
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
  const HistoryOrderAnswer before{HistoryOrder::FirstBeforeSecond, "", ""};
  const HistoryOrderAnswer after{HistoryOrder::SecondBeforeFirst, "", ""};
  const HistoryOrderAnswer neither{HistoryOrder::Unordered, "", ""};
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
      {"across the missing commit", base, tip, {HistoryOrder::Unreadable, middle, ""}},
      {"from the missing commit itself", middle, tip, {HistoryOrder::Unreadable, middle, ""}},
      {"behind across it", tip, base, {HistoryOrder::Unreadable, middle, ""}},
      {"beside it", base, side, {HistoryOrder::FirstBeforeSecond, "", ""}},
      {"a value git lacks", absent, tip, {HistoryOrder::Unreadable, absent, ""}},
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

// git's own answer for a pair: each way through `git merge-base --is-ancestor`.
HistoryOrder order_from_git(const std::string& repo, const std::string& first, const std::string& second) {
  const bool before = git_in(repo, {"merge-base", "--is-ancestor", first, second}).status == 0;
  const bool after = git_in(repo, {"merge-base", "--is-ancestor", second, first}).status == 0;
  return before && !after ? HistoryOrder::FirstBeforeSecond
         : after && !before ? HistoryOrder::SecondBeforeFirst
                            : HistoryOrder::Unordered;
}

// A commit object written as given (git accepts it: `git fsck --strict`
// finds nothing wrong), named by its id.
std::string write_commit(const std::string& repo, const std::string& text) {
  const std::string file = repo + "/commit.txt";
  http::testing::write_file(file, text);
  const std::string id = git_ok(repo, {"hash-object", "-t", "commit", "-w", file});
  std::filesystem::remove(file);
  return id;
}

// A "parent" line after the author and committer lines is no parent to git:
// a commit naming `tip` there does not descend from it, either way round,
// and every answer is git's own.
TEST_F(HistoryOrderTest, AParentLineGitDoesNotTakeIsNoParent) {
  const std::string tree = git_ok(repo, {"rev-parse", base + "^{tree}"});
  const std::string who = "author A <a@example.invalid> 1700000000 +0000\ncommitter A <a@example.invalid> 1700000000 +0000\n";
  const std::string late = write_commit(repo, "tree " + tree + "\nparent " + base + "\n" + who + "parent " + tip + "\n\nlate\n");
  const std::string only_late = write_commit(repo, "tree " + tree + "\n" + who + "parent " + tip + "\n\nroot\n");
  const std::string both = write_commit(repo, "tree " + tree + "\nparent " + base + "\nparent " + side + "\n" + who + "\nmerge\n");
  git_ok(repo, {"update-ref", "refs/heads/late", late});
  git_ok(repo, {"update-ref", "refs/heads/only-late", only_late});
  git_ok(repo, {"update-ref", "refs/heads/both", both});
  EXPECT_EQ(git_in(repo, {"fsck", "--strict", "--no-dangling"}).status, 0) << "git does not accept the commits";
  const struct {
    const char* what;
    std::string first, second;
    HistoryOrder order;
  } cases[] = {
      {"a force-push to a commit naming the log's late", tip, late, HistoryOrder::Unordered},
      {"git set back to what a late line names", late, tip, HistoryOrder::Unordered},
      {"a root naming it late", tip, only_late, HistoryOrder::Unordered},
      {"the parent git takes", base, late, HistoryOrder::FirstBeforeSecond},
      {"behind the parent git takes", late, base, HistoryOrder::SecondBeforeFirst},
      {"two parents in their place", side, both, HistoryOrder::FirstBeforeSecond},
      {"side by side", middle, late, HistoryOrder::Unordered},
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& c : cases) pairs.emplace_back(c.first, c.second);
  Result<std::vector<HistoryOrderAnswer>, std::string> answers = history_order(repo, pairs);
  ASSERT_TRUE(answers) << answers.error();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ((*answers)[i].order, cases[i].order);
    EXPECT_EQ((*answers)[i].order, order_from_git(repo, cases[i].first, cases[i].second));
  }
}

// Spoils a loose object so that git reads its header and ends on its body
// ("loose object ... is corrupt"): its zlib check bytes zeroed.
void spoil_loose_object(const std::string& repo, const std::string& id) {
  const fs::path file = fs::path(repo) / "objects" / id.substr(0, 2) / id.substr(2);
  ASSERT_TRUE(fs::exists(file)) << "no loose object " << id;
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  std::string bytes = http::testing::read_file(file.string());
  ASSERT_GT(bytes.size(), 4u);
  bytes.replace(bytes.size() - 4, 4, std::string(4, '\0'));
  http::testing::write_file(file.string(), bytes);
}

// Twenty pairs each meeting a commit git ends on, beside pairs that meet
// none: each damaged pair names its commit, and every other pair has git's
// own answer, however many gits the damaged ones ended.
TEST_F(HistoryOrderTest, DamagedCommitsEndTheirOwnPairsOnly) {
  constexpr int kDamaged = 20;
  const std::string tree = git_ok(repo, {"rev-parse", base + "^{tree}"});
  std::vector<std::string> damaged, above;
  for (int i = 0; i < kDamaged; ++i) {
    const std::string who = "author A <a@example.invalid> " + std::to_string(1700000000 + i) +
                            " +0000\ncommitter A <a@example.invalid> " + std::to_string(1700000000 + i) + " +0000\n";
    damaged.push_back(write_commit(repo, "tree " + tree + "\nparent " + tip + "\n" + who + "\ndamaged " + std::to_string(i) + "\n"));
    above.push_back(write_commit(repo, "tree " + tree + "\nparent " + damaged.back() + "\n" + who + "\nabove " + std::to_string(i) + "\n"));
  }
  for (const std::string& id : damaged) spoil_loose_object(repo, id);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<HistoryOrderAnswer> expected;
  pairs.emplace_back(base, tip);  // asked first: its answer is made before any git ends
  expected.push_back({HistoryOrder::FirstBeforeSecond, "", ""});
  for (int i = 0; i < kDamaged; ++i) {
    pairs.emplace_back(tip, above[i]);
    expected.push_back({HistoryOrder::Unreadable, damaged[i], "git ended while reading it"});
  }
  pairs.emplace_back(tip, base);  // asked last: after every git that ended
  expected.push_back({HistoryOrder::SecondBeforeFirst, "", ""});
  pairs.emplace_back(side, tip);
  expected.push_back({HistoryOrder::Unordered, "", ""});
  Result<std::vector<HistoryOrderAnswer>, std::string> answers = history_order(repo, pairs);
  ASSERT_TRUE(answers) << answers.error();
  ASSERT_EQ(answers->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*answers)[i], expected[i]) << i;
}

// More pairs than one walk holds, over one history: each pair is answered
// as git answers it, whichever walk it falls in.
TEST_F(HistoryOrderTest, PairsBeyondOneWalkAreAnsweredAsGitDoes) {
  const std::vector<std::string> commits = {base, middle, tip, side, merge, apart};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& a : commits) {
    for (const std::string& b : commits) pairs.emplace_back(a, b);
  }
  ASSERT_GT(pairs.size(), 32u);
  Result<std::vector<HistoryOrderAnswer>, std::string> answers = history_order(repo, pairs);
  ASSERT_TRUE(answers) << answers.error();
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ((*answers)[i].order, order_from_git(repo, pairs[i].first, pairs[i].second)) << i;
  }
}

// A check that stops waiting for a walk (its deadline now) leaves the walk
// running; the next check takes its answers without walking again, and
// answers once known are given at once. An unreadable answer is not kept:
// the next check asks git again.
TEST_F(HistoryOrderTest, AWalkOutlastsItsCheckAndIsNeverStartedAgain) {
  const std::vector<std::pair<std::string, std::string>> pairs = {{base, tip}, {tip, side}, {side, merge}};
  const std::vector<HistoryOrder> expected = {HistoryOrder::FirstBeforeSecond, HistoryOrder::Unordered,
                                              HistoryOrder::FirstBeforeSecond};
  const uint64_t walks = history_walks_started();
  auto first = kept_history_order(repo, pairs, std::chrono::steady_clock::now());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    if ((*first)[i]) {  // answered in time, or not yet known
      EXPECT_EQ((*first)[i]->order, expected[i]) << i;
    }
  }
  for (const auto& deadline : {std::optional<std::chrono::steady_clock::time_point>(),
                               std::optional<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now())}) {
    auto again = kept_history_order(repo, pairs, deadline);
    ASSERT_TRUE(again) << again.error();
    for (size_t i = 0; i < pairs.size(); ++i) {
      ASSERT_TRUE((*again)[i]) << i;
      EXPECT_EQ((*again)[i]->order, expected[i]) << i;
    }
  }
  EXPECT_EQ(history_walks_started() - walks, 1u);

  const std::vector<std::pair<std::string, std::string>> lacking = {{"0123456789abcdef0123456789abcdef01234567", tip}};
  for (int round = 0; round < 2; ++round) {
    auto answer = kept_history_order(repo, lacking, std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE((*answer)[0]);
    EXPECT_EQ((*answer)[0]->order, HistoryOrder::Unreadable);
  }
  EXPECT_EQ(history_walks_started() - walks, 3u);
}

// A walk run as bounded work stops at its caller's deadline: no git is
// asked after it, every pair still open says why, and the deadline is
// noted as passed.
TEST_F(HistoryOrderTest, AWalkStopsAtItsCallersDeadline) {
  GitDeadlineScope scope(std::chrono::steady_clock::now());
  Result<std::vector<HistoryOrderAnswer>, std::string> answers = history_order(repo, {{base, tip}, {tip, side}});
  ASSERT_TRUE(answers) << answers.error();
  for (const HistoryOrderAnswer& answer : *answers) {
    EXPECT_EQ(answer.order, HistoryOrder::Unreadable);
    EXPECT_EQ(answer.why, "the check's time ran out while git read the history");
  }
  EXPECT_TRUE(scope.passed());
}

}  // namespace
}  // namespace orvel::testing
