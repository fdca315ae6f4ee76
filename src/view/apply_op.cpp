/*
 * Applies one operation to a MaterializedView: validate_op decides whether it is acceptable and
 * hands over the records it looked up, then the ViewMutator overload for the operation's kind
 * changes the view. The overloads do not check the rules again; they rely on validation having run
 * on the same unchanged view just before. Besides the records they keep the view's indexes in
 * step, so a change to an indexed field has to update its index in the same overload. The view's
 * position advances by one for each accepted operation.
 */
#include "view/apply_op.h"

#include "view/validate_op.h"
#include "view/view_queries.h"

namespace orvel {

namespace detail {

// The effects of each kind on an op that validate_op accepted. Every effect
// records `seq` (the position before it advances) where it records one.
struct ViewMutator {
  MaterializedView& view;
  MaterializedView::Indexes& ix;
  uint64_t seq;
  // When null, or when it holds no snapshot digest, RecordRefSnapshot computes the digest itself.
  const OpDerivations* derived;  // derive_op of this op, or null
  const ValidatedRecords& found;  // what validate_op looked up for this op

  // These texts name what validation must already have established. One that reaches fatal means
  // validation and mutation disagree, not that the operation was bad.
  static constexpr const char* kReviewLive = "validate proved the review exists and is live";
  static constexpr const char* kReviewSettleable = "validate proved the review exists and is settleable";
  static constexpr const char* kReviewSlashable = "validate proved the review has an approval to slash";
  static constexpr const char* kReviewListsReviewer =
      "validate proved the review exists, is live, and lists this reviewer";
  static constexpr const char* kReviewCommentFree = "validate proved the review is live and free of this comment id";
  static constexpr const char* kChangeActive = "validate proved the change exists and is active";
  static constexpr const char* kKeyBound = "validate proved the key is bound and not yet revoked";
  static constexpr const char* kReviewNewViewer = "validate proved the review is live and new to this viewer";

  // Looks up a record that must exist, and stops the process if it does not, instead of creating
  // an empty one as operator[] would.
  template <class Map>
  static typename Map::mapped_type& require(Map& map, const std::string& key, const char* proof) {
    auto it = map.find(key);
    if (it == map.end()) fatal(proof);
    return it->second;
  }

  // The review `id` that validation found (every review kind's rules look
  // it up first), without a second look-up. The view is the mutable one
  // this mutator changes, so the record is not const.
  ReviewRecord& review(const std::string& id, const char* proof) {
    if (found.review) return const_cast<ReviewRecord&>(*found.review);
    return require(view.reviews, id, proof);
  }

  // Removes `item` from the set under `key`, dropping the set once empty.
  template <class Index>
  static void erase_from(Index& index, std::string_view key, std::string_view item) {
    auto it = index.find(key);
    if (it == index.end()) return;
    auto found = it->second.find(item);
    if (found != it->second.end()) it->second.erase(found);
    if (it->second.empty()) index.erase(it);
  }

  // Creates the set on first use, the counterpart of erase_from dropping it when empty. Adding an
  // item already there changes nothing.
  template <class Index>
  static void add_to(Index& index, std::string_view key, std::string_view item) {
    auto it = index.find(key);
    if (it == index.end()) it = index.emplace(std::string(key), typename Index::mapped_type{}).first;
    it->second.emplace(item);
  }

  // Clears active_workspace of every change active in `workspace`; the index
  // names exactly the changes a walk over `changes` would find.
  void deactivate_workspace(const std::string& workspace) {
    auto it = ix.active_changes_by_workspace.find(workspace);
    if (it == ix.active_changes_by_workspace.end()) return;
    for (const std::string& id : it->second) {
      auto change = view.changes.find(id);
      if (change != view.changes.end()) change->second.active_workspace.reset();
    }
    // The whole entry is dropped after the loop; erasing the ids one by one would alter the set
    // being walked.
    ix.active_changes_by_workspace.erase(it);
  }

