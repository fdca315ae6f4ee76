#include "node/platform/log_replay.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/blake3.h"
#include "common/memory_return.h"
#include "common/work_pool.h"
#include "oplog/content_hash.h"
#include "oplog/signatures.h"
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
  std::vector<OpDerivations> derived;  // derive_op of each op that decoded
  std::vector<ConcentrationHints> hints;  // concentration_hints of each op that decoded
  std::vector<uint64_t> keys;  // SignedBytesIndex::key_of the signed digest of each entry
  std::vector<std::vector<OpEntry>> evicted;
};

// The bytes of records read before their count per byte sizes the index of
// signed bytes for the whole log (at most; a sixteenth of a smaller log).
constexpr uint64_t kSampleBytes = uint64_t{16} << 20;

// Window entries a worker computes signed digests for at a time.
constexpr size_t kDigestsPerTask = 512;

// How many records ahead of the one being folded take asks for the bytes the
// fold will read through pointers. The entries and ops were built by the
// decoding threads, so without it the fold's first touch of each waits for
// another core's cache or memory.
constexpr size_t kPrefetchAhead = 8;

void prefetch_record(const OpEntry& entry, const Result<ViewOp, ViewError>& op) {
  if (entry.author_sig) __builtin_prefetch(entry.author_sig->key_id.data());
  if (!op) return;
  if (const auto* set = std::get_if<op::SetRef>(&op->kind)) {
    __builtin_prefetch(set->name.data());
    __builtin_prefetch(set->commit.digest.data());
    if (set->prev) __builtin_prefetch(set->prev->digest.data());
  } else if (const auto* verdict = std::get_if<op::PostVerdict>(&op->kind)) {
    __builtin_prefetch(verdict->id.data());
    __builtin_prefetch(verdict->reviewer.data());
  }
}

// The signed digests of a chunk's entries, taken on a decoding thread.
struct SignedPairs {
  std::string bytes;  // every entry's signed pair, one after another
  std::vector<size_t> ends;  // where each pair ends in `bytes`
  std::vector<std::string_view> views;
  std::vector<std::array<uint8_t, 32>> digests;  // of each entry, in order

  void digest(std::span<const OpEntry> entries) {
    bytes.clear();
    ends.clear();
    for (const OpEntry& e : entries) {
      append_signed_pair(bytes, e.workspace, e.payload);
      ends.push_back(bytes.size());
    }
    views.clear();
    size_t begin = 0;
    for (const size_t end : ends) {
      views.emplace_back(bytes.data() + begin, end - begin);
      begin = end;
    }
    digests.resize(views.size());
    blake3_digest_many(views, digests.data());
  }
};

// Each decoding thread's pairs, kept from chunk to chunk: a buffer of a
// chunk's size allocated and freed for every chunk is cut back from its
// arena's top and faulted in again for the next one. The pass's workers end
// with it; the thread that takes the chunks back (and decodes some itself)
// frees its own at finish.
SignedPairs& thread_signed_pairs() {
  thread_local SignedPairs pairs;
  return pairs;
}

}  // namespace

// The thread that folds fold_concentration_moves of each batch, in take's
// order. Lock order: only its own lock.
class LogReplay::MovesThread {
 public:
  // What it folds of one batch: the second part of the concentration fold
  // of each of its records, in order.
  struct Batch {
    const OpEntry* entries = nullptr;  // `count` entries, in a group of newest_ until the batch is folded
    size_t count = 0;
    uint64_t folded_after = 0;  // records folded once this batch is
    std::vector<Result<ViewOp, ViewError>> ops;  // at least `count`, each of those decoded
    std::vector<ConcentrationHints> hints;
    std::vector<std::vector<Requester>> landed;  // what the first part answered for each
  };

  // `folded` records were folded whole before the thread started.
  MovesThread(ConcentrationTally& tally, uint64_t folded) : tally_(tally), folded_(folded) {
    thread_ = std::thread([this] { loop(); });
  }
  MovesThread(const MovesThread&) = delete;
  MovesThread& operator=(const MovesThread&) = delete;

