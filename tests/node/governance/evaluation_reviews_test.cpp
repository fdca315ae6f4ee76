// The new-actor review outcomes and newcomer harm sections, from a view
// built with apply_op, hand-made tallies and audits, and adjudication files.
#include <gtest/gtest.h>

#include "node/governance/evaluation_section.h"
#include "node/governance/new_actor_reviews.h"
#include "node/governance/newcomer_harm.h"
#include "node/platform/decider_fixture.h"
#include "support/op_log_fixture.h"
#include "view/apply_op.h"

namespace orvel::testing {
namespace {

using Json = nlohmann::json;

// Checks two evaluation reports by building their inputs by hand and comparing the JSON that comes
// back. For reviews, the fixture replays ops into a view and fills a tally beside it; both use the
// same review ids, and the report joins them with a cohort of actor keys and an optional file of
// classifications. For newcomer harm, the tests pass an audit record and the classification text
// directly, with no file on disk. In both halves one bad line makes all the classifications
// unusable.
std::string view_op_kind_name_for_test(const ViewOp& op) { return std::to_string(op.kind.index()); }

// A fatal assertion returns from this helper but not from its caller, so SetUp goes on to the next
// op after a failure; gtest then skips the test body.
void apply(MaterializedView& view, OpKind kind) {
  ViewOp op;
  op.format_version = 1;
  op.kind = std::move(kind);
  Status<ViewError> s = apply_op(view, op);
  ASSERT_TRUE(s) << view_op_kind_name_for_test(op) << ": " << s.error().debug();
}

// Five reviews belong to the cohort key newkey, and three are left out for one reason each:
// another key, no key, or no requester entry. That gives the expected totals, 5 + 1 + 1 + 1 = 8.
class NewActorReviews : public ::testing::Test {
 protected:
  void SetUp() override {
    // pending: assigned, unanswered; approved: answered Approve; changes:
    // one Approve and one RequestChanges; gone: archived;
    // kept: archived (classified below); outsider: requested by a non-cohort key.
    for (const char* id : {"pending", "approved", "changes", "gone", "kept", "outsider", "unsigned", "nobody"}) {
      std::vector<std::string> reviewers = {"ops2"};
      // With two listed reviewers this review can hold an Approve and a RequestChanges with nobody
      // left to answer; it counts under request_changes, not approved or pending.
      if (std::string(id) == "changes") reviewers.push_back("ops3");
      apply(view, op::RequestReview{id, commit_id(1), reviewers, std::nullopt});
      tally.review_requesters[id] = Requester{"newkey", "new/agent"};
    }
    tally.review_requesters["outsider"] = Requester{"oldkey", "old/agent"};
    tally.review_requesters["unsigned"] = Requester{std::nullopt, "anon"};
    tally.review_requesters.erase("nobody");
    apply(view, op::PostVerdict{"approved", "ops2", Verdict::Approve, ""});
    apply(view, op::PostVerdict{"changes", "ops2", Verdict::Approve, ""});
    apply(view, op::PostVerdict{"changes", "ops3", Verdict::RequestChanges, ""});
    // Neither archived review has a verdict, so the file is what separates them: a classified one
    // counts as archived_classified, the other as archived_evidence_lost.
    apply(view, op::ArchiveReview{"gone", true});
    apply(view, op::ArchiveReview{"kept", true});
    // Verdict rounds are 1 + 2 = 3. Since approved is the one landed review, the 2 rounds on
    // changes are the rounds on unlanded work, and 5 - 1 = 4 reviews never landed.
    tally.verdicts_per_review["approved"] = 1;
    tally.verdicts_per_review["changes"] = 2;
    tally.landed_reviews.insert("approved");
    tally.ops_per_key["newkey"] = 11;
    tally.ops_per_key["oldkey"] = 50;
    tally.last_seq = 20;
  }
  Json report(const std::optional<std::string>& file) {
    std::optional<std::filesystem::path> path;
    if (file) {
      write_file(dir.file("adj"), *file);
      path = dir.file("adj");
    }
    return report_new_actor_reviews(tally, view, cohort, path);
  }

