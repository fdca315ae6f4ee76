/*
 * Checks how review records become JSON, which of them are pending for a reviewer, and how that
 * reviewer is read from the request target. The tests climb in scope: hand-built records first,
 * then a view built by applying ops in order, then the full reply of a platform on which signed
 * ops have landed. A review is pending for someone who is listed on it and has not yet given a
 * verdict.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/api/reviews.h"
#include "node/api/view_fixture.h"
#include "view/apply_op.h"
#include "view/view_queries.h"

namespace orvel::testing {
namespace {

using nlohmann::json;

constexpr const char* kSiteMain = "acme/site.git:refs/heads/main";

// A review is complete once it lists at least one reviewer and each of them has a verdict. A
// verdict from dave/z, who is not listed, neither completes the review nor takes bob/x off the
// pending list.
TEST(ReviewJsonTest, CompleteAndPendingFollowTheVerdicts) {
  struct Case {
    const char* name;
    std::vector<std::string> reviewers;
    std::vector<std::string> verdicts_by;
    bool complete;
    std::vector<std::string> pending_for;
  } cases[] = {
      {"one of two has answered", {"bob/x", "carol/y"}, {"bob/x"}, false, {"carol/y"}},
      {"both have answered", {"bob/x", "carol/y"}, {"bob/x", "carol/y"}, true, {}},
      {"no reviewers", {}, {}, false, {}},
      {"a verdict from someone not listed", {"bob/x"}, {"dave/z"}, false, {"bob/x"}},
  };
  for (const Case& c : cases) {
    ReviewRecord r;
    r.target = commit_id(3);
    r.reviewers = c.reviewers;
    for (const std::string& v : c.verdicts_by) r.verdicts[v] = StandingVerdict{Verdict::Approve, "", 4};
    EXPECT_EQ(review_json(r)["complete"], c.complete) << c.name;
    std::map<std::string, ReviewRecord> reviews{{"r1", r}};
    for (const std::string& who : {std::string("bob/x"), std::string("carol/y"), std::string("dave/z")}) {
      const bool expected = std::find(c.pending_for.begin(), c.pending_for.end(), who) != c.pending_for.end();
      EXPECT_EQ(pending_reviews_json(reviews, who).contains("r1"), expected) << c.name << " for " << who;
    }
  }
}

TEST(ReviewJsonTest, SlashedThenArchivedKeepsSlashesAndOutcome) {
  MaterializedView view;
  // The second argument is unnamed and unused; it only tells the reader who would have sent the
  // op. Each op builds on the view left by the one before, so the call order matters.
  auto apply = [&](OpKind kind, const std::string&) {
    ViewOp op;
    op.kind = std::move(kind);
    auto applied = apply_op(view, op);
    ASSERT_TRUE(applied) << applied.error().debug();
  };
  apply(op::RequestReview{"r1", commit_id(3), {"bob/x", "carol/y"}, std::string(kSiteMain)}, "alice/cli");
  apply(op::PostVerdict{"r1", "bob/x", Verdict::Approve, "ok"}, "bob/x");
  apply(op::PostVerdict{"r1", "carol/y", Verdict::Approve, "ok"}, "carol/y");
  apply(op::SlashApproval{"r1", "carol/y", "rubber stamp"}, "node");
  json live = review_json(view.reviews.at("r1"));
  EXPECT_EQ(live["re_review_required"], true);
  EXPECT_EQ(live["slashes"], (json{{"carol/y", "rubber stamp"}}));
  // Two approvals were posted and one was slashed, which leaves a weight of 1.
  EXPECT_EQ(live["approval_weight"], 1);

  // Archiving empties the reviewers, verdicts, comments and viewed members but keeps the outcome
  // flags and the slashes.
  apply(op::ArchiveReview{"r1", false}, "node/archive");
  json archived = review_json(view.reviews.at("r1"));
  EXPECT_EQ(archived["archived"], true);
  EXPECT_EQ(archived["complete"], true);
  EXPECT_EQ(archived["re_review_required"], true);
  EXPECT_EQ(archived["slashes"], (json{{"carol/y", "rubber stamp"}}));
  EXPECT_EQ(archived["reviewers"], json::array());
  EXPECT_EQ(archived["verdicts"], json::object());
  EXPECT_EQ(archived["comments"], json::array());
  EXPECT_EQ(archived["viewed"], json::object());
  EXPECT_EQ(archived["approved"], review_is_approved(view.reviews.at("r1")));
  // Twelve is also the size of a live review, so archiving drops no member.
  EXPECT_EQ(archived.size(), 12u);
  std::map<std::string, ReviewRecord> reviews = view.reviews;
  EXPECT_EQ(pending_reviews_json(reviews, "bob/x"), json::object()) << "archived reviews are never pending";
}

// A plus becomes a space and %2F a slash. A value with a broken escape, or one that decodes to
// invalid UTF-8 such as %FF, comes back undecoded as a whole.
TEST(ReviewerOfTargetTest, DecodesTheQueryValue) {
  struct Case {
    const char* target;
    const char* reviewer;
  } cases[] = {
      {"/api/reviews", ""},
      {"/api/reviews?reviewer=bob%2Fx", "bob/x"},
      {"/api/reviews?reviewer=bob/x&limit=5", "bob/x"},
      {"/api/reviews?reviewer=Bob+Smith", "Bob Smith"},
      {"/api/reviews?reviewer=bob%zz", "bob%zz"},
      {"/api/reviews?reviewer=bob%2", "bob%2"},
      {"/api/reviews?reviewer=caf%C3%A9", "caf\xC3\xA9"},
      {"/api/reviews?reviewer=bad%FF", "bad%FF"},
      {"/api/reviews?limit=1&reviewer=carol", "carol"},
  };
  for (const Case& c : cases) EXPECT_EQ(reviewer_of_target(c.target), c.reviewer) << c.target;
}

TEST(ReviewsReplyTest, ListsPendingReviewsOfTheReviewer) {
  ViewRig rig;
  // r2 lands before r1, so the expected order r1, r2 comes from the key order of the JSON object
  // and not from the log. "carol y" with a space is a different reviewer from "carol/y" in r3.
  rig.land("alice/cli", op::RequestReview{"r2", commit_id(3), {"bob/x", "carol y"}, std::string(kSiteMain)},
           rig.alice);
  rig.land("alice/cli", op::RequestReview{"r1", commit_id(4), {"bob/x"}, std::nullopt}, rig.alice);
  rig.land("alice/cli", op::RequestReview{"r3", commit_id(5), {"carol/y"}, std::nullopt}, rig.alice);

  ApiReply reply = reviews_reply(*rig.platform, "/api/reviews?reviewer=bob%2Fx");
  ASSERT_EQ(reply.status, 200);
  const json body = json::parse(reply.body);
  ASSERT_EQ(body.size(), 1u);
  std::vector<std::string> ids;
  for (auto it = body["pending"].begin(); it != body["pending"].end(); ++it) ids.push_back(it.key());
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(body["pending"]["r2"]["target_ref"], kSiteMain);

  EXPECT_EQ(json::parse(reviews_reply(*rig.platform, "/api/reviews?reviewer=carol+y").body)["pending"].size(), 1u);
  // Without a reviewer the reply lists nothing, rather than the pending reviews of everyone.
  EXPECT_EQ(reviews_reply(*rig.platform, "/api/reviews").body, R"({"pending":{}})");
}

}  // namespace
}  // namespace orvel::testing
