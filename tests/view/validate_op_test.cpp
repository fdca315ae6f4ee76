// validate_op: per kind, a table of (view built from a few ops, op, answer).
#include <gtest/gtest.h>

#include "view/signed_payloads.h"
#include "view/validate_op.h"
#include "view/view_queries.h"
#include "view_fixture.h"

namespace orvel::test {
namespace {

using K = ViewError::Kind;


TEST(ValidateHeads, CompareAndSwapOfWorkspacesAndRefs) {
  run_validate_table({
      {"new workspace, no prev", {}, op::SetWorkspaceHead{"w1", commit(1), std::nullopt}, valid()},
      {"workspace move with the seen head",
       {op::SetWorkspaceHead{"w1", commit(1), std::nullopt}},
       op::SetWorkspaceHead{"w1", commit(2), commit(1)},
       valid()},
      {"workspace exists but op saw none",
       {op::SetWorkspaceHead{"w1", commit(1), std::nullopt}},
       op::SetWorkspaceHead{"w1", commit(2), std::nullopt},
       refused(K::StaleHead, "")},
      {"workspace head moved meanwhile",
       {op::SetWorkspaceHead{"w1", commit(1), std::nullopt}},
       op::SetWorkspaceHead{"w1", commit(3), commit(2)},
       refused(K::StaleHead, "")},
      {"new ref", {}, op::SetRef{kMain, commit(1), std::nullopt}, valid()},
      {"ref with the seen head", {op::SetRef{kMain, commit(1), std::nullopt}}, op::SetRef{kMain, commit(2), commit(1)},
       valid()},
      {"ref named with another case is another ref",
       {op::SetRef{kMain, commit(1), std::nullopt}},
       op::SetRef{"acme/site:refs/heads/Main", commit(1), std::nullopt},
       valid()},
      {"same digest, other codec is a different head",
       {op::SetRef{kMain, commit(1), std::nullopt}},
       op::SetRef{kMain, commit(2), ContentHash{kCodecGitSha256, commit(1).digest}},
       refused(K::StaleHead, "")},
      {"delete of a missing ref without prev", {}, op::DeleteRef{kMain, std::nullopt}, valid()},
      {"delete of a missing ref with prev", {}, op::DeleteRef{kMain, commit(1)}, refused(K::StaleHead, "")},
      {"delete with the seen head", {op::SetRef{kMain, commit(1), std::nullopt}}, op::DeleteRef{kMain, commit(1)},
       valid()},
      {"delete workspace of an empty view", {}, op::DeleteWorkspace{"nowhere"}, valid()},
      {"delete workspace of an empty name", {op::SetWorkspaceHead{"w1", commit(1), std::nullopt}},
       op::DeleteWorkspace{""}, valid()},
  });
}

TEST(ValidateHeads, StaleHeadNamesTargetExpectedAndActual) {
  MaterializedView view = view_of({op::SetRef{kMain, commit(1), std::nullopt}});
  Status<ViewError> exists = validate_op(view, op_of(op::SetRef{kMain, commit(2), std::nullopt}));
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().kind, K::StaleHead);
  EXPECT_EQ(exists.error().target, kMain);
  EXPECT_EQ(exists.error().expected, std::nullopt);
  EXPECT_EQ(exists.error().actual, commit(1));

