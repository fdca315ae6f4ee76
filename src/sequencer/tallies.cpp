/*
 * Folds log entries, one at a time, into running counts and indexes: who moves refs, who requested
 * the reviews a ref move lands, which channel owns a workspace and which reviews are open. The
 * concentration fold has two halves: the first reads the view and finds the landed requesters, the
 * second uses them as part of the mover's identity. Hashes worked out beforehand from the entry
 * and op alone travel in the hints, so the look-ups need not hash the same text again.
 */
#include "sequencer/tallies.h"

#include <algorithm>
#include <type_traits>

#include "view/view_queries.h"

namespace orvel {

namespace {

constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kColonHeads = ":refs/heads/";

// Mixes one more hash into a running one.
size_t mix(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

size_t hash_text(std::string_view s) { return std::hash<std::string_view>{}(s); }

// The one hash behind both RefMove and RefMoveView, so that a view finds the stored mover it
// equals. A present key is mixed with seed 1 where an absent one gives 0. The requesters are mixed
// in sequence, so the same set in another order would hash differently; landed_by sorts them for
// this reason.
size_t hash_mover(std::optional<std::string_view> key_id, std::string_view channel,
                  std::span<const Requester> landed) {
  size_t h = key_id ? mix(1, hash_text(*key_id)) : 0;
  h = mix(h, hash_text(channel));
  for (const Requester& r : landed) {
    h = mix(h, r.key_id ? mix(1, hash_text(*r.key_id)) : 0);
    h = mix(h, hash_text(r.channel));
  }
  return h;
}

// The result points into the entry's signature and must not outlive it.
std::optional<std::string_view> key_of(const OpEntry& entry) {
  if (entry.author_sig) return std::string_view(entry.author_sig->key_id);
  return std::nullopt;
}

// Sets `to` to `from`, reusing the storage `to` already holds.
void assign_key(std::optional<std::string>& to, std::optional<std::string_view> from) {
  if (!from) to.reset();
  else if (to) to->assign(*from);
  else to.emplace(*from);
}

// The value under `key` (whose TallyTextHash is `hash`), default-made when
// absent: one look-up that hashes nothing, a second only to insert.
template <class V>
V& slot_of(TallyTextMap<V>& map, std::string_view key, size_t hash) {
  // The given hash must be the one the map would compute for this key, or the look-up can miss a
  // value that is there.
  if (auto it = map.find(PrehashedText{key, hash}); it != map.end()) return it->second;
  return map.try_emplace(std::string(key)).first->second;
}

// The requesters of the approved reviews a SetRef lands (sorted, each once),
// noting every review it lands. Empty in the common case, which allocates
// nothing.
std::vector<Requester> landed_by(ConcentrationTally& tally, const op::SetRef& set, const MaterializedView& view,
                                 const ConcentrationHints& hints) {
  std::vector<Requester> landed;
  // A yes from the filter is not final: the index look-up below settles it.
  if (!tally.review_target_filter.may_hold(hints.target_hash)) return landed;  // no review proposes it
  auto at = tally.review_ids_by_target_ref.find(
      PrehashedReviewTarget{ReviewTargetView{set.name, set.commit}, hints.target_hash});
  if (at == tally.review_ids_by_target_ref.end()) return landed;
  for (const std::string& id : at->second) {
    auto review = view.reviews.find(id);
    // The folds here add ids to the index and never take them out. A review requested for commit A
    // and later for commit B is listed under both, and only the target the view holds now counts
    // as landed.
    if (review == view.reviews.end() || review->second.target != set.commit) continue;
    // Noted before the approval check: an unapproved review still counts as landed, but adds no
    // requester.
    tally.landed_reviews.insert(id);
    if (!review_is_approved(review->second)) continue;
    if (auto req = tally.review_requesters.find(id); req != tally.review_requesters.end())
      landed.push_back(req->second);
  }
  // Someone who requested two of the landed reviews appears once, and the fixed order makes equal
  // sets hash and compare equal.
  std::sort(landed.begin(), landed.end());
  landed.erase(std::unique(landed.begin(), landed.end()), landed.end());
  return landed;
}

void fold_set_ref_movers(ConcentrationTally& tally, const OpEntry& entry, const op::SetRef& set,
                         const ConcentrationHints& hints, std::vector<Requester> landed) {
  const std::optional<std::string_view> key = key_of(entry);
  // Only a SetRef that names a previous value counts as an update; one without it can still set
  // the branch's last mover below.
  if (set.prev) {
    auto& movers = slot_of(tally.update_movers, set.name, hints.id_hash);
    // A second look-up only for a mover's first update of this ref.
    const RefMoveView mover{key, entry.workspace, landed};
    // The hint was computed with no landed requesters, so it fits only when `landed` is empty;
    // otherwise the whole mover is hashed here.
    auto it = landed.empty() ? movers.find(PrehashedRefMove{mover, hints.bare_mover_hash}) : movers.find(mover);
    if (it != movers.end()) {
      ++it->second;
    } else {
      RefMove move;
      assign_key(move.key_id, key);
      move.channel = entry.workspace;
      // Copied, because the branch step below still needs the list and moves it.
      move.landed_requesters = landed;
      movers.emplace(std::move(move), 1);
    }
  }
  // Overwritten by each SetRef of the branch, so it holds the latest mover, while update_movers
  // keeps a count for each distinct mover.
  if (hints.branch) {
    RefMove& last = slot_of(tally.branch_movers, set.name, hints.id_hash);
    assign_key(last.key_id, key);
    last.channel.assign(entry.workspace);
    last.landed_requesters = std::move(landed);
  }
}

}  // namespace

size_t RefMoveHash::operator()(const RefMove& m) const {
  return hash_mover(m.key_id ? std::optional<std::string_view>(*m.key_id) : std::nullopt, m.channel,
                    m.landed_requesters);
}

size_t RefMoveHash::operator()(const RefMoveView& m) const {
  return hash_mover(m.key_id, m.channel, m.landed_requesters);
}

// Requesters are compared position by position, which relies on both lists being sorted.
bool RefMoveEqual::operator()(const RefMoveView& a, const RefMove& b) const {
  if (a.key_id.has_value() != b.key_id.has_value() || (a.key_id && *a.key_id != *b.key_id)) return false;
  return a.channel == b.channel && std::ranges::equal(a.landed_requesters, b.landed_requesters);
}

// Used for the index, its filter and hints.target_hash alike; all three must agree or landed_by
// would overlook reviews.
size_t ReviewTargetHash::operator()(const ReviewTargetView& t) const {
  return mix(hash_text(t.ref), ContentHashHasher{}(t.commit));
}

// Accepts a bare branch ref or one behind a prefix and a colon, with at least one character after
// "refs/heads/". In "repo:refs/heads/main" the colon is at 4, and the length 20 exceeds 4 + 12, so
// it is a branch; "refs/heads/" alone is not.
bool is_branch_ref_key(std::string_view key) {
  if (key.starts_with(kHeads) && key.size() > kHeads.size()) return true;
  size_t at = key.find(kColonHeads);
  return at != std::string_view::npos && key.size() > at + kColonHeads.size();
}

// Reads neither tally nor view, so it can run before the entry's turn to be folded. id_hash covers
// the ref name for a SetRef and the review id for a PostVerdict; for other ops it keeps its
// default and is not read. The hints must come from the same entry and op that are folded with
// them.
ConcentrationHints concentration_hints(const OpEntry& entry, const ViewOp& op) {
  ConcentrationHints hints;
  if (entry.author_sig) hints.key_hash = hash_text(entry.author_sig->key_id);
  if (const auto* set = std::get_if<op::SetRef>(&op.kind)) {
    hints.id_hash = hash_text(set->name);
    hints.target_hash = ReviewTargetHash{}(ReviewTargetView{set->name, set->commit});
    hints.bare_mover_hash = hash_mover(key_of(entry), entry.workspace, {});
    hints.branch = is_branch_ref_key(set->name);
  } else if (const auto* verdict = std::get_if<op::PostVerdict>(&op.kind)) {
    hints.id_hash = hash_text(verdict->id);
  }
  return hints;
}

void fold_concentration(ConcentrationTally& tally, const OpEntry& entry, const ViewOp& op,
                        const MaterializedView& view) {
  fold_concentration(tally, entry, op, view, concentration_hints(entry, op));
}

void fold_concentration(ConcentrationTally& tally, const OpEntry& entry, const ViewOp& op,
                        const MaterializedView& view, const ConcentrationHints& hints) {
  // The inner call runs first, so the moves half receives the requesters this entry landed.
  fold_concentration_moves(tally, entry, op, hints, fold_concentration_reviews(tally, entry, op, view, hints));
}

// Returns requesters only for a SetRef. A RequestReview updates the indexes that later SetRefs are
// matched against.
std::vector<Requester> fold_concentration_reviews(ConcentrationTally& tally, const OpEntry& entry, const ViewOp& op,
                                                  const MaterializedView& view, const ConcentrationHints& hints) {
  if (const auto* set = std::get_if<op::SetRef>(&op.kind)) return landed_by(tally, *set, view, hints);
  if (const auto* k = std::get_if<op::RequestReview>(&op.kind)) {
    // A second request under the same id replaces the requester recorded before.
    Requester& requester = tally.review_requesters[k->id];
    assign_key(requester.key_id, key_of(entry));
    requester.channel.assign(entry.workspace);
    if (k->target_ref) {
      auto [at, added] = tally.review_ids_by_target_ref.try_emplace(ReviewTarget{*k->target_ref, k->target});
      // Only a target new to the index goes into the filter, and the size passed already includes
      // it. A target the filter did not know would make landed_by return before it consults the
      // index.
      if (added) {
        tally.review_target_filter.add(
            ReviewTargetHash{}(at->first), tally.review_ids_by_target_ref.size(), tally.review_ids_by_target_ref,
            [](const auto& indexed) { return ReviewTargetHash{}(indexed.first); });
      }
      std::vector<std::string>& ids = at->second;
      // The same review requested again for the same target stays listed once.
      if (std::find(ids.begin(), ids.end(), k->id) == ids.end()) ids.push_back(k->id);
    }
  }
  return {};
}

void fold_concentration_moves(ConcentrationTally& tally, const OpEntry& entry, const ViewOp& op,
                              const ConcentrationHints& hints, std::vector<Requester> landed) {
  // Advances for every entry folded, whatever its op; the key count below grows only for signed
  // ones.
  tally.last_seq = entry.seq;
  if (entry.author_sig) ++slot_of(tally.ops_per_key, entry.author_sig->key_id, hints.key_hash);
  if (const auto* set = std::get_if<op::SetRef>(&op.kind)) {
    fold_set_ref_movers(tally, entry, *set, hints, std::move(landed));
  } else if (const auto* verdict = std::get_if<op::PostVerdict>(&op.kind)) {
    ++slot_of(tally.verdicts_per_review, verdict->id, hints.id_hash);
  } else if (const auto* deleted = std::get_if<op::DeleteRef>(&op.kind)) {
    // Forgets only the last mover; the ref's update counts stay.
    tally.branch_movers.erase(deleted->name);
  }
}

// The first channel to claim a workspace owns it until a release. If channel a creates a change in
// w and b then sets its head, a stays the owner; once the change is archived, the next claim
// decides anew.
void note_workspace_owner(WorkspaceTally& tally, std::string_view channel, const ViewOp& op) {
  auto claim = [&](const std::string& workspace) {
    if (tally.owners.find(workspace) == tally.owners.end()) tally.owners.emplace(workspace, channel);
  };
  auto release = [&](const std::string& workspace) {
    if (auto it = tally.owners.find(workspace); it != tally.owners.end()) tally.owners.erase(it);
  };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // Op kinds named in neither branch leave the owners as they are, so a new kind that claims
        // or releases a workspace must be added here.
        if constexpr (std::is_same_v<K, op::SetWorkspaceHead> || std::is_same_v<K, op::CreateChange> ||
                      std::is_same_v<K, op::CheckpointChange>) {
          claim(k.workspace);
        } else if constexpr (std::is_same_v<K, op::DeleteWorkspace> || std::is_same_v<K, op::ArchiveChange>) {
          release(k.workspace);
        }
      },
      op.kind);
}

