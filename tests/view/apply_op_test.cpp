// apply_op: the effect of each kind, the position, and refusals that change nothing.
#include <gtest/gtest.h>

#include "view/apply_op.h"
#include "view/signed_payloads.h"
#include "view/view_queries.h"
#include "view_fixture.h"

namespace orvel::test {
namespace {


// A view touching every map: refs, workspaces, a change, a live and an
// archived review, keys, a vouch, an attestation, a witness, checks and provenance.
std::vector<OpKind> rich_ops() {
  // The snapshot fits the place it takes in the list: nine ops stand ahead of it, so it is applied
  // at position 9 and carries at_seq 9, and it names the one ref set by then. An op added or
  // removed ahead of it breaks that match.
  RefSnapshot snap;
  snap.refs[kMain] = commit(1);
  snap.at_seq = 9;
  // The order matters, since later ops build on earlier ones: r1 is requested before it is
  // approved and commented on, the countersignature carries the digest of the snapshot recorded
  // just before it, and r2 exists before it is archived. The result is a view at position 15.
  return {bind("blue", 1, "blue/one"),
          bind("green", 2),
          op::SetRef{kMain, commit(1), std::nullopt},
          create_change("c1", "ops/agent", "w1", 3, "k1"),
          request("r1", 5, {"blue/one", "green/one"}, kMain),
          approve("r1", "blue/one"),
          op::PostComment{"r1", "m1", "ops", "looks good"},
          op::ViewedReview{"r1", "ops"},
          op::Vouch{"blue", "green", "known"},
          op::RecordRefSnapshot{snap},
          op::CountersignSnapshot{"green", ref_snapshot_digest(snap)},
          request("r2", 6, {}),
          op::ArchiveReview{"r2", true},
          op::RecordCheck{commit(5), "build", CheckStatus::Passed, "ok", "ci", kMain},
          op::RecordProvenance{"c1", "origin", "agent"}};
}

// Applies each op to the same view and compares the whole view with a copy taken just before, so a
// partly applied op shows up as well as a moved position. As no op changes the view, the entries
// do not depend on each other's order.
TEST(ApplyOp, RefusedOpChangesNothingAndKeepsThePosition) {
  MaterializedView view = view_of(rich_ops());
  // Proves that all fifteen ops went in. Without it an op below could be refused merely because
  // the state it is meant to clash with was absent.
  ASSERT_EQ(view.position, rich_ops().size());
  Witness sig{"k", "s", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Most entries are one detail away from a valid op. SetRef and SetWorkspaceHead expect nothing
  // where a commit stands, DeleteRef expects commit 2 while main is at 1, c2 reuses the
  // idempotency key k1, green asks for the key bound to blue, and the withdrawn vouch runs the
  // wrong way round. The Submit names the right target and previous commit but claims a weight of
  // 9 where one approval stands.
  std::vector<OpKind> refused_ops = {
      op::SetWorkspaceHead{"w1", commit(9), std::nullopt},
      op::SetRef{kMain, commit(2), std::nullopt},
      request("r1", 1, {}),
      op::AssignReviewers{"r1", {"x"}},
      op::ArchiveReview{"r1", false},
      op::SlashApproval{"r1", "green/one", "x"},
      approve("r2", "blue/one"),
      op::PostComment{"r1", "m1", "ops", "again"},
      op::DeleteRef{kMain, commit(2)},
      op::RecordProvenance{"", "k", "b"},
      create_change("c2", "ops/agent", "w2", 1, "k1"),
      op::CheckpointChange{"c1", "w1", commit(3), commit(3)},
      op::ArchiveChange{"c1", "w1", commit(3), "someone", sig},
      bind("green", 1),
      op::RevokeKey{key(7), "x"},
      op::Vouch{"blue", "green", "again"},
      op::WithdrawVouch{"green", "blue", "x"},
      op::CountersignSnapshot{"green", commit(1)},
      op::RecordRefSnapshot{RefSnapshot{}},
      op::ViewedReview{"r1", "ops"},
      op::RecordCheck{commit(1), "a:b", CheckStatus::Failed, "", "ci", std::nullopt},
      op::Submit{"r1", kMain, commit(5), commit(1), Authorization{1, BasisApprovalWeight{9, 9}, {}}},
  };
  for (const OpKind& k : refused_ops) {
    SCOPED_TRACE(std::string(op_kind_name(k)));
    MaterializedView before = view;
    Status<ViewError> s = apply_op(view, op_of(k));
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(view, before);
  }
}

// Applies the ops one by one instead of through view_of, so that the position is checked after
// each. The assertion stops at the first refusal, because the ops after it may need its effect.
TEST(ApplyOp, EveryAppliedOpAdvancesThePositionByOne) {
  MaterializedView view;
  for (const OpKind& k : rich_ops()) {
    uint64_t before = view.position;
    ASSERT_TRUE(apply_op(view, op_of(k)).ok()) << op_kind_name(k);
    EXPECT_EQ(view.position, before + 1);
  }
  // No-op effects still count.
  MaterializedView empty;
  // An expected commit of nullopt matches a ref that does not exist, so this deletion is accepted
  // although there is nothing to remove.
  ASSERT_TRUE(apply_op(empty, op_of(op::DeleteRef{kMain, std::nullopt})).ok());
  ASSERT_TRUE(apply_op(empty, op_of(op::DeleteWorkspace{"w"})).ok());
  EXPECT_EQ(empty.position, 2u);
  EXPECT_TRUE(empty.refs.empty());
  EXPECT_TRUE(empty.workspaces.empty());
}

TEST(ApplyOp, CopyIsIndependent) {
  MaterializedView original = view_of(rich_ops());
  MaterializedView copy = original;
  // A second copy serves as the reference for the original. Were storage shared among all three
  // views, original and snapshot would still agree, and the inequality check below would be the
  // one to fail.
  MaterializedView snapshot = original;
  // Five ops take the copy from position 15 to 20. They move the ref, move w1 away from the active
  // change c1, put a second key on channel blue/one, add an approval and withdraw the vouch.
  apply_all(copy, {op::SetRef{kMain, commit(2), commit(1)}, op::SetWorkspaceHead{"w1", commit(8), commit(3)},
                   bind("blue", 4, "blue/one"), approve("r1", "green/one"), op::WithdrawVouch{"blue", "green", "x"}});
  EXPECT_EQ(original, snapshot);
  EXPECT_NE(copy, original);
  // Index-backed answers of the original are untouched as well.
  EXPECT_TRUE(key_bound_at_seq(original, "blue/one", 20).ok());
  // The copy has keys 1 and 4 on channel blue/one, so the lookup no longer succeeds there, while
  // the original still has key 1 alone.
  EXPECT_FALSE(key_bound_at_seq(copy, "blue/one", 20).ok());
  ASSERT_NE(original.changes_active_in("w1"), nullptr);
  EXPECT_EQ(copy.changes_active_in("w1"), nullptr);
}

TEST(ApplyOp, WorkspaceMoveDeactivatesTheChangeButKeepsItsRevision) {
  // The checkpoint names the new revision first and the expected one second: c1 goes from commit 1
  // to 2, and the head of w1 moves along with it.
  MaterializedView view = view_of({create_change("c1", "ops", "w1", 1, "k"),
                                   op::CheckpointChange{"c1", "w1", commit(2), commit(1)}});
  EXPECT_EQ(view.workspaces.at("w1"), commit(2));
  ASSERT_TRUE(apply_op(view, op_of(op::SetWorkspaceHead{"w1", commit(3), commit(2)})).ok());
  const ChangeRecord& c = view.changes.at("c1");
  EXPECT_EQ(c.active_workspace, std::nullopt);
  EXPECT_EQ(c.revision, commit(2));
  EXPECT_EQ(view.workspaces.at("w1"), commit(3));
  // The expected revision, commit 2, is still the right one, so the missing link to the workspace
  // is what refuses this op, as the message confirms.
  Status<ViewError> s = apply_op(view, op_of(op::CheckpointChange{"c1", "w1", commit(4), commit(2)}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "change c1 is not active in workspace w1");
}

TEST(ApplyOp, ChangeLifecycle) {
  MaterializedView view = view_of({create_change("c1", "ops", "w1", 1, "k")});
  EXPECT_EQ(view.workspaces.at("w1"), commit(1));
  const ChangeRecord& c = view.changes.at("c1");
  // A new change starts with its revision at its base, and its workspace is created at that same
  // commit.
  EXPECT_EQ(c.revision, c.base_revision);
  EXPECT_EQ(c.active_workspace, "w1");

  Witness sig{"k", "s", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // The archive names the current revision and the owner that created the change. It removes the
  // workspace but keeps the change record, now without an active workspace.
  apply_all(view, {op::ArchiveChange{"c1", "w1", commit(1), "ops", sig}});
  EXPECT_EQ(view.workspaces.count("w1"), 0u);
  EXPECT_EQ(view.changes.at("c1").active_workspace, std::nullopt);
  EXPECT_EQ(view.changes_active_in("w1"), nullptr);

  // The workspace name is free again for another change; the key is not.
  apply_all(view, {create_change("c2", "ops", "w1", 1, "k2")});
  EXPECT_EQ(view.changes.at("c2").active_workspace, "w1");

  // Deleting the workspace directly ends the activity of c2 without removing its record, so both
  // changes remain at the end.
  apply_all(view, {op::DeleteWorkspace{"w1"}});
  EXPECT_EQ(view.changes.at("c2").active_workspace, std::nullopt);
  EXPECT_EQ(view.changes.size(), 2u);
}

TEST(ApplyOp, RebindKeepsBoundAtAndTakesTheNewChannel) {
  // The same operator binds the same key twice, which updates the binding: bound_at stays at
  // position 0 although the second bind is applied at position 1.
  MaterializedView view = view_of({bind("blue", 1, "blue/one"), bind("blue", 1, "blue/two")});
  const KeyBinding& b = view.bindings.at(digest_text(key(1)));
  EXPECT_EQ(b.bound_at, 0u);
  EXPECT_EQ(b.channel, "blue/two");
  // A bind without a channel clears the stored one. The lookup by channel must forget it too, and
  // answers with a null pointer when no key is left.
  apply_all(view, {bind("blue", 1)});
  EXPECT_EQ(view.bindings.at(digest_text(key(1))).channel, std::nullopt);
  EXPECT_EQ(view.keys_bound_to_channel("blue/two"), nullptr);

  apply_all(view, {op::RevokeKey{key(1), "lost"}});
  const KeyBinding& r = view.bindings.at(digest_text(key(1)));
  ASSERT_TRUE(r.revocation.has_value());
  EXPECT_EQ(r.revocation->reason, "lost");
  // Three binds came first, so the revocation is the op at position 3. The binding stays in the
  // map with the revocation attached, but no longer counts as a live key.
  EXPECT_EQ(r.revocation->revoked_at, 3u);
  EXPECT_FALSE(operator_has_live_key(view, "blue"));
}

TEST(ApplyOp, LaterOutcomesReplaceEarlierOnes) {
  MaterializedView view = view_of({request("r1", 1, {"a"}), reject("r1", "a"), approve("r1", "a"),
                                   op::RecordProvenance{"s", "k", "one"}, op::RecordProvenance{"s", "k", "two"},
                                   op::RecordCheck{commit(1), "build", CheckStatus::Failed, "e1", "ci", kMain},
                                   op::RecordCheck{commit(1), "build", CheckStatus::Passed, "e2", "ci2",
                                                   "acme/site.git:refs/heads/next"}});
  // The request, the rejection and the approval take positions 0, 1 and 2, so the standing verdict
  // carries 2 and nothing of the rejection remains.
  EXPECT_EQ(view.reviews.at("r1").verdicts.at("a"), (StandingVerdict{Verdict::Approve, "", 2}));
  EXPECT_EQ(view.provenance.at("s").at("k"), "two");
  ASSERT_EQ(view.checks.size(), 1u);
  // The last outcome was recorded for another branch, refs/heads/next, yet is found under the key
  // made from kMain. The key therefore depends on the repository and not on the branch, while the
  // record keeps the full ref.
  EXPECT_EQ(view.checks.at(check_key(commit(1), "build", kMain)),
            (CheckRecord{CheckStatus::Passed, "e2", "ci2", "acme/site.git:refs/heads/next"}));
}

// A fork and its upstream hold the same commit; each one's CI records the
// same check on it. Neither outcome replaces the other, nor the one kept for
// the node, whatever order they land in; a later outcome for one repository
// replaces that repository's alone.
TEST(ApplyOp, EachRepositoryKeepsItsOwnOutcomeOfACheck) {
  const std::optional<std::string> pub = "o/pub.git:refs/heads/main", priv = "o/priv.git:refs/heads/main";
  MaterializedView view = view_of({op::RecordCheck{commit(1), "ci/build", CheckStatus::Failed, "pub 1", "ci-pub", pub},
                                   op::RecordCheck{commit(1), "ci/build", CheckStatus::Passed, "priv", "ci-priv", priv},
                                   op::RecordCheck{commit(1), "ci/build", CheckStatus::Errored, "node", "ops", std::nullopt},
                                   op::RecordCheck{commit(1), "ci/build", CheckStatus::Passed, "pub 2", "ci-pub", pub}});
  // Four outcomes leave three entries, as the second one for pub replaces the first. Comparing
  // whole maps also catches an entry that should not be there.
  const std::map<std::string, CheckRecord> expected = {
      {check_key(commit(1), "ci/build", std::nullopt), CheckRecord{CheckStatus::Errored, "node", "ops", std::nullopt}},
      {check_key(commit(1), "ci/build", priv), CheckRecord{CheckStatus::Passed, "priv", "ci-priv", priv}},
      {check_key(commit(1), "ci/build", pub), CheckRecord{CheckStatus::Passed, "pub 2", "ci-pub", pub}},
  };
  EXPECT_EQ(view.checks, expected);
}

TEST(ApplyOp, ArchiveKeepsTheOutcomeAndSlashesOnly) {
  std::vector<OpKind> base = {request("r1", 1, {"blue/one", "green/one"}), approve("r1", "blue/one"),
                              approve("r1", "green/one"), op::PostComment{"r1", "m1", "ops", "x"},
                              op::ViewedReview{"r1", "ops"}, op::SlashApproval{"r1", "blue/one", "conflict"}};
  MaterializedView kept = view_of(base);
  apply_all(kept, {op::ArchiveReview{"r1", false}});
  const ReviewRecord& r = kept.reviews.at("r1");
  // The stored outcome counts both approvals, although one was slashed before archiving. The slash
  // is kept beside it and taken off when the weight is computed.
  EXPECT_EQ(r.archived, (ArchiveOutcome{true, 2}));
  EXPECT_TRUE(r.reviewers.empty());
  EXPECT_TRUE(r.verdicts.empty());
  EXPECT_TRUE(r.comments.empty());
  EXPECT_TRUE(r.receipts.empty());
  EXPECT_EQ(r.slashes.size(), 1u);
  EXPECT_EQ(r.target, commit(1));
  EXPECT_EQ(approval_weight(r), 1u);  // 2 kept, one slashed operator
  // The lookup of comment ids has to be emptied together with the comment list.
  EXPECT_FALSE(kept.review_has_comment("r1", "m1"));

  MaterializedView lapsed = view_of({request("r1", 1, {"a", "b"}), approve("r1", "a"), op::ArchiveReview{"r1", true}});
  EXPECT_EQ(lapsed.reviews.at("r1").archived, (ArchiveOutcome{false, 0}));
}

TEST(ApplyOp, CommentsAppendInOrderAndVouchesDisappearWhenWithdrawn) {
  MaterializedView view = view_of({request("r1", 1, {}), op::PostComment{"r1", "b", "x", "first"},
                                   op::PostComment{"r1", "a", "y", "second"}, bind("blue", 1), bind("green", 2),
                                   op::Vouch{"blue", "green", "n"}});
  const auto& comments = view.reviews.at("r1").comments;
  ASSERT_EQ(comments.size(), 2u);
  // The ids are posted as b and then a, so sorting by id would swap them. The last member is the
  // position of the op: 1 and 2, after the request at 0.
  EXPECT_EQ(comments[0], (ReviewComment{"b", "x", "first", 1}));
  EXPECT_EQ(comments[1], (ReviewComment{"a", "y", "second", 2}));
  // Vouches are grouped by the operator vouched for, then by the one who vouches. Withdrawing the
  // last vouch for green removes the outer entry as well, which is why the map ends up empty.
  EXPECT_EQ(view.vouches.at("green").at("blue"), (VouchRecord{"n", 5}));
  apply_all(view, {op::WithdrawVouch{"blue", "green", "r"}});
  EXPECT_TRUE(view.vouches.empty());
}

TEST(ApplyOp, NewAttestationKeepsOldWitnesses) {
  RefSnapshot first;
  first.at_seq = 1;
  RefSnapshot second;
  second.at_seq = 3;
  // The second snapshot links to the first by digest. Both at_seq values match the positions at
  // which the snapshots are applied, 1 and 3.
  second.prev_snapshot = ref_snapshot_digest(first);
  MaterializedView view = view_of({bind("wit", 1), op::RecordRefSnapshot{first},
                                   op::CountersignSnapshot{"wit", ref_snapshot_digest(first)},
                                   op::RecordRefSnapshot{second}});
  EXPECT_EQ(view.latest_snapshot, second);
  EXPECT_EQ(view.latest_snapshot_digest(), ref_snapshot_digest(second));
  // The witness entry still names the first snapshot and position 2, though the latest snapshot is
  // now the second one.
  EXPECT_EQ(view.witnesses.at("wit"), (SnapshotWitness{ref_snapshot_digest(first), 2}));
}

// Applying with what derive_op made of each op beforehand builds the same
// view, the attestation's digest included, and refuses what apply_op refuses.
TEST(ApplyOp, DerivedBeforehandGivesTheSameView) {
  RefSnapshot stale;
  stale.at_seq = 0;
  std::vector<OpKind> kinds = rich_ops();
  kinds.push_back(op::RecordRefSnapshot{stale});
  MaterializedView plain;
  MaterializedView derived;
  for (OpKind& kind : kinds) {
    ViewOp op;
    // The kinds are moved out of the local vector one by one. Its size does not change, so the
    // position check after the loop can still use it.
    op.kind = std::move(kind);
    // The derivation sees the op alone and no view, so it can be made before the op's turn to be
    // applied comes.
    const OpDerivations d = derive_op(op);
    EXPECT_EQ(d.snapshot_digest.has_value(), std::holds_alternative<op::RecordRefSnapshot>(op.kind));
    Status<ViewError> a = apply_op(plain, op);
    Status<ViewError> b = apply_op(derived, op, d);
    // Both must agree on success before the errors are read, since the block below takes the error
    // of each.
    ASSERT_EQ(a.ok(), b.ok());
    if (!a) {
      EXPECT_EQ(a.error().debug(), b.error().debug());
    }
    EXPECT_EQ(derived, plain);
    EXPECT_EQ(derived.latest_snapshot_digest(), plain.latest_snapshot_digest());
  }
  EXPECT_TRUE(plain.latest_snapshot_digest());
  EXPECT_EQ(plain.position, kinds.size() - 1);  // the stale attestation was refused
}

TEST(ApplyOp, SubmitMovesTheRef) {
  MaterializedView view = view_of({request("r1", 5, {}, kMain), op::SetRef{kMain, commit(1), std::nullopt},
                                   op::Submit{"r1", kMain, commit(5), commit(1),
                                              Authorization{1, BasisOwnerLanded{"ops"}, {}}}});
  EXPECT_EQ(view.refs.at(kMain), commit(5));
}

TEST(ViewMaps, KeysSortByteByByte) {
  MaterializedView view = view_of({op::SetRef{"b", commit(1), std::nullopt}, op::SetRef{"B", commit(1), std::nullopt},
                                   op::SetRef{"ab", commit(1), std::nullopt}, op::SetRef{"a", commit(1), std::nullopt},
                                   op::SetRef{"\xc3\xa9", commit(1), std::nullopt}});
  std::vector<std::string> order;
  for (const auto& [name, c] : view.refs) order.push_back(name);
  // Bytes compare as unsigned values: B is 0x42, a is 0x61, b is 0x62 and the first byte of the
  // last name is 0xc3. Compared as signed chars, that name would come first.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
}

}  // namespace
}  // namespace orvel::test