  Status<ViewError> missing = validate_op(view, op_of(op::SetRef{"acme/site:refs/heads/dev", commit(2), commit(7)}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().target, "acme/site:refs/heads/dev");
  EXPECT_EQ(missing.error().expected, commit(7));
  EXPECT_EQ(missing.error().actual, std::nullopt);

  EXPECT_EQ(missing.error().debug(),
            "StaleHead { target: \"acme/site:refs/heads/dev\", expected: Some(" + content_hash_debug(commit(7)) +
                "), actual: None }");
}

// A review its sender may not see is answered, rule for rule, as an id no
// review has; a new review's id is still checked against every review.
TEST(ValidateReviews, AnUnseenReviewAnswersAsNoReview) {
  MaterializedView view = view_of({request("r1", 1, {"blue/one"}, "acme/site:refs/heads/main")});
  const ReviewIdSet unseen = {"r1"};
  struct Case {
    const char* what;
    OpKind on_r1;
    OpKind on_r9;
  };
  const Case cases[] = {
      {"comment", op::PostComment{"r1", "c1", "blue/one", "hi"}, op::PostComment{"r9", "c1", "blue/one", "hi"}},
      {"empty comment", op::PostComment{"r1", "", "blue/one", "hi"}, op::PostComment{"r9", "", "blue/one", "hi"}},
      {"verdict", op::PostVerdict{"r1", "blue/one", Verdict::Approve, "ok"},
       op::PostVerdict{"r9", "blue/one", Verdict::Approve, "ok"}},
      {"receipt", op::ViewedReview{"r1", "blue/one"}, op::ViewedReview{"r9", "blue/one"}},
      {"archive", op::ArchiveReview{"r1", true}, op::ArchiveReview{"r9", true}},
      {"assign", op::AssignReviewers{"r1", {"blue/two"}}, op::AssignReviewers{"r9", {"blue/two"}}},
      {"slash", op::SlashApproval{"r1", "blue/one", "why"}, op::SlashApproval{"r9", "blue/one", "why"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status<ViewError> hidden = validate_op(view, op_of(c.on_r1), &unseen);
    Status<ViewError> unknown = validate_op(view, op_of(c.on_r9), &unseen);
    ASSERT_FALSE(hidden.ok());
    ASSERT_FALSE(unknown.ok());
    std::string expected = unknown.error().message;
    if (size_t at = expected.find("r9"); at != std::string::npos) expected.replace(at, 2, "r1");
    EXPECT_EQ(hidden.error().kind, unknown.error().kind);
    EXPECT_EQ(hidden.error().message, expected);
  }
  // Seen by its readers as before.
  EXPECT_TRUE(validate_op(view, op_of(op::PostComment{"r1", "c1", "blue/one", "hi"}), nullptr).ok());
  Status<ViewError> again = validate_op(view, op_of(request("r1", 2, {})), &unseen);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "review r1 already exists");
}

TEST(ValidateReviews, RequestAndAssign) {
  run_validate_table({
      {"new review", {}, request("r1", 1, {"blue/one"}), valid()},
      {"new review with no reviewers and an unknown ref", {}, request("r1", 1, {}, "nowhere:refs/x"), valid()},
      {"empty id is an ordinary id", {}, request("", 1, {}), valid()},
      {"duplicate", {request("r1", 1, {})}, request("r1", 2, {}), refused(K::Review, "review r1 already exists")},
      {"assign names nobody", {request("r1", 1, {})}, op::AssignReviewers{"r1", {}},
       refused(K::Review, "assignment must name at least one reviewer")},
      {"assign names nobody, before the missing review",
       {},
       op::AssignReviewers{"r9", {}},
       refused(K::Review, "assignment must name at least one reviewer")},
      {"assign to no review", {}, op::AssignReviewers{"r9", {"a"}}, refused(K::Review, "no such review r9")},
      {"assign to archived",
       {request("r1", 1, {}), op::ArchiveReview{"r1", true}},
       op::AssignReviewers{"r1", {"a"}},
       refused(K::Review, "review r1 is archived")},
      {"assign twice",
       {request("r1", 1, {}), op::AssignReviewers{"r1", {"a"}}},
       op::AssignReviewers{"r1", {"b"}},
       refused(K::Review, "review r1 is already assigned")},
      {"assign to a review requested with reviewers",
       {request("r1", 1, {"a"})},
       op::AssignReviewers{"r1", {"b"}},
       refused(K::Review, "review r1 is already assigned")},
      {"assign to an unassigned review", {request("r1", 1, {})}, op::AssignReviewers{"r1", {"a", "b"}}, valid()},
  });
}

TEST(ValidateReviews, ArchiveRequiresLapsedExactlyWhenIncomplete) {
  run_validate_table({
      {"no review", {}, op::ArchiveReview{"r1", false}, refused(K::Review, "no such review r1")},
      {"never assigned, not lapsed", {request("r1", 1, {})}, op::ArchiveReview{"r1", false},
       refused(K::Review, "review r1 is not complete; archive it with lapsed to settle it as unapproved")},
      {"never assigned, lapsed", {request("r1", 1, {})}, op::ArchiveReview{"r1", true}, valid()},
      {"one verdict missing, not lapsed",
       {request("r1", 1, {"a", "b"}), approve("r1", "a")},
       op::ArchiveReview{"r1", false},
       refused(K::Review, "review r1 is not complete; archive it with lapsed to settle it as unapproved")},
      {"complete with a rejection, not lapsed",
       {request("r1", 1, {"a", "b"}), approve("r1", "a"), reject("r1", "b")},
       op::ArchiveReview{"r1", false},
       valid()},
      {"complete, lapsed",
       {request("r1", 1, {"a"}), approve("r1", "a")},
       op::ArchiveReview{"r1", true},
       refused(K::Review, "review r1 is complete and cannot be lapsed")},
      {"already archived",
       {request("r1", 1, {}), op::ArchiveReview{"r1", true}},
       op::ArchiveReview{"r1", true},
       refused(K::Review, "review r1 is already archived")},
  });
}

TEST(ValidateReviews, SlashApproval) {
  std::vector<OpKind> approved = {request("r1", 1, {"blue/one", "green"}), approve("r1", "blue/one"),
                                  reject("r1", "green")};
  std::vector<OpKind> archived_approved = {request("r1", 1, {"blue/one"}), approve("r1", "blue/one"),
                                           op::ArchiveReview{"r1", false}};
  std::vector<OpKind> archived_lapsed = {request("r1", 1, {"blue/one", "green"}), approve("r1", "blue/one"),
                                         op::ArchiveReview{"r1", true}};
  auto plus = [](std::vector<OpKind> v, OpKind k) {
    v.push_back(std::move(k));
    return v;
  };
  run_validate_table({
      {"empty reviewer", approved, op::SlashApproval{"r1", "", "why"},
       refused(K::Review, "a slash must name a reviewer and a non-empty reason")},
      {"empty reason", approved, op::SlashApproval{"r1", "blue/one", ""},
       refused(K::Review, "a slash must name a reviewer and a non-empty reason")},
      {"no review", approved, op::SlashApproval{"r9", "blue/one", "why"}, refused(K::Review, "no such review r9")},
      {"approval of a listed reviewer", approved, op::SlashApproval{"r1", "blue/one", "why"}, valid()},
      {"twice", plus(approved, op::SlashApproval{"r1", "blue/one", "why"}),
       op::SlashApproval{"r1", "blue/one", "again"},
       refused(K::Review, "blue/one's approval on r1 is already slashed")},
      {"not a reviewer", approved, op::SlashApproval{"r1", "blue/two", "why"},
       refused(K::Review, "blue/two is not a reviewer of r1")},
      {"a rejection is no approval", approved, op::SlashApproval{"r1", "green", "why"},
       refused(K::Review, "green has no approval to slash on r1")},
      {"no verdict yet", {request("r1", 1, {"a"})}, op::SlashApproval{"r1", "a", "why"},
       refused(K::Review, "a has no approval to slash on r1")},
      {"archived approved review, any channel", archived_approved, op::SlashApproval{"r1", "someone", "why"},
       valid()},
      {"archived as lapsed", archived_lapsed, op::SlashApproval{"r1", "blue/one", "why"},
       refused(K::Review, "archived review r1 carries no approval to slash")},
      {"archived approval already slashed away",
       plus(archived_approved, op::SlashApproval{"r1", "blue/one", "why"}),
       op::SlashApproval{"r1", "blue/two", "why"},
       refused(K::Review, "archived review r1 carries no approval to slash")},
  });
}

TEST(ValidateReviews, VerdictsCommentsAndReceipts) {
  std::vector<OpKind> live = {request("r1", 1, {"blue/one", "blue/two"})};
  std::vector<OpKind> archived = {request("r1", 1, {}), op::ArchiveReview{"r1", true}};
  std::vector<OpKind> slashed = {request("r1", 1, {"blue/one", "blue/two"}), approve("r1", "blue/one"),
                                 op::SlashApproval{"r1", "blue/one", "collusion"}};
  std::vector<OpKind> commented = {request("r1", 1, {}), op::PostComment{"r1", "c1", "ops", "hi"},
                                   op::ViewedReview{"r1", "ops"}};
  run_validate_table({
      {"verdict by a listed reviewer", live, approve("r1", "blue/two"), valid()},
      {"verdict on no review", live, approve("r9", "blue/one"), refused(K::Review, "no such review r9")},
      {"verdict on archived", archived, approve("r1", "blue/one"),
       refused(K::Review, "review r1 is archived and accepts no further verdicts")},
      {"verdict by an unlisted channel", live, approve("r1", "blue"),
       refused(K::Review, "blue is not a reviewer of r1")},
      {"slashed reviewer, even rejecting", slashed, reject("r1", "blue/one"),
       refused(K::Review, "blue/one's approval on r1 was slashed; open a new review")},
      {"another channel of a slashed operator may still post", slashed, approve("r1", "blue/two"), valid()},
      {"verdict replaced", {request("r1", 1, {"a"}), reject("r1", "a")}, approve("r1", "a"), valid()},
      {"comment", live, op::PostComment{"r1", "c1", "ops", "body"}, valid()},
      {"comment without id", live, op::PostComment{"r1", "", "ops", "body"},
       refused(K::Review, "a comment must carry an id, an author and a body")},
      {"comment without author", live, op::PostComment{"r1", "c1", "", "body"},
       refused(K::Review, "a comment must carry an id, an author and a body")},
      {"comment without body", live, op::PostComment{"r1", "c1", "ops", ""},
       refused(K::Review, "a comment must carry an id, an author and a body")},
      {"comment on no review", live, op::PostComment{"r9", "c1", "ops", "b"}, refused(K::Review, "no such review r9")},
      {"comment on archived", archived, op::PostComment{"r1", "c1", "ops", "b"},
       refused(K::Review, "review r1 is archived and accepts no further comments")},
      {"comment id reused", commented, op::PostComment{"r1", "c1", "other", "b"},
       refused(K::Review, "comment c1 already exists on review r1")},
      {"comment id of another review", {request("r1", 1, {}), request("r2", 1, {}), op::PostComment{"r2", "c1", "o", "b"}},
       op::PostComment{"r1", "c1", "o", "b"}, valid()},
      {"receipt", live, op::ViewedReview{"r1", "ops"}, valid()},
      {"receipt without viewer", live, op::ViewedReview{"r1", ""},
       refused(K::Review, "a read receipt must name its viewer")},
      {"receipt on no review", live, op::ViewedReview{"r9", "ops"}, refused(K::Review, "no such review r9")},
      {"receipt on archived", archived, op::ViewedReview{"r1", "ops"},
       refused(K::Review, "review r1 is archived and accepts no further receipts")},
      {"second receipt", commented, op::ViewedReview{"r1", "ops"},
       refused(K::Review, "viewer ops already holds a receipt on review r1")},
  });
}

TEST(ValidateProvenanceAndChecks, Rules) {
  run_validate_table({
      {"provenance", {}, op::RecordProvenance{"s", "k", ""}, valid()},
      {"provenance without subject", {}, op::RecordProvenance{"", "k", "b"},
       refused(K::Provenance, "provenance subject and kind must be non-empty")},
      {"provenance without kind", {}, op::RecordProvenance{"s", "", "b"},
       refused(K::Provenance, "provenance subject and kind must be non-empty")},
      {"check", {}, op::RecordCheck{commit(1), "ci/build", CheckStatus::Failed, "", "bot", std::nullopt}, valid()},
      {"check without name", {}, op::RecordCheck{commit(1), "", CheckStatus::Passed, "e", "bot", std::nullopt},
       refused(K::Check, "a check must name itself and its reporter")},
      {"check without reporter", {}, op::RecordCheck{commit(1), "build", CheckStatus::Passed, "e", "", std::nullopt},
       refused(K::Check, "a check must name itself and its reporter")},
      {"check name with a colon", {},
       op::RecordCheck{commit(1), "lint:strict", CheckStatus::Passed, "e", "bot", std::nullopt},
       refused(K::Check, "check name lint:strict may not contain ':'")},
  });
}

TEST(ValidateChanges, CreateChange) {
  std::vector<OpKind> one = {create_change("c1", "ops/agent", "w1", 1, "k1")};
  run_validate_table({
      {"create", {}, create_change("c1", "ops/agent", "w1", 1, "k1"), valid()},
      {"empty id", {}, create_change("", "o", "w", 1, "k"),
       refused(K::Change, "change id, owner, workspace and idempotency key must be non-empty")},
      {"empty owner", {}, create_change("c", "", "w", 1, "k"),
       refused(K::Change, "change id, owner, workspace and idempotency key must be non-empty")},
      {"empty workspace", {}, create_change("c", "o", "", 1, "k"),
       refused(K::Change, "change id, owner, workspace and idempotency key must be non-empty")},
      {"empty idempotency key", {}, create_change("c", "o", "w", 1, ""),
       refused(K::Change, "change id, owner, workspace and idempotency key must be non-empty")},
      {"existing change", one, create_change("c1", "x", "w2", 1, "k2"), refused(K::Change, "change c1 already exists")},
      {"existing workspace", one, create_change("c2", "x", "w1", 1, "k2"),
       refused(K::Change, "workspace w1 already exists")},
      {"workspace made by a head move", {op::SetWorkspaceHead{"w9", commit(1), std::nullopt}},
       create_change("c2", "x", "w9", 1, "k2"), refused(K::Change, "workspace w9 already exists")},
      {"same owner and key", one, create_change("c2", "ops/agent", "w2", 1, "k1"),
       refused(K::Change, "idempotency key already belongs to change c1")},
      {"same key, other owner channel", one, create_change("c2", "ops/other", "w2", 1, "k1"), valid()},
      {"same key after the workspace went away",
       {create_change("c1", "ops", "w1", 1, "k1"), op::DeleteWorkspace{"w1"}},
       create_change("c2", "ops", "w1", 1, "k1"),
       refused(K::Change, "idempotency key already belongs to change c1")},
      {"the change holding the key is named among others",
       {create_change("c9", "ops", "w9", 1, "k1x"), create_change("c5", "ops", "w5", 1, "k1y")},
       create_change("c1", "ops", "w1", 1, "k1y"),
       refused(K::Change, "idempotency key already belongs to change c5")},
  });
}

TEST(ValidateChanges, CheckpointAndArchive) {
  std::vector<OpKind> one = {create_change("c1", "ops/agent", "w1", 1, "k1")};
  std::vector<OpKind> moved = {create_change("c1", "ops/agent", "w1", 1, "k1"),
                               op::SetWorkspaceHead{"w1", commit(1), commit(1)}};
  Witness sig{"1e-00", "sig", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  run_validate_table({
      {"checkpoint", one, op::CheckpointChange{"c1", "w1", commit(2), commit(1)}, valid()},
      {"checkpoint without id", one, op::CheckpointChange{"", "w1", commit(2), commit(1)},
       refused(K::Change, "change id and workspace must be non-empty")},
      {"checkpoint without workspace", one, op::CheckpointChange{"c1", "", commit(2), commit(1)},
       refused(K::Change, "change id and workspace must be non-empty")},
      {"checkpoint of no change", one, op::CheckpointChange{"c9", "w1", commit(2), commit(1)},
       refused(K::Change, "no such change c9")},
      {"checkpoint in another workspace", one, op::CheckpointChange{"c1", "w2", commit(2), commit(1)},
       refused(K::Change, "change c1 is not active in workspace w2")},
      {"checkpoint after the workspace head moved, though the revision matches", moved,
       op::CheckpointChange{"c1", "w1", commit(2), commit(1)},
       refused(K::Change, "change c1 is not active in workspace w1")},
      {"checkpoint from a stale revision", one, op::CheckpointChange{"c1", "w1", commit(3), commit(2)},
       refused(K::StaleHead, "")},
      {"checkpoint to the same revision", one, op::CheckpointChange{"c1", "w1", commit(1), commit(1)},
       refused(K::Change, "checkpoint for change c1 must advance to a different revision")},
      {"archive", one, op::ArchiveChange{"c1", "w1", commit(1), "ops/agent", sig}, valid()},
      {"archive without owner", one, op::ArchiveChange{"c1", "w1", commit(1), "", sig},
       refused(K::Change, "change id, workspace and owner must be non-empty")},
      {"archive of no change", one, op::ArchiveChange{"c2", "w1", commit(1), "ops/agent", sig},
       refused(K::Change, "no such change c2")},
      {"archive of an inactive change", moved, op::ArchiveChange{"c1", "w1", commit(1), "ops/agent", sig},
       refused(K::Change, "change c1 is not active in workspace w1")},
      {"archive by another channel of the owner's operator", one,
       op::ArchiveChange{"c1", "w1", commit(1), "ops/other", sig},
       refused(K::Change, "change c1 is owned by a different channel")},
      {"archive of a stale revision", one, op::ArchiveChange{"c1", "w1", commit(5), "ops/agent", sig},
       refused(K::StaleHead, "")},
  });
}

TEST(ValidateChanges, StaleRevisionTargetsTheChange) {
  MaterializedView view = view_of({create_change("c1", "ops", "w1", 1, "k1")});
  Status<ViewError> s = validate_op(view, op_of(op::CheckpointChange{"c1", "w1", commit(3), commit(2)}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().target, "change c1");
  EXPECT_EQ(s.error().expected, commit(2));
  EXPECT_EQ(s.error().actual, commit(1));
}

TEST(ValidateKeys, BindAndRevoke) {
  std::vector<OpKind> bound = {bind("blue", 1, "blue/one")};
  std::vector<OpKind> revoked = {bind("blue", 1), op::RevokeKey{key(1), "lost"}};
  std::string k1 = digest_text(key(1));
  run_validate_table({
      {"bind", {}, bind("blue", 1), valid()},
      {"bind to the bare operator channel", {}, bind("blue", 1, "blue"), valid()},
      {"bind to a sub-channel", {}, bind("blue", 1, "blue/ci/nightly"), valid()},
      {"no operator", {}, bind("", 1), refused(K::Identity, "a binding must name an operator")},
      {"operator with a slash", {}, bind("blue/one", 1),
       refused(K::Identity, "operator blue/one must not contain '/'")},
      {"empty channel", {}, bind("blue", 1, ""),
       refused(K::Identity, "a bound channel must be non-empty; omit it instead")},
      {"channel of another operator", {}, bind("blue", 1, "green/one"),
       refused(K::Identity, "channel green/one reads as operator green, not blue")},
      {"channel starting with a slash", {}, bind("blue", 1, "/blue"),
       refused(K::Identity, "channel /blue reads as operator , not blue")},
      {"rebind by the same operator", bound, bind("blue", 1, "blue/two"), valid()},
      {"rebind by another operator", bound, bind("green", 1),
       refused(K::Identity, "key " + k1 + " is already bound to operator blue")},
      {"rebind of a revoked key", revoked, bind("blue", 1),
       refused(K::Identity, "key " + k1 + " is revoked; bind a fresh key")},
      {"revoked beats another operator", revoked, bind("green", 1),
       refused(K::Identity, "key " + k1 + " is revoked; bind a fresh key")},
      {"revoke", bound, op::RevokeKey{key(1), "lost"}, valid()},
      {"revoke without reason", bound, op::RevokeKey{key(1), ""},
       refused(K::Identity, "a revocation must carry a non-empty reason")},
      {"revoke an unbound key", bound, op::RevokeKey{key(2), "lost"},
       refused(K::Identity, "key " + digest_text(key(2)) + " is not bound")},
      {"revoke twice", revoked, op::RevokeKey{key(1), "again"},
       refused(K::Identity, "key " + k1 + " is already revoked")},
  });
}

TEST(ValidateVouches, Rules) {
  std::vector<OpKind> keyed = {bind("blue", 1), bind("green", 2)};
  std::vector<OpKind> vouched = {bind("blue", 1), bind("green", 2), op::Vouch{"blue", "green", "ok"}};
  std::vector<OpKind> green_revoked = {bind("blue", 1), bind("green", 2), op::RevokeKey{key(2), "lost"}};
  std::vector<OpKind> green_rekeyed = {bind("blue", 1), bind("green", 2), op::RevokeKey{key(2), "lost"},
                                       bind("green", 3, "green/ci")};
  run_validate_table({
      {"vouch", keyed, op::Vouch{"blue", "green", ""}, valid()},
      {"both empty", {}, op::Vouch{"", "", ""}, refused(K::Vouch, " cannot vouch for itself")},
      {"self", keyed, op::Vouch{"blue", "blue", ""}, refused(K::Vouch, "blue cannot vouch for itself")},
      {"empty voucher", keyed, op::Vouch{"", "green", ""}, refused(K::Vouch, "a vouch must name a voucher")},
      {"empty subject", keyed, op::Vouch{"blue", "", ""}, refused(K::Vouch, "a vouch must name a subject")},
      {"voucher with a slash, before the subject", {}, op::Vouch{"blue/one", "", ""},
       refused(K::Vouch, "voucher blue/one must be an operator identity, with no '/'")},
      {"voucher without a key", {bind("green", 2)}, op::Vouch{"blue", "green/x", ""},
       refused(K::Vouch, "voucher blue has no unrevoked key bound in this log")},
      {"subject with a slash", keyed, op::Vouch{"blue", "green/x", ""},
       refused(K::Vouch, "subject green/x must be an operator identity, with no '/'")},
      {"subject whose only key is revoked", green_revoked, op::Vouch{"blue", "green", ""},
       refused(K::Vouch, "subject green has no unrevoked key bound in this log")},
      {"subject with a fresh channel-bound key", green_rekeyed, op::Vouch{"blue", "green", ""}, valid()},
      {"twice", vouched, op::Vouch{"blue", "green", "again"},
       refused(K::Vouch, "blue already vouches for green; withdraw first to say something else")},
      {"the other way round", vouched, op::Vouch{"green", "blue", ""}, valid()},
      {"withdraw", vouched, op::WithdrawVouch{"blue", "green", "changed my mind"}, valid()},
      {"withdraw without reason", vouched, op::WithdrawVouch{"blue", "green", ""},
       refused(K::Vouch, "a withdrawal must carry a non-empty reason")},
      {"withdraw what was never said", vouched, op::WithdrawVouch{"green", "blue", "x"},
       refused(K::Vouch, "green does not vouch for blue")},
      {"vouch again after withdrawing",
       {bind("blue", 1), bind("green", 2), op::Vouch{"blue", "green", ""}, op::WithdrawVouch{"blue", "green", "x"}},
       op::Vouch{"blue", "green", "back"},
       valid()},
  });
}

TEST(ValidateSnapshots, RecordRefSnapshot) {
  RefSnapshot empty;  // no refs, at_seq 0, no prev
  RefSnapshot first;
  first.refs[kMain] = commit(1);
  first.at_seq = 1;
  RefSnapshot second = first;
  second.at_seq = 2;
  second.prev_snapshot = ref_snapshot_digest(first);
  RefSnapshot wrong_commit = second;
  wrong_commit.refs[kMain] = commit(2);
  RefSnapshot extra_ref = second;
  extra_ref.refs["acme/site:refs/heads/dev"] = commit(1);
  RefSnapshot wrong_seq = second;
  wrong_seq.at_seq = 5;
  RefSnapshot no_prev = second;
  no_prev.prev_snapshot.reset();
  RefSnapshot spurious_prev = first;
  spurious_prev.prev_snapshot = ref_snapshot_digest(empty);

  std::vector<OpKind> after_first = {op::SetRef{kMain, commit(1), std::nullopt}, op::RecordRefSnapshot{first}};
  std::string d_first = digest_text(ref_snapshot_digest(first));
  std::string d_empty = digest_text(ref_snapshot_digest(empty));
  run_validate_table({
      {"first attestation of an empty view", {}, op::RecordRefSnapshot{empty}, valid()},
      {"first attestation", {op::SetRef{kMain, commit(1), std::nullopt}}, op::RecordRefSnapshot{first}, valid()},
      {"chained attestation", after_first, op::RecordRefSnapshot{second}, valid()},
      {"other commit", after_first, op::RecordRefSnapshot{wrong_commit},
       refused(K::Snapshot, "snapshot does not match the ref-state it claims to attest")},
      {"extra ref", after_first, op::RecordRefSnapshot{extra_ref},
       refused(K::Snapshot, "snapshot does not match the ref-state it claims to attest")},
      {"missing ref", {op::SetRef{kMain, commit(1), std::nullopt}}, op::RecordRefSnapshot{empty},
       refused(K::Snapshot, "snapshot does not match the ref-state it claims to attest")},
      {"wrong position", after_first, op::RecordRefSnapshot{wrong_seq},
       refused(K::Snapshot, "snapshot was taken at position 5, the view is at 2")},
      {"chain broken by a missing prev", after_first, op::RecordRefSnapshot{no_prev},
       refused(K::Snapshot, "snapshot chain expected prev Some(\"" + d_first + "\"), op names None")},
      {"prev named on the first attestation", {op::SetRef{kMain, commit(1), std::nullopt}},
       op::RecordRefSnapshot{spurious_prev},
       refused(K::Snapshot, "snapshot chain expected prev None, op names Some(\"" + d_empty + "\")")},
  });
}

TEST(ValidateSnapshots, CountersignSnapshot) {
  RefSnapshot first;
  first.at_seq = 2;
  RefSnapshot second;
  second.at_seq = 4;
  second.prev_snapshot = ref_snapshot_digest(first);
  ContentHash d1 = ref_snapshot_digest(first);
  ContentHash d2 = ref_snapshot_digest(second);
  std::vector<OpKind> keyed = {bind("wit", 1), bind("blue", 2, "blue/one")};
  std::vector<OpKind> attested = {bind("wit", 1), bind("blue", 2, "blue/one"), op::RecordRefSnapshot{first}};
  std::vector<OpKind> cosigned = attested;
  cosigned.push_back(op::CountersignSnapshot{"wit", d1});
  std::vector<OpKind> reattested = cosigned;
  reattested.push_back(op::RecordRefSnapshot{second});
  run_validate_table({
      {"cosign the latest", attested, op::CountersignSnapshot{"wit", d1}, valid()},
      {"an operator keyed only on a channel", attested, op::CountersignSnapshot{"blue", d1}, valid()},
      {"no live key", attested, op::CountersignSnapshot{"green", d1},
       refused(K::Witness, "`green` has no live key binding, so it cannot witness")},
      {"a channel is not an operator", attested, op::CountersignSnapshot{"blue/one", d1},
       refused(K::Witness, "`blue/one` has no live key binding, so it cannot witness")},
      {"nothing to witness", keyed, op::CountersignSnapshot{"wit", d1},
       refused(K::Witness, "there is no ref-state attestation to witness yet")},
      {"an older attestation", reattested, op::CountersignSnapshot{"wit", d1},
       refused(K::Witness, "witness attests " + digest_text(d1) + ", the latest attestation is " + digest_text(d2))},
      {"twice", cosigned, op::CountersignSnapshot{"wit", d1},
       refused(K::Witness, "`wit` has already witnessed this ref-state")},
      {"again after a new attestation", reattested, op::CountersignSnapshot{"wit", d2}, valid()},
  });
}

TEST(ValidateSubmit, CompareAndSwapComesBeforeTheAuthorization) {
  Authorization landed{1, BasisOwnerLanded{"ops"}, {}};
  std::vector<OpKind> setup = {request("r1", 5, {"a"}, kMain), op::SetRef{kMain, commit(1), std::nullopt}};
  run_validate_table({
      {"owner landed", setup, op::Submit{"r1", kMain, commit(5), commit(1), landed}, valid()},
      {"stale prev", setup, op::Submit{"r1", kMain, commit(5), std::nullopt, landed}, refused(K::StaleHead, "")},
      {"stale prev, even with no review", setup, op::Submit{"r9", kMain, commit(5), commit(2), landed},
       refused(K::StaleHead, "")},
      {"no review", setup, op::Submit{"r9", kMain, commit(5), commit(1), landed},
       refused(K::Review, "no such review r9")},
  });
}

}  // namespace
}  // namespace orvel::test
