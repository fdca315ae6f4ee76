#include "node/platform/log_replay.h"

#include <vector>

#include "view/apply_op.h"
#include "view/op_decode.h"
#include "view/replay.h"

namespace orvel {

namespace {

// The payloads of one chunk, decoded on a worker thread, and the entries
// that left the window while it was taken: all of it is freed off the
// replaying thread.
struct DecodedOps final : LogChunkWork {
  std::vector<Result<ViewOp, ViewError>> ops;
  std::vector<OpEntry> evicted;
};

}  // namespace

LogReplay::LogReplay(std::optional<ReviewRetentionConfig> retention,
                     std::optional<std::chrono::steady_clock::time_point> replay_stamp, uint64_t window_capacity)
    : replay_stamp_(replay_stamp), window_capacity_(window_capacity) {
  if (retention) {
    state_.open_reviews.emplace();
    state_.open_reviews->config = *retention;
  }
}

bool LogReplay::fold_op(const OpEntry& entry, const Result<ViewOp, ViewError>& op) {
  if (failure_) return false;
  const uint64_t seq = state_.records;
  if (!op) {
    failure_ = "replay: " + ReplayError{seq, op.error()}.text();
    return false;
  }
  if (Status<ViewError> applied = apply_op(state_.view, *op); !applied) {
    failure_ = "replay: " + ReplayError{seq, std::move(applied.error())}.text();
    return false;
  }
  fold_concentration(state_.concentration, entry, *op, state_.view);
  note_workspace_owner(state_.workspace_tally, entry.workspace, *op);
  if (state_.open_reviews) track_open_review(*state_.open_reviews, *op, replay_stamp_);
  ++state_.records;
  return true;
}

void LogReplay::keep_newest(OpEntry entry, std::vector<OpEntry>* evicted) {
  // The window's hashes are read from each entry's successor at finish.
  newest_.push_back(std::move(entry));
  if (newest_.size() > window_capacity_) {
    if (evicted) evicted->push_back(std::move(newest_.front()));
    newest_.pop_front();
  }
}

void LogReplay::fold(OpEntry entry, Result<ViewOp, ViewError> op) {
  if (fold_op(entry, op)) keep_newest(std::move(entry), nullptr);
}

std::unique_ptr<LogChunkWork> LogReplay::prepare(std::span<const OpEntry> entries) const {
  auto decoded = std::make_unique<DecodedOps>();
  decoded->ops.reserve(entries.size());
  for (const OpEntry& e : entries) decoded->ops.push_back(decode_view_op(e.payload));
  return decoded;
}

void LogReplay::take(LogScanBatch& batch) {
  auto* decoded = static_cast<DecodedOps*>(batch.work);
  for (size_t i = 0; i < batch.entries.size(); ++i) {
    if (!fold_op(batch.entries[i], decoded->ops[i])) return;
    keep_newest(std::move(batch.entries[i]), &decoded->evicted);
  }
}

Result<ReplayedLog, std::string> LogReplay::finish(uint64_t log_len, const std::optional<ContentHash>& head) && {
  if (failure_) return Err(std::move(*failure_));
  if (state_.records != log_len)
    return Err("replay: the log holds " + std::to_string(log_len) + " records, " +
               std::to_string(state_.records) + " were replayed");
  const uint64_t count = newest_.size();
  state_.window = RecentEntriesWindow(log_len - count, window_capacity_, static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const std::optional<ContentHash>& named = i + 1 < count ? newest_[i + 1].parent : head;
    ContentHash hash = named ? *named : entry_hash(newest_[i]);
    remember_window_entry(state_.window, std::move(newest_[i]), hash);
  }
  newest_.clear();
  return std::move(state_);
}

}  // namespace orvel
