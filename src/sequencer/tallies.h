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

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// A RefMove's fields borrowed from the entry being folded, so a mover is
// found without copying its strings into a RefMove first.
struct RefMoveView {
  std::optional<std::string_view> key_id;
  std::string_view channel;
  std::span<const Requester> landed_requesters;
};

// Hash and equality over RefMove and RefMoveView alike (a view and the
// RefMove holding the same fields hash the same).
//
// The hashes of this header are deliberately not noexcept: libstdc++ then
// stores each node's hash beside it, so walking a bucket compares stored
// hashes instead of hashing every key it passes again.
// A RefMoveView with its RefMoveHash computed beforehand.
struct PrehashedRefMove {
  RefMoveView move;
  size_t hash;
};

struct RefMoveHash {
  using is_transparent = void;
  size_t operator()(const RefMove& m) const;
  size_t operator()(const RefMoveView& m) const;
  size_t operator()(const PrehashedRefMove& m) const { return m.hash; }
};
struct RefMoveEqual {
  using is_transparent = void;
  bool operator()(const RefMove& a, const RefMove& b) const { return a == b; }
  bool operator()(const RefMoveView& a, const RefMove& b) const;
  bool operator()(const RefMove& a, const RefMoveView& b) const { return (*this)(b, a); }
  bool operator()(const PrehashedRefMove& a, const RefMove& b) const { return (*this)(a.move, b); }
  bool operator()(const RefMove& a, const PrehashedRefMove& b) const { return (*this)(b.move, a); }
};

// A key borrowed for a look-up, with the hash its map's hasher gives it
// computed beforehand (see ConcentrationHints): the map compares stored
// hashes and the key's bytes, and hashes nothing.
struct PrehashedText {
  std::string_view text;
  size_t hash;
  friend bool operator==(const PrehashedText& a, std::string_view b) { return a.text == b; }
};

// Hashes text keys by their bytes; look-ups take a std::string_view.
struct TallyTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  size_t operator()(const PrehashedText& t) const { return t.hash; }
};

template <class V>
using TallyTextMap = std::unordered_map<std::string, V, TallyTextHash, std::equal_to<>>;

// The ref key and commit a review proposes to land.
struct ReviewTarget {
  std::string ref;
  ContentHash commit;
  bool operator==(const ReviewTarget&) const = default;
};

// A ReviewTarget borrowed from a SetRef, for look-ups.
struct ReviewTargetView {
  std::string_view ref;
  const ContentHash& commit;
};

// A ReviewTargetView with its ReviewTargetHash computed beforehand.
struct PrehashedReviewTarget {
  ReviewTargetView target;
  size_t hash;
};

struct ReviewTargetHash {
  using is_transparent = void;
  size_t operator()(const ReviewTarget& t) const { return (*this)(ReviewTargetView{t.ref, t.commit}); }
  size_t operator()(const ReviewTargetView& t) const;
  size_t operator()(const PrehashedReviewTarget& t) const { return t.hash; }
};
struct ReviewTargetEqual {
  using is_transparent = void;
  bool operator()(const ReviewTarget& a, const ReviewTarget& b) const { return a == b; }
  bool operator()(const ReviewTargetView& a, const ReviewTarget& b) const {
    return a.ref == b.ref && a.commit == b.commit;
  }
  bool operator()(const ReviewTarget& a, const ReviewTargetView& b) const { return (*this)(b, a); }
  bool operator()(const PrehashedReviewTarget& a, const ReviewTarget& b) const { return (*this)(a.target, b); }
  bool operator()(const ReviewTarget& a, const PrehashedReviewTarget& b) const { return (*this)(b.target, a); }
};

// A filter over the ReviewTargetHash of every key of review_ids_by_target_ref:
// "no" is certain, "maybe" is followed by the look-up. A SetRef almost never
// lands a review, and in a long log the index is far larger than a cache, so
// the filter (16 bits per key, one bit set per key) answers most SetRefs
// from memory the fold keeps warm.
class ReviewTargetFilter {
 public:
  bool may_hold(size_t hash) const {
    if (bits_.empty()) return false;
    const size_t at = (hash >> 7) & (bits_.size() * 64 - 1);
    return (bits_[at / 64] >> (at % 64)) & 1;
  }
  // Adds a key's hash; `keys` is how many keys the index holds with it, and
  // `rehash` gives the hash of each of them (for the rebuild when the filter
  // grows).
  template <class Keys, class Rehash>
  void add(size_t hash, size_t keys, const Keys& all, Rehash rehash) {
    if (keys * 16 > bits_.size() * 64) {
      size_t words = std::max<size_t>(bits_.size() * 2, 64);
      while (keys * 16 > words * 64) words *= 2;
      bits_.assign(words, 0);
      for (const auto& key : all) set(rehash(key));
    }
    set(hash);
  }
  bool operator==(const ReviewTargetFilter&) const = default;

