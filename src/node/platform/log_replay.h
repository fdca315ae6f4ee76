// LogReplay: the start-up's fold of the op log into a fresh view, the per-op
// tallies, the open-review list (with review retention) and the recent-entries
// window, in log order.
//
// It is fed either by the one pass that opens the log (as its visitor: the
// payloads are decoded on the pass's worker threads, with what apply_op and
// fold_concentration derive from an op alone (derive_op,
// concentration_hints), the ops applied here in order, so the file is read
// once), or record by record from a store (fold).
// Every record is folded in the same way:
//   decode_view_op, apply_op, fold_concentration, note_workspace_owner,
//   track_open_review (with the one replay stamp), and its signed digest
//   into the index of every record's signed bytes (in the pass, the digests
//   and their index keys are taken on the workers, and the index is sized
//   once from the log file's size: expect_log_bytes)
// and the first record that does not decode or apply stops the fold; finish
// then answers "replay: record {seq}: {error debug form}".
//
// In the pass, the second part of the concentration fold
// (fold_concentration_moves: the per-key, per-review and per-ref counts) runs
// on a thread of its own, a batch or two behind the view and in the same
// order, with what the first part answered on this thread; the two parts
// touch disjoint members of the tally, and finish waits for it. An entry
// leaves the kept groups only once that thread is done with it.
//
// The window takes the newest 100000 entries. An entry's hash is the parent
// its successor names, the newest one's the log's head, so no entry hash is
// computed again in the normal case. Until finish the newest entries are kept
// a chunk at a time (the vector the pass decoded them into, taken whole), so
// keeping them costs nothing per record; finish computes the signed digests
// of the ones the window takes on several cores (WorkPool::shared) and then
// remembers them in order; it first asks for the pages the pass freed to be
// handed back (return_freed_memory_soon), so the window is not built on top
// of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "node/platform/recent_entries_window.h"
#include "node/platform/ref_limits.h"
#include "node/platform/signed_bytes_index.h"
#include "oplog/parallel_log_scan.h"
#include "sequencer/tallies.h"
#include "view/apply_op.h"
#include "view/materialized_view.h"
#include "view/view_error.h"
#include "view/view_op.h"

namespace orvel {

// What a replay built, ready to be shared.
struct ReplayedLog {
  uint64_t records = 0;
  MaterializedView view;
  ConcentrationTally concentration;
  WorkspaceTally workspace_tally;
  RefHoldings ref_holdings;
  std::optional<OpenReviewQueue> open_reviews;  // only with review retention
  RecentEntriesWindow window;
  SignedBytesIndex logged;  // every record, by its signed bytes
};

class LogReplay final : public LogScanVisitor {
 public:
  // With `retention`, replayed reviews are tracked in an open-review list,
  // stamped with `replay_stamp` (absent without a lapse setting).
  LogReplay(std::optional<ReviewRetentionConfig> retention,
            std::optional<std::chrono::steady_clock::time_point> replay_stamp,
            uint64_t window_capacity = kRecentEntriesCapacity);
  LogReplay(const LogReplay&) = delete;
  LogReplay& operator=(const LogReplay&) = delete;
  ~LogReplay() override;

  // The size of the log file the pass reads (0: unknown). The index of
  // signed bytes is then sized once, from the records per byte of the first
  // part of the log, instead of doubling as the records come.
  void expect_log_bytes(uint64_t bytes) { expected_log_bytes_ = bytes; }

  // Folds the next record (seq = the records folded so far) with its decoded
  // op; after a failure it does nothing more.
  void fold(OpEntry entry, Result<ViewOp, ViewError> op);

  // The state after `log_len` records whose head is `head`, or the failure:
  //   "replay: record {seq}: {error}" for the first record that failed,
  //   "replay: the log holds {} records, {} were replayed" when the feed
  //   missed records.
  Result<ReplayedLog, std::string> finish(uint64_t log_len, const std::optional<ContentHash>& head) &&;

  // As the visitor of the pass that reads the log.
  bool wants_entries() const override { return true; }
  std::unique_ptr<LogChunkWork> prepare(std::span<const OpEntry> entries) const override;
  void take(LogScanBatch& batch) override;

 private:
  class MovesThread;

  // Applies the op (with what derive_op made of it, when given) and folds the
  // tallies (with the op's concentration_hints, when given); false once
  // anything has failed. With `landed`, only the first part of the
  // concentration fold runs here and `landed` takes what it answered, for
  // the second part on the moves thread.
  bool fold_op(const OpEntry& entry, const Result<ViewOp, ViewError>& op, const OpDerivations* derived,
               const ConcentrationHints* hints, std::vector<Requester>* landed = nullptr);
  // Keeps a group of entries (the next in seq order) among the newest; groups
  // whose entries are all older than the newest window_capacity_ go to
  // `evicted` (or are freed here when there is none).
  void keep_newest(std::vector<OpEntry> group, std::vector<std::vector<OpEntry>>* evicted);
  void drop_old_groups(std::vector<std::vector<OpEntry>>* evicted);
  // Reserves the index for the whole log when this batch would grow it.
  void size_index_for(const LogScanBatch& batch);

  // Entries fold() keeps go into groups of at most this many.
  static constexpr size_t kFoldGroup = 1024;

  ReplayedLog state_;
  std::optional<std::chrono::steady_clock::time_point> replay_stamp_;
  uint64_t window_capacity_;
  // The newest entries folded, oldest group first: window_capacity_ of them,
  // and at most one group's worth more.
  std::deque<std::vector<OpEntry>> newest_;
  uint64_t newest_count_ = 0;  // entries in newest_
  bool back_from_fold_ = false;  // newest_.back() was begun by fold() and may grow
  std::optional<std::string> failure_;
  uint64_t expected_log_bytes_ = 0;
  std::optional<uint64_t> first_offset_;  // of the first record taken
  // Started by the first take; declared last, so it stops before the groups
  // it reads go.
  std::unique_ptr<MovesThread> moves_;
  bool moves_unavailable_ = false;  // the thread could not be started: take folds all of it here
};

}  // namespace orvel
