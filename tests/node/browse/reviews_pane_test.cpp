// The front page's reviews pane over fixture review lists, with the behind
// counts asked of a real repository.
#include "node/browse/reviews_pane.h"

#include <gtest/gtest.h>

#include <string>

#include "node/browse/history_builder.h"
#include "node/http/http_test_support.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::count_of;
using nlohmann::json;

// Every test shares one repository, built once for the suite and only read afterwards. Its main
// branch holds three commits: first_ is the id of the oldest and head_ of the newest, so a review
// targeting first_ is two commits behind main and one targeting head_ is level with it.
class ReviewsPane : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new http::testing::TempDir();
    testing::HistoryBuilder h;
    // Three commits are the least that let main~2 below resolve, and the "2 behind" expectation
    // depends on this number.
    for (int i = 0; i < 3; ++i) h.commit("main", 1000 + i, "c" + std::to_string(i), {{"f", std::to_string(i)}});
    repo_ = new std::filesystem::path(testing::make_history_repo(dir_->path() / "o" / "n.git", h));
    first_ = new std::string(testing::rev_of(*repo_, "main~2"));
    head_ = new std::string(testing::rev_of(*repo_, "main"));
  }
  // dir_ goes last because the repository lies beneath its path.
  static void TearDownTestSuite() {
    delete first_;
    delete head_;
    delete repo_;
    delete dir_;
  }
  // Starts from an empty string, so the result is exactly what one call wrote and can be compared
  // whole.
  static std::string pane(const RepoReviews& reviews) {
    std::string page;
    write_reviews_pane(page, &reviews, "o/n", *repo_);
    return page;
  }
  // Carries no target or target_ref, so no behind count can arise unless a test adds them.
  static json open_review() { return {{"archived", false}, {"reviewers", json::array()}}; }
  static json archived_review() { return {{"archived", true}}; }

  static http::testing::TempDir* dir_;
  static std::filesystem::path* repo_;
  static std::string* first_;
  static std::string* head_;
};
http::testing::TempDir* ReviewsPane::dir_ = nullptr;
std::filesystem::path* ReviewsPane::repo_ = nullptr;
std::string* ReviewsPane::first_ = nullptr;
std::string* ReviewsPane::head_ = nullptr;

TEST_F(ReviewsPane, WritesOneRowWithStateBehindTagRefAndTally) {
  // The target is a prefix plus the oldest commit's id, and main has two commits after it, hence
  // "2 behind". Of reviewers a and b only a has a verdict, hence "1 of 2".
  const json review = {{"archived", false},
                       {"approved", false},
                       {"complete", false},
                       {"target", "11-" + *first_},
                       {"target_ref", "o/n:refs/heads/main"},
                       {"reviewers", json::array({"a", "b"})},
                       {"verdicts", {{"a", {{"verdict", "Approve"}, {"note", ""}}}}}};
  // The review name is escaped twice over: percent-encoded in the href (space to %20, colon to
  // %3A, < to %3C) and HTML-escaped in the title and link text. The \x bytes are the UTF-8 down
  // arrow. The ref is shown without its "o/n:" part.
  EXPECT_EQ(pane({{"for-main-x y:z<1>", review}}),
            "<aside class=\"pane pane-reviews\"><h2>Reviews <span class=\"count\">1</span></h2>"
            "<table class=\"flight\"><tbody><tr><td>"
            "<a href=\"/r/o/n/review/for-main-x%20y%3Az%3C1%3E\" title=\"for-main-x y:z&lt;1&gt;\">"
            "for-main-x y:z&lt;1&gt;</a> "
            "<span class=\"why\"><b class=\"tag pending\">open</b> <b class=\"tag warn\">\xE2\x86\x93 2 behind</b></span> "
            "<span class=\"why mono muted\">refs/heads/main</span></td><td class=\"num muted\">1 of 2</td></tr>"
            "</tbody></table><p class=\"more\"><a href=\"/r/o/n/reviews\">All reviews</a></p></aside>");
}