// Keeps the list of open reviews in request order and raises `changed` for ops that touch the
// queue. It never lowers the flag; that is left to whoever reads the queue.
void track_open_review(OpenReviewQueue& queue, const ViewOp& op,
                       std::optional<std::chrono::steady_clock::time_point> started) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, op::RequestReview>) {
          queue.reviews.push_back(OpenReview{k.id, started});
          queue.changed = true;
        } else if constexpr (std::is_same_v<K, op::ArchiveReview>) {
          // Removes every item with this id; the flag is raised even when none matched.
          std::erase_if(queue.reviews, [&](const OpenReview& r) { return r.id == k.id; });
          queue.changed = true;
        } else if constexpr (std::is_same_v<K, op::AssignReviewers> || std::is_same_v<K, op::SlashApproval> ||
                             std::is_same_v<K, op::PostVerdict> || std::is_same_v<K, op::PostComment> ||
                             std::is_same_v<K, op::BindKey> || std::is_same_v<K, op::RevokeKey> ||
                             std::is_same_v<K, op::Vouch> || std::is_same_v<K, op::WithdrawVouch> ||
                             std::is_same_v<K, op::CountersignSnapshot> ||
                             std::is_same_v<K, op::RecordRefSnapshot> || std::is_same_v<K, op::ViewedReview> ||
                             std::is_same_v<K, op::RecordCheck> || std::is_same_v<K, op::Submit>) {
          // These ops add or remove no review, so the list stays and only the flag is raised. A
          // kind not named here leaves the flag alone.
          queue.changed = true;
        }
      },
      op.kind);
}

}  // namespace orvel