  ScratchDir dir;
  MaterializedView view;
  ConcentrationTally tally;
  std::optional<std::set<std::string>> cohort = std::set<std::string>{"newkey"};
};

TEST_F(NewActorReviews, CohortReviewsAreBucketedAndClassified) {
  // The blank line and the CRLF ending must both be accepted. The pending and outsider lines are
  // well formed but must not count: one review is still unanswered and the other is outside the
  // cohort.
  const std::string file =
      "{\"format_version\":1,\"review_id\":\"approved\",\"classification\":\"valid\"}\n\n"
      "{\"format_version\":1,\"review_id\":\"pending\",\"classification\":\"slop\"}\n"
      "{\"format_version\":1,\"review_id\":\"kept\",\"classification\":\"invalid\"}\r\n"
      "{\"format_version\":1,\"review_id\":\"outsider\",\"classification\":\"unclear\"}\n";
  const Json s = report(file);
  EXPECT_EQ(s["review_outcomes"], Json::parse(R"({"approved":1,"archived_classified":1,"archived_evidence_lost":1,
      "pending":1,"re_review_required":0,"request_changes":1})"));
  EXPECT_EQ(s["totals"], Json::parse(R"({"attributed_to_cohort":5,"excluded_outside_cohort":1,
      "excluded_unknown_requester":1,"excluded_unsigned_author":1,"reviews":8})"));
  EXPECT_EQ(s["adjudication"]["classified"], Json::parse(R"({"invalid":1,"slop":0,"unclear":0,"valid":1})"));
  EXPECT_EQ(s["adjudication"]["eligible"], 3);
  EXPECT_EQ(s["adjudication"]["adjudicated"], 2);
  // 2 of 3 eligible reviews is 20000 / 3 = 6666.67, and the fraction is dropped.
  EXPECT_EQ(s["adjudication"]["coverage_basis_points"], 6666);
  EXPECT_EQ(s["adjudication"]["available"], true);
  EXPECT_EQ(s["adjudication"]["snapshot_hash"], input_snapshot_hash(file));
  EXPECT_EQ(s["load"], Json::parse(R"({"accepted_operations":11,"review_rounds":3,"review_rounds_on_unlanded":2,
      "reviews_landed":1,"reviews_never_landed":4,"reviews_requested":5})"));
  EXPECT_EQ(s["cohort"]["actor_keys"], 1);
  EXPECT_EQ(s["format_version"], 2);
  EXPECT_EQ(s["tripwire_status"], "indeterminate");
  EXPECT_TRUE(s["tripwire_observed"].is_null());
  EXPECT_EQ(s["semantics"]["approved"],
            "live, every listed reviewer answered, and no verdict is RequestChanges \u2014 not a validity judgement");
}

TEST_F(NewActorReviews, AdjudicationFileErrorsMakeItUnusable) {
  struct Case {
    std::string file;
    std::string error;  // prefix
  };
  // Classifications are case sensitive, format_version must be an integer, so 1.0 is refused, and
  // blank lines count towards the line number. Within a line the version is checked before the
  // review is looked up, as the case with version 2 and an unknown id shows. Bad UTF-8 is refused
  // for the text as a whole, so its message has no line number.
  const Case cases[] = {
      {"{\"format_version\":1,\"review_id\":\"approved\",\"classification\":\"Valid\"}\n",
       "review adjudication line 1 needs classification valid|invalid|slop|unclear"},
      {"\n\n{\"format_version\":1.0,\"review_id\":\"approved\",\"classification\":\"valid\"}\n",
       "review adjudication line 3 has unsupported format_version"},
      {"{\"format_version\":1,\"review_id\":3,\"classification\":\"valid\"}\n", "review adjudication line 1 needs review_id"},
      {"{\"format_version\":1,\"review_id\":\"nope\",\"classification\":\"valid\"}\n",
       "review adjudication line 1 references an unknown review"},
      {"{\"format_version\":1,\"review_id\":\"kept\",\"classification\":\"valid\"}\n"
       "{\"format_version\":1,\"review_id\":\"kept\",\"classification\":\"valid\"}\n",
       "review adjudication line 2 duplicates a review"},
      {"{bad\n", "review adjudication line 1: "},
      // The first failing line wins, whether the view or the text fails it.
      {"{\"format_version\":1,\"review_id\":\"nope\",\"classification\":\"valid\"}\n{bad\n",
       "review adjudication line 1 references an unknown review"},
      {"{\"format_version\":1,\"review_id\":\"kept\",\"classification\":\"valid\"}\n"
       "{\"format_version\":1,\"review_id\":\"kept\",\"classification\":\"slop\"}\n{bad\n",
       "review adjudication line 2 duplicates a review"},
      {"{\"format_version\":1,\"review_id\":\"kept\",\"classification\":\"valid\"}\n"
       "{\"format_version\":2,\"review_id\":\"nope\",\"classification\":\"valid\"}\n",
       "review adjudication line 2 has unsupported format_version"},
      {"\xff\n", "review adjudications are not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Json s = report(c.file);
    EXPECT_EQ(s["adjudication"]["available"], false);
    EXPECT_TRUE(s["adjudication"]["snapshot_hash"].is_null());
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test;
    // it leaves open the parser text that ends a syntax error message.
    EXPECT_EQ(s["adjudication"]["error"].get<std::string>().rfind(c.error, 0), 0u) << s["adjudication"]["error"];
    // This holds even where the first line is valid, so lines read before the failure do not
    // count.
    EXPECT_EQ(s["adjudication"]["adjudicated"], 0);
    EXPECT_EQ(s["review_outcomes"]["approved"], 1);  // the rest is still computed
  }
  // Passed straight to the report because the helper would create the file. An unreadable path
  // still counts as configured, which keeps a read failure apart from having no file set.
  std::optional<std::filesystem::path> missing = dir.file("missing");
  const Json s = report_new_actor_reviews(tally, view, cohort, missing);
  EXPECT_EQ(s["adjudication"]["error"].get<std::string>().rfind("read review adjudications: ", 0), 0u);
  EXPECT_EQ(s["adjudication"]["configured"], true);
}

TEST_F(NewActorReviews, WithoutCohortOnlyExclusionsCount) {
  // A missing requester entry or key can be seen without a cohort, so those counts stay 1. Whether
  // the other 6 reviews are inside or outside cannot be decided, so both counts are null, not 0.
  cohort.reset();
  const Json s = report(std::nullopt);
  for (const char* key : {"load", "review_outcomes"}) EXPECT_TRUE(s[key].is_null()) << key;
  for (const char* key : {"adjudicated", "classified", "coverage_basis_points", "eligible"}) {
    EXPECT_TRUE(s["adjudication"][key].is_null()) << key;
  }
  EXPECT_EQ(s["adjudication"]["configured"], false);
  EXPECT_EQ(s["cohort"]["available"], false);
  EXPECT_EQ(s["totals"], Json::parse(R"({"attributed_to_cohort":null,"excluded_outside_cohort":null,
      "excluded_unknown_requester":1,"excluded_unsigned_author":1,"reviews":8})"));
}

// The braces pass accepted before started, the reverse of the parameter order here. An empty
// accepted means that the newcomer has not been accepted yet.
NewcomerAuditLog::Attempt attempt(std::string outcome, uint64_t started, std::optional<uint64_t> accepted,
                                  std::optional<std::string> code = std::nullopt) {
  return {accepted, started, std::move(outcome), std::move(code)};
}

// One of the two legitimate attempts was rejected at first, giving 5000 basis points, and their
// waits of 5000 and 1000 ms have the median 3000. Attempt 2 stays out of those figures but still
// counts as a first rejection under its code.
TEST(NewcomerHarm, ExampleMeasurements) {
  NewcomerAuditLog audit;
  audit.incumbents = {"a", "b"};
  audit.attempts[0] = attempt("rejected", 1000, 6000, "stale_head");  // legitimate, waited 5000
  audit.attempts[1] = attempt("accepted", 2000, 3000);                // legitimate, waited 1000
  audit.attempts[2] = attempt("rejected", 0, std::nullopt, "stale_head");  // not legitimate
  // Both appealed attempts have a line in the file, so neither appeal is unresolved, though
  // attempt 2 was judged not legitimate.
  audit.appeals = {0, 2};
  const std::string file =
      "{\"format_version\":1,\"attempt_id\":0,\"legitimate\":true}\n"
      "{\"format_version\":1,\"attempt_id\":1,\"legitimate\":true}\n"
      "{\"format_version\":1,\"attempt_id\":2,\"legitimate\":false}\n";
  Result<std::string, std::string> bytes = file;
  const Json s = report_newcomer_harm(&audit, &bytes);
  EXPECT_EQ(s["measurements"], Json::parse(R"({"accepted_legitimate_newcomers":2,"false_reject_rate_basis_points":5000,
      "legitimate_first_attempts_rejected":1,"legitimate_newcomers_pending_acceptance":0,"median_time_to_first_accepted_ms":3000})"));
  EXPECT_EQ(s["audit"], Json::parse(R"({"available":true,"first_attempts":3,"first_attempts_accepted":1,
      "first_attempts_rejected":2,"first_rejections_by_code":{"stale_head":2},"incumbent_actor_keys_excluded":2})"));
  EXPECT_EQ(s["appeals"], Json::parse(R"({"submitted":2,"unresolved":0})"));
  EXPECT_EQ(s["adjudications"]["coverage_basis_points"], 10000);
  EXPECT_EQ(s["adjudications"]["legitimate_attempts"], 2);
  EXPECT_EQ(s["measurement_complete"], true);
  EXPECT_EQ(s["available"], true);
  EXPECT_FALSE(s.contains("tripwire_observed"));
  // A failed append makes the audit and the whole section unavailable.
  audit.healthy = false;
  const Json unhealthy = report_newcomer_harm(&audit, &bytes);
  EXPECT_EQ(unhealthy["available"], false);
  EXPECT_EQ(unhealthy["measurement_complete"], false);
}

TEST(NewcomerHarm, MediansAndEmptyFile) {
  struct Case {
    std::vector<uint64_t> waits;
    uint64_t median;
  };
  // An odd count takes the middle wait. For {4, 1}, given unsorted, the mean 2.5 is rounded down
  // to 2. The last pair has the mean UINT64_MAX - 1.5, rounded down to UINT64_MAX - 2; adding the
  // two first would wrap around uint64_t and give about half of that.
  for (const Case& c : {Case{{1, 2, 4}, 2}, Case{{4, 1}, 2}, Case{{UINT64_MAX - 1, UINT64_MAX - 2}, UINT64_MAX - 2}}) {
    NewcomerAuditLog audit;
    std::string file;
    for (size_t i = 0; i < c.waits.size(); ++i) {
      audit.attempts[i] = attempt("accepted", 0, c.waits[i]);
      file += "{\"format_version\":1,\"attempt_id\":" + std::to_string(i) + ",\"legitimate\":true}\n";
    }
    Result<std::string, std::string> bytes = file;
    EXPECT_EQ(report_newcomer_harm(&audit, &bytes)["measurements"]["median_time_to_first_accepted_ms"], c.median);
  }
  NewcomerAuditLog audit;
  Result<std::string, std::string> empty = std::string();
  const Json s = report_newcomer_harm(&audit, &empty);
  EXPECT_EQ(s["adjudications"], Json::parse(R"({"attempts":0,"available":true,"coverage_basis_points":0,"error":null,
      "legitimate_attempts":0,"snapshot_hash":")" + input_snapshot_hash("") + R"("})"));
  // With no legitimate attempts there is nothing to divide by and no wait to take a median of, so
  // both are null, while coverage is reported as 0.
  EXPECT_TRUE(s["measurements"]["false_reject_rate_basis_points"].is_null());
  EXPECT_TRUE(s["measurements"]["median_time_to_first_accepted_ms"].is_null());
  EXPECT_EQ(s["measurement_complete"], false);
  // Null pointers stand for a feature that is not configured. Comparing the dumped text fixes the
  // full set of keys, so an added key fails here.
  EXPECT_EQ(report_newcomer_harm(nullptr, nullptr).dump(),
            R"({"available":false,"configured":false,"evaluation_complete":false,"format_version":1,"tripwire_status":"indeterminate"})");
}

TEST(NewcomerHarm, AdjudicationErrorsLeaveEveryAppealUnresolved) {
  NewcomerAuditLog audit;
  // This attempt is rejected and appealed, so the unresolved count would drop to 0 if a valid line
  // for it were kept from a text that is refused.
  audit.attempts[0] = attempt("rejected", 0, std::nullopt, "stale_head");
  audit.appeals = {0};
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"{\"format_version\":1,\"attempt_id\":7,\"legitimate\":true}\n",
       "adjudication line 1 references an unknown attempt"},
      {"{\"format_version\":1,\"attempt_id\":0,\"legitimate\":true}\n\n\n{\"format_version\":1,\"attempt_id\":0,\"legitimate\":true}\n",
       "adjudication line 4 duplicates an attempt"},
      {"{\"format_version\":1,\"attempt_id\":0,\"legitimate\":\"true\"}\n", "adjudication line 1 needs legitimate"},
      {"{\"format_version\":1,\"legitimate\":true}\n", "adjudication line 1 needs attempt_id"},
      {"{\"format_version\":2,\"attempt_id\":0,\"legitimate\":true}\n", "adjudication line 1 has unsupported format_version"},
      {"\xc3\n", "adjudications are not UTF-8"},
      // The first failing line wins, whether the audit or the text fails it.
      {"{\"format_version\":1,\"attempt_id\":7,\"legitimate\":true}\n{oops\n",
       "adjudication line 1 references an unknown attempt"},
      {"{\"format_version\":1,\"attempt_id\":0,\"legitimate\":true}\n{\"format_version\":1,\"attempt_id\":9}\n",
       "adjudication line 2 needs legitimate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<std::string, std::string> bytes = c.file;
    const Json s = report_newcomer_harm(&audit, &bytes);
    EXPECT_EQ(s["adjudications"]["error"], c.error);
    EXPECT_EQ(s["adjudications"]["available"], false);
    EXPECT_TRUE(s["adjudications"]["snapshot_hash"].is_null());
    EXPECT_EQ(s["adjudications"]["attempts"], 0);
    EXPECT_EQ(s["appeals"]["unresolved"], 1);
    EXPECT_EQ(s["available"], false);
  }
  // A failed read arrives as an Err value, and the report puts its own prefix before the reader's
  // text.
  Result<std::string, std::string> unreadable = Err(std::string("No such file or directory (os error 2)"));
  EXPECT_EQ(report_newcomer_harm(&audit, &unreadable)["adjudications"]["error"],
            "read adjudications: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvel::testing
