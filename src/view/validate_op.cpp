/*
 * Decides whether an op may be applied to a view, which it holds by const reference. std::visit
 * picks the Validator overload for the op's kind; the overload runs its tests in a fixed order and
 * returns the first refusal, so that order decides which message a sender gets when several things
 * are wrong. Tests on the op's own fields mostly come before lookups in the view. The three entry
 * points share these rules and differ in what they hand the Validator: nothing more, a place to
 * note looked-up records, or a set of review ids to treat as missing.
 */
#include "view/validate_op.h"

#include <algorithm>

#include "common/debug_string.h"
#include "oplog/channel.h"
#include "view/message_text.h"
#include "view/view_queries.h"

namespace orvel {

namespace {

using Kind = ViewError::Kind;
using Outcome = Status<ViewError>;

Err<ViewError> fail(Kind kind, std::string message) { return Err(ViewError::text(kind, std::move(message))); }

// Returns a pointer into the map, not a copy, and null for an absent key. The pointer is good only
// while that entry stays in the map.
template <class Map>
const typename Map::mapped_type* lookup(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

bool on_list(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool holds(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// None, or Some("digest text"): the optional digests of the snapshot-chain message.
std::string optional_digest_debug(const std::optional<ContentHash>& h) {
  if (!h) return "None";
  std::string out = "Some(";
  append_debug_quoted(out, digest_text(*h));
  out.push_back(')');
  return out;
}

// Equal key sets and equal commits, walked side by side in key order.
bool same_refs(const std::map<std::string, ContentHash>& a, const std::map<std::string, ContentHash>& b) {
  // Equal sizes let the loop test only `ia` against its end; without this check a shorter `b`
  // would be read past its last entry.
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (ia->first != ib->first || !(ia->second == ib->second)) return false;
  return true;
}

// std::visit must be able to call this for every alternative of the op kind, so a newly added kind
// does not compile until an overload here accepts it.
struct Validator {
  const MaterializedView& view;
  // Receives pointers to records that still belong to the view, so they must not be used once
  // those entries are gone. Null when the caller wants none.
  ValidatedRecords* found = nullptr;

  // Review ids that review() reports as missing even if the view holds them; null hides nothing.
  const ReviewIdSet* unseen = nullptr;

  // The review `id` names as the op's sender sees the view.
  const ReviewRecord* review(const std::string& id) const {
    // A hidden id gives null just as an absent one does, so the callers answer "no such review" in
    // both cases. The noted record is cleared as well, to agree with that answer.
    if (unseen && unseen->count(id)) {
      if (found) found->review = nullptr;
      return nullptr;
    }
    return any_review(id);
  }
  // The review `id` names, whoever sends the op.
  const ReviewRecord* any_review(const std::string& id) const {
    const ReviewRecord* r = lookup(view.reviews, id);
    if (found) found->review = r;
    return r;
  }
  static Err<ViewError> no_review(const std::string& id) {
    return fail(Kind::Review, message_text("no such review ", id));
  }
  static Err<ViewError> no_change(const std::string& id) {
    return fail(Kind::Change, message_text("no such change ", id));
  }

  // ---- heads ----

  Outcome operator()(const op::SetWorkspaceHead& o) const {
    return compare_head(lookup(view.workspaces, o.workspace), o.prev, o.workspace);
  }
  Outcome operator()(const op::SetRef& o) const {
    const ContentHash* head = lookup(view.refs, o.name);
    if (found) {
      found->ref_head = head;
      // A null ref_head alone would be ambiguous. The flag tells "looked up, and there is no such
      // ref" from "never looked up".
      found->ref_looked_up = true;
    }
    return compare_head(head, o.prev, o.name);
  }
  // Carries no previous head to compare and is accepted even when the view has no such workspace.
  Outcome operator()(const op::DeleteWorkspace&) const { return Ok{}; }
  Outcome operator()(const op::DeleteRef& o) const {
    return compare_head(lookup(view.refs, o.name), o.prev, o.name);
  }
  Outcome operator()(const op::Submit& o) const {
    Outcome head = compare_head(lookup(view.refs, o.name), o.prev, o.name);
    // A head refusal is returned before the authorization is looked at, so it is the one reported
    // when both would fail.
    if (!head) return head;
    return check_landing_authorization(view, o.review, o.name, o.commit, o.authorization);
  }

  // ---- reviews ----

  Outcome operator()(const op::RequestReview& o) const {
    // Uses any_review because an id hidden from the sender is still taken. With review(), a
    // request reusing a hidden id would pass as new.
    if (any_review(o.id)) return fail(Kind::Review, message_text("review ", o.id, " already exists"));
    return Ok{};
  }
  Outcome operator()(const op::AssignReviewers& o) const {
    if (o.reviewers.empty()) return fail(Kind::Review, "assignment must name at least one reviewer");
    const ReviewRecord* r = review(o.id);
    if (!r) return no_review(o.id);
    if (r->archived) return fail(Kind::Review, message_text("review ", o.id, " is archived"));
    // Reviewers can be assigned only while the list is empty; this op can neither extend nor
    // replace an existing list.
    if (!r->reviewers.empty()) return fail(Kind::Review, message_text("review ", o.id, " is already assigned"));
    return Ok{};
  }
  Outcome operator()(const op::ArchiveReview& o) const {
    const ReviewRecord* r = review(o.id);
    if (!r) return no_review(o.id);
    if (r->archived) return fail(Kind::Review, message_text("review ", o.id, " is already archived"));
    // `lapsed` must be the opposite of completeness: a complete review is archived without it, an
    // incomplete one with it, and the other two pairings are refused, each with its own message.
    bool complete = review_is_complete(*r);
    if (complete && o.lapsed)
      return fail(Kind::Review, message_text("review ", o.id, " is complete and cannot be lapsed"));
    if (!complete && !o.lapsed)
      return fail(Kind::Review, message_text("review ", o.id,
                                             " is not complete; archive it with lapsed to settle it as unapproved"));
    return Ok{};
  }
  Outcome operator()(const op::SlashApproval& o) const {
    if (o.reviewer.empty() || o.reason.empty())
      return fail(Kind::Review, "a slash must name a reviewer and a non-empty reason");
    const ReviewRecord* r = review(o.id);
    if (!r) return no_review(o.id);
    // Stands before the archived branch, so a repeated slash gets the same message whether the
    // review is open or archived.
    if (r->slashes.count(o.reviewer))
      return fail(Kind::Review, message_text(o.reviewer, "'s approval on ", o.id, " is already slashed"));
    // An archived review is judged by its outcome: it must have been archived as approved and
    // still have a non-zero approval weight. The reviewer-list and verdict tests below are reached
    // only for open reviews.
    if (r->archived) {
      if (r->archived->approved && approval_weight(*r) != 0) return Ok{};
      return fail(Kind::Review, message_text("archived review ", o.id, " carries no approval to slash"));
    }
    if (!on_list(r->reviewers, o.reviewer))
      return fail(Kind::Review, message_text(o.reviewer, " is not a reviewer of ", o.id));
    const StandingVerdict* v = lookup(r->verdicts, o.reviewer);
    // No verdict at all and a verdict other than Approve are refused alike, since neither leaves
    // an approval to take away.
    if (!v || v->verdict != Verdict::Approve)
      return fail(Kind::Review, message_text(o.reviewer, " has no approval to slash on ", o.id));
    return Ok{};
  }
  Outcome operator()(const op::PostVerdict& o) const {
    const ReviewRecord* r = review(o.id);
    if (!r) return no_review(o.id);
    if (r->archived)
      return fail(Kind::Review, message_text("review ", o.id, " is archived and accepts no further verdicts"));
    if (!on_list(r->reviewers, o.reviewer))
      return fail(Kind::Review, message_text(o.reviewer, " is not a reviewer of ", o.id));
    // A slash is final for this reviewer on this review: any later verdict is refused, not just an
    // approval.
    if (r->slashes.count(o.reviewer))
      return fail(Kind::Review, message_text(o.reviewer, "'s approval on ", o.id, " was slashed; open a new review"));
    return Ok{};
  }
  Outcome operator()(const op::PostComment& o) const {
    if (o.comment.empty() || o.author.empty() || o.body.empty())
      return fail(Kind::Review, "a comment must carry an id, an author and a body");
    const ReviewRecord* r = review(o.id);
    if (!r) return no_review(o.id);
    if (r->archived)
      return fail(Kind::Review, message_text("review ", o.id, " is archived and accepts no further comments"));
    // The comment id is checked together with the review id, so the same comment id may appear on
    // a different review.
    if (view.review_has_comment(o.id, o.comment))
      return fail(Kind::Review, message_text("comment ", o.comment, " already exists on review ", o.id));
    return Ok{};
  }
  Outcome operator()(const op::ViewedReview& o) const {
    if (o.viewer.empty()) return fail(Kind::Review, "a read receipt must name its viewer");
    const ReviewRecord* r = review(o.id);
    if (!r) return no_review(o.id);
    if (r->archived)
      return fail(Kind::Review, message_text("review ", o.id, " is archived and accepts no further receipts"));
    // A second receipt from the same viewer is an error, not a silent repeat.
    if (r->receipts.count(o.viewer))
      return fail(Kind::Review, message_text("viewer ", o.viewer, " already holds a receipt on review ", o.id));
    return Ok{};
  }

  // ---- provenance and checks ----

  Outcome operator()(const op::RecordProvenance& o) const {
    // Judged from the op alone: the view is not consulted, so a subject it does not know is
    // accepted.
    if (o.subject.empty() || o.kind.empty())
      return fail(Kind::Provenance, "provenance subject and kind must be non-empty");
    return Ok{};
  }
  Outcome operator()(const op::RecordCheck& o) const {
    if (o.name.empty() || o.reporter.empty()) return fail(Kind::Check, "a check must name itself and its reporter");
    if (holds(o.name, ':')) return fail(Kind::Check, message_text("check name ", o.name, " may not contain ':'"));
    return Ok{};
  }

  // ---- changes ----

  Outcome operator()(const op::CreateChange& o) const {
    if (o.id.empty() || o.owner.empty() || o.workspace.empty() || o.idempotency_key.empty())
      return fail(Kind::Change, "change id, owner, workspace and idempotency key must be non-empty");
    if (view.changes.count(o.id)) return fail(Kind::Change, message_text("change ", o.id, " already exists"));
    // The workspace name must be unused too, so a change cannot be created over a workspace that
    // already has a head.
    if (view.workspaces.count(o.workspace))
      return fail(Kind::Change, message_text("workspace ", o.workspace, " already exists"));
    // The index holds, in id order, every change with this owner and key: its
    // first entry is the first such change of a walk over `changes`.
    const auto* same_key = view.changes_with_idempotency_key(o.owner, o.idempotency_key);
    // A null set and an empty set both mean the key is free, and both must be ruled out before
    // begin() is dereferenced. Keys count per owner, so another owner may use the same text.
    if (same_key && !same_key->empty())
      return fail(Kind::Change, message_text("idempotency key already belongs to change ", *same_key->begin()));
    return Ok{};
  }
  Outcome operator()(const op::CheckpointChange& o) const {
    if (o.id.empty() || o.workspace.empty()) return fail(Kind::Change, "change id and workspace must be non-empty");
    const ChangeRecord* c = lookup(view.changes, o.id);
    if (!c) return no_change(o.id);
    if (c->active_workspace != o.workspace)
      return fail(Kind::Change, message_text("change ", o.id, " is not active in workspace ", o.workspace));
    // The change was found above, so the head pointer is never null here. The label "change <id>"
    // takes the place that a ref or workspace name has in the other calls.
    Outcome head = compare_head(&c->revision, o.prev_revision, message_text("change ", o.id));
    if (!head) return head;
    // With revision equal to prev_revision the change would stay where it is, so such a checkpoint
    // is refused even though its claimed previous revision was accepted.
    if (o.revision == o.prev_revision)
      return fail(Kind::Change, message_text("checkpoint for change ", o.id, " must advance to a different revision"));
    return Ok{};
  }
  Outcome operator()(const op::ArchiveChange& o) const {
    if (o.id.empty() || o.workspace.empty() || o.owner.empty())
      return fail(Kind::Change, "change id, workspace and owner must be non-empty");
    const ChangeRecord* c = lookup(view.changes, o.id);
    if (!c) return no_change(o.id);
    if (c->active_workspace != o.workspace)
      return fail(Kind::Change, message_text("change ", o.id, " is not active in workspace ", o.workspace));
    if (c->owner != o.owner)
      return fail(Kind::Change, message_text("change ", o.id, " is owned by a different channel"));
    return compare_head(&c->revision, o.prev_revision, message_text("change ", o.id));
  }

  // ---- keys ----

  Outcome operator()(const op::BindKey& o) const {
    if (o.operator_.empty()) return fail(Kind::Identity, "a binding must name an operator");
    if (holds(o.operator_, '/'))
      return fail(Kind::Identity, message_text("operator ", o.operator_, " must not contain '/'"));
    if (o.channel) {
      // Absent and empty differ: a binding without a channel is accepted, while one with an empty
      // channel is refused.
      if (o.channel->empty()) return fail(Kind::Identity, "a bound channel must be non-empty; omit it instead");
      std::string_view channel_op = operator_of_channel(*o.channel);
      if (channel_op != o.operator_)
        return fail(Kind::Identity,
                    message_text("channel ", *o.channel, " reads as operator ", channel_op, ", not ", o.operator_));
    }
    // Bindings are keyed by the digest's text form, not by the hash itself, so lookups must go
    // through digest_text.
    std::string key_text = digest_text(o.key);
    const KeyBinding* b = lookup(view.bindings, key_text);
    // Revocation is tested before ownership, so a revoked key stays refused even for the operator
    // that held it. Binding a live key again to the same operator passes.
    if (b && b->revocation)
      return fail(Kind::Identity, message_text("key ", key_text, " is revoked; bind a fresh key"));
    if (b && b->operator_ != o.operator_)
      return fail(Kind::Identity, message_text("key ", key_text, " is already bound to operator ", b->operator_));
    return Ok{};
  }
  Outcome operator()(const op::RevokeKey& o) const {
    if (o.reason.empty()) return fail(Kind::Identity, "a revocation must carry a non-empty reason");
    std::string key_text = digest_text(o.key);
    const KeyBinding* b = lookup(view.bindings, key_text);
    if (!b) return Err(key_not_bound_error(o.key));
    if (b->revocation) return fail(Kind::Identity, message_text("key ", key_text, " is already revoked"));
    return Ok{};
  }

  // ---- vouches ----

  Outcome operator()(const op::Vouch& o) const {
    if (o.voucher == o.subject) return fail(Kind::Vouch, message_text(o.voucher, " cannot vouch for itself"));
    // All three tests run for the voucher before the subject is looked at. With voucher "ann"
    // holding a live key and subject "bob/x", the first pass succeeds and the second refuses with
    // "subject bob/x must be an operator identity, with no '/'".
    for (auto [label, value] : {std::pair<std::string_view, const std::string*>{"voucher", &o.voucher},
                                std::pair<std::string_view, const std::string*>{"subject", &o.subject}}) {
      if (value->empty()) return fail(Kind::Vouch, message_text("a vouch must name a ", label));
      if (holds(*value, '/'))
        return fail(Kind::Vouch, message_text(label, " ", *value, " must be an operator identity, with no '/'"));
      if (!operator_has_live_key(view, *value))
        return fail(Kind::Vouch, message_text(label, " ", *value, " has no unrevoked key bound in this log"));
    }
    const auto* vouchers = lookup(view.vouches, o.subject);
    // One standing vouch per voucher and subject; changing it takes a withdrawal first.
    if (vouchers && vouchers->count(o.voucher))
      return fail(Kind::Vouch, message_text(o.voucher, " already vouches for ", o.subject,
                                            "; withdraw first to say something else"));
    return Ok{};
  }
  Outcome operator()(const op::WithdrawVouch& o) const {
    if (o.reason.empty()) return fail(Kind::Vouch, "a withdrawal must carry a non-empty reason");
    // Unlike Vouch, this does not ask for a live key on either side, so a vouch can be withdrawn
    // after its voucher's keys were revoked.
    const auto* vouchers = lookup(view.vouches, o.subject);
    if (!vouchers || !vouchers->count(o.voucher))
      return fail(Kind::Vouch, message_text(o.voucher, " does not vouch for ", o.subject));
    return Ok{};
  }

  // ---- ref-state attestations ----

  Outcome operator()(const op::CountersignSnapshot& o) const {
    if (!operator_has_live_key(view, o.witness))
      return fail(Kind::Witness, message_text("`", o.witness, "` has no live key binding, so it cannot witness"));
    const std::optional<ContentHash>& latest = view.latest_snapshot_digest();
    // Both must be present before `*latest` is read below.
    if (!view.latest_snapshot || !latest) return fail(Kind::Witness, "there is no ref-state attestation to witness yet");
    if (!(o.snapshot == *latest))
      return fail(Kind::Witness, message_text("witness attests ", digest_text(o.snapshot),
                                              ", the latest attestation is ", digest_text(*latest)));
    const SnapshotWitness* w = lookup(view.witnesses, o.witness);
    // Only a witness record for the latest attestation blocks. An operator that witnessed an
    // earlier one may sign again once a newer snapshot becomes the latest.
    if (w && w->snapshot == *latest)
      return fail(Kind::Witness, message_text("`", o.witness, "` has already witnessed this ref-state"));
    return Ok{};
  }
  Outcome operator()(const op::RecordRefSnapshot& o) const {
    const RefSnapshot& s = o.snapshot;
    // The match must be exact: a missing ref, an extra ref or a different commit each refuse the
    // snapshot.
    if (!same_refs(s.refs, view.refs))
      return fail(Kind::Snapshot, "snapshot does not match the ref-state it claims to attest");
    // After seven records are replayed the view's position is 7, so a snapshot op checked at that
    // point must carry at_seq 7; one prepared before another op was applied no longer fits.
    if (s.at_seq != view.position)
      return fail(Kind::Snapshot,
                  message_text("snapshot was taken at position ", s.at_seq, ", the view is at ", view.position));
    const std::optional<ContentHash>& latest = view.latest_snapshot_digest();
    // Compares two optionals, and two absent values are equal: the first snapshot must leave
    // prev_snapshot out, and later ones must name the latest digest.
    if (s.prev_snapshot != latest)
      return fail(Kind::Snapshot, message_text("snapshot chain expected prev ", optional_digest_debug(latest),
                                               ", op names ", optional_digest_debug(s.prev_snapshot)));
    return Ok{};
  }
};

}  // namespace

// Reads only the kind; the op's format_version, scope, provenance and depends are not judged here.
Status<ViewError> validate_op(const MaterializedView& view, const ViewOp& op) {
  return std::visit(Validator{view}, op.kind);
}

Status<ViewError> validate_op(const MaterializedView& view, const ViewOp& op, ValidatedRecords& found) {
  // Cleared first so nothing from an earlier call survives. Kinds that note no lookup leave it in
  // this default state, and after a refusal it may still hold records found before the failing
  // test.
  found = ValidatedRecords{};
  return std::visit(Validator{view, &found}, op.kind);
}

Status<ViewError> validate_op(const MaterializedView& view, const ViewOp& op, const ReviewIdSet* unseen) {
  return std::visit(Validator{view, nullptr, unseen}, op.kind);
}

}  // namespace orvel