  void operator()(const op::SetWorkspaceHead& o) {
    // Setting a head directly detaches the changes active in that workspace. Their records stay,
    // with only active_workspace cleared. CheckpointChange moves the head as well but leaves its
    // change active.
    deactivate_workspace(o.workspace);
    view.workspaces.insert_or_assign(o.workspace, o.commit);
  }
  void operator()(const op::SetRef& o) {
    // Validation found the ref's head already (or found none): moving an
    // existing ref needs no second walk of the ref map.
    if (found.ref_looked_up && found.ref_head) const_cast<ContentHash&>(*found.ref_head) = o.commit;
    else view.refs.insert_or_assign(o.name, o.commit);
  }
  void operator()(const op::DeleteWorkspace& o) {
    view.workspaces.erase(o.workspace);
    deactivate_workspace(o.workspace);
  }
  void operator()(const op::RequestReview& o) {
    ReviewRecord r;
    r.target = o.target;
    r.target_ref = o.target_ref;
    r.reviewers = o.reviewers;
    view.reviews.insert_or_assign(o.id, std::move(r));
  }
  void operator()(const op::AssignReviewers& o) { review(o.id, kReviewLive).reviewers = o.reviewers; }
  void operator()(const op::ArchiveReview& o) {
    ReviewRecord& r = review(o.id, kReviewSettleable);
    ArchiveOutcome outcome;
    // The outcome is computed from the record before the clearing below removes the verdicts and
    // reviewers. A lapsed review keeps the default ArchiveOutcome.
    if (!o.lapsed) {
      outcome.approvals = approving_operator_count(r);
      outcome.approved = review_is_approved(r);
    }
    r.archived = outcome;
    // Only the working lists are emptied; target, target_ref and slashes stay on the archived
    // record. The comment id index is dropped along with the comments it mirrors.
    r.reviewers.clear();
    r.verdicts.clear();
    r.comments.clear();
    r.receipts.clear();
    ix.comment_ids_by_review.erase(o.id);
  }
  void operator()(const op::SlashApproval& o) {
    review(o.id, kReviewSlashable).slashes.insert_or_assign(o.reviewer, o.reason);
  }
  void operator()(const op::PostVerdict& o) {
    review(o.id, kReviewListsReviewer)
        .verdicts.insert_or_assign(o.reviewer, StandingVerdict{o.verdict, o.note, seq});
  }
  void operator()(const op::PostComment& o) {
    review(o.id, kReviewCommentFree).comments.push_back(ReviewComment{o.comment, o.author, o.body, seq});
    // The index repeats the id just appended to the review's comments, so both must be updated
    // together.
    add_to(ix.comment_ids_by_review, o.id, o.comment);
  }
  void operator()(const op::DeleteRef& o) { view.refs.erase(o.name); }
  void operator()(const op::RecordProvenance& o) { view.provenance[o.subject].insert_or_assign(o.kind, o.body); }
  void operator()(const op::CreateChange& o) {
    view.workspaces.insert_or_assign(o.workspace, o.base_revision);
    ChangeRecord c;
    c.owner = o.owner;
    c.workspace = o.workspace;
    c.base_revision = o.base_revision;
    // A new change has its base as its current revision until a checkpoint moves it.
    c.revision = o.base_revision;
    c.idempotency_key = o.idempotency_key;
    c.cone = o.cone;
    // Unlike `workspace`, which stays as a record of where the change began, this field is cleared
    // when the change is archived or its workspace is reset or deleted.
    c.active_workspace = o.workspace;
    view.changes.insert_or_assign(o.id, std::move(c));
    auto by_owner = ix.changes_by_idempotency.find(o.owner);
    if (by_owner == ix.changes_by_idempotency.end())
      by_owner = ix.changes_by_idempotency.emplace(o.owner, MaterializedView::TextMap<MaterializedView::TextSet>{})
                     .first;
    // The key is filed under its owner, so two owners may use the same idempotency key without
    // meeting.
    add_to(by_owner->second, o.idempotency_key, o.id);
    add_to(ix.active_changes_by_workspace, o.workspace, o.id);
  }
  void operator()(const op::CheckpointChange& o) {
    view.workspaces.insert_or_assign(o.workspace, o.revision);
    require(view.changes, o.id, kChangeActive).revision = o.revision;
  }
  void operator()(const op::ArchiveChange& o) {
    view.workspaces.erase(o.workspace);
    ChangeRecord& c = require(view.changes, o.id, kChangeActive);
    // The index entry is found through active_workspace, so it has to go before the reset below.
    if (c.active_workspace) erase_from(ix.active_changes_by_workspace, *c.active_workspace, o.id);
    c.active_workspace.reset();
  }
  void operator()(const op::BindKey& o) {
    std::string key_text = digest_text(o.key);
    auto it = view.bindings.find(key_text);
    // Binding a key that is already there changes only its channel; the operator and the position
    // of the first binding stay.
    if (it != view.bindings.end()) {
      KeyBinding& b = it->second;
      // This needs the old channel, so it comes before the assignment. With no new channel the key
      // ends up in no channel's set.
      if (b.channel) erase_from(ix.keys_by_channel, *b.channel, key_text);
      b.channel = o.channel;
      if (b.channel) add_to(ix.keys_by_channel, *b.channel, key_text);
      return;
    }
    add_to(ix.live_keys_by_operator, o.operator_, key_text);
    if (o.channel) add_to(ix.keys_by_channel, *o.channel, key_text);
    // key_text is moved from here, so both index updates have to come first.
    view.bindings.emplace(std::move(key_text), KeyBinding{o.operator_, o.channel, seq, std::nullopt});
  }
  void operator()(const op::RevokeKey& o) {
    std::string key_text = digest_text(o.key);
    KeyBinding& b = require(view.bindings, key_text, kKeyBound);
    b.revocation = Revocation{o.reason, seq};
    // The binding itself stays, marked with its revocation; the key leaves only the operator's set
    // of live keys, and the channel index is not touched.
    erase_from(ix.live_keys_by_operator, b.operator_, key_text);
  }
  void operator()(const op::Vouch& o) {
    // The outer entry is created by a subject's first vouch, and a second vouch by the same
    // voucher replaces the note and the position.
    view.vouches[o.subject].insert_or_assign(o.voucher, VouchRecord{o.note, seq});
  }
  void operator()(const op::WithdrawVouch& o) {
    auto it = view.vouches.find(o.subject);
    if (it == view.vouches.end()) return;
    it->second.erase(o.voucher);
    // Dropping the emptied map means a subject is listed only while somebody vouches for it.
    if (it->second.empty()) view.vouches.erase(it);
  }
  void operator()(const op::CountersignSnapshot& o) {
    view.witnesses.insert_or_assign(o.witness, SnapshotWitness{o.snapshot, seq});
  }
  void operator()(const op::RecordRefSnapshot& o) {
    view.latest_snapshot = o.snapshot;
    // latest_digest must match the snapshot stored one line above, so the two are set together.
    ix.latest_digest = derived && derived->snapshot_digest ? *derived->snapshot_digest
                                                           : ref_snapshot_digest(o.snapshot);
  }
  void operator()(const op::ViewedReview& o) {
    review(o.id, kReviewNewViewer).receipts.insert_or_assign(o.viewer, seq);
  }
  void operator()(const op::RecordCheck& o) {
    // The subject, name and target ref together make the key, so a later report for the same three
    // replaces the earlier one.
    view.checks.insert_or_assign(check_key(o.subject, o.name, o.target_ref),
                                 CheckRecord{o.status, o.evidence, o.reporter, o.target_ref});
  }
  void operator()(const op::Submit& o) { view.refs.insert_or_assign(o.name, o.commit); }