TEST_F(ReviewsPane, BehindTagNeedsATargetAndARefItCanCount) {
  struct Case {
    const char* name;
    json target;
    json target_ref;
    const char* ref_shown;
  };
  // Each case defeats the behind count in a different way, yet the row must still appear. In the
  // first the count would be zero, which yields no tag instead of "0 behind". The nullptr becomes
  // JSON null and leaves the ref span empty.
  const Case cases[] = {
      {"the proposal already holds the ref's head", "11-" + *head_, "o/n:refs/heads/main", "refs/heads/main"},
      {"a ref part beginning with '-' is never handed to git", "11-" + *first_, "o/n:--all", "--all"},
      {"a ref without a repository part", "11-" + *first_, "refs/heads/main", "refs/heads/main"},
      {"a target that is no git object id", "1e-" + std::string(64, 'a'), "o/n:refs/heads/main", "refs/heads/main"},
      {"a target of another type", 42, "o/n:refs/heads/main", "refs/heads/main"},
      {"a ref the repository does not hold", "11-" + *first_, "o/n:refs/heads/gone", "refs/heads/gone"},
      {"no target ref", "11-" + *first_, nullptr, ""},
  };
  for (const Case& c : cases) {
    json review = open_review();
    review["target"] = c.target;
    review["target_ref"] = c.target_ref;
    const std::string page = pane({{"r1", review}});
    // Searching for the bare word works because no review name or ref in the table contains it.
    EXPECT_EQ(page.find("behind"), std::string::npos) << c.name;
    EXPECT_NE(page.find("<span class=\"why mono muted\">" + std::string(c.ref_shown) + "</span>"), std::string::npos)
        << c.name << "\n" << page;
    // The empty reviewers array from open_review() gives "unassigned" instead of a "0 of 0" tally.
    EXPECT_NE(page.find("<td class=\"num muted\">unassigned</td>"), std::string::npos) << c.name;
  }
}

TEST_F(ReviewsPane, CapsTheRowsAndCountsOpenAndArchivedReviews) {
  RepoReviews reviews;
  // Seven open reviews are one more than the pane shows, so r7 is the one cut.
  for (int i = 1; i <= 7; ++i) reviews.push_back({"r" + std::to_string(i), open_review()});
  reviews.push_back({"r8", archived_review()});
  reviews.push_back({"r9", archived_review()});
  const std::string seven = pane(reviews);
  EXPECT_NE(seven.find("<h2>Reviews <span class=\"count\">7</span> <span class=\"muted\">+ 2 archived</span></h2>"),
            std::string::npos)
      << seven;
  EXPECT_EQ(count_of(seven, "<tr>"), kReviewsPaneRows);
  // The closing quote ends the match at the full name, so a longer name starting with r6 would not
  // satisfy it.
  EXPECT_NE(seven.find("/review/r6\""), std::string::npos);
  EXPECT_EQ(seven.find("/review/r7\""), std::string::npos);
  // The link counts open and archived together, 7 + 2 = 9, while the heading keeps them apart.
  EXPECT_NE(seven.find(">All 9 reviews</a>"), std::string::npos);

  // Exactly at the cap no open review is cut, so the link loses its number even though the two
  // archived ones still have no row.
  reviews.erase(reviews.begin());  // six open, two archived
  const std::string six = pane(reviews);
  EXPECT_EQ(count_of(six, "<tr>"), 6u);
  EXPECT_NE(six.find(">All reviews</a>"), std::string::npos);

  // Archived reviews alone give a zero count and the empty-list sentence, with no table at all.
  const std::string only_archived = pane({{"a", archived_review()}, {"b", {{"archived", true}}}});
  EXPECT_NE(only_archived.find("<span class=\"count\">0</span> <span class=\"muted\">+ 2 archived</span>"),
            std::string::npos);
  EXPECT_NE(only_archived.find("Nothing proposes to land here yet."), std::string::npos);
  EXPECT_EQ(only_archived.find("<table"), std::string::npos);

  // A document of the wrong shape is an open review that shows what it can.
  const std::string odd = pane({{"x", json("not an object")}});
  EXPECT_NE(odd.find("<b class=\"tag pending\">open</b>"), std::string::npos) << odd;
  EXPECT_NE(odd.find("unassigned"), std::string::npos);
}

TEST_F(ReviewsPane, WithoutThePlatformSaysSo) {
  std::string page;
  // nullopt means there is no review list at all, which differs from an empty one: the heading has
  // no count and no link to all reviews follows.
  render_reviews_pane(page, std::nullopt, "o/n", *repo_);
  EXPECT_EQ(page,
            "<aside class=\"pane pane-reviews\"><h2>Reviews</h2><p class=\"muted\">This node runs without the "
            "platform, so it holds no reviews.</p></aside>");
}

}  // namespace
}  // namespace orvel