 private:
  void set(size_t hash) {
    const size_t at = (hash >> 7) & (bits_.size() * 64 - 1);
    bits_[at / 64] |= uint64_t{1} << (at % 64);
  }
  std::vector<uint64_t> bits_;  // a power of two of words, or empty
};

// The maps touched on every op are hash maps: every reader looks entries up
// or sums over them, so none depends on an order, and folding one op costs
// the same however long the log is.
struct ConcentrationTally {
  std::optional<uint64_t> last_seq;
  TallyTextMap<Requester> review_requesters;  // review id -> latest requester
  TallyTextMap<RefMove> branch_movers;        // branch ref key -> last move
  TallyTextMap<std::unordered_map<RefMove, uint64_t, RefMoveHash, RefMoveEqual>>
      update_movers;                          // ref key -> mover -> updates
  TallyTextMap<uint64_t> ops_per_key;         // author key id -> landed entries
  TallyTextMap<uint64_t> verdicts_per_review;  // review id -> PostVerdict ops
  std::set<std::string> landed_reviews;        // reviews whose target landed on their ref (grows only on a landing)

  // Review ids (in request order, each once) by the ref and commit they
  // propose, so a SetRef finds the reviews it lands with one look-up. Nothing
  // is ever dropped: a review's target never changes (a second request for an
  // id is refused), reviews stay in the view once archived, and a ref may come
  // back to an earlier commit, so every later SetRef to that ref and commit
  // lands the review again and names its requester again. The index grows by
  // one entry per review, as the view's reviews do; the cost per op does not.
  std::unordered_map<ReviewTarget, std::vector<std::string>, ReviewTargetHash, ReviewTargetEqual>
      review_ids_by_target_ref;
  ReviewTargetFilter review_target_filter;  // over the keys of review_ids_by_target_ref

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

// The hashes fold_concentration looks an op's keys up by, derived from the
// entry and the op alone: start-up computes them on the threads that decode
// the log, so the thread that folds in log order hashes no key. Each is what
// the map's own hasher gives the key.
struct ConcentrationHints {
  size_t key_hash = 0;         // TallyTextHash of the author key id (signed entries)
  size_t id_hash = 0;          // TallyTextHash of a SetRef's ref key, or of a PostVerdict's review id
  size_t target_hash = 0;      // SetRef: ReviewTargetHash of its ref key and commit
  size_t bare_mover_hash = 0;  // SetRef: RefMoveHash of its mover when it lands no review
  bool branch = false;         // SetRef: is_branch_ref_key of its ref key
};

ConcentrationHints concentration_hints(const OpEntry& entry, const ViewOp& op);

// `view` is the view after apply_op of this op (the caller holds "view lock").
void fold_concentration(ConcentrationTally& tally, const OpEntry& entry, const ViewOp& op,
                        const MaterializedView& view);
// The same with `hints` = concentration_hints(entry, op) computed beforehand;
// the same tally. `hints` must come from this entry and op.
void fold_concentration(ConcentrationTally& tally, const OpEntry& entry, const ViewOp& op,
                        const MaterializedView& view, const ConcentrationHints& hints);

// fold_concentration is these two parts, in this order. They touch disjoint
// members of the tally, so two threads may fold the same ops in the same
// order one part each (start-up does), the second part of an op after the
// first and with what it answered:
//   reviews  reads the view; keeps review_requesters, review_ids_by_target_ref,
//            review_target_filter and landed_reviews; answers the requesters
//            of the approved reviews a SetRef lands (sorted, each once)
//   moves    keeps last_seq, ops_per_key, verdicts_per_review, update_movers
//            and branch_movers
std::vector<Requester> fold_concentration_reviews(ConcentrationTally& tally, const OpEntry& entry, const ViewOp& op,
                                                  const MaterializedView& view, const ConcentrationHints& hints);
void fold_concentration_moves(ConcentrationTally& tally, const OpEntry& entry, const ViewOp& op,
                              const ConcentrationHints& hints, std::vector<Requester> landed);
void note_workspace_owner(WorkspaceTally& tally, std::string_view channel, const ViewOp& op);
void track_open_review(OpenReviewQueue& queue, const ViewOp& op,
                       std::optional<std::chrono::steady_clock::time_point> started);

}  // namespace orvel