  static void carry_out(MaterializedView& view, const ViewOp& op, const OpDerivations* derived,
                        const ValidatedRecords& found) {
    // The mutator takes the position by value before it advances: at position 7 a verdict records
    // 7, and the view then stands at 8.
    std::visit(ViewMutator{view, view.index_, view.position, derived, found}, op.kind);
    view.position += 1;
  }
};

}  // namespace detail

Status<ViewError> apply_op(MaterializedView& view, const ViewOp& op) {
  ValidatedRecords found;
  Status<ViewError> valid = validate_op(view, op, found);
  // A refused operation returns here, before any mutator runs, so the position does not advance.
  if (!valid) return valid;
  detail::ViewMutator::carry_out(view, op, nullptr, found);
  return Ok{};
}

// Depends on the operation alone, so it can run without a view and ahead of apply_op. For kinds
// other than RecordRefSnapshot the result is empty.
OpDerivations derive_op(const ViewOp& op) {
  OpDerivations derived;
  if (const auto* snapshot = std::get_if<op::RecordRefSnapshot>(&op.kind))
    derived.snapshot_digest = ref_snapshot_digest(snapshot->snapshot);
  return derived;
}

// `derived` must come from derive_op on this same operation, since its digest is stored without
// being compared with the snapshot.
Status<ViewError> apply_op(MaterializedView& view, const ViewOp& op, const OpDerivations& derived) {
  ValidatedRecords found;
  Status<ViewError> valid = validate_op(view, op, found);
  if (!valid) return valid;
  detail::ViewMutator::carry_out(view, op, &derived, found);
  return Ok{};
}

}  // namespace orvel
