#include "sequencer/tallies.h"

#include <algorithm>
#include <type_traits>

#include "view/view_queries.h"

namespace orvel {

namespace {

constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kColonHeads = ":refs/heads/";

Requester requester_of(const OpEntry& entry) {
  Requester r;
  if (entry.author_sig) r.key_id = entry.author_sig->key_id;
  r.channel = entry.workspace;
  return r;
}

void fold_set_ref(ConcentrationTally& tally, const OpEntry& entry, const op::SetRef& set,
                  const MaterializedView& view) {
  RefMove move;
  if (entry.author_sig) move.key_id = entry.author_sig->key_id;
  move.channel = entry.workspace;

  // The reviews this move lands: proposing this ref, naming this commit.
  const std::set<std::string>* proposing = nullptr;
  if (auto by_ref = tally.review_ids_by_target_ref.find(set.name); by_ref != tally.review_ids_by_target_ref.end()) {
    if (auto ids = by_ref->second.find(set.commit); ids != by_ref->second.end()) proposing = &ids->second;
  }
  if (proposing) {
    for (const std::string& id : *proposing) {
      auto review = view.reviews.find(id);
      if (review == view.reviews.end() || review->second.target != set.commit) continue;
      tally.landed_reviews.insert(id);
      if (!review_is_approved(review->second)) continue;
      if (auto req = tally.review_requesters.find(id); req != tally.review_requesters.end())
        move.landed_requesters.push_back(req->second);
    }
  }
  std::sort(move.landed_requesters.begin(), move.landed_requesters.end());
  move.landed_requesters.erase(std::unique(move.landed_requesters.begin(), move.landed_requesters.end()),
                               move.landed_requesters.end());

  if (set.prev) ++tally.update_movers[set.name][move];
  if (is_branch_ref_key(set.name)) tally.branch_movers[set.name] = std::move(move);
}

}  // namespace

bool is_branch_ref_key(std::string_view key) {
  if (key.starts_with(kHeads) && key.size() > kHeads.size()) return true;
  size_t at = key.find(kColonHeads);
  return at != std::string_view::npos && key.size() > at + kColonHeads.size();
}

void fold_concentration(ConcentrationTally& tally, const OpEntry& entry, const ViewOp& op,
                        const MaterializedView& view) {
  tally.last_seq = entry.seq;
  if (entry.author_sig) ++tally.ops_per_key[entry.author_sig->key_id];
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, op::RequestReview>) {
          tally.review_requesters[k.id] = requester_of(entry);
          if (k.target_ref) tally.review_ids_by_target_ref[*k.target_ref][k.target].insert(k.id);
        } else if constexpr (std::is_same_v<K, op::PostVerdict>) {
          ++tally.verdicts_per_review[k.id];
        } else if constexpr (std::is_same_v<K, op::DeleteRef>) {
          tally.branch_movers.erase(k.name);
        } else if constexpr (std::is_same_v<K, op::SetRef>) {
          fold_set_ref(tally, entry, k, view);
        }
      },
      op.kind);
}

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
        if constexpr (std::is_same_v<K, op::SetWorkspaceHead> || std::is_same_v<K, op::CreateChange> ||
                      std::is_same_v<K, op::CheckpointChange>) {
          claim(k.workspace);
        } else if constexpr (std::is_same_v<K, op::DeleteWorkspace> || std::is_same_v<K, op::ArchiveChange>) {
          release(k.workspace);
        }
      },
      op.kind);
}

void track_open_review(OpenReviewQueue& queue, const ViewOp& op,
                       std::optional<std::chrono::steady_clock::time_point> started) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, op::RequestReview>) {
          queue.reviews.push_back(OpenReview{k.id, started});
          queue.changed = true;
        } else if constexpr (std::is_same_v<K, op::ArchiveReview>) {
          std::erase_if(queue.reviews, [&](const OpenReview& r) { return r.id == k.id; });
          queue.changed = true;
        } else if constexpr (std::is_same_v<K, op::AssignReviewers> || std::is_same_v<K, op::SlashApproval> ||
                             std::is_same_v<K, op::PostVerdict> || std::is_same_v<K, op::PostComment> ||
                             std::is_same_v<K, op::BindKey> || std::is_same_v<K, op::RevokeKey> ||
                             std::is_same_v<K, op::Vouch> || std::is_same_v<K, op::WithdrawVouch> ||
                             std::is_same_v<K, op::CountersignSnapshot> ||
                             std::is_same_v<K, op::RecordRefSnapshot> || std::is_same_v<K, op::ViewedReview> ||
                             std::is_same_v<K, op::RecordCheck> || std::is_same_v<K, op::Submit>) {
          queue.changed = true;
        }
      },
      op.kind);
}

}  // namespace orvel