  // Folds what is queued, then stops.
  ~MovesThread() {
    {
      std::lock_guard hold(mu_);
      stopping_ = true;
    }
    work_cv_.notify_one();
    thread_.join();
  }

  // Queues a batch, waiting while kMaxQueued are queued: the view's thread
  // never runs more than a few batches ahead.
  void push(Batch batch) {
    std::unique_lock lock(mu_);
    room_cv_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(batch));
    lock.unlock();
    work_cv_.notify_one();
  }

  // Returns once the first `records` records are folded.
  void wait_for(uint64_t records) {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return folded_ >= records; });
  }

 private:
  static constexpr size_t kMaxQueued = 4;

  void loop() {
    std::unique_lock lock(mu_);
    while (true) {
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Batch batch = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      room_cv_.notify_one();
      for (size_t i = 0; i < batch.count; ++i) {
        fold_concentration_moves(tally_, batch.entries[i], *batch.ops[i], batch.hints[i], std::move(batch.landed[i]));
      }
      const uint64_t folded = batch.folded_after;
      batch = Batch{};  // the ops are freed here, off the view's thread
      lock.lock();
      folded_ = folded;
      done_cv_.notify_all();
    }
  }

  ConcentrationTally& tally_;  // only the members fold_concentration_moves keeps
  // "replay moves lock": guards queue_, stopping_ and folded_.
  std::mutex mu_;
  std::condition_variable work_cv_;  // a batch was queued, or stopping_
  std::condition_variable room_cv_;  // a batch was taken off the queue
  std::condition_variable done_cv_;  // folded_ grew
  std::deque<Batch> queue_;
  bool stopping_ = false;
  uint64_t folded_;
  std::thread thread_;  // declared last: started once everything above is
};

LogReplay::~LogReplay() = default;

LogReplay::LogReplay(std::optional<ReviewRetentionConfig> retention,
                     std::optional<std::chrono::steady_clock::time_point> replay_stamp, uint64_t window_capacity)
    : replay_stamp_(replay_stamp), window_capacity_(window_capacity) {
  if (retention) {
    state_.open_reviews.emplace();
    state_.open_reviews->config = *retention;
  }
}

bool LogReplay::fold_op(const OpEntry& entry, const Result<ViewOp, ViewError>& op, const OpDerivations* derived,
                        const ConcentrationHints* hints, std::vector<Requester>* landed) {
  if (failure_) return false;
  const uint64_t seq = state_.records;
  if (!op) {
    failure_ = "replay: " + ReplayError{seq, op.error()}.text();
    return false;
  }
  if (Status<ViewError> applied = derived ? apply_op(state_.view, *op, *derived) : apply_op(state_.view, *op);
      !applied) {
    failure_ = "replay: " + ReplayError{seq, std::move(applied.error())}.text();
    return false;
  }
  if (landed) *landed = fold_concentration_reviews(state_.concentration, entry, *op, state_.view, *hints);
  else if (hints) fold_concentration(state_.concentration, entry, *op, state_.view, *hints);
  else fold_concentration(state_.concentration, entry, *op, state_.view);
  note_workspace_owner(state_.workspace_tally, entry.workspace, *op);
  note_ref_op(state_.ref_holdings, entry.workspace, *op, state_.view);
  if (state_.open_reviews) track_open_review(*state_.open_reviews, *op, replay_stamp_);
  ++state_.records;
  return true;
}

void LogReplay::drop_old_groups(std::vector<std::vector<OpEntry>>* evicted) {
  // The window's hashes are read from each entry's successor at finish, so
  // the oldest group stays while any of its entries may be among the newest.
  while (!newest_.empty() && newest_count_ - newest_.front().size() >= window_capacity_) {
    // The moves thread may still read the group's entries.
    if (moves_) moves_->wait_for(state_.records - newest_count_ + newest_.front().size());
    newest_count_ -= newest_.front().size();
    if (evicted) evicted->push_back(std::move(newest_.front()));
    newest_.pop_front();
  }
  if (newest_.empty()) back_from_fold_ = false;
}

