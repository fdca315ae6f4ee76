// Per-op tallies: derived indexes kept beside the materialized view and folded
// from every landed op (first by replay at start-up, then by the sequencer in
// seq order). Never stored; rebuilt at every start.
//
//   ConcentrationTally  who moves which refs, on whose reviews, how active each key is
//                       (read by the evaluation reports)
//   WorkspaceTally      which channel brought each live workspace into being
//                       (read by the per-user workspace allowance)
//   OpenReviewQueue     reviews requested and not yet archived, oldest first
//                       (read by review retention)
//
// Each lives behind its own named lock, held by the caller of the fold:
// "concentration lock", "workspace tally lock", "review retention lock". In
// apply, the first two are taken (one at a time) while "view lock" is held;
// "review retention lock" only after "view lock" is released.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "oplog/op_entry.h"
#include "view/materialized_view.h"
#include "view/view_op.h"

namespace orvel {

// Who submitted an entry: its author key (absent when unsigned) and channel.
// Ordered by key_id (absent first, then byte-wise), then channel.
struct Requester {
  std::optional<std::string> key_id;
  std::string channel;
  auto operator<=>(const Requester&) const = default;
  bool operator==(const Requester&) const = default;
};

// One move of a ref: by whom, and the requesters of the approved reviews it landed.
struct RefMove {
  std::optional<std::string> key_id;
  std::string channel;
  std::vector<Requester> landed_requesters;  // sorted, no duplicates
  auto operator<=>(const RefMove&) const = default;
  bool operator==(const RefMove&) const = default;
};

struct ConcentrationTally {
  std::optional<uint64_t> last_seq;
  std::map<std::string, Requester> review_requesters;  // review id -> latest requester
  std::map<std::string, RefMove> branch_movers;        // branch ref key -> last move
  std::map<std::string, std::map<RefMove, uint64_t>> update_movers;  // ref key -> mover -> updates
  std::map<std::string, uint64_t> ops_per_key;         // author key id -> landed entries
  std::map<std::string, uint64_t> verdicts_per_review;  // review id -> PostVerdict ops
  std::set<std::string> landed_reviews;                // reviews whose target landed on their ref

  // Review ids by the ref they propose to land on and the commit they
  // propose, so a SetRef finds the reviews it lands without walking every
  // review ever requested on its ref (which made replaying a long log
  // quadratic). A review's target and target ref never change once requested.
  std::map<std::string, std::map<ContentHash, std::set<std::string>>, std::less<>> review_ids_by_target_ref;

  bool operator==(const ConcentrationTally&) const = default;
};

// Live workspace -> the channel of the first op that named it while live.
struct WorkspaceTally {
  std::map<std::string, std::string, std::less<>> owners;
};

struct ReviewRetentionConfig {
  uint64_t live_limit = 0;                           // --review-retention
  std::optional<std::chrono::seconds> lapse_after;  // --review-lapse-after-secs
};

struct OpenReview {
  std::string id;
  std::optional<std::chrono::steady_clock::time_point> started;  // absent without lapse_after
};

struct OpenReviewQueue {
  std::deque<OpenReview> reviews;  // oldest request first
  ReviewRetentionConfig config;
  bool changed = false;            // set by track_open_review; retention reads and clears it
};

// True for a ref key whose ref part is under refs/heads/ with at least one more byte.
bool is_branch_ref_key(std::string_view key);

// `view` is the view after apply_op of this op (the caller holds "view lock").
void fold_concentration(ConcentrationTally& tally, const OpEntry& entry, const ViewOp& op,
                        const MaterializedView& view);
void note_workspace_owner(WorkspaceTally& tally, std::string_view channel, const ViewOp& op);
void track_open_review(OpenReviewQueue& queue, const ViewOp& op,
                       std::optional<std::chrono::steady_clock::time_point> started);

}  // namespace orvel