void LogReplay::keep_newest(std::vector<OpEntry> group, std::vector<std::vector<OpEntry>>* evicted) {
  if (group.empty()) return;
  newest_count_ += group.size();
  newest_.push_back(std::move(group));
  back_from_fold_ = false;
  drop_old_groups(evicted);
}

void LogReplay::fold(OpEntry entry, Result<ViewOp, ViewError> op) {
  if (failure_) return;
  // The whole fold happens here from now on; without a failure every record
  // folded so far was handed to the moves thread.
  if (moves_) moves_->wait_for(state_.records);
  const uint64_t seq = state_.records;
  if (!fold_op(entry, op, nullptr, nullptr)) return;
  state_.logged.insert(signed_digest(entry.workspace, entry.payload), seq);
  if (!back_from_fold_ || newest_.back().size() >= kFoldGroup) {
    newest_.emplace_back().reserve(kFoldGroup);
    back_from_fold_ = true;
  }
  newest_.back().push_back(std::move(entry));
  ++newest_count_;
  drop_old_groups(nullptr);
}

std::unique_ptr<LogChunkWork> LogReplay::prepare(std::span<const OpEntry> entries) const {
  auto decoded = std::make_unique<DecodedOps>();
  decoded->ops.reserve(entries.size());
  decoded->derived.resize(entries.size());
  decoded->hints.resize(entries.size());
  decoded->keys.reserve(entries.size());
  // The signed pairs of the whole chunk, one after another in one buffer
  // this thread reuses, digested together: most pairs are short enough to be
  // hashed several at a time on the SIMD lanes.
  SignedPairs& pairs = thread_signed_pairs();
  pairs.digest(entries);
  for (const std::array<uint8_t, 32>& digest : pairs.digests) {
    decoded->keys.push_back(SignedBytesIndex::key_of(
        kCodecBlake3, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    decoded->ops.push_back(decode_view_op(entries[i].payload));
    if (!decoded->ops.back()) continue;
    decoded->derived[i] = derive_op(*decoded->ops.back());
    decoded->hints[i] = concentration_hints(entries[i], *decoded->ops.back());
  }
  return decoded;
}

void LogReplay::size_index_for(const LogScanBatch& batch) {
  const size_t n = batch.entries.size();
  const uint64_t needed = state_.logged.size() + n;
  if (needed <= state_.logged.room() || expected_log_bytes_ == 0 || n < 2) return;
  // Records per byte of the log read so far, over the bytes still to come.
  if (!first_offset_) first_offset_ = batch.offsets.front();
  const uint64_t bytes = batch.offsets.back() - *first_offset_;
  const uint64_t records = needed - 1;  // those that begin before the last one's offset
  // A few records say little of the rest: until a sixteenth of the log (or
  // kSampleBytes) is read the table grows as the records come.
  if (bytes == 0 || expected_log_bytes_ <= *first_offset_) return;
  if (bytes < std::min<uint64_t>(kSampleBytes, (expected_log_bytes_ - *first_offset_) / 16)) return;
  const double per_byte = static_cast<double>(records) / static_cast<double>(bytes);
  const auto expected = static_cast<uint64_t>(per_byte * static_cast<double>(expected_log_bytes_ - *first_offset_));
  // The table's size is a power of two, so an estimate a little off sizes
  // it as the records themselves would, unless they are close to a doubling:
  // a short one then doubles it at the end (as growing would have), a long
  // one sizes it once, double.
  state_.logged.reserve(static_cast<size_t>(std::max(needed, expected)));
}

void LogReplay::take(LogScanBatch& batch) {
  auto* decoded = static_cast<DecodedOps*>(batch.work);
  const size_t n = batch.entries.size();
  if (!moves_ && !moves_unavailable_) {
    try {
      moves_ = std::make_unique<MovesThread>(state_.concentration, state_.records);
    } catch (const std::system_error&) {
      moves_unavailable_ = true;  // all of the fold happens here
    }
  }
  std::vector<std::vector<Requester>> landed(moves_ ? n : 0);
  size_index_for(batch);
  const std::vector<uint64_t>& keys = decoded->keys;
  for (size_t i = 0; i < std::min(n, kPrefetchAhead); ++i) {
    prefetch_record(batch.entries[i], decoded->ops[i]);
    state_.logged.prefetch(keys[i]);
  }
  for (size_t i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n) {
      prefetch_record(batch.entries[i + kPrefetchAhead], decoded->ops[i + kPrefetchAhead]);
      state_.logged.prefetch(keys[i + kPrefetchAhead]);
    }
    // After a failure nothing of the state is used, so the moves of the
    // records before it need not be folded.
    const uint64_t seq = state_.records;
    if (!fold_op(batch.entries[i], decoded->ops[i], &decoded->derived[i], &decoded->hints[i],
                 moves_ ? &landed[i] : nullptr)) {
      return;
    }
    state_.logged.insert_key(keys[i], seq);
  }
  std::vector<OpEntry> group;
  if (batch.entry_vector) {
    group = std::move(*batch.entry_vector);
  } else {
    group.reserve(batch.entries.size());
    for (OpEntry& e : batch.entries) group.push_back(std::move(e));
  }
  if (moves_) {
    // The entries stay where they are when the group moves into newest_.
    MovesThread::Batch moves;
    moves.entries = group.data();
    moves.count = n;
    moves.folded_after = state_.records;
    moves.ops = std::move(decoded->ops);
    moves.hints = std::move(decoded->hints);
    moves.landed = std::move(landed);
    moves_->push(std::move(moves));
  }
  keep_newest(std::move(group), &decoded->evicted);
}

Result<ReplayedLog, std::string> LogReplay::finish(uint64_t log_len, const std::optional<ContentHash>& head) && {
  moves_.reset();  // folds what is queued
  free_buffers(thread_signed_pairs());
  // The pass that fed the replay has ended: the pages its decoding threads
  // freed (read blocks, entries that left the window, decoded ops) are
  // handed back now, on the trimming thread while the window is built here,
  // so the window is not built on top of them and the start's peak stays
  // near what the node keeps.
  return_freed_memory_soon();
  if (failure_) return Err(std::move(*failure_));
  if (state_.records != log_len)
    return Err("replay: the log holds " + std::to_string(log_len) + " records, " +
               std::to_string(state_.records) + " were replayed");
  const uint64_t count = std::min(newest_count_, window_capacity_);
  std::vector<OpEntry*> held;
  held.reserve(static_cast<size_t>(count));
  uint64_t skip = newest_count_ - count;
  for (std::vector<OpEntry>& group : newest_) {
    for (OpEntry& e : group) {
      if (skip > 0) {
        --skip;
        continue;
      }
      held.push_back(&e);
    }
  }
  std::vector<ContentHash> digests(held.size());
  WorkPool::shared().run(held.size(), kDigestsPerTask, [&](size_t i) {
    digests[i] = signed_digest(held[i]->workspace, held[i]->payload);
  });
  state_.window = RecentEntriesWindow(log_len - count, window_capacity_, held.size());
  state_.window.reserve_full_indexes();
  for (size_t i = 0; i < held.size(); ++i) {
    const std::optional<ContentHash>& named = i + 1 < held.size() ? held[i + 1]->parent : head;
    ContentHash hash = named ? *named : entry_hash(*held[i]);
    remember_window_entry(state_.window, std::move(*held[i]), hash, digests[i]);
  }
  newest_.clear();
  newest_count_ = 0;
  // Entries the window did not keep in full (its byte budget) were held
  // until now to be indexed: hand their pages back.
  if (state_.window.entries_base() > state_.window.base()) return_freed_memory_soon();
  return std::move(state_);
}

}  // namespace orvel
